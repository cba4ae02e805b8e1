// The demo's screen capture: with LUMVALE_DEMO_CAPTURE naming a folder, every
// updater window saves a picture of each screen it shows there, as
// "<NN>-<screen>.png", and presses the primary button of the screens that
// wait for the user («Закрыть» on the error screen); a message box (the uninstaller's) is saved as
// "<NN>-box-<icon>.png" ("question", "information", "warning") and answered
// with its accepting button. Only the demo build has it.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QLayout>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "platform/platform.h"
#include "step_points.h"
#include "ui/updater_window.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

namespace lumvale {
namespace {

constexpr char CAPTURE_ENV[] = "LUMVALE_DEMO_CAPTURE";
constexpr char ATTACHED[] = "lumvale_demo_capture";

// The primary button is the last button of the bar.
QPushButton* primary_button(UpdaterWindow* window) {
    for (int i = window->button_layout()->count() - 1; i >= 0; --i) {
        if (auto* button = qobject_cast<QPushButton*>(window->button_layout()->itemAt(i)->widget())) return button;
    }
    return nullptr;
}

// LUMVALE_DEMO_DECLINE set: the recovery screen is answered with its first
// button («Отмена») instead, as a player who wants the game as it is.
QPushButton* answer_button(UpdaterWindow* window, const QString& screen) {
    const auto decline = get_env("LUMVALE_DEMO_DECLINE");
    if (screen == QLatin1String("recovery") && decline && !decline->empty()) {
        for (int i = 0; i < window->button_layout()->count(); ++i) {
            if (auto* button = qobject_cast<QPushButton*>(window->button_layout()->itemAt(i)->widget())) return button;
        }
    }
    // «Закрыть» on the error screen: its primary button, «Повторить», would
    // try again for ever.
    if (screen == QLatin1String("error")) {
        for (int i = 0; i < window->button_layout()->count(); ++i) {
            auto* button = qobject_cast<QPushButton*>(window->button_layout()->itemAt(i)->widget());
            if (button && button->text() == QStringLiteral("Закрыть")) return button;
        }
    }
    return primary_button(window);
}

class ScreenCapture : public QObject {
public:
    explicit ScreenCapture(QString folder) : QObject(QCoreApplication::instance()), folder_(std::move(folder)) {}

    // A window is taken on when it is first shown, before its first screen
    // stands (run() shows the window, then builds the screen).
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(watched); box && !box->property(ATTACHED).toBool()) {
                box->setProperty(ATTACHED, true);
                box_shown(box);
            }
            if (auto* window = qobject_cast<UpdaterWindow*>(watched); window && !window->property(ATTACHED).toBool()) {
                window->setProperty(ATTACHED, true);
                connect(window, &UpdaterWindow::screen_shown, window, [this, window](Screen screen) {
                    screen_shown(window, QString::fromUtf8(screen_name(screen)));
                });
                if (window->screen() != Screen::None)
                    screen_shown(window, QString::fromUtf8(screen_name(window->screen())));
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void screen_shown(UpdaterWindow* window, const QString& name) {
        const int serial = ++serial_;
        const bool idle = name != QLatin1String("checking") && name != QLatin1String("update");
        QPointer<QPushButton> button = answer_button(window, name);
        // The update screen is taken while its progress moves; the others as
        // soon as their widgets are laid out.
        QTimer::singleShot(name == QLatin1String("update") ? 600 : 0, window, [this, window, serial, name] {
            if (serial != serial_ || window->closed()) return;
            save(window, name);
        });
        if (idle) {
            QTimer::singleShot(900, window, [this, window, serial, button] {
                if (serial != serial_ || window->closed() || button.isNull()) return;
                button->click();
            });
        }
    }

    void box_shown(QMessageBox* box) {
        const QString icon = box->icon() == QMessageBox::Question      ? QStringLiteral("question")
                             : box->icon() == QMessageBox::Warning     ? QStringLiteral("warning")
                             : box->icon() == QMessageBox::Information ? QStringLiteral("information")
                                                                       : QStringLiteral("other");
        QPointer<QMessageBox> held = box;
        QTimer::singleShot(300, box, [this, held, icon] {
            if (held.isNull()) return;
            save(held, QStringLiteral("box-") + icon);
            for (QAbstractButton* button : held->buttons()) {
                if (held->buttonRole(button) == QMessageBox::AcceptRole) {
                    button->click();
                    return;
                }
            }
        });
    }

    void save(QWidget* window, const QString& name) {
        QDir().mkpath(folder_);
        const QString file =
            QDir(folder_).filePath(QStringLiteral("%1-%2.png").arg(++count_, 2, 10, QLatin1Char('0')).arg(name));
        window->grab().save(file, "PNG");
    }

    QString folder_;
    int serial_ = 0;
    int count_ = 0;
};

// Called as the application object is made.
void install_screen_capture() {
    const auto folder = get_env(CAPTURE_ENV);
    if (!folder || folder->empty()) return;
    QCoreApplication::instance()->installEventFilter(new ScreenCapture(QString::fromStdString(*folder)));
}
Q_COREAPP_STARTUP_FUNCTION(install_screen_capture)

// LUMVALE_DEMO_CLOSE_AT="STAGE" or "STAGE:MS": the window closes MS
// milliseconds (default 0) after the update run reached STAGE, as a
// player closing it would.
struct DemoClose {
    std::string stage;
    int delay_ms = 0;
};

const std::optional<DemoClose>& demo_close_at() {
    static const std::optional<DemoClose> close = []() -> std::optional<DemoClose> {
        const auto value = get_env("LUMVALE_DEMO_CLOSE_AT");
        if (!value || value->empty()) return std::nullopt;
        DemoClose parsed;
        const auto colon = value->find(':');
        parsed.stage = value->substr(0, colon);
        if (colon != std::string::npos) parsed.delay_ms = std::atoi(value->c_str() + colon + 1);
        return parsed;
    }();
    return close;
}

// Set by the run's thread when it reaches the stage; the GUI thread looks
// for it, so that nothing but this flag crosses the threads.
std::atomic<bool> close_stage_reached{false};

// Called as the application object is made.
void install_demo_close() {
    const std::optional<DemoClose>& close = demo_close_at();
    if (!close) return;
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, poll, [poll, delay = close->delay_ms] {
        if (!close_stage_reached.load()) return;
        poll->stop();
        QTimer::singleShot(delay, QCoreApplication::instance(), [] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* window = qobject_cast<UpdaterWindow*>(widget)) window->close();
            }
        });
    });
    poll->start(10);
}
Q_COREAPP_STARTUP_FUNCTION(install_demo_close)

}  // namespace

void demo::stage_reached(std::string_view stage) {
    const std::optional<DemoClose>& close = demo_close_at();
    if (close && stage == close->stage) close_stage_reached.store(true);
}

}  // namespace lumvale
