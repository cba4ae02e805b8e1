// The uninstaller's two message boxes: the confirmation before anything is
// touched and the report after the steps (uninstall/uninstaller.h runs them).
#pragma once

#include <string>
#include <vector>

namespace lumvale {

inline constexpr char UNINSTALL_TITLE[] = "Удаление перевода Lumvale";
inline constexpr char UNINSTALL_QUESTION[] = "Удалить русификатор DELTARUNE от Lumvale?";
inline constexpr char UNINSTALL_QUESTION_DETAILS[] =
    "Оригинальные файлы игры будут восстановлены, а служба автообновления (если установлена) — удалена.";
inline constexpr char UNINSTALL_CONFIRM_BUTTON[] = "Удалить";
inline constexpr char UNINSTALL_CANCEL_BUTTON[] = "Отмена";
inline constexpr char UNINSTALL_DONE[] = "Перевод Lumvale удалён. Оригинальные файлы игры восстановлены.";
inline constexpr char UNINSTALL_DONE_WITH_ERRORS[] = "Перевод удалён, но с замечаниями.";

// Asks whether to uninstall; true only for «Удалить» (Escape, «Отмена» and
// the close button decline).
bool confirm_uninstall();

// What the uninstall did: done, or done with the entries in the details.
void report_uninstall(const std::vector<std::string>& errors);

}  // namespace lumvale
