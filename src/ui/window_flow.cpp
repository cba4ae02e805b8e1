// Which screen follows which: the window's side of an update run. The run
// works on its own thread; the window starts its jobs and renders the events
// it posts.
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <exception>
#include <variant>

#include "agent/failure_log.h"
#include "engine/download_figures.h"
#include "engine/failure_report.h"
#include "patching/patch.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "release/offline_archive.h"
#include "release/versions.h"
#include "ui/updater_window.h"

namespace lumvale {

namespace {

// How long a closed window waits for a run that is not installing before
// the process may end (the run stops at its next cancel test and removes
// its staging folder).
constexpr std::chrono::milliseconds WORKER_GRACE{3000};

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

int UpdaterWindow::run(WindowStart start) {
    show_window();
    if (start == WindowStart::Update) {
        start_update();
    } else {
        show_checking();
        UpdateRun::start(run_, &UpdateRun::check);
    }
    const int code = closed_ ? 0 : QApplication::exec();
    wait_for_workers(WORKER_GRACE);
    return code;
}

int UpdaterWindow::run_recovery() {
    show_window();
    show_recovery_intro();
    const int code = closed_ ? 0 : QApplication::exec();
    wait_for_workers(WORKER_GRACE);
    return code;
}

bool UpdaterWindow::wait_for_workers(std::chrono::milliseconds grace) { return run_->wait_idle(grace); }

void UpdaterWindow::start_recovery() {
    // Where the recovery needs administrator rights, the caller runs it
    // elevated once this window has closed.
    if (mode_ != WindowMode::ElevatedTwin && run_->repair_needs_elevation()) {
        run_->request_elevated_repair();
        close();
        return;
    }
    // No backup is dropped here: the build tells, target by target, whether
    // the game has replaced the translated file since the install (the stale
    // backup is then replaced at the install) or not (the backup is the
    // source, as in any update). A recovery that fails or is cancelled thus
    // leaves every backup where it was.
    run_->begin_recovery();
    start_update();
}

void UpdaterWindow::start_update() {
    if (updating_) return;
    updating_ = true;
    clear();
    heading(QStringLiteral("Установка обновления"));
    versions_ = label(version_lines(local_version(), run_->pending_version()), TextTone::Muted);
    list_notice_line();
    content_layout_->addSpacing(14);
    status_ = label(QStringLiteral("Подготовка обновления..."));
    auto* bar = new QProgressBar(content_);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedHeight(20);
    bar->setStyleSheet(progress_bar_style());
    content_layout_->addWidget(bar);
    progress_ = bar;
    QLabel* percent_label = label(QStringLiteral("0%"), TextTone::Muted);
    percent_label->setAlignment(Qt::AlignRight);
    percent_ = percent_label;
    transfer_ = label(QString(), TextTone::Muted);  // the download's figures, while it runs
    content_layout_->addStretch();
    keep_keys_off(buttons(QStringLiteral("Отмена"), [this] { close(); }));
    screen_built(Screen::Update);
    UpdateRun::start(run_, &UpdateRun::update);
}

void UpdaterWindow::set_progress(std::optional<int> value, const QString& text) {
    if (status_.isNull() || progress_.isNull() || percent_.isNull()) return;  // no update screen
    if (!finishing_install_) status_->setText(text);  // else it says that the window waits for the install
    if (!value) {
        progress_->setRange(0, 0);  // Qt shows a busy bar
        percent_->setText(QString());
        return;
    }
    const int clamped = std::clamp(*value, 0, 100);
    progress_->setRange(0, 100);
    progress_->setValue(clamped);
    percent_->setText(QStringLiteral("%1%").arg(clamped));
}

void UpdaterWindow::launch_and_close() {
    if (mode_ != WindowMode::Player) {
        run_->request_game_start();
        close();
        return;
    }
    try {
        launch_game(game_dir_);
    } catch (const std::exception& error) {
        run_->note_failure();
        const FailureReport report = describe_failure(error);
        log_failure(game_dir_, std::string(LAUNCH_FAILED_HEADING) + ": " + failure_text(report));
        show_failure(QString::fromUtf8(LAUNCH_FAILED_HEADING),
                     FailureView{QStringLiteral("Игра не запустилась."),
                                 QString::fromStdString(error_text(error)),
                                 QStringLiteral("Проверьте, что игра на месте, и нажмите «Повторить»."),
                                 [this] { launch_and_close(); },
                                 {}});
        return;
    }
    close();
}

void UpdaterWindow::retry_job(bool check) {
    // The failed job ends a moment after its screen (its staging folder goes
    // first); the next one starts when it has.
    run_->wait_idle(WORKER_GRACE);
    if (check) {
        show_checking();
        UpdateRun::start(run_, &UpdateRun::check);
    } else {
        start_update();
    }
}

void UpdaterWindow::choose_archive() {
    auto* dialog = new QFileDialog(this, QStringLiteral("Архив перевода"), QString(),
                                   QStringLiteral("Архив перевода (*.zip);;Все файлы (*)"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (!file.isEmpty() && !closed_) install_archive(path_from_utf8(file.toStdString()));
    });
    dialog->open();
}

void UpdaterWindow::install_archive(const std::filesystem::path& archive) {
    std::string version = version_of_release_folder(archive);
    if (version.empty()) version = latest_version();
    if (version.empty() || version == "0") {
        show_failure(QString::fromUtf8(UPDATE_FAILED_HEADING),
                     FailureView{QStringLiteral("Не удалось узнать, какой версии перевода этот архив."),
                                 QString::fromStdString(path_to_utf8(archive)),
                                 QStringLiteral("Положите patch.zip вместе с patch.zip.sig в папку с номером версии "
                                                "(например 1.2.10) и выберите его снова, или укажите версию "
                                                "параметром --offline-version."),
                                 {},
                                 [this] { choose_archive(); }});
        return;
    }
    run_->set_offline_archive(OfflineArchive{archive, version});
    // The failed job ends a moment after its screen; the install starts when it has.
    run_->wait_idle(WORKER_GRACE);
    start_update();
}

void UpdaterWindow::stage_reached(Stage stage) {
    // The patchers take the longest, with no figures of their own: a clock
    // under the bar shows that they are at work.
    if (stage != Stage::Build) {
        if (build_clock_ && build_clock_->isActive()) {
            build_clock_->stop();
            if (!transfer_.isNull()) transfer_->clear();
        }
        return;
    }
    if (!build_clock_) {
        build_clock_ = new QTimer(this);
        build_clock_->setInterval(1000);
        connect(build_clock_, &QTimer::timeout, this, [this] {
            if (transfer_.isNull()) {
                build_clock_->stop();
                return;
            }
            const qint64 seconds = build_started_.elapsed() / 1000;
            transfer_->setText(QStringLiteral("Прошло %1:%2 · большие главы переводятся до нескольких минут")
                                   .arg(seconds / 60)
                                   .arg(seconds % 60, 2, 10, QLatin1Char('0')));
        });
    }
    build_started_.start();
    build_clock_->start();
}

void UpdaterWindow::drain_events() {
    if (closed_) return;
    while (auto event = run_->events().try_take()) {
        handle_event(*event);
        if (closed_) return;  // a handled event closed the window
    }
}

void UpdaterWindow::handle_event(const EngineEvent& event) {
    // Every kind of event has its line here: one left out does not compile.
    std::visit(Overloaded{
                   [this](const event::StageReached& e) { stage_reached(e.stage); },
                   [this](const event::Progress& e) { set_progress(e.value, QString::fromStdString(e.text)); },
                   [this](const event::Transfer& e) {
                       if (!transfer_.isNull()) transfer_->setText(QString::fromStdString(e.text));
                   },
                   [this](const event::Installing& e) {
                       if (!versions_.isNull()) versions_->setText(version_lines(e.installed, e.version));
                   },
                   [this](const event::ReleaseInfo& e) { show_release_info(e.download_bytes, e.notes); },
                   [this](const event::Error& e) {
                       finishing_install_ = false;  // the player must see why the install failed
                       FailureView view{QString::fromStdString(e.reason),
                                        QString::fromStdString(e.details),
                                        QString::fromStdString(e.advice),
                                        {},
                                        {}};
                       if (e.can_retry) {
                           const bool check = e.heading == CHECK_FAILED_HEADING;
                           view.retry = [this, check] { retry_job(check); };
                       }
                       if (e.offer_archive) view.choose_archive = [this] { choose_archive(); };
                       show_failure(QString::fromStdString(e.heading), view);
                   },
                   [this](const event::Done& e) { job_done(e.result); },
               },
               event);
}

void UpdaterWindow::show_release_info(std::uint64_t download_bytes, const std::string& notes) {
    if (versions_.isNull()) return;  // no update screen
    // The server's text, shown as text only and cut to what the screen holds.
    constexpr int NOTES_LIMIT = 1200;
    QString text = QString::fromStdString(download_size_text(download_bytes));
    QString shown = QString::fromStdString(notes).trimmed();
    if (shown.size() > NOTES_LIMIT) shown = shown.left(NOTES_LIMIT).trimmed() + QStringLiteral("…");
    if (!shown.isEmpty()) text += QStringLiteral("\n\nЧто нового:\n") + shown;
    if (release_info_.isNull()) {
        QLabel* info = label(text, TextTone::Muted);
        content_layout_->removeWidget(info);
        content_layout_->insertWidget(content_layout_->indexOf(versions_.data()) + 1, info);
        release_info_ = info;
    } else {
        release_info_->setText(text);
    }
}

void UpdaterWindow::finish_install_then_close() {
    if (finishing_install_) return;
    finishing_install_ = true;
    if (!status_.isNull())
        status_->setText(
            QStringLiteral("Установка уже началась, и прервать её нельзя: окно закроется само, как "
                           "только она завершится."));
    for (QPushButton* button : button_bar()->findChildren<QPushButton*>()) button->setEnabled(false);
}

void UpdaterWindow::job_done(RunResult result) {
    if (finishing_install_) {
        // The player already asked to close: the install is done now.
        updating_ = false;
        close();
        return;
    }
    switch (result) {
        case RunResult::Checked:
            if (is_newer(latest_version(), local_version())) {
                start_update();
            } else {
                show_up_to_date();
            }
            break;
        case RunResult::Updated:
            if (!progress_.isNull()) progress_->setValue(100);
            run_->set_local_version(latest_version());
            show_updated();
            break;
        case RunResult::UpToDate: show_up_to_date(); break;
        case RunResult::Cancelled: close(); break;
        case RunResult::NeedsRepair: show_repair(); break;
        case RunResult::Failed:  // its Error event came first
        case RunResult::None: break;
    }
}

}  // namespace lumvale
