// The program's own names that the system shows or shares with other
// programs; the platform layer takes them as arguments.
#pragma once

namespace lumvale {

// The program's name: its window's title, its message boxes' caption, its help.
inline constexpr char APP_TITLE[] = "Обновление перевода от Lumvale";

// The guard of the interactive roles: its existence tells that one is
// running; the watch agent probes it by this name.
inline constexpr char SINGLE_INSTANCE_MUTEX_NAME[] = "Local\\LumvaleTranslationUpdater";

}  // namespace lumvale
