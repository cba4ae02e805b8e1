/*
 * Reads the demo capture folder and the demo closing point from the environment, where an unset or
 * empty variable turns its part off, and writes the numbered screen pictures.
 */
#include "ui/demo_capture.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>

#include <cstdlib>

#include "platform/platform.h"

namespace lumvale {

QString demo_capture_dir() {
    const auto value = get_env(DEMO_CAPTURE_ENV);
    if (!value || value->empty()) return {};
    return QString::fromStdString(*value);
}

void save_demo_capture(QWidget* widget, const QString& folder, int number, const QString& name) {
    QDir().mkpath(folder);
    const QString file = QDir(folder).filePath(QStringLiteral("%1-%2.png").arg(number, 2, 10, QLatin1Char('0')).arg(name));
    widget->grab().save(file, "PNG");
}

std::optional<DemoClose> demo_close_at() {
    const auto value = get_env(DEMO_CLOSE_ENV);
    if (!value || value->empty()) return std::nullopt;
    DemoClose close;
    const auto colon = value->find(':');
    // Without a colon, find gives npos and the whole text is the stage; "build:500" gives "build"
    // and 500.
    close.stage = value->substr(0, colon);
    if (colon != std::string::npos) close.delay_ms = std::atoi(value->c_str() + colon + 1);
    return close;
}

}  // namespace lumvale
