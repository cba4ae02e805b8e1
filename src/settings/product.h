// The program's own words: the names the system shows or shares with other
// programs (the platform layer takes them as arguments), and the one type of
// a cancellation by the user.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace lumvale {

// The program's name: its window's title, its message boxes' caption, its help.
inline constexpr char APP_TITLE[] = "Обновление перевода от Lumvale";

// The guard of the interactive roles: its existence tells that one is
// running; the watch agent probes it by this name.
inline constexpr char SINGLE_INSTANCE_MUTEX_NAME[] = "Local\\LumvaleTranslationUpdater";

// The user cancelled. The one type every layer raises for it, so that the
// update can tell a cancellation from a failure; the layer that noticed may
// name what stopped ("Скачивание отменено"), which is what() then.
class UpdateCancelled : public std::exception {
public:
    UpdateCancelled() = default;
    explicit UpdateCancelled(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.empty() ? "UpdateCancelled" : text_.c_str(); }

private:
    std::string text_;
};

}  // namespace lumvale
