// The updater window: a fixed-size window with a picture on the left, one
// screen at a time on the right and a button bar at the bottom. It is a view
// of an update run (engine/update_run.h): the run works on its own thread and
// posts typed events, which the window drains on the GUI thread through one
// queued call per post and renders.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/update_run.h"
#include "platform/platform.h"

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QTimer;
class QKeyEvent;
class QFrame;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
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

// Heading of the error screen when the game does not start (those of the
// check and the update are the run's: CHECK_FAILED_HEADING, UPDATE_FAILED_HEADING).
inline constexpr char LAUNCH_FAILED_HEADING[] = "Не удалось запустить игру";
// Tallest the error details stand before they scroll, in pixels.
inline constexpr int DETAILS_HEIGHT = 150;

// The screens of the window; None before the first.
enum class Screen { None, Checking, Update, Updated, UpToDate, Error, Recovery, Repair };

// "checking", "update", "updated", "up_to_date", "error", "recovery", "repair" ("" for None).
const char* screen_name(Screen screen);

// The top-left corner of a 530x400 window centred in `area` (a screen's
// available geometry), never left of or above the area.
QPoint window_position(const QRect& area);

// Style sheets of the two button kinds, the progress bar and the background.
QString primary_button_style();
QString secondary_button_style();
QString progress_bar_style();
QString central_style();

// Where the releases are: the signed versions list and the base address of
// the versions' files; and the archive on disk to install, when the player
// named one.
struct ReleaseSource {
    std::string versions_url;
    std::string base_url;
    std::optional<OfflineArchive> offline;
};

// Who opened the window. The game's launcher (Wrapper) and the elevated twin
// of a user's recovery (ElevatedTwin) have "Запустить игру" hand the start
// back to their caller (outcome().start_game), so that the game never
// inherits administrator rights; the twin's update also stages inside the
// game folder and runs only the patcher recorded at install.
enum class WindowMode { Player, Wrapper, ElevatedTwin };

// The two kinds of text of a screen: what it says, and what it adds
// (quieter, in MUTED).
enum class TextTone { Plain, Muted };

// What the window does first: check for a newer version, or update at once.
enum class WindowStart { Check, Update };

class UpdaterWindow : public QMainWindow {
    Q_OBJECT

public:
    // `platform`: the game layout of the folder.
    UpdaterWindow(const ReleaseSource& source, const std::filesystem::path& game_dir,
                  WindowMode mode = WindowMode::Player, Platform platform = host_platform());
    ~UpdaterWindow() override;

    // --- screens -----------------------------------------------------------
    void clear();
    void heading(const QString& text);
    QLabel* label(const QString& text, TextTone tone = TextTone::Plain);
    // Gives back the primary button.
    QPushButton* buttons(const QString& primary_text, std::function<void()> primary_action,
                         const QString& secondary_text = {}, std::function<void()> secondary_action = {});
    void show_window();

    void show_checking();
    void show_updated();
    void show_up_to_date();
    // The release server's list is out of date: said under the versions.
    void list_notice_line();
    // The error screen with the details alone (no sentence, no retry).
    void show_error(const QString& heading_text, const QString& details);
    // What a failure screen says: the sentence, the technical details (they
    // scroll, and can be selected), what the player can do, and «Повторить»
    // when `retry` is set. The failure log's place is always named.
    struct FailureView {
        QString reason;
        QString details;
        QString advice;
        std::function<void()> retry;
        // «Выбрать файл…»: an archive on disk may stand in for the download
        // (a file dropped on the window does the same while the screen stands).
        std::function<void()> choose_archive;
    };
    void show_failure(const QString& heading_text, const FailureView& failure);
    void show_recovery_intro();
    // The translation in the game folder is gone or incomplete (what the
    // run's last test found); offers the recovery.
    void show_repair();

    // The screen standing now.
    Screen screen() const { return screen_; }

    // --- the run -----------------------------------------------------------
    // Shows the window, starts the check (or the update at once) and runs the
    // event loop until the window closes. Returns the loop's exit code.
    int run(WindowStart start);
    int run_recovery();
    void start_recovery();
    void start_update();
    void set_progress(std::optional<int> value, const QString& text);
    void launch_and_close();
    // The file dialog of «Выбрать файл…» (window-modal, a child of the window).
    void choose_archive();
    // Installs `archive` (its ".sig" beside it): of the version its folder is
    // named after ("…/1.2/patch.zip", as the release server lays it out),
    // else of the version the failed update was for.
    void install_archive(const std::filesystem::path& archive);
    // Renders one event of the run.
    void handle_event(const EngineEvent& event);

    // Waits for the run's thread after the window has closed: without limit
    // while an install that has begun is finishing, otherwise up to `grace`.
    // True when no job is left.
    bool wait_for_workers(std::chrono::milliseconds grace);

    // How the run ended, for the role that showed the window.
    RunOutcome outcome() const { return run_->outcome(); }
    bool closed() const { return closed_; }
    bool updating() const { return updating_; }
    std::string local_version() const { return run_->local_version(); }
    std::string latest_version() const { return run_->latest_version(); }

    // The run the window shows, kept alive by its thread after the window is gone.
    const std::shared_ptr<UpdateRun>& update_run() const { return run_; }

    // --- the widgets, for looking at (the window alone changes them) ---------
    QWidget* content() const { return content_; }
    QVBoxLayout* content_layout() const { return content_layout_; }
    QWidget* button_bar() const { return button_bar_; }
    QHBoxLayout* button_layout() const { return button_layout_; }
    QLabel* preview() const { return preview_; }
    QFrame* separator() const { return separator_; }
    // Update screen only; null while another screen stands.
    QPointer<QLabel> status() const { return status_; }
    QPointer<QProgressBar> progress() const { return progress_; }
    QPointer<QLabel> percent() const { return percent_; }
    QPointer<QLabel> transfer() const { return transfer_; }          // bytes, speed and time left of the download
    QPointer<QLabel> versions() const { return versions_; }          // the version lines and the game folder
    QPointer<QLabel> release_info() const { return release_info_; }  // download size and notes, once known
    // The player closed the window while the install ran: it closes once the install is done.
    bool finishing_install() const { return finishing_install_; }
    // Error screen only: the details' label inside their scroll area.
    QPointer<QLabel> details() const { return details_; }

signals:
    // A screen has been built; screen() gives it from now on.
    void screen_shown(lumvale::Screen screen);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Takes every event the run has posted, in order, until one closes the window.
    void drain_events();
    // The screen that follows a job's end.
    void job_done(RunResult result);
    void screen_built(Screen screen);
    // The update screen's version lines: the folder's version, the one being
    // installed (empty: not known yet), the game folder.
    QString version_lines(const std::string& installed, const std::string& installing) const;
    void show_release_info(std::uint64_t download_bytes, const std::string& notes);
    // Closing while the install runs: said on the screen, done when it ends.
    void finish_install_then_close();
    // Takes `button` out of the keyboard's way: no focus, not the default.
    void keep_keys_off(QPushButton* button);
    // Starts the failed job of the run again.
    void retry_job(bool check);
    // A stage of the update has begun (the patch build's clock).
    void stage_reached(Stage stage);

    std::shared_ptr<UpdateRun> run_;
    WindowMode mode_ = WindowMode::Player;
    bool closed_ = false;
    bool updating_ = false;
    bool finishing_install_ = false;
    bool takes_archive_ = false;  // the screen standing offers an archive on disk
    std::filesystem::path game_dir_;
    Screen screen_ = Screen::None;

    QWidget* central_ = nullptr;
    QLabel* preview_ = nullptr;
    QFrame* separator_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* content_layout_ = nullptr;
    QWidget* button_bar_ = nullptr;
    QHBoxLayout* button_layout_ = nullptr;

    QPointer<QLabel> status_;
    QPointer<QProgressBar> progress_;
    QPointer<QLabel> percent_;
    QPointer<QLabel> transfer_;
    QPointer<QLabel> versions_;
    QPointer<QLabel> release_info_;
    QPointer<QLabel> details_;
    QTimer* build_clock_ = nullptr;  // ticks under the bar while the patchers run
    QElapsedTimer build_started_;
};

}  // namespace lumvale
