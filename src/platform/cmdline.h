// Windows command lines. A child process on Windows receives one command-line
// text and splits it itself (CommandLineToArgvW and the C runtime share the
// rules), so every argument we compose into such a text must be quoted so
// that it comes back unchanged: a folder ending in a backslash ("D:\") would
// otherwise swallow its closing quote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumvale {

// One argument quoted by the standard rules: enclosed in double quotes when it
// is empty, holds a space, a tab or a double quote, or when `always_quote` is
// set; inside the quotes every double quote is preceded by a backslash, and
// the backslashes directly before an embedded quote or before the closing
// quote are doubled. Other backslashes stay as they are.
std::string quote_windows_argument(std::string_view argument, bool always_quote = false);

// Arguments joined with single spaces, each quoted as above.
std::string join_windows_arguments(const std::vector<std::string>& arguments);

// Task Scheduler expands %NAME% in a task's command, arguments and working
// folder, and has no escape for '%'. A path holding a '%' therefore goes into
// a task's arguments as HEX_PATH_PREFIX and the hexadecimal digits of its
// UTF-8 bytes: no '%' in it, and no Windows path looks like it (a '?' is not
// allowed in one). Any other path is passed as it is.
inline constexpr char HEX_PATH_PREFIX[] = "?hex:";
std::string task_safe_path_argument(std::string_view path);

// The path an argument names: the hexadecimal form above decoded, any other
// text (a malformed hexadecimal form included) as it is.
std::string decode_path_argument(std::string_view argument);

}  // namespace lumvale
