/*
 * Builds command-line text for Windows and carries paths through arguments where a '%' would be
 * expanded. Joining quotes each argument on its own, so the receiving process splits the text back
 * into the same list. The hexadecimal pair are inverses: what the encoder writes the decoder
 * restores, and text without the prefix passes through the decoder as it is.
 */
#include "platform/cmdline.h"

namespace lumvale {

std::string quote_windows_argument(std::string_view argument, bool always_quote) {
    bool needs_quotes =
        always_quote || argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
    if (!needs_quotes) return std::string(argument);

    std::string quoted = "\"";
    // Backslashes seen but not yet written: how many go out depends on the character after them.
    // For a\"b the one held back becomes 2 * 1 + 1 = 3 before the quote; for a\b it stays one.
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and the quote itself escaped.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // Backslashes before the closing quote are doubled so it stays a quote.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string join_windows_arguments(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        // An empty argument still adds a pair of quotes, so the line is empty only before the
        // first argument.
        if (!line.empty()) line += ' ';
        line += quote_windows_argument(argument);
    }
    return line;
}

std::string task_safe_path_argument(std::string_view path) {
    if (path.find('%') == std::string_view::npos) return std::string(path);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string encoded = HEX_PATH_PREFIX;
    // Unsigned, because a negative char shifted right would index before DIGITS. A '%' (0x25)
    // becomes "25".
    for (unsigned char c : path) {
        encoded += DIGITS[c >> 4];
        encoded += DIGITS[c & 0x0F];
    }
    return encoded;
}

std::string decode_path_argument(std::string_view argument) {
    const std::string_view prefix = HEX_PATH_PREFIX;
    if (argument.substr(0, prefix.size()) != prefix) return std::string(argument);
    const std::string_view digits = argument.substr(prefix.size());
    if (digits.empty() || digits.size() % 2 != 0) return std::string(argument);
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string decoded;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = value(digits[i]), low = value(digits[i + 1]);
        // One bad digit drops what was decoded so far and gives back the whole argument.
        if (high < 0 || low < 0) return std::string(argument);
        decoded += static_cast<char>(high * 16 + low);
    }
    return decoded;
}

}  // namespace lumvale
