// The update workflow end to end inside the process: a real window on the
// offscreen platform, the loopback release server with signed releases, real
// ZIP archives and the stand-in patcher.
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/agent_files.h"
#include "agent/failure_log.h"
#include "agent/recovery_hold.h"
#include "agent/task.h"
#include "agent/translation_state.h"
#include "engine/program_update.h"
#include "engine/self_switch.h"
#include "engine/staging.h"
#include "patching/layout.h"
#include "patching/patch.h"
#include "platform/platform.h"
#include "release/build_test_util.h"
#include "release/signing.h"
#include "settings/settings.h"
#include "support/child_process.h"
#include "support/game_files.h"
#include "support/http_server.h"
#include "support/zip_writer.h"
#include "ui/resources.h"
#include "ui/updater_window.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace lumvale;
using namespace lumvale::uitest;

namespace {

using lumvale::test::BACKUP_FILES;
using lumvale::test::game_bytes;
using lumvale::test::patch_description;
using lumvale::test::TARGET_FILES;
using lumvale::test::TARGETS;

// Holds the update worker at one stage until the test lets it go (a minute
// at most).
class StageGate {
public:
    explicit StageGate(std::string stage) : stage_(std::move(stage)) {}

    void on_stage(std::string_view stage) {
        if (stage != stage_) return;
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, 60s, [&] { return released_; }))
            ADD_FAILURE() << "the worker was held at " << stage_ << " for a minute";
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    // Waits until the worker stands at the stage; false after `limit`.
    bool wait_reached(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::string stage_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
};

struct WindowRun {
    int code = -1;
    QStringList screens;
};

class WorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_ui_resources();
        fs::create_directories(tmp);
        for (int i = 0; i < 4; ++i) write_file(game / TARGET_FILES[i], game_bytes(i));
        fs::create_directories(patcher_dir);
        fs::copy_file(LUMVALE_STAND_IN_PATCHER, patcher_dir / "Datamend.exe");
        server.serve_directory(temp.path() / "server");
        publish_versions("1.0\n1.1\n");
        publish_release("1.1", release_members());
    }

    void TearDown() override { server.stop(); }

    static std::vector<std::pair<std::string, std::string>> release_members() {
        std::vector<std::pair<std::string, std::string>> members;
        for (int i = 0; i < 4; ++i)
            members.emplace_back(std::string("patch/") + TARGETS[i] + "/data.win.json", patch_description(i));
        members.emplace_back("patch/copy/chapter1/extra.txt", "extra\n");
        members.emplace_back("patch/copy/ru_data.json", "{\"ru\": true}\n");
        return members;
    }

    fs::path builds() const { return temp.path() / "server" / "builds"; }

    // The stand-in patcher's steps per target (targets run side by side, each
    // follows its own script); a target without steps succeeds.
    void patcher_steps(const std::vector<std::pair<std::string, std::string>>& steps) {
        const fs::path folder = temp.path() / "patcher-steps";
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& [target, script] : steps) write_file(folder / target, script);
        set_env("DATAMEND_SCRIPT", path_to_utf8(folder));
    }

    void publish_versions(const std::string& text) {
        write_file(builds() / "versions", text);
        signing::write_signature_file(key, builds() / "versions", "versions");
    }

    void publish_release(const std::string& version, const std::vector<std::pair<std::string, std::string>>& members) {
        const fs::path archive = builds() / version / "patch.zip";
        fs::create_directories(archive.parent_path());
        test::write_zip_with_libarchive(archive, members);
        signing::write_signature_file(key, archive, version + "/patch.zip");
    }

    // The settings file's versions; the folder keeps no version of its own,
    // so its files decide (the settings' for a translation they hold).
    void write_versions(const std::string& installed, const std::string& latest) {
        write_file(ini_path, "[LUMVALE]\nlv_version = " + installed + "\nlv_latest_version = " + latest + "\n");
        std::error_code ec;
        fs::remove(folder_version_path(game), ec);
    }

    // The folder as a fresh game: its own files and nothing of the translation's.
    void reset_game() {
        std::error_code ec;
        for (const char* backup : BACKUP_FILES) fs::remove(game / backup, ec);
        for (int i = 0; i < 4; ++i) write_file(game / TARGET_FILES[i], game_bytes(i));
        fs::remove(game / "ru_data.json", ec);
        for (const char* record : {"translated_files.txt", "extra_files.txt", "installed_version.txt"})
            fs::remove(game / "lumvale_update" / record, ec);
    }

    // Translation `version` installed in the folder, as an install leaves it.
    void mark_installed(const std::string& version) {
        for (int i = 0; i < 4; ++i) {
            write_file(game / BACKUP_FILES[i], game_bytes(i));
            write_file(game / TARGET_FILES[i], game_bytes(i) + patch_description(i));
        }
        write_folder_version(game, version);
    }

    // Still the translation as mark_installed left it, nothing downloaded.
    void expect_left_installed() {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(TARGETS[i]);
            EXPECT_EQ(read_file(game / TARGET_FILES[i]), game_bytes(i) + patch_description(i));
            EXPECT_EQ(read_file(game / BACKUP_FILES[i]), game_bytes(i));
        }
        EXPECT_EQ(server.count("/builds/1.1/patch.zip"), 0u);
    }

    ReleaseSource urls() const {
        const std::string base = server.url("/builds/");
        return {base + "versions", base, std::nullopt};
    }

    // Runs the window until it closes. `act` is called on the GUI thread for
    // every screen shown; the window is closed after `limit_ms` in any case.
    WindowRun run_window(UpdaterWindow& window, bool patch_immediately, bool recovery,
                         std::function<void(UpdaterWindow&, const QString&)> act = {}, int limit_ms = 60000) {
        WindowRun result;
        QObject::connect(&window, &UpdaterWindow::screen_shown, &window, [&](Screen screen) {
            const QString name = QString::fromUtf8(screen_name(screen));
            result.screens << name;
            if (act) {
                // Act once the screen stands, from the event loop.
                QTimer::singleShot(0, &window, [&window, act, name, screen] {
                    if (!window.closed() && window.screen() == screen) act(window, name);
                });
            }
        });
        QTimer::singleShot(limit_ms, &window, [&window] {
            ADD_FAILURE() << "the window did not close in time";
            window.close();
        });
        result.code =
            recovery ? window.run_recovery() : window.run(patch_immediately ? WindowStart::Update : WindowStart::Check);
        return result;
    }

    static QPushButton* primary(UpdaterWindow& window) {
        auto widgets = layout_widgets(window.button_layout());
        return qobject_cast<QPushButton*>(widgets.back());
    }
    static QString label_text(UpdaterWindow& window, int index) {
        return shown_text(layout_widgets(window.content_layout()).at(index));
    }

    // The error screen's details (in their scroll area), else the first label.
    static QString details_text(UpdaterWindow& window) {
        return window.details().isNull() ? label_text(window, 1) : shown_text(window.details());
    }

    // Closes the window on the first screen that is not the update screen,
    // remembering its texts.
    // On the error screen the details are those in their scroll area, the
    // reason the sentence above them, `retry` whether «Повторить» is offered.
    std::function<void(UpdaterWindow&, const QString&)> close_on_result(QString* heading, QString* details,
                                                                        QString* reason = nullptr,
                                                                        bool* retry = nullptr) {
        return [heading, details, reason, retry](UpdaterWindow& window, const QString& name) {
            if (name == QLatin1String("update") || name == QLatin1String("checking")) return;
            if (heading) *heading = label_text(window, 0);
            const bool error = name == QLatin1String("error") && !window.details().isNull();
            if (details) *details = details_text(window);
            if (reason) {
                auto* first = qobject_cast<QLabel*>(layout_widgets(window.content_layout()).at(1));
                *reason = error && first ? first->text() : QString();
            }
            if (retry) {
                *retry = false;
                for (QWidget* button : layout_widgets(window.button_layout()))
                    if (auto* push = qobject_cast<QPushButton*>(button))
                        *retry = *retry || push->text() == QStringLiteral("Повторить");
            }
            window.close();
        };
    }

    void expect_installed(const std::string& version) {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(TARGETS[i]);
            EXPECT_EQ(read_file(game / TARGET_FILES[i]), game_bytes(i) + patch_description(i));
            EXPECT_EQ(read_file(game / BACKUP_FILES[i]), game_bytes(i));
        }
        EXPECT_EQ(read_file(game / "chapter1_windows/extra.txt"), "extra\n");
        EXPECT_EQ(read_file(game / "ru_data.json"), "{\"ru\": true}\n");
        EXPECT_EQ(read_ini_value(VERSION_KEY), version);
        EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), version);
    }

    void expect_nothing_installed() {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(TARGETS[i]);
            EXPECT_EQ(read_file(game / TARGET_FILES[i]), game_bytes(i));
            EXPECT_FALSE(fs::exists(game / BACKUP_FILES[i]));
        }
        EXPECT_FALSE(fs::exists(game / "ru_data.json"));
    }

    // The run of a closed window ended as cancelled: its last event says so,
    // no error came before it, and the window handled none of them.
    static void expect_cancelled_unseen(UpdaterWindow& window) {
        EXPECT_EQ(window.outcome().result, RunResult::Cancelled);
        std::vector<std::string> errors;
        std::optional<RunResult> last;
        while (auto posted = window.update_run()->events().try_take()) {
            if (const auto* error = std::get_if<event::Error>(&*posted)) errors.push_back(error->details);
            if (const auto* done = std::get_if<event::Done>(&*posted)) last = done->result;
        }
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_EQ(last, RunResult::Cancelled);
    }

    // The staging folders left in the temporary folder.
    std::vector<fs::path> staging_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename().string().rfind("lumvale_update_", 0) == 0) found.push_back(entry.path());
        return found;
    }

    TempFolder temp;
    fs::path tmp = temp.path() / "tmp";
    fs::path ini_path = temp.path() / "settings" / "lumvale_updater.ini";
    ScopedEnv ini{"LUMVALE_INI_PATH", path_to_utf8(ini_path)};
    ScopedEnv tmpdir{"TMPDIR", path_to_utf8(tmp)};
#ifdef _WIN32
    ScopedEnv tmp_win{"TMP", path_to_utf8(tmp)};  // GetTempPathW reads TMP first
#endif
    ScopedEnv script{"DATAMEND_SCRIPT", std::nullopt};
    fs::path game = temp.path() / "game";
    fs::path patcher_dir = game / "lumvale_update" / "bin" / "win";
    signing::SigningKey key =
        signing::SigningKey::load(fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    test::HttpServer server;
};

// A download that fails offers an archive on disk: chosen with «Выбрать
// файл…» in the window's file dialog or dropped on the window. The version
// is the one its folder is named after; the archive is verified under it,
// and one that is forged, cut short or of another version is refused with
// the reason, the choice offered again, nothing installed.
TEST_F(WorkflowTest, AFailedDownloadTakesAnArchiveOnDisk) {
    // Qt's own dialog, which the test can drive: on Windows the system's
    // dialog would answer nothing the test sends it.
    struct QtDialogs {
        QtDialogs() { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true); }
        ~QtDialogs() { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false); }
    } const qt_dialogs;
    const std::string good = read_file(builds() / "1.1" / "patch.zip");
    const std::string signature = read_file(builds() / "1.1" / "patch.zip.sig");
    std::string forged = good;
    forged[forged.size() / 2] ^= 0x04;
    const struct Case {
        const char* name;
        bool drop;
        const char* folder;
        std::string bytes;
        bool installs;
    } cases[] = {
        {"good, chosen", false, "1.1", good, true},
        {"good, dropped", true, "1.1", good, true},
        {"forged, chosen", false, "1.1", forged, false},
        {"truncated, dropped", true, "1.1", good.substr(0, good.size() / 2), false},
        {"another version, chosen", false, "1.2", good, false},
    };
    server.on("/builds/1.1/patch.zip", test::text_response("", 404));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_game();
        write_versions("0", "1.1");
        const fs::path disk = temp.path() / "disk" / c.name / c.folder;
        write_file(disk / "patch.zip", c.bytes);
        write_file(disk / "patch.zip.sig", signature);
        UpdaterWindow window(urls(), game);
        int errors = 0;
        QString refusal;
        bool offered_again = false;
        WindowRun result = run_window(window, true, false, [&](UpdaterWindow& w, const QString& name) {
            if (name == QLatin1String("updated")) {
                w.close();
                return;
            }
            if (name != QLatin1String("error")) return;
            QPushButton* choose = nullptr;
            for (QWidget* widget : layout_widgets(w.button_layout()))
                if (auto* button = qobject_cast<QPushButton*>(widget);
                    button && button->text() == QStringLiteral("Выбрать файл…"))
                    choose = button;
            if (++errors == 2) {
                refusal = details_text(w);
                offered_again = choose != nullptr;
                w.close();
                return;
            }
            ASSERT_NE(choose, nullptr);
            const QString file = QString::fromStdString(path_to_utf8(disk / "patch.zip"));
            if (c.drop) {
                QMimeData data;
                data.setUrls({QUrl::fromLocalFile(file)});
                QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(&w, &enter);
                EXPECT_TRUE(enter.isAccepted());
                QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(&w, &drop);
            } else {
                QTest::mouseClick(choose, Qt::LeftButton);
                auto* dialog = w.findChild<QFileDialog*>();
                ASSERT_NE(dialog, nullptr);
                EXPECT_TRUE(dialog->isVisible());
                dialog->selectFile(file);
                QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
            }
        });
        EXPECT_EQ(result.screens, (QStringList{"update", "error", "update", c.installs ? "updated" : "error"}));
        if (c.installs) {
            expect_installed("1.1");
        } else {
            expect_nothing_installed();
            EXPECT_TRUE(refusal.contains(QStringLiteral("не прошёл проверку подлинности для версии %1").arg(c.folder)))
                << refusal.toStdString();
            EXPECT_TRUE(offered_again);
        }
        EXPECT_EQ(read_file(disk / "patch.zip"), c.bytes);  // the player's file as it was
        EXPECT_TRUE(staging_folders().empty());
    }
}

// --offline-archive installs at once, without the server, under the version
// the command line gives.
TEST_F(WorkflowTest, TheOfflineOptionInstallsWithoutTheServer) {
    const fs::path disk = temp.path() / "disk";
    fs::create_directories(disk);
    fs::copy_file(builds() / "1.1" / "patch.zip", disk / "patch.zip");
    fs::copy_file(builds() / "1.1" / "patch.zip.sig", disk / "patch.zip.sig");
    server.stop();
    for (const bool elevated : {false, true})
        for (const char* version : {"1.2", "1.1"}) {
            SCOPED_TRACE(std::string(version) + (elevated ? ", elevated" : ""));
            reset_game();
            write_versions("0", "0");
            // An elevated twin runs only the patcher the install recorded.
            if (elevated) record_patcher(game, patcher_dir / "Datamend.exe");
            ReleaseSource given = urls();
            given.offline = OfflineArchive{disk / "patch.zip", version};
            UpdaterWindow window(given, game, elevated ? WindowMode::ElevatedTwin : WindowMode::Player);
            QString details;
            WindowRun result = run_window(window, true, false, close_on_result(nullptr, &details));
            const bool good = std::string(version) == "1.1";
            EXPECT_EQ(result.screens, (QStringList{"update", good ? "updated" : "error"}));
            if (good) {
                expect_installed("1.1");
            } else {
                EXPECT_TRUE(details.contains(QStringLiteral("для версии 1.2"))) << details.toStdString();
                expect_nothing_installed();
            }
            // The copy went with the run's staging folder, wherever that was.
            EXPECT_TRUE(staging_folders().empty());
            EXPECT_TRUE(fs::exists(disk / "patch.zip"));
        }
}

TEST_F(WorkflowTest, UpdateFromTheCheckScreen) {
    UpdaterWindow window(urls(), game);
    EXPECT_EQ(window.local_version(), "0");
    bool launched_asked = false;
    WindowRun result = run_window(window, false, false, [&](UpdaterWindow& w, const QString& name) {
        if (name == QLatin1String("updated")) {
            EXPECT_EQ(label_text(w, 1), QStringLiteral("Перевод обновлён до версии 1.1."));
            EXPECT_EQ(w.progress().data(), nullptr);
            launched_asked = true;
            QTest::mouseClick(layout_widgets(w.button_layout()).front(), Qt::LeftButton);  // "Закрыть"
        }
    });
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.screens, (QStringList{"checking", "update", "updated"}));
    EXPECT_TRUE(launched_asked);
    EXPECT_FALSE(window.outcome().start_game);
    EXPECT_EQ(window.local_version(), "1.1");
    expect_installed("1.1");
    EXPECT_EQ(server.count("/builds/versions"), 1u);
    EXPECT_EQ(server.count("/builds/1.1/patch.zip"), 1u);
    EXPECT_TRUE(staging_folders().empty());
}

// A game folder whose name is Cyrillic, as many players' are: every path
// reaches the patcher and the files as they are (on Windows not through the
// ANSI code page).
TEST_F(WorkflowTest, UpdateIntoAGameFolderWithACyrillicName) {
    const fs::path cyrillic = temp.path() / "Игры" / "DELTARUNE Глава 4";
    fs::create_directories(cyrillic.parent_path());
    fs::rename(game, cyrillic);
    game = cyrillic;
    patcher_dir = game / "lumvale_update" / "bin" / "win";
    write_versions("1.0", "1.1");
    UpdaterWindow window(urls(), game);
    WindowRun result = run_window(window, true, false, [&](UpdaterWindow& w, const QString& name) {
        if (name != QLatin1String("update"))
            QTest::mouseClick(layout_widgets(w.button_layout()).front(), Qt::LeftButton);
    });
    EXPECT_EQ(result.screens, (QStringList{"update", "updated"}));
    expect_installed("1.1");
}

TEST_F(WorkflowTest, CheckScreenThenUpToDate) {
    write_versions("1.1", "1.0");  // the list's newest entry equals the installed version
    mark_installed("1.1");
    UpdaterWindow window(urls(), game);
    QString shown;
    WindowRun result = run_window(window, false, false, [&](UpdaterWindow& w, const QString& name) {
        if (name == QLatin1String("checking")) return;
        shown = label_text(w, 0) + "|" + label_text(w, 1);
        QTest::mouseClick(primary(w), Qt::LeftButton);  // "Закрыть"
    });
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.screens, (QStringList{"checking", "up_to_date"}));
    EXPECT_EQ(shown, QStringLiteral("Установлена последняя версия|Версия перевода: 1.1"));
    EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), "1.1");  // the check recorded the newest version
    expect_left_installed();
}

// A check that finds the translation current and a newer build of the
// program switches the program's file to it and says so in one line on the
// up-to-date screen.
TEST_F(WorkflowTest, ACheckThatSwitchedTheProgramSaysItsNewBuild) {
#ifndef LUMVALE_DEMO_EXE
    GTEST_SKIP() << "needs the demo build";
#else
    write_versions("1.1", "1.1");
    mark_installed("1.1");
    // The running program is an older build of the demo build; the newer one
    // must pass its own self-test, which the demo build does.
    const std::string new_build = read_file(LUMVALE_DEMO_EXE);
    const fs::path running = temp.path() / "program" / "lumvale-updater";
    write_file(running, new_build + "an older build");
    fs::permissions(running, fs::perms::owner_all);
    set_agent_home(temp.path() / "agent home");
    set_window_program_file(running);
    struct Reset {
        ~Reset() {
            set_window_program_file({});
            set_agent_home({});
        }
    } reset;
    const BuildStatement published = test::publish_build(builds(), BuildKind::Program, running_program_platform(),
                                                         running_program_build() + 1, new_build);
    const QString line = QStringLiteral("Программа обновлена до сборки %1.").arg(published.build);

    UpdaterWindow window(urls(), game);
    QStringList shown;
    WindowRun result = run_window(window, false, false, [&](UpdaterWindow& w, const QString& name) {
        if (name == QLatin1String("checking")) return;
        for (QWidget* widget : layout_widgets(w.content_layout())) shown << shown_text(widget);
        QTest::mouseClick(primary(w), Qt::LeftButton);  // "Закрыть"
    });
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.screens, (QStringList{"checking", "up_to_date"}));
    EXPECT_EQ(shown.count(line), 1) << shown.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(read_file(running), new_build);
    EXPECT_EQ(recorded_program_build(game_program_record(game)), published);
    expect_left_installed();

    // The same process again: its own build is still the old one, but the
    // program's copies hold the new build; nothing is said.
    UpdaterWindow again(urls(), game);
    QStringList shown_again;
    run_window(again, false, false, [&](UpdaterWindow& w, const QString& name) {
        if (name == QLatin1String("checking")) return;
        for (QWidget* widget : layout_widgets(w.content_layout())) shown_again << shown_text(widget);
        QTest::mouseClick(primary(w), Qt::LeftButton);
    });
    EXPECT_EQ(shown_again.count(line), 0) << shown_again.join(QLatin1Char('|')).toStdString();
#endif
}

// A stale list still answers; the screen says the server's list is out of
// date under the version, and the log has it too.
TEST_F(WorkflowTest, AStaleListIsSaidOnTheScreen) {
    write_versions("1.1", "1.0");
    mark_installed("1.1");
    publish_versions("# list-serial: 3\n# list-expires: 2001-01-01T00:00:00Z\n1.0\n1.1\n");
    UpdaterWindow window(urls(), game);
    QString shown;
    WindowRun result = run_window(window, false, false, [&](UpdaterWindow& w, const QString& name) {
        if (name == QLatin1String("checking")) return;
        shown = label_text(w, 1) + "|" + label_text(w, 2);
        QTest::mouseClick(primary(w), Qt::LeftButton);  // "Закрыть"
    });
    EXPECT_EQ(result.screens, (QStringList{"checking", "up_to_date"}));
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Версия перевода: 1.1|Список версий на сервере обновлений устарел")))
        << shown.toStdString();
    EXPECT_NE(test::read_file_or_empty(agent_log_path(game)).find("Список версий на сервере обновлений устарел"),
              std::string::npos);
}

TEST_F(WorkflowTest, ImmediateUpdates) {
    struct Case {
        const char* name;
        const char* installed;
        const char* cached;
        QStringList screens;
        std::size_t versions_requests;
        const char* installed_after;  // nullptr: nothing installed
    };
    const Case cases[] = {
        // A newer cached version is installed without asking for the list.
        {"newer cached", "1.0", "1.1", {"update", "updated"}, 0, "1.1"},
        // Nothing newer cached: the list is asked for, and names 1.1.
        {"stale cache", "1.0", "1.0", {"update", "updated"}, 1, "1.1"},
        // A hand-edited cache that is no version is never newer: the list is asked for.
        {"no version cached", "1.0", "beta", {"update", "updated"}, 1, "1.1"},
        // Nothing newer anywhere.
        {"up to date", "1.1", "1.1", {"update", "up_to_date"}, 1, nullptr},
        {"padded equal", "1.1.0", "1.1", {"update", "up_to_date"}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_game();
        write_versions(c.installed, c.cached);
        mark_installed(c.installed);
        server.clear_requests();

        UpdaterWindow window(urls(), game, WindowMode::Wrapper);
        QString shown_version;
        WindowRun result = run_window(window, true, false, [&](UpdaterWindow& w, const QString& name) {
            if (name == QLatin1String("up_to_date")) {
                shown_version = label_text(w, 1);
                QTest::keyClick(w.focusWidget(), Qt::Key_Return);
            } else if (name == QLatin1String("updated")) {
                QTest::keyClick(w.focusWidget(), Qt::Key_Return);  // "Запустить игру" in wrapper mode
            }
        });
        EXPECT_EQ(result.screens, c.screens);
        EXPECT_EQ(server.count("/builds/versions"), c.versions_requests);
        if (c.installed_after) {
            EXPECT_EQ(result.code, 0);
            EXPECT_TRUE(window.outcome().start_game);
            expect_installed(c.installed_after);
        } else {
            EXPECT_FALSE(window.outcome().start_game);
            EXPECT_EQ(shown_version, QStringLiteral("Версия перевода: ") + QString::fromUtf8(c.installed));
            expect_left_installed();
        }
        EXPECT_TRUE(staging_folders().empty());
    }
}

TEST_F(WorkflowTest, ErrorsShowTheirHeadingAndDetails) {
    const std::string base = server.url("/builds/");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool patch_immediately;
        const char* heading;
        std::string details;  // exact, or a part of it when `contains`
        bool contains = false;
        std::string reason = {};  // the sentence above the details (empty: none)
        bool retry = true;        // «Повторить» offered
    };
    const std::vector<Case> cases = {
        {"versions list missing", [&] { fs::remove(builds() / "versions"); }, false, "Не удалось проверить обновление",
         "404", true, "Выпуск перевода не найден на сервере обновлений.", false},
        {"versions signature rejected", [&] { write_file(builds() / "versions", "1.0\n1.2\n"); }, false,
         "Не удалось проверить обновление", "guard: signature rejected", false,
         "Загрузка отклонена: полученные с сервера данные не прошли проверку подлинности. Ничего не установлено."},
        {"versions list unsorted", [&] { publish_versions("1.1\n1.0\n"); }, false, "Не удалось проверить обновление",
         "Версии в файле versions должны быть отсортированы от старой к новой"},
        {"archive signed for another version",
         [&] { signing::write_signature_file(key, builds() / "1.1/patch.zip", "1.0/patch.zip"); }, false,
         "Не удалось установить обновление", "guard: signature rejected", false,
         "Загрузка отклонена: полученные с сервера данные не прошли проверку подлинности. Ничего не установлено."},
        {"archive signature missing", [&] { fs::remove(builds() / "1.1/patch.zip.sig"); }, false,
         "Не удалось установить обновление", "404", true, "Выпуск перевода не найден на сервере обновлений.", false},
        {"archive escapes the staging folder",
         [&] {
             auto m = release_members();
             m.emplace_back("../evil.txt", "x");
             publish_release("1.1", m);
         },
         false, "Не удалось установить обновление", "Недопустимый путь в архиве: ../evil.txt"},
        {"patch description missing",
         [&] {
             auto m = release_members();
             m.erase(m.begin() + 3);
             publish_release("1.1", m);
         },
         false, "Не удалось установить обновление", "В patch.zip отсутствует ch4/data.win.json"},
        // Said before anything is downloaded, naming the folder.
        {"patcher missing", [&] { fs::remove(patcher_dir / "Datamend.exe"); }, false, "Не найден компонент обновления",
         "В папке игры " + path_to_utf8(game) + " нет компонента обновления " +
             path_to_utf8(fs::path("lumvale_update") / "bin" / "win" / "Datamend.exe") +
             ".\nРаспакуйте в папку игры полный комплект перевода вместе с папкой lumvale_update."},
        {"patcher fails",
         [&] {
             patcher_steps({{"ch1", "1"}});
         },
         false, "Не удалось установить обновление", "Не удалось пропатчить ch1, код 1"},
        // No game in the folder: said before anything is downloaded, naming it.
        {"the game's root data file missing", [&] { fs::remove(game / "data.win"); }, false, "Игра не найдена",
         "В папке " + path_to_utf8(game) +
             " нет игры DELTARUNE: не найден её файл data.win.\nЗапустите программу "
             "обновления из папки игры или укажите папку игры параметром --install-dir."},
        {"ignored version cached", [&] { write_versions("1.0", "4.5.0"); }, true, "Не удалось установить обновление",
         "Версия 4.5.0 игнорируется и не может быть скачана"},
        // A hand-edited newest version that counts as newer (its numbers are
        // 1.1) is asked for as it is, its slash escaped: there is no such release.
        {"malformed version cached", [&] { write_versions("1.0", "1.1/x"); }, true, "Не удалось установить обновление",
         "404 Not Found: " + server.url("/builds/1.1%2Fx/patch.zip.sig"), true,
         "Выпуск перевода не найден на сервере обновлений.", false},
        {"server gone",
         [&] {
             write_versions("1.0", "1.1");
             server.stop();
         },
         true, "Не удалось установить обновление", "после 2 попыток", true, "Нет соединения с сервером обновлений."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh release, game and settings for every case.
        std::error_code ec;
        fs::remove_all(temp.path() / "server", ec);
        fs::remove(ini_path, ec);
        publish_versions("1.0\n1.1\n");
        publish_release("1.1", release_members());
        if (!fs::exists(patcher_dir / "Datamend.exe"))
            fs::copy_file(LUMVALE_STAND_IN_PATCHER, patcher_dir / "Datamend.exe");
        for (int i = 0; i < 4; ++i) write_file(game / TARGET_FILES[i], game_bytes(i));
        c.arrange();

        UpdaterWindow window(urls(), game);
        QString heading, details, reason;
        bool retry = false;
        WindowRun result =
            run_window(window, c.patch_immediately, false, close_on_result(&heading, &details, &reason, &retry));
        set_env("DATAMEND_SCRIPT", std::nullopt);
        ASSERT_FALSE(result.screens.isEmpty());
        EXPECT_EQ(result.screens.back(), QStringLiteral("error"));
        EXPECT_EQ(heading.toStdString(), c.heading);
        if (c.contains) {
            EXPECT_NE(details.toStdString().find(c.details), std::string::npos) << details.toStdString();
        } else {
            EXPECT_EQ(details.toStdString(), c.details);
        }
        EXPECT_EQ(reason.toStdString(), c.reason);
        EXPECT_EQ(retry, c.retry);
        // The full text is in the failure log for the team.
        EXPECT_NE(read_file(failure_log_path(game)).find(c.heading), std::string::npos);
        EXPECT_NE(read_file(failure_log_path(game)).find(c.contains ? c.details : c.details.substr(0, 20)),
                  std::string::npos);
        EXPECT_FALSE(window.updating());
        EXPECT_NE(read_ini_value(VERSION_KEY), "1.1");
        EXPECT_FALSE(fs::exists(game / "ru_data.json"));
        EXPECT_TRUE(staging_folders().empty());
    }
}

TEST_F(WorkflowTest, CancelDuringTheDownloadClosesAtOnceAndInstallsNothing) {
    // A release larger than one chunk, served with a stall after the first MiB.
    auto members = release_members();
    const std::string noise = test::incompressible_bytes(1536 * 1024, 12345);
    members.emplace_back("patch/copy/noise.bin", noise);
    publish_release("1.1", members);
    test::HttpResponse stalled;
    stalled.file = builds() / "1.1/patch.zip";
    stalled.stall_after = 1100 * 1024;
    stalled.stall_for = 3000ms;
    server.on("/builds/1.1/patch.zip", stalled);
    write_versions("1.0", "1.1");

    UpdaterWindow window(urls(), game);
    bool closed_at_once = false;
    QString status_when_closed;
    std::optional<int> value_when_closed;
    WindowRun result = run_window(window, true, false, [&](UpdaterWindow& w, const QString& name) {
        if (name != QLatin1String("update")) return;
        // Close once the first download progress is on the screen.
        auto* poll = new QTimer(&w);
        QObject::connect(
            poll, &QTimer::timeout, &w, [&w, poll, &closed_at_once, &status_when_closed, &value_when_closed] {
                if (w.status().isNull() || w.status()->text() != QStringLiteral("Скачивание патча перевода...")) return;
                poll->stop();
                status_when_closed = w.status()->text();
                value_when_closed = w.progress()->value();
                QTest::mouseClick(primary(w), Qt::LeftButton);  // "Отмена"
                closed_at_once = w.closed() && !w.isVisible() && w.update_run()->cancelled();
            });
        poll->start(5);
    });
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(closed_at_once);
    EXPECT_EQ(status_when_closed, QStringLiteral("Скачивание патча перевода..."));
    ASSERT_TRUE(value_when_closed.has_value());
    EXPECT_GE(*value_when_closed, 30);
    EXPECT_LT(*value_when_closed, 55);
    EXPECT_EQ(result.screens, QStringList{"update"});  // nothing more is shown
    EXPECT_TRUE(window.wait_for_workers(30s));
    expect_cancelled_unseen(window);
    expect_nothing_installed();
    EXPECT_EQ(read_ini_value(VERSION_KEY), "1.0");
    EXPECT_TRUE(staging_folders().empty());
}

// Cancelling at the other stages: the worker stops at its next test.
TEST_F(WorkflowTest, CancelDuringUnpackingAndBuildInstallsNothing) {
    struct Case {
        const char* name;
        const char* gate;    // stage the worker is held at while the window closes, or nullptr
        const char* status;  // else: close when the status holds this
        const char* script;  // stand-in patcher steps
        bool at_once;        // the window closes at once; else when the run has ended
    };
    const Case cases[] = {
        {"unpacking", "extract", nullptr, "", true},
        // ch1's and ch3's patcher runs are still going on when the window closes.
        {"build", nullptr, "(готово 1 из 4)", "2000:0", true},
        // The screen names the chapters while their patchers run.
        {"build, chapters named while they are patched", nullptr, "Перевожу файлы игры: ", "2000:0", true},
        // The install's own cancel test stops it; the window, which cannot
        // know whether it will, says so and waits for the run.
        {"install", "install", nullptr, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_versions("1.0", "1.1");
        // Every target but ch_sel takes the script's steps.
        patcher_steps({{"ch1", c.script}, {"ch3", c.script}, {"ch4", c.script}});
        UpdaterWindow window(urls(), game);
        StageGate gate(c.gate ? c.gate : "none");
        StageObserver observer(window.update_run(), [&gate](std::string_view stage) { gate.on_stage(stage); });
        bool closed_at_once = false;
        WindowRun result = run_window(window, true, false, [&](UpdaterWindow& w, const QString& name) {
            if (name != QLatin1String("update")) return;
            auto* poll = new QTimer(&w);
            QObject::connect(poll, &QTimer::timeout, &w, [&w, poll, &gate, &c, &closed_at_once] {
                const bool due =
                    c.gate ? gate.reached()
                           : (!w.status().isNull() && w.status()->text().contains(QString::fromUtf8(c.status)));
                if (!due) return;
                poll->stop();
                QTest::mouseClick(primary(w), Qt::LeftButton);  // "Отмена"
                closed_at_once = w.closed() && !w.isVisible();
                gate.release();  // the worker goes on only after the window has closed
            });
            poll->start(2);
        });
        EXPECT_EQ(closed_at_once, c.at_once);
        EXPECT_TRUE(window.closed());
        EXPECT_EQ(result.screens, QStringList{"update"});
        EXPECT_TRUE(window.wait_for_workers(30s));
        set_env("DATAMEND_SCRIPT", std::nullopt);
        expect_nothing_installed();
        EXPECT_EQ(read_ini_value(VERSION_KEY), "1.0");
        EXPECT_TRUE(staging_folders().empty());
        // The run ended as cancelled, without an error, and nothing of that was shown.
        if (c.at_once) expect_cancelled_unseen(window);
        else EXPECT_EQ(window.outcome().result, RunResult::Cancelled);
    }
}

// An install that has begun is never cut off: closing the window then hides
// it, and run() returns only when the files, the settings (and in recovery
// the agent state) are written.
TEST_F(WorkflowTest, AnInstallThatHasBegunFinishesBeforeRunReturns) {
    struct Case {
        const char* stage;
        bool recovery;
    };
    const Case cases[] = {{"settings", false}, {"recovery", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        write_versions("1.0", "1.1");
        UpdaterWindow window(urls(), game);
        StageGate gate(c.stage);
        StageObserver observer(window.update_run(), [&gate](std::string_view stage) { gate.on_stage(stage); });
        std::atomic<bool> released{false};
        std::thread releaser;
        WindowRun result = run_window(window, true, c.recovery, [&](UpdaterWindow& w, const QString& name) {
            if (name == QLatin1String("recovery")) {
                QTest::mouseClick(primary(w), Qt::LeftButton);
                return;
            }
            if (name != QLatin1String("update")) return;
            auto* poll = new QTimer(&w);
            QObject::connect(poll, &QTimer::timeout, &w, [&w, poll, &gate, &released, &releaser] {
                if (!gate.reached()) return;
                poll->stop();
                w.close();
                // Not closed while the install runs: the window says it is finishing.
                EXPECT_FALSE(w.closed());
                EXPECT_TRUE(w.isVisible());
                EXPECT_TRUE(w.finishing_install());
                if (!w.status().isNull()) {
                    EXPECT_TRUE(w.status()->text().contains(QStringLiteral("окно закроется само")));
                }
                EXPECT_FALSE(primary(w)->isEnabled());
                w.close();  // a second request changes nothing
                EXPECT_FALSE(w.closed());
                releaser = std::thread([&gate, &released] {
                    std::this_thread::sleep_for(4s);  // longer than the wait for an idle worker
                    released = true;
                    gate.release();
                });
            });
            poll->start(5);
        });
        // run() waited for the held worker and everything it had left to do.
        EXPECT_TRUE(released.load());
        EXPECT_EQ(window.update_run()->running_jobs(), 0);
        releaser.join();
        expect_installed("1.1");
        if (c.recovery) {
            EXPECT_TRUE(fs::exists(agent_state_path(game)));
            EXPECT_NE(read_file(agent_log_path(game)).find("Перевод восстановлен"), std::string::npos);
        }
        EXPECT_TRUE(staging_folders().empty());
        EXPECT_EQ(result.screens.back(), QStringLiteral("update"));
        EXPECT_TRUE(window.closed());
        EXPECT_FALSE(window.isVisible());
        // Fresh game for the next case.
        std::error_code ec;
        for (const char* backup : BACKUP_FILES) fs::remove(game / backup, ec);
        for (int i = 0; i < 4; ++i) write_file(game / TARGET_FILES[i], game_bytes(i));
        fs::remove(game / "ru_data.json", ec);
    }
}

// The recovery role's window: its screen asks, the update screen follows and
// the updated screen closes it; the outcome says it was a recovery. An
// elevated window hands its run the elevation.
TEST_F(WorkflowTest, RecoveryAsksThenUpdatesThenCloses) {
    write_versions("1.1", "1.1");
    UpdaterWindow window(urls(), game);
    WindowRun result = run_window(window, false, true, [&](UpdaterWindow& w, const QString& name) {
        if (name == QLatin1String("recovery") || name == QLatin1String("updated"))
            QTest::mouseClick(name == QLatin1String("updated") ? layout_widgets(w.button_layout()).front() : primary(w),
                              Qt::LeftButton);
        else if (name != QLatin1String("update")) w.close();
    });
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.screens, (QStringList{"recovery", "update", "updated"}));
    EXPECT_TRUE(window.outcome().recovery);
    expect_installed("1.1");

    UpdaterWindow elevated(urls(), game, WindowMode::ElevatedTwin);
    EXPECT_TRUE(elevated.update_run()->inputs().elevated);
}

TEST_F(WorkflowTest, DownloadWithoutLengthShowsABusyBar) {
    test::HttpResponse chunked;
    chunked.file = builds() / "1.1/patch.zip";
    chunked.length = test::HttpResponse::Length::Chunked;
    server.on("/builds/1.1/patch.zip", chunked);
    write_versions("1.0", "1.1");
    UpdaterWindow window(urls(), game);
    // Hold the worker after the download, then after the unpacking, and look
    // at the screen each time once the window has handled every event.
    StageGate downloaded("extract"), unpacked("build");
    StageObserver observer(window.update_run(), [&](std::string_view stage) {
        downloaded.on_stage(stage);
        unpacked.on_stage(stage);
    });
    std::optional<int> busy_maximum, measured_maximum, measured_value;
    QString busy_percent = QStringLiteral("unset");
    WindowRun result = run_window(window, true, false, [&](UpdaterWindow& w, const QString& name) {
        if (name != QLatin1String("update")) {
            w.close();
            return;
        }
        auto* poll = new QTimer(&w);
        QObject::connect(poll, &QTimer::timeout, &w, [&] {
            if (w.status().isNull()) return;
            const QString status = w.status()->text();
            if (!busy_maximum && downloaded.reached() && status == QStringLiteral("Скачивание патча перевода...")) {
                busy_maximum = w.progress()->maximum();
                busy_percent = w.percent()->text();
                downloaded.release();
            }
            if (!measured_maximum && unpacked.reached() && status == QStringLiteral("Распаковка патча...")) {
                measured_maximum = w.progress()->maximum();
                measured_value = w.progress()->value();
                unpacked.release();
            }
        });
        poll->start(5);
    });
    EXPECT_EQ(result.screens, (QStringList{"update", "updated"}));
    EXPECT_EQ(busy_maximum, 0);  // a busy bar
    EXPECT_EQ(busy_percent, QString());
    EXPECT_EQ(measured_maximum, 100);
    EXPECT_EQ(measured_value, 62);  // every member unpacked
}

// Under the bar: bytes of the total while the archive arrives, and the retry
// while a dropped connection is taken up again from the byte reached.
TEST_F(WorkflowTest, DownloadShowsItsFiguresAndGoesOnAfterADrop) {
    auto members = release_members();
    const std::string noise = test::incompressible_bytes(3 * 1024 * 1024, 777);
    members.emplace_back("patch/copy/noise.bin", noise);
    publish_release("1.1", members);
    test::HttpResponse cut;
    cut.file = builds() / "1.1/patch.zip";
    cut.etag = "\"release-1.1\"";
    cut.ranges = true;
    cut.reset_after = 1536 * 1024;
    test::HttpResponse rest = cut;
    rest.reset_after.reset();
    rest.header_delay = 800ms;  // the retry stands on the screen meanwhile
    server.on("/builds/1.1/patch.zip", std::vector<test::HttpResponse>{cut, rest});
    write_versions("1.0", "1.1");

    UpdaterWindow window(urls(), game);
    QStringList seen;
    WindowRun result = run_window(window, true, false, [&](UpdaterWindow& w, const QString& name) {
        if (name != QLatin1String("update")) {
            w.close();
            return;
        }
        auto* poll = new QTimer(&w);
        QObject::connect(poll, &QTimer::timeout, &w, [&] {
            if (w.transfer().isNull() || w.transfer()->text().isEmpty()) return;
            if (seen.isEmpty() || seen.back() != w.transfer()->text()) seen << w.transfer()->text();
        });
        poll->start(5);
    });
    EXPECT_EQ(result.screens, (QStringList{"update", "updated"}));
    expect_installed("1.1");
    const auto requests = server.requests();
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : requests)
        if (request.path == "/builds/1.1/patch.zip") ranges.push_back(request.header("Range"));
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_FALSE(ranges[0]);
    ASSERT_TRUE(ranges[1]);
    EXPECT_EQ(ranges[1]->rfind("bytes=", 0), 0u);
    EXPECT_TRUE(seen.contains(QStringLiteral("Соединение прервано — продолжаю (попытка 2 из 4)…")))
        << seen.join(" | ").toStdString();
    EXPECT_TRUE(seen.filter(QRegularExpression(QStringLiteral("^1,0 из 3,\\d МБ"))).size() == 1)
        << seen.join(" | ").toStdString();
    EXPECT_FALSE(fs::exists(tmp / "lumvale_download"));  // installed: nothing kept
}

// The demo build of the program, as the launcher wrapper starts it: --patch
// --wrapper against the loopback server. LUMVALE_DEMO_CAPTURE (the demo
// build's capture switch) makes the window save its screens and press
// "Запустить игру" on the updated screen, which in wrapper mode ends the
// process with 10.
TEST_F(WorkflowTest, ExecutablePatchesInWrapperModeAndAsksForTheGame) {
    write_file(ini_path, "[LUMVALE]\nlv_version = 1.0\nlv_request_patch = \"1\"\n");
    mark_installed("1.0");
    const fs::path shots = temp.path() / "shots";
    ScopedEnv capture{"LUMVALE_DEMO_CAPTURE", path_to_utf8(shots)};
#ifdef _WIN32
    ScopedEnv platform{"QT_QPA_PLATFORM", get_env("QT_QPA_PLATFORM")};  // the Windows platform, as for the suite
#else
    ScopedEnv platform{"QT_QPA_PLATFORM", std::string("offscreen")};
#endif
    const std::string base = server.url("/builds/");
    EXPECT_EQ(test::run_child(LUMVALE_DEMO_EXE,
                              {"--patch", "--wrapper", "--install-dir", path_to_utf8(game), "--base-url", base,
                               "--versions-url", base + "versions"},
                              {temp.path()}),
              10);
    expect_installed("1.1");
    EXPECT_EQ(read_ini_value(REQUEST_PATCH_KEY), "0");  // the request was consumed
    EXPECT_EQ(server.count("/builds/versions"), 1u);
    EXPECT_TRUE(fs::exists(shots / "01-update.png"));
    EXPECT_TRUE(fs::exists(shots / "02-updated.png"));
    EXPECT_FALSE(fs::exists(shots / "03-updated.png"));
    EXPECT_TRUE(staging_folders().empty());
}

// A game whose store update threw the translation out is never shown as up
// to date, on either layout and whatever the agent recorded: the check
// says so, names the folder and offers «Установить заново», which puts the
// translation back; «Закрыть» changes nothing and the next start says it again.
TEST_F(WorkflowTest, ALostTranslationIsShownAndRepaired) {
    struct Layout {
        const char* name;
        Platform platform;
        fs::path game;
        std::vector<std::string> files;
    };
    const Layout layouts[] = {
        {"win",
         Platform::Other,
         game,
         {"data.win", "chapter1_windows/data.win", "chapter3_windows/data.win", "chapter4_windows/data.win"}},
        {"mac",
         Platform::Mac,
         temp.path() / "mac" / "Contents" / "Resources",
         {"game.ios", "chapter3_mac/game.ios", "chapter4_mac/game.ios"}},
    };
    auto members = release_members();
    for (const char* name : {"ch_sel", "ch3", "ch4"})
        members.emplace_back(std::string("patch/") + name + "/data.mac.json",
                             std::string("lumvale_translation_version ") + name + "\n");
    publish_release("1.1", members);
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        write_versions("0", "0");
        for (const std::string& file : layout.files) write_file(layout.game / file, "GAME-" + file + "\n");
        const fs::path kit = layout.game / "lumvale_update" / "bin" / platform_id(layout.platform);
        fs::create_directories(kit);
        fs::copy_file(LUMVALE_STAND_IN_PATCHER, kit / patcher_file_name(layout.platform),
                      fs::copy_options::overwrite_existing);
        {
            UpdaterWindow first(urls(), layout.game, WindowMode::Player, layout.platform);
            EXPECT_EQ(run_window(first, true, false, close_on_result(nullptr, nullptr)).screens,
                      (QStringList{"update", "updated"}));
        }
        ASSERT_EQ(check_installed_translation(layout.game, layout.platform).state, TranslationState::Intact);
        // The store's update, and the agent's hold that lets this build run untranslated.
        for (const std::string& file : layout.files) write_file(layout.game / file, "GAME2-" + file + "\n");
        note_recovery_outcome(layout.game, RecoveryEnd::Failed, layout.platform);
        ASSERT_TRUE(current_recovery_hold(layout.game, layout.platform));

        for (const bool repair : {false, true}) {
            SCOPED_TRACE(repair ? "repaired" : "closed");
            UpdaterWindow window(urls(), layout.game, WindowMode::Player, layout.platform);
            QString heading, folder;
            const QString button = repair ? QStringLiteral("Установить заново") : QStringLiteral("Закрыть");
            WindowRun result = run_window(window, false, false, [&](UpdaterWindow& w, const QString& name) {
                if (name == QLatin1String("repair")) {
                    heading = label_text(w, 0);
                    folder = label_text(w, 2);
                    for (QWidget* widget : layout_widgets(w.button_layout()))
                        if (auto* b = qobject_cast<QPushButton*>(widget); b && b->text() == button)
                            QTest::mouseClick(b, Qt::LeftButton);
                } else if (name != QLatin1String("update") && name != QLatin1String("checking")) {
                    w.close();
                }
            });
            EXPECT_EQ(heading, QStringLiteral("Перевод слетел после обновления игры"));
            EXPECT_EQ(folder, QStringLiteral("Папка игры: ") + QString::fromStdString(path_to_utf8(layout.game)));
            if (repair) {
                EXPECT_EQ(result.screens, (QStringList{"checking", "repair", "update", "updated"}));
                EXPECT_TRUE(window.outcome().recovery);
                EXPECT_EQ(check_installed_translation(layout.game, layout.platform).state, TranslationState::Intact);
            } else {
                EXPECT_EQ(result.screens, (QStringList{"checking", "repair"}));
                EXPECT_EQ(check_installed_translation(layout.game, layout.platform).state, TranslationState::Gone);
            }
        }
    }
}

}  // namespace
