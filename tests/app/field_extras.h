// The release's extra files the field suites use, in chapter 3: one over a
// file of the game's own, one the game does not have (until a build of its
// own brings it).
#pragma once

#include <string>

namespace lumvale::field {

inline constexpr char LANG_EN[] = "chapter3_windows/lang/lang_en.json";
inline constexpr char LANG_RU[] = "chapter3_windows/lang/lang_ru.json";
inline std::string game_lang(const std::string& lang, int build) {
    return "{\"lang\": \"" + lang + "\", \"game build\": " + std::to_string(build) + "}\n";
}
inline const std::string TRANSLATED_LANG_EN = "{\"lang\": \"ru, in the place of en\"}\n";
inline const std::string ADDED_LANG_RU = "{\"lang\": \"ru\"}\n";

}  // namespace lumvale::field
