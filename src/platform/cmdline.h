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

}  // namespace lumvale
