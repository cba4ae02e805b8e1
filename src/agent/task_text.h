// Unicode lower case of the agent's task names. The table is fixed (Unicode
// 14): a task's name is a digest of its folder's lower-cased path, so the
// names of tasks already registered depend on every entry of it.
#pragma once

#include <string>
#include <string_view>

namespace lumvale {

// Lower-cases UTF-8 text code point by code point with the Unicode simple
// lower-case mapping (UnicodeData, all scripts). Bytes that are not valid
// UTF-8 pass through unchanged.
std::string utf8_to_lower(std::string_view text);

}  // namespace lumvale
