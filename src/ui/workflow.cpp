// The update workflow of the window: which screen follows which, the check
// and update workers, and the event queue between them.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "agent/agent_files.h"
#include "agent/takeover.h"
#include "patching/layout.h"
#include "patching/patch.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "release/extract.h"
#include "release/http.h"
#include "release/kept_download.h"
#include "release/signatures.h"
#include "release/verified_archive.h"
#include "release/version_check.h"
#include "release/versions.h"
#include "settings/settings.h"
#include "ui/download_figures.h"
#include "ui/staging.h"
#include "ui/updater_window.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// How long a closed window waits for a worker that is not installing before
// the process may end (the worker stops at its next cancel test and removes
// its staging folder).
constexpr std::chrono::milliseconds WORKER_GRACE{3000};

// Runs `body` on a detached thread; a thread that cannot be started ends
// the step with an error screen instead of a window that waits forever.
template <typename Body>
void start_worker(const WorkerContext& context, Body body, const char* failure_heading) {
    context.state->worker_started();
    try {
        std::thread([context, body] {
            body(context);
            update_protocol::end_thread_crypto();
            context.state->worker_finished();
        }).detach();
    } catch (const std::exception& error) {
        context.state->worker_finished();
        context.state->events.post(WorkflowEvent::error(failure_heading, error_text(error)));
    }
}

void remove_quietly(const fs::path& path) { remove_tree(path); }

void install_version(const WorkerContext& context, const fs::path& staging, const std::string& version);

}  // namespace

WorkerContext UpdaterWindow::worker_context() const {
    return WorkerContext{state_, args.versions_url, args.base_url, game_dir, force_patch, elevated_twin};
}

// --- GUI thread ------------------------------------------------------------

int UpdaterWindow::run(bool patch_immediately) {
    timer->start();
    show_window();
    if (patch_immediately) {
        start_update();
    } else {
        show_checking();
        start_worker(worker_context(), &UpdaterWindow::check_worker, CHECK_FAILED_HEADING);
    }
    const int code = closed ? 0 : QApplication::exec();
    wait_for_workers(WORKER_GRACE);
    return code;
}

int UpdaterWindow::run_recovery() {
    timer->start();
    show_window();
    show_recovery_intro();
    const int code = closed ? 0 : QApplication::exec();
    wait_for_workers(WORKER_GRACE);
    return code;
}

bool UpdaterWindow::wait_for_workers(std::chrono::milliseconds grace) { return state_->wait_idle(grace); }

void UpdaterWindow::start_recovery() {
    // No backup is dropped here: the build tells, target by target, whether
    // the game has replaced the translated file since the install (the stale
    // backup is then replaced at the install) or not (the backup is the
    // source, as in any update). A recovery that fails or is cancelled thus
    // leaves every backup where it was.
    force_patch = true;
    start_update();
}

void UpdaterWindow::start_update() {
    if (updating) return;
    updating = true;
    clear();
    heading(QStringLiteral("Установка обновления"));
    label(QStringLiteral("Ваша версия: %1\nАктуальная версия: %2")
              .arg(QString::fromStdString(local_version()), QString::fromStdString(latest_version())),
          true);
    content_layout->addSpacing(14);
    status = label(QStringLiteral("Подготовка обновления..."));
    auto* bar = new QProgressBar(content);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedHeight(20);
    bar->setStyleSheet(progress_bar_style());
    content_layout->addWidget(bar);
    progress = bar;
    QLabel* percent_label = label(QStringLiteral("0%"), true);
    percent_label->setAlignment(Qt::AlignRight);
    percent = percent_label;
    transfer = label(QString(), true);  // the download's figures, while it runs
    content_layout->addStretch();
    buttons(QStringLiteral("Отмена"), [this] { close(); });
    screen_built(QStringLiteral("update"));
    start_worker(worker_context(), &UpdaterWindow::update_worker, UPDATE_FAILED_HEADING);
}

void UpdaterWindow::set_progress(std::optional<int> value, const QString& text) {
    if (status.isNull() || progress.isNull() || percent.isNull()) return;  // no update screen
    status->setText(text);
    if (!value) {
        progress->setRange(0, 0);  // Qt shows a busy bar
        percent->setText(QString());
        return;
    }
    const int clamped = std::clamp(*value, 0, 100);
    progress->setRange(0, 100);
    progress->setValue(clamped);
    percent->setText(QStringLiteral("%1%").arg(clamped));
}

void UpdaterWindow::launch_and_close() {
    if (wrapper_mode || elevated_twin) {
        relaunch_game = true;
        close();
        return;
    }
    try {
        launch_game(game_dir);
    } catch (const std::exception& error) {
        show_error(QString::fromUtf8(LAUNCH_FAILED_HEADING), QString::fromStdString(error_text(error)));
        return;
    }
    close();
}

void UpdaterWindow::poll_events() {
    if (closed) return;
    while (auto event = state_->events.try_take()) {
        handle_event(*event);
        if (closed) return;  // a handled event closed the window
    }
}

void UpdaterWindow::handle_event(const WorkflowEvent& event) {
    if (event.kind == "check_complete") {
        if (is_newer(latest_version(), local_version())) {
            start_update();
        } else {
            show_up_to_date();
        }
    } else if (event.kind == "progress") {
        set_progress(event.value, QString::fromStdString(event.text));
    } else if (event.kind == "transfer") {
        if (!transfer.isNull()) transfer->setText(QString::fromStdString(event.text));
    } else if (event.kind == "updated") {
        if (!progress.isNull()) progress->setValue(100);
        state_->set_local_version(latest_version());
        show_updated();
    } else if (event.kind == "up_to_date") {
        show_up_to_date();
    } else if (event.kind == "cancelled") {
        close();
    } else if (event.kind == "error") {
        show_error(QString::fromStdString(event.text), QString::fromStdString(event.details));
    }
    // Any other kind is ignored.
}

// --- worker threads ----------------------------------------------------------

void UpdaterWindow::check_worker(const WorkerContext& context) {
    WorkflowState& state = *context.state;
    try {
        auto [installed, newest] = check_latest(context.versions_url, true);
        state.set_local_version(installed);
        state.set_latest_version(newest);
        state.events.post(WorkflowEvent::simple("check_complete"));
    } catch (const std::exception& error) {
        state.events.post(WorkflowEvent::error(CHECK_FAILED_HEADING, error_text(error)));
    } catch (...) {
        state.events.post(WorkflowEvent::error(CHECK_FAILED_HEADING, "Неизвестная ошибка"));
    }
}

void UpdaterWindow::update_worker(const WorkerContext& context) {
    WorkflowState& state = *context.state;
    fs::path staging;
    bool up_to_date = false;
    try {
        // 1. A private staging folder named after the newest version known now,
        // which the settings file gave unless a check ran (the name is made
        // safe there: a hand-edited value is no version and is never newer,
        // so the check below asks the server).
        state.stage("staging");
        remove_stale_staging();
        if (context.elevated) {
            remove_stale_staging(agent_dir(context.game_dir));
        } else {
            remove_stale_kept_download(kept_download_dir(), std::chrono::duration_cast<std::chrono::seconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
        }
        remove_install_leftovers(context.game_dir);
        const std::string newest = state.latest_version();
        // The user's temporary folder is the user's to change: an elevated
        // run stages where only administrators write.
        staging = context.elevated ? create_private_staging_dir(context.game_dir, newest) : create_staging_dir(newest);
        // Every transfer of this worker stops as soon as the window closes.
        const TransferCancelScope transfers(&state.cancel_event);

        // 2. The version to install.
        if (context.force_patch) {
            try {
                state.set_latest_version(check_latest(context.versions_url, true).second);
            } catch (...) {
                // The recovery goes on with the version it has.
            }
            const std::string latest = state.latest_version();
            if (latest.empty() || latest == "0") state.set_latest_version(state.local_version());
        } else {
            const std::string latest = state.latest_version();
            if (latest.empty() || !is_newer(latest, state.local_version())) {
                auto [installed, newest] = check_latest(context.versions_url, true);
                state.set_local_version(installed);
                state.set_latest_version(newest);
            }
            if (!is_newer(state.latest_version(), state.local_version())) {
                up_to_date = true;
            }
        }
        if (up_to_date) {
            state.events.post(WorkflowEvent::simple("up_to_date"));
        } else {
            install_version(context, staging, state.latest_version());
            // 11.
            state.events.post(WorkflowEvent::simple("updated"));
        }
    } catch (const UpdateCancelled&) {
        state.events.post(WorkflowEvent::simple("cancelled"));
    } catch (const std::exception& error) {
        state.events.post(WorkflowEvent::error(UPDATE_FAILED_HEADING, error_text(error)));
    } catch (...) {
        state.events.post(WorkflowEvent::error(UPDATE_FAILED_HEADING, "Неизвестная ошибка"));
    }
    // 12. Whatever happened.
    if (!staging.empty()) remove_quietly(staging);
    state.stage("done");
}

namespace {

// Steps 3 to 10 and the version field of step 11.
void install_version(const WorkerContext& context, const fs::path& staging, const std::string& version) {
    WorkflowState& state = *context.state;
    const std::atomic<bool>* cancel = &state.cancel_event;

    // 3. The signed archive, kept outside the staging folder until it is
    // installed, so that a later run continues or reuses it. An elevated run
    // trusts nothing the user's account can write: its archive stays inside
    // its own staging folder and goes with it, as does the archive of a run
    // while another update holds the kept one.
    state.stage("download");
    const KeptDownloadClaim claim = claim_kept_download(staging, context.elevated);
    const fs::path& kept = claim.folder;
    TransferMeter meter;
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    DownloadHooks hooks;
    hooks.on_start = [&](const DownloadResume& where) {
        // Before the body is written: the archive, its unpacked tree and the
        // patched outputs must fit.
        if (where.total != 0) {
            std::uint64_t outputs = 0;
            for (const auto& [name, target] : existing_targets(context.game_dir)) {
                std::error_code error;
                const std::uintmax_t size = fs::file_size(target, error);
                if (!error) outputs += size;
            }
            require_free_space({{kept, where.total - where.offset},
                                {staging, where.total + outputs},
                                {context.game_dir, outputs}});
        }
        meter.restart(where.offset, seconds());
    };
    hooks.on_retry = [&state](int next, int attempts, double, const std::string&) {
        state.events.post(WorkflowEvent::transfer(retry_text(next, attempts)));
    };
    std::string signature;
    const fs::path archive = update_protocol::download_kept(
        version_url(version, "patch.zip", context.base_url), kept, version + "/patch.zip",
        [&](std::uint64_t downloaded, std::uint64_t total) {
            if (state.cancel_event.load()) throw UpdateCancelled();
            std::optional<int> value;
            if (total != 0) value = static_cast<int>(downloaded * 55 / total);
            state.events.post(WorkflowEvent::progress(value, "Скачивание патча перевода..."));
            state.events.post(WorkflowEvent::transfer(meter.text(downloaded, total, seconds())));
        },
        DOWNLOAD_TIMEOUT, cancel, hooks, &signature);
    state.events.post(WorkflowEvent::transfer({}));

    // 4. Unpacking. An elevated run unpacks through the one handle its
    // signature check read, never the archive's path again.
    state.stage("extract");
    std::optional<VerifiedArchive> held;
    if (context.elevated) held.emplace(archive, version + "/patch.zip", signature);
    state.stage("verified");
    const fs::path extracted = staging / "extracted";
    safe_extract(
        held, archive, extracted,
        [&state](std::size_t index, std::size_t total) {
            if (state.cancel_event.load()) throw UpdateCancelled();
            const std::size_t count = std::max<std::size_t>(total, 1);
            state.events.post(
                WorkflowEvent::progress(static_cast<int>(55 + index * 7 / count), "Распаковка патча..."));
        },
        cancel);

    // 5-7. The patched data files.
    const fs::path release = patch_root(extracted);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.stage("build");
    const fs::path outputs = staging / "outputs";
    fs::create_directories(outputs);
    const fs::path patcher_dir = agent_dir(context.game_dir) / "bin" / platform_id();
    // An elevated run executes the patcher only as the translation was
    // installed with it, held so that nobody changes it until it has run.
    std::unique_ptr<PinnedFile> pinned_patcher;
    if (context.elevated) pinned_patcher = pin_recorded_patcher(context.game_dir, patcher_dir / patcher_file_name());
    auto results = build_patched_files(
        context.game_dir, release, patcher_dir, outputs,
        [&state](std::optional<int> value, const std::string& text) {
            state.events.post(WorkflowEvent::progress(value, text));
        },
        cancel);

    // 8-10. From the install's cancel test on, the process waits for
    // this worker before it ends.
    state.events.post(WorkflowEvent::progress(94, "Установка новых файлов перевода..."));
    state.commit_started();
    state.stage("install");
    install_patched_files(results, release, context.game_dir, cancel);
    pinned_patcher.reset();
    // The patcher this install ran with, for the elevated runs to come.
    if (!context.elevated) {
        try {
            record_patcher(context.game_dir, patcher_dir / patcher_file_name());
        } catch (...) {
            // An elevated run then refuses to run the patcher; nothing else depends on it.
        }
    }
    state.stage("settings");
    write_ini_values({{VERSION_KEY, version}, {LATEST_VERSION_KEY, version}});
    remove_kept_download(kept);
    if (context.force_patch) {
        state.stage("recovery");
        restore_windows_update_client(context.game_dir);
        write_agent_state(context.game_dir, version, compute_target_hashes(context.game_dir));
        agent_log(context.game_dir, "Перевод восстановлен");
    }

    state.set_local_version(version);
}

}  // namespace

}  // namespace lumvale
