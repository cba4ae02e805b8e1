// The updater window: a fixed-size window with a picture on the left, one
// screen at a time on the right and a button bar at the bottom. The update
// workflow runs on background workers that talk to the window only through
// the event queue, which a 50 ms timer drains on the GUI thread.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QPoint>
#include <QRect>
#include <QString>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "settings/options.h"
#include "ui/workflow_state.h"

class QCloseEvent;
class QFrame;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace lumvale {

// The process's application object, created on first use with only
// APP_TITLE as its command line (the program's own arguments never reach Qt).
void ensure_application();
inline constexpr int WINDOW_WIDTH = 530;
inline constexpr int WINDOW_HEIGHT = 400;
inline constexpr char BACKGROUND[] = "#f0f0f0";
inline constexpr char TEXT[] = "#282828";
inline constexpr char MUTED[] = "#626262";
inline constexpr char ACCENT[] = "#00dfc8";

inline constexpr char ICON_RESOURCE[] = ":/icons/resources/lumvale.ico";
inline constexpr char PREVIEW_RESOURCE[] = ":/img/resources/preview.png";

// Headings of the error screen.
inline constexpr char CHECK_FAILED_HEADING[] = "Не удалось проверить обновление";
inline constexpr char UPDATE_FAILED_HEADING[] = "Не удалось установить обновление";
inline constexpr char LAUNCH_FAILED_HEADING[] = "Не удалось запустить игру";

// The top-left corner of a 530x400 window centred in `area` (a screen's
// available geometry), never left of or above the area.
QPoint window_position(const QRect& area);

// Style sheets of the two button kinds, the progress bar and the background.
QString primary_button_style();
QString secondary_button_style();
QString progress_bar_style();
QString central_style();

class UpdaterWindow : public QMainWindow {
    Q_OBJECT

public:
    UpdaterWindow(const Options& args, const std::filesystem::path& game_dir, bool wrapper_mode = false);
    ~UpdaterWindow() override;

    // --- screens -----------------------------------------------------------
    void clear();
    void heading(const QString& text);
    QLabel* label(const QString& text, bool muted = false);
    void buttons(const QString& primary_text, std::function<void()> primary_action,
                 const QString& secondary_text = {}, std::function<void()> secondary_action = {});
    void show_window();

    void show_checking();
    void show_updated();
    void show_up_to_date();
    void show_error(const QString& heading_text, const QString& details);
    void show_recovery_intro();

    // Name of the screen standing now: "", "checking", "update", "updated",
    // "up_to_date", "error" or "recovery".
    QString screen() const { return screen_; }

    // --- workflow ----------------------------------------------------------
    // Shows the window, starts the check (or the update at once) and runs the
    // event loop until the window closes. Returns the loop's exit code.
    int run(bool patch_immediately);
    int run_recovery();
    void start_recovery();
    void start_update();
    void set_progress(std::optional<int> value, const QString& text);
    void launch_and_close();
    void poll_events();
    // Handles one event as the event table says; unknown kinds are ignored.
    void handle_event(const WorkflowEvent& event);

    // Waits for the workers after the window has closed: without limit while
    // an install that has begun is finishing, otherwise up to `grace`.
    // True when no worker is left.
    bool wait_for_workers(std::chrono::milliseconds grace);

    // Worker bodies; they run on background threads and touch no widget.
    static void check_worker(const WorkerContext& context);
    static void update_worker(const WorkerContext& context);

    // Thread-shared version fields.
    std::string local_version() const { return state_->local_version(); }
    std::string latest_version() const { return state_->latest_version(); }

    // --- fields --------------------------------------------------------------
    Options args;
    std::filesystem::path game_dir;
    bool closed = false;
    bool updating = false;
    bool wrapper_mode = false;
    bool relaunch_game = false;
    // An elevated recovery (the twin of a user's recovery): "Запустить игру"
    // hands the start back to the user's own process (relaunch_game, exit
    // code 10), as in wrapper mode, so that the game never inherits
    // administrator rights; the update stages inside the game folder and
    // runs only the patcher recorded at install.
    bool elevated_twin = false;
    bool force_patch = false;
    QTimer* timer = nullptr;

    QWidget* central = nullptr;
    QLabel* preview = nullptr;
    QFrame* separator = nullptr;
    QWidget* content = nullptr;
    QVBoxLayout* content_layout = nullptr;
    QWidget* button_bar = nullptr;
    QHBoxLayout* button_layout = nullptr;

    // Update screen only; null while another screen stands.
    QPointer<QLabel> status;
    QPointer<QProgressBar> progress;
    QPointer<QLabel> percent;
    QPointer<QLabel> transfer;  // bytes, speed and time left of the download

    // The shared state the workers hold on to (event queue, cancel flag,
    // version fields), kept alive by them after the window is gone.
    const std::shared_ptr<WorkflowState>& state() const { return state_; }
    EventQueue& events() { return state_->events; }
    const std::atomic<bool>& cancel_event() const { return state_->cancel_event; }

signals:
    // A screen has been built; `name` as screen() gives it.
    void screen_shown(const QString& name);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    WorkerContext worker_context() const;
    void screen_built(const QString& name);

    std::shared_ptr<WorkflowState> state_;
    QString screen_;
};

}  // namespace lumvale
