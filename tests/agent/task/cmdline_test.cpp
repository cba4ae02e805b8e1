// Windows command-line quoting, checked against a parser that follows the
// documented CommandLineToArgvW / C runtime rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cmdline.h"

using namespace lumvale;

namespace {

// Splits the arguments part of a command line as Windows does: blanks
// separate arguments outside quotes; 2n backslashes before a quote give n
// backslashes and the quote opens or closes quoting; 2n+1 give n backslashes
// and a literal quote; other backslashes are literal; "" inside quotes is a
// literal quote.
std::vector<std::string> parse_windows_arguments(const std::string& line) {
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false, in_quotes = false;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if ((c == ' ' || c == '\t') && !in_quotes) {
            if (in_arg) args.push_back(current);
            current.clear();
            in_arg = false;
            ++i;
            continue;
        }
        in_arg = true;
        if (c == '\\') {
            size_t count = 0;
            while (i < line.size() && line[i] == '\\') ++count, ++i;
            if (i < line.size() && line[i] == '"') {
                current.append(count / 2, '\\');
                if (count % 2 == 1) {
                    current += '"';
                    ++i;
                }
            } else {
                current.append(count, '\\');
            }
        } else if (c == '"') {
            if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                current += '"';
                i += 2;
            } else {
                in_quotes = !in_quotes;
                ++i;
            }
        } else {
            current += c;
            ++i;
        }
    }
    if (in_arg) args.push_back(current);
    return args;
}

struct QuoteCase {
    std::string argument;
    std::string always_quoted;  // quote_windows_argument(argument, true)
};

const QuoteCase QUOTE_CASES[] = {
    {R"(C:\Games\DELTARUNE)", R"("C:\Games\DELTARUNE")"},
    {R"(D:\)", R"("D:\\")"},
    {R"(D:\Games\DELTARUNE\)", R"("D:\Games\DELTARUNE\\")"},
    {R"(C:\Program Files (x86)\Steam\steamapps\common\DELTARUNE\)",
     R"("C:\Program Files (x86)\Steam\steamapps\common\DELTARUNE\\")"},
    {R"(\\server\share\)", R"("\\server\share\\")"},
    {R"(C:\Игры\Дельтарун)", R"("C:\Игры\Дельтарун")"},
    {R"(a"b)", R"("a\"b")"},
    {R"(a\"b)", R"("a\\\"b")"},
    {R"(a\\"b\\)", R"("a\\\\\"b\\\\")"},
    {"tab\there", "\"tab\there\""},
    {"", R"("")"},
    {R"(Tom & Jerry)", R"("Tom & Jerry")"},
};

}  // namespace

TEST(WindowsCommandLine, AlwaysQuotedArgumentsMatchTheTable) {
    for (const auto& c : QUOTE_CASES) {
        EXPECT_EQ(quote_windows_argument(c.argument, true), c.always_quoted) << c.argument;
        // The task's argument string gives the folder back intact.
        std::string line = "--watch --install-dir " + quote_windows_argument(c.argument, true);
        EXPECT_EQ(parse_windows_arguments(line), (std::vector<std::string>{"--watch", "--install-dir", c.argument}))
            << line;
    }
}

TEST(WindowsCommandLine, QuotesOnlyWhenNeededAndJoinRoundTrips) {
    EXPECT_EQ(quote_windows_argument(R"(C:\Games\DELTARUNE\)"), R"(C:\Games\DELTARUNE\)");
    EXPECT_EQ(quote_windows_argument("--uninstall"), "--uninstall");
    EXPECT_EQ(quote_windows_argument(R"(D:\My Games\)"), R"("D:\My Games\\")");

    std::vector<std::string> args;
    for (const auto& c : QUOTE_CASES) args.push_back(c.argument);
    EXPECT_EQ(parse_windows_arguments(join_windows_arguments(args)), args);
    EXPECT_EQ(join_windows_arguments({"--uninstall", "--install-dir", R"(D:\)"}), R"(--uninstall --install-dir D:\)");
    EXPECT_EQ(join_windows_arguments({"--install-dir", R"(D:\My Games\)"}), R"(--install-dir "D:\My Games\\")");
}

TEST(WindowsCommandLine, NaiveQuotingOfADriveRootLosesTheFolder) {
    // The parser is faithful to the rules: a plain "D:\" swallows its closing quote.
    EXPECT_EQ(parse_windows_arguments(R"(--install-dir "D:\" --x)"),
              (std::vector<std::string>{"--install-dir", R"(D:" --x)"}));
}
