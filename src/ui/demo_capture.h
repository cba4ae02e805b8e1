// Demo-only capture: with LUMVALE_DEMO_CAPTURE naming a folder, the window
// saves a picture of each screen it shows there and presses the primary
// button of the screens that wait for the user. Unset for players.
#pragma once

#include <QString>

#include <optional>
#include <string>

class QWidget;

namespace lumvale {

inline constexpr char DEMO_CAPTURE_ENV[] = "LUMVALE_DEMO_CAPTURE";

// The capture folder, or an empty text when capturing is off.
QString demo_capture_dir();

// Saves `widget` as "<folder>/<NN>-<name>.png".
void save_demo_capture(QWidget* widget, const QString& folder, int number, const QString& name);

// Demo-only close: with LUMVALE_DEMO_CLOSE_AT set to "STAGE" or "STAGE:MS",
// the window closes MS milliseconds (default 0) after the update worker has
// reached STAGE ("download", "build", "install", ...), as a player closing it
// would. Unset for players.
inline constexpr char DEMO_CLOSE_ENV[] = "LUMVALE_DEMO_CLOSE_AT";

struct DemoClose {
    std::string stage;
    int delay_ms = 0;
};
std::optional<DemoClose> demo_close_at();

}  // namespace lumvale
