/*
 * Writes and reads the short text that describes one build of the program or the patcher, and
 * derives the paths and signing context that go with it. A fetch builds the URL and the context
 * from the same kind and platform, requests the signed text, parses it strictly and then compares
 * its platform with the one asked for. Formatting and parsing share one header line, so the two
 * stay in step. Nothing is kept between calls, and a statement that fails a check ends in an
 * exception, not a partial result.
 */
#include "release/build_statement.h"

#include <map>
#include <optional>

#include "platform/digest.h"
#include "platform/error.h"
#include "release/signatures.h"

namespace lumvale {
namespace {

constexpr char HEADER_SUFFIX[] = "-build 1";
// Eighteen digits reach at most 999999999999999999, well below the 64-bit limit, so
// parse_build_number needs no overflow check.
constexpr std::size_t BUILD_DIGITS = 18;

std::string header_line(BuildKind kind) { return std::string("lumvale-") + build_kind_name(kind) + HEADER_SUFFIX; }

std::string lines_error(const std::string& what) { return "Некорректное описание сборки: " + what; }

}  // namespace

const char* build_kind_name(BuildKind kind) { return kind == BuildKind::Program ? "program" : "patcher"; }

// The two kinds use different platform names: "windows" is valid only for the program and "win"
// only for the patcher.
bool build_platform_valid(BuildKind kind, std::string_view platform) {
    if (kind == BuildKind::Program) return platform == "windows" || platform == "macos" || platform == "linux";
    return platform == "win" || platform == "mac";
}

// Chosen at compile time from the program's set of names, not the patcher's. Any target that is
// neither Windows nor Apple reports "linux".
const char* running_program_platform() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

std::string build_statement_context(BuildKind kind, std::string_view platform) {
    return std::string(build_kind_name(kind)) + "-build/" + std::string(platform);
}

std::string build_statement_path(BuildKind kind, std::string_view platform) {
    return std::string(build_kind_name(kind)) + "/" + std::string(platform) + "/" + BUILD_STATEMENT_NAME;
}

// Gives, for example, "program/linux/42/app.zip". The parser limits platform and file to plain
// values, so a parsed statement adds no separators of its own.
std::string build_file_path(const BuildStatement& statement) {
    return std::string(build_kind_name(statement.kind)) + "/" + statement.platform + "/" +
           std::to_string(statement.build) + "/" + statement.file;
}

// Zero means invalid, so it can never be a real value. "42" gives 42, while "", "0", "042", "4x"
// and a 19-digit number all give 0. The size field goes through the same rules.
std::uint64_t parse_build_number(std::string_view text) {
    if (text.empty() || text.size() > BUILD_DIGITS || text[0] == '0') return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// With separators excluded and a leading dot refused, the name stays a single path component and
// cannot be "." or "..".
bool plain_build_file_name(std::string_view name) {
    if (name.empty() || name.size() > 100 || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string format_build_statement(const BuildStatement& statement) {
    return header_line(statement.kind) + "\nplatform " + statement.platform + "\nbuild " +
           std::to_string(statement.build) + "\nsize " + std::to_string(statement.size) + "\nsha256 " +
           hex_encode(statement.sha256) + "\nfile " + statement.file + "\n";
}

BuildStatement parse_build_statement(std::string_view text, BuildKind kind) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Accepts both LF and CRLF endings, skips blank lines and takes a last line without a newline.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    // The header includes the kind, so a patcher statement is refused where a program one is
    // expected.
    if (lines.empty() || lines[0] != header_line(kind))
        throw Error(lines_error(std::string("это не описание сборки ") +
                                (kind == BuildKind::Program ? "программы" : "патчера")));
    std::map<std::string, std::string> fields;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t space = lines[i].find(' ');
        if (space == std::string::npos) throw Error(lines_error("строка «" + lines[i] + "»"));
        const std::string key = lines[i].substr(0, space);
        // emplace keeps the first value and reports a repeat, so a duplicate key is an error and
        // neither value silently wins.
        if (!fields.emplace(key, lines[i].substr(space + 1)).second)
            throw Error(lines_error("поле " + key + " дважды"));
    }
    // The returned reference points into `fields`, which must not change while `hex` is in use.
    auto field = [&](const char* key) -> const std::string& {
        const auto found = fields.find(key);
        if (found == fields.end()) throw Error(lines_error(std::string("нет поля ") + key));
        return found->second;
    };
    BuildStatement statement;
    statement.kind = kind;
    statement.platform = field("platform");
    if (!build_platform_valid(kind, statement.platform)) throw Error(lines_error("система " + statement.platform));
    statement.build = parse_build_number(field("build"));
    if (statement.build == 0) throw Error(lines_error("номер сборки " + field("build")));
    statement.size = parse_build_number(field("size"));
    if (statement.size == 0 || statement.size > BUILD_SIZE_LIMIT) throw Error(lines_error("размер " + field("size")));
    const std::string& hex = field("sha256");
    // 64 hex digits make 32 bytes. Any other length becomes an empty string, which the next check
    // rejects along with a decoding of the wrong size.
    statement.sha256 = hex.size() == 64 ? hex_decode(hex) : std::string();
    if (statement.sha256.size() != 32) throw Error(lines_error("SHA-256 " + hex));
    statement.file = field("file");
    if (!plain_build_file_name(statement.file)) throw Error(lines_error("имя файла " + statement.file));
    // All five required keys have been found by now, so a different count means an unknown key is
    // present.
    if (fields.size() != 5) throw Error(lines_error("лишние поля"));
    return statement;
}

namespace update_protocol {

BuildStatement fetch_build_statement(const std::string& base_url, BuildKind kind, std::string_view platform,
                                     double timeout, const std::atomic<bool>* cancel, Patience patience,
                                     Deadline deadline) {
    const std::string url = base_url + build_statement_path(kind, platform);
    const std::string text =
        request_signed_text(url, build_statement_context(kind, platform), timeout, cancel, patience, deadline);
    BuildStatement statement = parse_build_statement(text, kind);
    // The context already binds the platform; the text must agree with it.
    if (statement.platform != platform)
        throw SignatureError("Описание сборки для другой системы: " + statement.platform);
    return statement;
}

}  // namespace update_protocol
}  // namespace lumvale
