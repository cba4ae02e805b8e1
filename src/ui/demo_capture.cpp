#include "ui/demo_capture.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>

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

}  // namespace lumvale
