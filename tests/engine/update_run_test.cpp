// The update run without any window: the loopback release server with signed
// releases, real ZIP archives and the stand-in patcher; what the run says is
// read from its event queue and its outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/agent_files.h"
#include "agent/recovery_hold.h"
#include "agent/task.h"
#include "agent/translation_state.h"
#include "engine/program_update.h"
#include "engine/self_switch.h"
#include "engine/staging.h"
#include "engine/update_run.h"
#include "patching/layout.h"
#include "patching/patch.h"
#include "patching/sources.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "release/build_test_util.h"
#include "release/extract.h"
#include "release/release_index.h"
#include "release/signing.h"
#include "release/version_check.h"
#include "settings/settings.h"
#include "support/game_files.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;

namespace lumvale {
namespace {

using test::BACKUP_FILES;
using test::game_bytes;
using test::patch_description;
using test::TARGET_FILES;
using test::TARGETS;

// Everything the run posted, in order.
std::vector<EngineEvent> drain(UpdateRun& run) {
    std::vector<EngineEvent> events;
    while (auto event = run.events().try_take()) events.push_back(std::move(*event));
    return events;
}

std::vector<Stage> stages_of(const std::vector<EngineEvent>& events) {
    std::vector<Stage> stages;
    for (const EngineEvent& event : events)
        if (const auto* reached = std::get_if<event::StageReached>(&event)) stages.push_back(reached->stage);
    return stages;
}

std::vector<event::Error> errors_of(const std::vector<EngineEvent>& events) {
    std::vector<event::Error> errors;
    for (const EngineEvent& event : events)
        if (const auto* error = std::get_if<event::Error>(&event)) errors.push_back(*error);
    return errors;
}

// The result of the Done event, which must be the last event and the only one.
std::optional<RunResult> done_of(const std::vector<EngineEvent>& events) {
    std::optional<RunResult> result;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (const auto* done = std::get_if<event::Done>(&events[i])) {
            EXPECT_FALSE(result) << "a second Done event";
            EXPECT_EQ(i + 1, events.size()) << "events after Done";
            result = done->result;
        }
    }
    return result;
}

class UpdateRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i) test::write_file(game / TARGET_FILES[i], game_bytes(i));
        fs::create_directories(patcher_dir);
        fs::copy_file(LUMVALE_STAND_IN_PATCHER, patcher_dir / "Datamend.exe");
        fs::create_directories(tmp);
        server.serve_directory(temp / "server");
        publish("versions", "1.0\n1.1\n");
        publish_release("1.1", release_members());
        test::write_file(ini_path, "[LUMVALE]\nlv_version = 1.0\nlv_latest_version = 1.1\n");
    }

    void TearDown() override { server.stop(); }

    fs::path builds() const { return temp / "server" / "builds"; }

    static std::vector<std::pair<std::string, std::string>> release_members() {
        std::vector<std::pair<std::string, std::string>> members;
        for (int i = 0; i < 4; ++i)
            members.emplace_back(std::string("patch/") + TARGETS[i] + "/data.win.json", patch_description(i));
        members.emplace_back("patch/copy/ru_data.json", "{\"ru\": true}\n");
        return members;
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
        test::write_file(ini_path, "[LUMVALE]\nlv_version = " + installed + "\nlv_latest_version = " + latest + "\n");
        std::error_code ec;
        fs::remove(folder_version_path(game), ec);
    }

    // The folder as a fresh game: its own files and nothing of the translation's.
    void reset_game() {
        std::error_code ec;
        for (const char* backup : BACKUP_FILES) fs::remove(game / backup, ec);
        for (int i = 0; i < 4; ++i) test::write_file(game / TARGET_FILES[i], game_bytes(i));
        fs::remove(game / "ru_data.json", ec);
        for (const char* record : {"translated_files.txt", "extra_files.txt", "installed_version.txt"})
            fs::remove(game / "lumvale_update" / record, ec);
    }

    // The stand-in patcher's steps per target (targets run side by side, each
    // follows its own script); a target without steps succeeds.
    void patcher_steps(const std::vector<std::pair<std::string, std::string>>& steps) {
        const fs::path folder = temp / "patcher-steps";
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& [target, steps_of_target] : steps) test::write_file(folder / target, steps_of_target);
        set_env("DATAMEND_SCRIPT", path_to_utf8(folder));
    }

    // Installed as an install leaves it: the translated files over the
    // game's, the game's as backups, the settings at `version`.
    void expect_installed(const std::string& version) {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(TARGETS[i]);
            EXPECT_EQ(test::read_file_or_empty(game / TARGET_FILES[i]), game_bytes(i) + patch_description(i));
            EXPECT_EQ(test::read_file_or_empty(game / BACKUP_FILES[i]), game_bytes(i));
        }
        EXPECT_EQ(test::read_file_or_empty(game / "ru_data.json"), "{\"ru\": true}\n");
        EXPECT_EQ(read_ini_value(VERSION_KEY), version);
        EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), version);
    }

    void expect_nothing_installed() {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(TARGETS[i]);
            EXPECT_EQ(test::read_file_or_empty(game / TARGET_FILES[i]), game_bytes(i));
            EXPECT_FALSE(fs::exists(game / BACKUP_FILES[i]));
        }
        EXPECT_FALSE(fs::exists(game / "ru_data.json"));
    }

    // The run's own recovery, as the recovery role starts it.
    std::vector<EngineEvent> recover(bool elevated = false, RunHooks hooks = {}) {
        RunInputs given = inputs();
        given.elevated = elevated;
        UpdateRun run(given);
        run.set_hooks(std::move(hooks));
        run.begin_recovery();
        run.update();
        EXPECT_TRUE(run.outcome().recovery);
        return drain(run);
    }

    void publish(const std::string& name, const std::string& text) {
        test::write_file(builds() / name, text);
        signing::write_signature_file(key, builds() / name, name);
    }

    RunInputs inputs() const {
        const std::string base = server.url("/builds/");
        RunInputs given;
        given.versions_url = base + "versions";
        given.base_url = base;
        given.game_dir = game;
        return given;
    }

    bool installed() const {
        for (int i = 0; i < 4; ++i)
            if (test::read_file_or_empty(game / TARGET_FILES[i]) != game_bytes(i) + patch_description(i)) return false;
        return test::read_file_or_empty(game / "ru_data.json") == "{\"ru\": true}\n";
    }

    bool untouched() const {
        for (int i = 0; i < 4; ++i)
            if (test::read_file_or_empty(game / TARGET_FILES[i]) != game_bytes(i)) return false;
        return !fs::exists(game / "ru_data.json");
    }

    std::vector<fs::path> staging_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename().string().rfind("lumvale_update_", 0) == 0) found.push_back(entry.path());
        return found;
    }

    test::TempDir temp;
    fs::path tmp = temp / "tmp";
    fs::path ini_path = temp / "settings" / "lumvale_updater.ini";
    test::ScopedEnv ini{"LUMVALE_INI_PATH", path_to_utf8(ini_path)};
    test::ScopedEnv tmpdir{"TMPDIR", path_to_utf8(tmp)};
    test::ScopedEnv script{"DATAMEND_SCRIPT", std::nullopt};
    fs::path game = temp / "game";
    fs::path patcher_dir = game / "lumvale_update" / "bin" / "win";
    signing::SigningKey key =
        signing::SigningKey::load(fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    test::HttpServer server;
};

// The staging folder is private to the user and named after the newest
// version known; a hand-edited value gives a usable name all the same.
TEST_F(UpdateRunTest, TheStagingFolderIsPrivateAndNamedAfterTheNewestVersion) {
    for (const auto& [cached, prefix] :
         {std::pair<const char*, const char*>{nullptr, "lumvale_update_0_"},
          std::pair<const char*, const char*>{"1.1", "lumvale_update_1.1_"},
          std::pair<const char*, const char*>{"beta", "lumvale_update_beta_"},
          std::pair<const char*, const char*>{"../1.2/x y", "lumvale_update_.._1.2_x_y_"}}) {
        SCOPED_TRACE(prefix);
        reset_game();
        std::error_code ec;
        fs::remove(ini_path, ec);
        if (cached) write_versions("1.0", cached);
        UpdateRun run(inputs());
        std::vector<fs::path> during;
        fs::perms mode = fs::perms::unknown;
        run.set_hooks({[&](Stage stage) {
            if (stage != Stage::Download) return;
            during = staging_folders();
            if (during.size() == 1) mode = fs::status(during[0]).permissions() & fs::perms::all;
        }});
        run.update();
        ASSERT_EQ(during.size(), 1u);
        const std::string name = during[0].filename().string();
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        EXPECT_GT(name.size(), std::string(prefix).size());
#ifndef _WIN32
        EXPECT_EQ(mode, fs::perms::owner_all);  // private to the user
#else
        (void)mode;  // Windows: private through the user's temporary folder's inherited access list
#endif
        EXPECT_TRUE(staging_folders().empty());
    }
}

// The whole update on the calling thread: every stage in order, a measured
// progress that never goes back, the download's figures cleared after it,
// and one Done that matches the outcome.
TEST_F(UpdateRunTest, AnUpdateRunsWithoutAWindow) {
    UpdateRun run(inputs());
    run.update();
    const auto events = drain(run);
    EXPECT_EQ(stages_of(events), (std::vector<Stage>{Stage::Staging, Stage::Download, Stage::Extract, Stage::Verified,
                                                     Stage::Build, Stage::Install, Stage::Settings, Stage::Done}));
    EXPECT_TRUE(errors_of(events).empty());
    EXPECT_EQ(done_of(events), RunResult::Updated);
    int last = 0;
    std::string last_transfer = "unset";
    for (const EngineEvent& event : events) {
        if (const auto* progress = std::get_if<event::Progress>(&event); progress && progress->value) {
            EXPECT_GE(*progress->value, last) << progress->text;
            last = *progress->value;
        }
        if (const auto* transfer = std::get_if<event::Transfer>(&event)) last_transfer = transfer->text;
    }
    EXPECT_EQ(last, 94);
    EXPECT_EQ(last_transfer, "");
    EXPECT_EQ(run.outcome().result, RunResult::Updated);
    EXPECT_FALSE(run.outcome().recovery);
    EXPECT_EQ(run.local_version(), "1.1");
    EXPECT_TRUE(installed());
    EXPECT_EQ(read_ini_value(VERSION_KEY), "1.1");
    EXPECT_TRUE(staging_folders().empty());
}

// A cancel reaches every step as the one cancellation: Done(Cancelled), no
// error, nothing installed, no staging folder left.
TEST_F(UpdateRunTest, ACancelAtAnyStepEndsAsCancelled) {
    const Stage stages[] = {Stage::Staging, Stage::Download, Stage::Extract, Stage::Build, Stage::Install};
    for (const Stage at : stages) {
        SCOPED_TRACE(stage_name(at));
        UpdateRun run(inputs());
        run.set_hooks({[&run, at](Stage stage) {
            if (stage == at) run.cancel();
        }});
        run.update();
        const auto events = drain(run);
        EXPECT_TRUE(errors_of(events).empty()) << errors_of(events).front().details;
        EXPECT_EQ(done_of(events), RunResult::Cancelled);
        EXPECT_EQ(run.outcome().result, RunResult::Cancelled);
        EXPECT_TRUE(untouched());
        EXPECT_EQ(read_ini_value(VERSION_KEY), "1.0");
        EXPECT_TRUE(staging_folders().empty());
    }
}

// A cancel while the download waits for a server that sends nothing ends the
// run as cancelled at once, not after the transfer's time-out.
TEST_F(UpdateRunTest, ACancelStopsAStalledDownload) {
    test::HttpResponse stalled;
    stalled.file = builds() / "1.1/patch.zip";
    stalled.stall_after = 10;
    server.on("/builds/1.1/patch.zip", stalled);
    auto run = std::make_shared<UpdateRun>(inputs());
    UpdateRun::start(run, &UpdateRun::update);
    for (int i = 0; i < 2000 && server.count("/builds/1.1/patch.zip") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.count("/builds/1.1/patch.zip"), 1u);
    run->cancel();
    ASSERT_TRUE(run->wait_idle(std::chrono::seconds(10))) << "the download ran on after the cancel";
    const auto events = drain(*run);
    EXPECT_TRUE(errors_of(events).empty());
    EXPECT_EQ(done_of(events), RunResult::Cancelled);
    EXPECT_TRUE(untouched());
}

// The check and the update's failures: the heading of the step that failed,
// the failure's own message, then Done(Failed).
TEST_F(UpdateRunTest, FailuresNameTheirStep) {
    struct Case {
        const char* name;
        void (UpdateRun::*job)();
        const char* missing;  // removed from the server
        const char* heading;
        const char* details_part;
    };
    const Case cases[] = {
        {"check without a list", &UpdateRun::check, "versions", CHECK_FAILED_HEADING, "versions"},
        {"update without an archive", &UpdateRun::update, "1.1/patch.zip", UPDATE_FAILED_HEADING, "patch.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::rename(builds() / c.missing, temp / "aside");
        UpdateRun run(inputs());
        (run.*c.job)();
        fs::rename(temp / "aside", builds() / c.missing);
        const auto events = drain(run);
        const auto errors = errors_of(events);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].heading, c.heading);
        EXPECT_NE(errors[0].details.find(c.details_part), std::string::npos) << errors[0].details;
        EXPECT_EQ(done_of(events), RunResult::Failed);
        EXPECT_EQ(run.outcome().result, RunResult::Failed);
        EXPECT_TRUE(untouched());
        EXPECT_TRUE(staging_folders().empty());
    }
}

// The check finds the versions; the update then sees that nothing is newer.
TEST_F(UpdateRunTest, CheckThenUpToDate) {
    UpdateRun(inputs()).update();
    ASSERT_TRUE(installed());
    server.clear_requests();
    UpdateRun run(inputs());
    run.check();
    EXPECT_EQ(done_of(drain(run)), RunResult::Checked);
    EXPECT_EQ(run.local_version(), "1.1");
    EXPECT_EQ(run.latest_version(), "1.1");
    run.update();
    EXPECT_EQ(done_of(drain(run)), RunResult::UpToDate);
    EXPECT_EQ(run.outcome().result, RunResult::UpToDate);
    EXPECT_TRUE(installed());
    EXPECT_EQ(server.count("/builds/1.1/patch.zip"), 0u);
}

// A check that finds the translation current puts a newer build of the
// program in place (the running file among the copies) and says so in one
// line; a build that fails its self-test changes nothing and is logged; a
// translation to install comes first, and no build is asked for then.
TEST_F(UpdateRunTest, ACurrentTranslationLeavesTimeForANewProgramBuild) {
#ifndef LUMVALE_DEMO_EXE
    GTEST_SKIP() << "needs the demo build";
#else
    const fs::path running = temp / "program" / "lumvale-updater";
    const std::string new_build = test::read_file(LUMVALE_DEMO_EXE);
    const std::string old_build = new_build + "an older build";
    test::write_file(running, old_build);
    set_agent_home(temp / "agent home");
    set_window_program_file(running);
    struct Reset {
        ~Reset() {
            set_window_program_file({});
            set_agent_home({});
        }
    } reset;
    const std::string statement_path =
        "/builds/" + build_statement_path(BuildKind::Program, running_program_platform());

    // An update due: the translation first, nothing asked about the program.
    test::publish_build(builds(), BuildKind::Program, running_program_platform(), running_program_build() + 1,
                        test::read_file(LUMVALE_STAND_IN_PATCHER));
    {
        UpdateRun run(inputs());
        run.check();
        EXPECT_EQ(done_of(drain(run)), RunResult::Checked);
    }
    EXPECT_EQ(server.count(statement_path), 0u);

    UpdateRun(inputs()).update();
    ASSERT_TRUE(installed());
    {
        UpdateRun run(inputs());
        run.check();
        EXPECT_EQ(done_of(drain(run)), RunResult::Checked);
        EXPECT_EQ(run.program_notice(), "");
    }
    EXPECT_EQ(server.count(statement_path), 1u);
    EXPECT_EQ(test::read_file(running), old_build);
    EXPECT_NE(test::read_file(agent_log_path(game)).find("Не удалось обновить программу"), std::string::npos);

    const BuildStatement good = test::publish_build(builds(), BuildKind::Program, running_program_platform(),
                                                    running_program_build() + 2, new_build);
    UpdateRun run(inputs());
    run.check();
    EXPECT_EQ(done_of(drain(run)), RunResult::Checked);
    EXPECT_EQ(run.program_notice(), "Программа обновлена до сборки " + std::to_string(good.build) + ".");
    EXPECT_EQ(test::read_file(running), new_build);
    EXPECT_EQ(recorded_program_build(game_program_record(game)), good);
    EXPECT_NE(test::read_file(agent_log_path(game)).find(program_updated_line(good.build)), std::string::npos);
    // Not again from the same process, whose own build is still the old one.
    server.clear_requests();
    UpdateRun again(inputs());
    again.check();
    EXPECT_EQ(again.program_notice(), "");
    EXPECT_EQ(server.count("/builds/" + build_file_path(good)), 0u);
#endif
}

// The archive declares an unpacked tree that no disk holds: the run stops
// before the first member is written, naming the disk, not with the
// extraction's own failure half way.
TEST_F(UpdateRunTest, AnUnpackedTreeLargerThanTheDiskStopsBeforeUnpacking) {
    test::ZipMember huge{"patch/copy/huge.bin", "x", test::ZIP_DEFLATE};
    huge.uncompressed_size = 1ull << 50;  // 1 PiB
    huge.zip64 = true;
    const fs::path archive = builds() / "1.1" / "patch.zip";
    test::write_zip(archive, {{"patch/ch1/data.win.json", patch_description(1)}, huge});
    signing::write_signature_file(key, archive, "1.1/patch.zip");
    bool unpacked = false;
    UpdateRun run(inputs());
    run.set_hooks({[&](Stage stage) {
        if (stage == Stage::Build) unpacked = true;
    }});
    run.update();
    const auto events = drain(run);
    const auto errors = errors_of(events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].details.rfind("Недостаточно места на диске ", 0), 0u) << errors[0].details;
    EXPECT_FALSE(unpacked);
    EXPECT_EQ(done_of(events), RunResult::Failed);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(staging_folders().empty());
}

// A check that finds a newer release than the one whose archive is kept
// removes that archive; the archive of the newest one stays, and so does one
// that another update holds or that an elevated run would have to delete
// from the user's temporary folder.
TEST_F(UpdateRunTest, ACheckRemovesAnArchiveKeptForAnOlderRelease) {
    struct Case {
        const char* name;
        const char* kept_version;
        bool held_elsewhere;
        bool elevated;
        bool kept_after;
    };
    const Case cases[] = {
        {"older release", "1.1", false, false, false},
        {"the newest release", "1.2", false, false, true},
        {"older, but another update holds it", "1.1", true, false, true},
        {"older, but the run is elevated", "1.1", false, true, true},
    };
    publish("versions", "1.0\n1.1\n1.2\n");
    const fs::path kept = tmp / "lumvale_download";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(kept / "patch.zip", "PK partial");
        test::write_file(kept / "download.txt",
                         "url=" + server.url("/builds/") + c.kept_version +
                             "/patch.zip\nsignature=" + std::string(128, 'a') +
                             "\nvalidator=\"v1\"\ntotal=1000\nsaved=" + std::to_string(std::time(nullptr)) + "\n");
        fs::permissions(kept, fs::perms::owner_all, fs::perm_options::replace);  // as a run makes it
        std::unique_ptr<FileLock> other;
        if (c.held_elsewhere) {
            other = FileLock::try_lock(tmp / "lumvale_download.lock");
            ASSERT_TRUE(other);
        }
        RunInputs given = inputs();
        given.elevated = c.elevated;
        UpdateRun run(given);
        run.check();
        EXPECT_EQ(done_of(drain(run)), RunResult::Checked);
        EXPECT_EQ(run.latest_version(), "1.2");
        EXPECT_EQ(fs::exists(kept / "patch.zip"), c.kept_after);
        EXPECT_EQ(fs::exists(kept), c.kept_after);
        other.reset();
        fs::remove_all(kept);
    }
}

// A recovery reinstalls the installed version and is marked as one.
TEST_F(UpdateRunTest, ARecoveryIsMarkedInTheOutcome) {
    test::write_file(ini_path, "[LUMVALE]\nlv_version = 1.1\nlv_latest_version = 1.1\n");
    UpdateRun run(inputs());
    run.begin_recovery();
    run.update();
    const auto events = drain(run);
    EXPECT_EQ(stages_of(events).end()[-2], Stage::Recovery);
    EXPECT_EQ(done_of(events), RunResult::Updated);
    EXPECT_TRUE(run.outcome().recovery);
    EXPECT_TRUE(installed());
}

// A recovery never installs a version older than the installed one: a list
// that lags behind (a mirror or a replay) has it put back what was there,
// for the user's run and an elevated one alike.
TEST_F(UpdateRunTest, ARecoveryNeverInstallsAnOlderVersion) {
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "elevated" : "the user's");
        for (int i = 0; i < 4; ++i) test::write_file(game / TARGET_FILES[i], game_bytes(i));
        test::write_file(ini_path, "[LUMVALE]\nlv_version = 1.1\nlv_latest_version = 1.1\n");
        write_folder_version(game, "1.1");  // the game's update threw the translation out
        publish("versions", "1.0\n");
        if (elevated) record_patcher(game, patcher_dir / "Datamend.exe");
        RunInputs given = inputs();
        given.elevated = elevated;
        UpdateRun run(given);
        run.begin_recovery();
        run.update();
        const auto events = drain(run);
        EXPECT_TRUE(errors_of(events).empty()) << errors_of(events).front().details;
        EXPECT_EQ(done_of(events), RunResult::Updated);
        EXPECT_EQ(run.local_version(), "1.1");
        EXPECT_EQ(read_ini_value(VERSION_KEY), "1.1");
        EXPECT_TRUE(installed());
        EXPECT_EQ(server.count("/builds/1.0/patch.zip"), 0u);
    }
}

// A replayed list ends the check and the update with its reason; the newest
// version known stays, nothing is installed.
TEST_F(UpdateRunTest, AReplayedListIsRefusedAndTheNewestKnownStays) {
    publish("versions", "# list-serial: 7\n1.0\n1.1\n");
    {
        UpdateRun run(inputs());
        run.check();  // the list's serial is verified here
        ASSERT_EQ(done_of(drain(run)), RunResult::Checked);
        run.update();
        ASSERT_EQ(done_of(drain(run)), RunResult::Updated);
        ASSERT_TRUE(installed());
    }
    publish("versions", "# list-serial: 6\n1.0\n");
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "check");
        UpdateRun run(inputs());
        update ? run.update() : run.check();
        const auto events = drain(run);
        EXPECT_EQ(done_of(events), RunResult::Failed);
        ASSERT_EQ(errors_of(events).size(), 1u);
        EXPECT_NE(errors_of(events)[0].details.find("устаревший список версий"), std::string::npos)
            << errors_of(events)[0].details;
        EXPECT_EQ(run.latest_version(), "1.1");
        EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), "1.1");
        EXPECT_TRUE(installed());
    }
}

// Mirrors: servers holding a copy of the release folder, named by the list.
class MirrorTest : public UpdateRunTest {
protected:
    void SetUp() override {
        UpdateRunTest::SetUp();
        for (auto& mirror : mirrors) mirror.serve_directory(temp / "server");
    }
    void TearDown() override {
        for (auto& mirror : mirrors) mirror.stop();
        UpdateRunTest::TearDown();
    }
    void name_mirrors() {
        publish("versions", "# list-mirror: " + mirrors[0].url("/builds/") +
                                "\n# list-mirror: " + mirrors[1].url("/builds/") + "\n1.0\n1.1\n");
    }
    static constexpr const char* ARCHIVE = "/builds/1.1/patch.zip";
    static constexpr const char* SIGNATURE = "/builds/1.1/patch.zip.sig";
    test::HttpServer mirrors[2];
};

// When the main server fails for the archive, the same file comes from the
// next mirror, in the list's order; a mirror that fails too (cut, missing,
// forged bytes) is passed over for the next one, and nothing it gave is
// trusted. The update that knows the newest version already takes the
// mirrors the last check recorded; the list itself only ever comes from the
// main server.
enum class MainFault { NotFound, Refused };
enum class FirstMirror { Resets, NotFound, Forged, RedirectsToAFile, Serves };
struct MirrorCase {
    const char* name;
    MainFault main;
    FirstMirror first;
};

class MirrorFallbackTest : public MirrorTest, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(MirrorFallbackTest, TheNextMirrorServesWhatTheMainServerCannot) {
    const MirrorCase& c = GetParam();
    name_mirrors();
    {
        UpdateRun check(inputs());
        check.check();  // records the list's mirrors
        ASSERT_EQ(done_of(drain(check)), RunResult::Checked);
    }
    RunInputs given = inputs();
    if (c.main == MainFault::Refused)
        given.base_url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/builds/";
    else server.on(ARCHIVE, test::text_response("", 404));
    switch (c.first) {
        case FirstMirror::Resets: {
            test::HttpResponse reset = test::text_response(std::string(64, 'x'));
            reset.reset_after = 0;
            mirrors[0].on(SIGNATURE, reset);
            mirrors[0].on(ARCHIVE, reset);
            break;
        }
        case FirstMirror::NotFound: mirrors[0].on(ARCHIVE, test::text_response("", 404)); break;
        case FirstMirror::Forged: {
            std::string tampered = test::read_file(builds() / "1.1" / "patch.zip");
            tampered[tampered.size() / 2] ^= 0x01;
            mirrors[0].on(ARCHIVE, test::text_response(tampered));
            break;
        }
        case FirstMirror::RedirectsToAFile: {
            const fs::path local = temp / "local.zip";
            fs::copy_file(builds() / "1.1" / "patch.zip", local);
            mirrors[0].on(ARCHIVE, test::redirect_response(302, "file://" + path_to_utf8(local)));
            break;
        }
        case FirstMirror::Serves: break;
    }
    UpdateRun run(given);
    run.update();
    const auto events = drain(run);
    EXPECT_TRUE(errors_of(events).empty()) << errors_of(events).front().details;
    EXPECT_EQ(done_of(events), RunResult::Updated);
    EXPECT_TRUE(installed());
    EXPECT_EQ(read_ini_value(VERSION_KEY), "1.1");
    EXPECT_GE(mirrors[0].count(SIGNATURE), 1u);
    EXPECT_EQ(mirrors[1].count(ARCHIVE), c.first == FirstMirror::Serves ? 0u : 1u);
    bool said = false;
    for (const EngineEvent& event : events)
        if (const auto* transfer = std::get_if<event::Transfer>(&event))
            said = said || transfer->text.find("зеркала " + mirrors[0].url("/builds/")) != std::string::npos;
    EXPECT_TRUE(said);
    for (auto& mirror : mirrors) EXPECT_EQ(mirror.count("/builds/versions"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MirrorFallbackTest,
    ::testing::Values(MirrorCase{"MainNotFoundFirstMirrorResets", MainFault::NotFound, FirstMirror::Resets},
                      MirrorCase{"MainRefusedFirstMirrorNotFound", MainFault::Refused, FirstMirror::NotFound},
                      MirrorCase{"MainNotFoundFirstMirrorForged", MainFault::NotFound, FirstMirror::Forged},
                      MirrorCase{"MainNotFoundFirstMirrorRedirectsToAFile", MainFault::NotFound,
                                 FirstMirror::RedirectsToAFile},
                      MirrorCase{"MainRefusedFirstMirrorServes", MainFault::Refused, FirstMirror::Serves}),
    [](const ::testing::TestParamInfo<MirrorCase>& info) { return std::string(info.param.name); });

// When every server fails, the main server's failure is what the player
// reads; a list naming no mirrors asks the main server alone, as before.
TEST_F(MirrorTest, WhenEveryServerFailsTheMainServersFailureIsShown) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "two mirrors, both failing" : "no mirrors");
        if (named) name_mirrors();
        else publish("versions", "1.0\n1.1\n");
        {
            UpdateRun check(inputs());
            check.check();
            ASSERT_EQ(done_of(drain(check)), RunResult::Checked);
        }
        server.on(ARCHIVE, test::text_response("", 404));
        for (auto& mirror : mirrors) {
            mirror.clear_requests();
            mirror.on(ARCHIVE, test::text_response("forged"));
        }
        UpdateRun run(inputs());
        run.update();
        const auto events = drain(run);
        EXPECT_EQ(done_of(events), RunResult::Failed);
        ASSERT_EQ(errors_of(events).size(), 1u);
        EXPECT_NE(errors_of(events)[0].details.find("404"), std::string::npos) << errors_of(events)[0].details;
        EXPECT_TRUE(untouched());
        for (auto& mirror : mirrors) EXPECT_EQ(mirror.count(ARCHIVE), named ? 1u : 0u);
        server.clear_routes();
    }
}

// An elevated run uses only the mirrors of the list it verified itself: the
// record beside the settings file is the user's to write.
TEST_F(MirrorTest, AnElevatedRunTakesMirrorsOnlyFromTheListItVerified) {
    record_patcher(game, patcher_dir / "Datamend.exe");
    test::write_file(ini_path, "[LUMVALE]\nlv_version = 1.0\nlv_latest_version = 1.0\n");
    write_folder_version(game, "1.0");
    publish("versions", "1.0\n1.1\n");  // names none
    // What the user's account could have written.
    test::write_file(mirror_record_path(), mirrors[0].url("/builds/") + " " + inputs().versions_url + "\n");
    server.on(ARCHIVE, test::text_response("", 404));
    RunInputs given = inputs();
    given.elevated = true;
    UpdateRun run(given);
    run.begin_recovery();
    run.update();
    EXPECT_EQ(done_of(drain(run)), RunResult::Failed);
    EXPECT_EQ(mirrors[0].requests().size(), 0u);

    name_mirrors();
    for (int i = 0; i < 4; ++i) test::write_file(game / TARGET_FILES[i], game_bytes(i));
    UpdateRun again(given);
    again.begin_recovery();
    again.update();
    const auto events = drain(again);
    EXPECT_TRUE(errors_of(events).empty()) << errors_of(events).front().details;
    EXPECT_EQ(done_of(events), RunResult::Updated);
    EXPECT_EQ(mirrors[0].count(ARCHIVE), 1u);
    EXPECT_TRUE(installed());
}

// An archive on disk with its signature beside it, as a team hands out a
// release: installed under its version's context without the server, and
// refused with a sentence that says why when it is not that version's.
class OfflineTest : public UpdateRunTest {
protected:
    // A copy of the server's 1.1 release in a folder of the player's.
    fs::path disk_copy(const std::string& bytes_of, const std::string& signature_of) {
        const fs::path folder = temp / "disk" / "1.1";
        fs::create_directories(folder);
        test::write_file(folder / "patch.zip", bytes_of);
        test::write_file(folder / "patch.zip.sig", signature_of);
        return folder / "patch.zip";
    }
    std::string archive_bytes() const { return test::read_file(builds() / "1.1" / "patch.zip"); }
    std::string archive_signature() const { return test::read_file(builds() / "1.1" / "patch.zip.sig"); }
};

TEST_F(OfflineTest, AnArchiveOnDiskInstallsOnlyAsItsOwnVersion) {
    server.stop();  // no server at all
    const std::string good = archive_bytes();
    std::string forged = good;
    forged[forged.size() / 3] ^= 0x20;
    const struct Case {
        const char* name;
        std::string bytes;
        std::string signature;
        std::string version;
        const char* said;  // empty: installs
    } cases[] = {
        {"good", good, archive_signature(), "1.1", ""},
        {"forged", forged, archive_signature(), "1.1", "не прошёл проверку подлинности для версии 1.1"},
        {"truncated", good.substr(0, good.size() - 10), archive_signature(), "1.1",
         "не прошёл проверку подлинности для версии 1.1"},
        {"another version", good, archive_signature(), "1.2", "не прошёл проверку подлинности для версии 1.2"},
        {"a signature cut short", good, archive_signature().substr(0, 63), "1.1", "ровно 64 байта"},
        {"no version", good, archive_signature(), "1.x", "Версия архива указана неверно: 1.x"},
    };
    for (const bool elevated : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (elevated ? ", elevated" : ""));
            for (int i = 0; i < 4; ++i) test::write_file(game / TARGET_FILES[i], game_bytes(i));
            fs::remove(game / "ru_data.json");
            write_folder_version(game, "0");
            test::write_file(ini_path, "[LUMVALE]\nlv_version = 0\nlv_latest_version = 0\n");
            if (elevated) record_patcher(game, patcher_dir / "Datamend.exe");
            RunInputs given = inputs();
            given.elevated = elevated;
            given.offline = OfflineArchive{disk_copy(c.bytes, c.signature), c.version};
            UpdateRun run(given);
            run.update();
            const auto events = drain(run);
            if (std::string(c.said).empty()) {
                EXPECT_TRUE(errors_of(events).empty()) << errors_of(events).front().details;
                EXPECT_EQ(done_of(events), RunResult::Updated);
                EXPECT_TRUE(installed());
                EXPECT_EQ(read_ini_value(VERSION_KEY), "1.1");
            } else {
                EXPECT_EQ(done_of(events), RunResult::Failed);
                ASSERT_EQ(errors_of(events).size(), 1u);
                EXPECT_NE(errors_of(events)[0].details.find(c.said), std::string::npos) << errors_of(events)[0].details;
                EXPECT_TRUE(errors_of(events)[0].offer_archive);
                EXPECT_TRUE(untouched());
            }
            EXPECT_TRUE(staging_folders().empty());
            // The player's files stay as they were.
            EXPECT_EQ(test::read_file(given.offline->archive), c.bytes);
        }
    }
}

// Without its signature beside it the archive is not even read; a failed
// download says that an archive on disk may stand in, a failure after it
// does not.
TEST_F(OfflineTest, TheRunSaysWhenAnArchiveOnDiskMayStandIn) {
    const fs::path archive = disk_copy(archive_bytes(), archive_signature());
    fs::remove(offline_signature_path(archive));
    RunInputs given = inputs();
    given.offline = OfflineArchive{archive, "1.1"};
    UpdateRun run(given);
    run.update();
    auto events = drain(run);
    ASSERT_EQ(errors_of(events).size(), 1u);
    EXPECT_NE(errors_of(events)[0].details.find("нет его файла подписи"), std::string::npos);
    EXPECT_TRUE(untouched());

    // From the server: a missing release offers the archive on disk.
    server.on("/builds/1.1/patch.zip", test::text_response("", 404));
    run.set_offline_archive(std::nullopt);
    run.update();
    events = drain(run);
    ASSERT_EQ(errors_of(events).size(), 1u);
    EXPECT_TRUE(errors_of(events)[0].offer_archive);

    // A failure after the archive verified does not.
    server.clear_routes();
    test::write_file(temp / "script", "3 3 3 3 3 3 3 3 3 3 3 3");
    test::ScopedEnv fail_patcher{"DATAMEND_SCRIPT", path_to_utf8(temp / "script")};
    run.update();
    events = drain(run);
    ASSERT_EQ(errors_of(events).size(), 1u);
    EXPECT_FALSE(errors_of(events)[0].offer_archive) << errors_of(events)[0].details;
}

// A stale list serves; the run keeps the notice for the window and logs it.
TEST_F(UpdateRunTest, AStaleListIsNotedAndLogged) {
    test::write_file(ini_path, "[LUMVALE]\nlv_version = 1.1\nlv_latest_version = 1.1\n");
    publish("versions", "# list-serial: 1\n# list-expires: 2001-01-01T00:00:00Z\n1.0\n1.1\n");
    UpdateRun run(inputs());
    run.check();
    EXPECT_EQ(done_of(drain(run)), RunResult::Checked);
    EXPECT_EQ(run.latest_version(), "1.1");
    EXPECT_NE(run.list_notice().find("устарел"), std::string::npos);
    EXPECT_NE(test::read_file_or_empty(agent_log_path(game)).find(run.list_notice()), std::string::npos);

    // A fresh list clears it.
    publish("versions", "# list-serial: 2\n# list-expires: 2999-01-01T00:00:00Z\n1.0\n1.1\n");
    run.check();
    EXPECT_EQ(done_of(drain(run)), RunResult::Checked);
    EXPECT_EQ(run.list_notice(), "");
}

// The listener hears every post, on the posting thread; once replaced it is
// never called again.
TEST_F(UpdateRunTest, TheListenerHearsEveryPostUntilReplaced) {
    UpdateRun run(inputs());
    std::atomic<int> calls{0};
    run.set_listener([&] { ++calls; });
    run.post(event::Progress{5, "a"});
    run.post(event::Transfer{"b"});
    EXPECT_EQ(calls.load(), 2);
    run.set_listener({});
    run.post(event::Done{RunResult::UpToDate});
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(drain(run).size(), 3u);  // the queue keeps every event all the same
}

// The outcome's own marks: the watcher's failure after the jobs, and the
// player's wish to have the game started.
TEST_F(UpdateRunTest, TheWatcherMarksTheOutcome) {
    UpdateRun run(inputs());
    EXPECT_EQ(run.outcome().result, RunResult::None);
    EXPECT_FALSE(run.outcome().start_game);
    run.request_game_start();
    run.note_failure();
    EXPECT_TRUE(run.outcome().start_game);
    EXPECT_EQ(run.outcome().result, RunResult::Failed);
}

// A game folder of either layout, with the patcher and a release for it.
struct LayoutCase {
    const char* name;
    Platform platform;
    fs::path game;  // the game folder (on macOS the bundle's Resources)
    std::vector<std::string> targets;
    std::vector<std::string> files;
};

// A recovery after a game update (new data files, the old backups left
// behind) installs the newest version over the stale backups, writes the
// agent state and logs it.
TEST_F(UpdateRunTest, ARecoveryInstallsTheNewestVersionOverStaleBackups) {
    for (int i = 0; i < 4; ++i) test::write_file(game / BACKUP_FILES[i], "STALE-" + game_bytes(i));
    write_versions("1.1", "1.1");  // the newest is not newer than the installed one
    const auto events = recover();
    EXPECT_TRUE(errors_of(events).empty()) << errors_of(events).front().details;
    EXPECT_EQ(done_of(events), RunResult::Updated);
    expect_installed("1.1");  // backups now hold the game's current files
    const std::string state = test::read_file(agent_state_path(game));
    EXPECT_NE(state.find("\"version\": \"1.1\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"ch4\""), std::string::npos);
    std::string log = test::read_file(agent_log_path(game));
    std::erase(log, '\r');  // Windows ends the log's lines with CR LF
    EXPECT_NE(log.find("] Перевод восстановлен\n"), std::string::npos) << log;
    EXPECT_EQ(server.count("/builds/versions"), 1u);
}

// A recovery whose check fails puts back the version the folder had.
TEST_F(UpdateRunTest, ARecoveryWithAFailedCheckReinstallsTheInstalledVersion) {
    write_versions("1.1", "0");
    write_folder_version(game, "1.1");  // the game's files replaced since
    fs::remove(builds() / "versions");  // the check fails
    const auto events = recover();
    EXPECT_EQ(done_of(events), RunResult::Updated);
    expect_installed("1.1");
    EXPECT_EQ(server.count("/builds/1.1/patch.zip"), 1u);
}

// An elevated recovery stages inside the game folder (never in the user's
// temporary folder) and runs only the patcher recorded at install: without a
// record, or with a patcher changed since, it installs nothing; with the
// recorded one it installs and leaves no staging folder anywhere.
TEST_F(UpdateRunTest, AnElevatedRecoveryRunsOnlyTheRecordedPatcherAndStagesInTheGameFolder) {
    const fs::path patcher = patcher_dir / "Datamend.exe";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;  // nullptr: the recovery installs
    };
    const Case cases[] = {
        {"no record of the patcher", [] {}, "Нет записи о программе-патчере"},
        {"the patcher changed since the install",
         [&] {
             record_patcher(game, patcher);
             std::ofstream(patcher, std::ios::binary | std::ios::app) << "planted";
         },
         "изменилась после установки перевода"},
        {"the recorded patcher", [&] { record_patcher(game, patcher); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(patcher);
        fs::copy_file(LUMVALE_STAND_IN_PATCHER, patcher);
        fs::permissions(patcher, fs::perms::owner_all);
        fs::remove(patcher_record_path(game));
        c.arrange();
        write_versions("1.1", "1.1");
        // A staging folder in the user's temporary folder whose owner ended:
        // the user's own runs clean it up; the administrator's never touches
        // what the user's account can change.
        const fs::path users = tmp / "lumvale_update_1.0_users";
        test::write_file(users / STAGING_OWNER_NAME, "999999999");
        test::write_file(users / "patch.zip", "the user's");
        const auto events = recover(true);
        // Nothing staged or kept in the user's temporary folder, nothing
        // taken from it, nothing left in the agent folder.
        EXPECT_EQ(staging_folders(), std::vector<fs::path>{users});
        EXPECT_EQ(test::read_file(users / "patch.zip"), "the user's");
        EXPECT_FALSE(fs::exists(tmp / "lumvale_download"));
        for (const auto& entry : fs::directory_iterator(game / "lumvale_update"))
            EXPECT_NE(entry.path().filename().string().rfind("lumvale_update_", 0), 0u) << entry.path();
        const auto errors = errors_of(events);
        if (c.error) {
            EXPECT_EQ(done_of(events), RunResult::Failed);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].details.find(c.error), std::string::npos) << errors[0].details;
            expect_nothing_installed();
        } else {
            EXPECT_TRUE(errors.empty()) << errors.front().details;
            EXPECT_EQ(done_of(events), RunResult::Updated);
            expect_installed("1.1");
        }
    }
}

// A recovery, elevated or the user's own, unpacks the archive its signature
// check read: another archive renamed in at its path before the check is
// refused, and one renamed in after the check is never read.
TEST_F(UpdateRunTest, ARecoveryInstallsTheArchiveItVerified) {
    // The forged archive: well formed, but not the one that was signed.
    auto members = release_members();
    members.back().second = "{\"forged\": true}\n";
    const fs::path forged = temp / "forged.zip";
    test::write_zip_with_libarchive(forged, members);
    struct Case {
        Stage stage;  // where the archive is swapped
        bool installs;
        bool elevated;
    };
    // Where the run keeps its archive: inside its staging folder when
    // elevated, in the user's temporary folder otherwise.
    auto kept_archives = [&](bool elevated) {
        std::vector<fs::path> found;
        if (!elevated) {
            if (fs::exists(tmp / "lumvale_download" / "patch.zip"))
                found.push_back(tmp / "lumvale_download" / "patch.zip");
            return found;
        }
        for (const auto& entry : fs::directory_iterator(game / "lumvale_update")) {
            const fs::path archive = entry.path() / "lumvale_download" / "patch.zip";
            if (entry.path().filename().string().rfind("lumvale_update_", 0) == 0 && fs::exists(archive))
                found.push_back(archive);
        }
        return found;
    };
    // The refused swaps first: each leaves the game as it was.
    for (const Case& c : {Case{Stage::Extract, false, true}, Case{Stage::Extract, false, false},
                          Case{Stage::Verified, true, true}, Case{Stage::Verified, true, false}}) {
        SCOPED_TRACE(std::string(stage_name(c.stage)) + (c.elevated ? ", elevated" : ", the user's"));
        record_patcher(game, patcher_dir / "Datamend.exe");
        write_versions("1.1", "1.1");
        std::atomic<bool> swapped{false};
        std::atomic<bool> refused{false};  // Windows: the held archive cannot be replaced at all
        const RunHooks swap{[&](Stage stage) {
            if (stage != c.stage) return;
            for (const fs::path& archive : kept_archives(c.elevated)) {
                fs::copy_file(forged, archive.parent_path() / "forged.zip", fs::copy_options::overwrite_existing);
                std::error_code error;
                fs::rename(archive.parent_path() / "forged.zip", archive, error);
                (error ? refused : swapped) = true;
            }
        }};
        const auto events = recover(c.elevated, swap);
#ifdef _WIN32
        EXPECT_TRUE(c.installs ? swapped.load() || refused.load() : swapped.load());
#else
        EXPECT_TRUE(swapped.load());
#endif
        const auto errors = errors_of(events);
        if (c.installs) {
            EXPECT_TRUE(errors.empty()) << errors.front().details;
            EXPECT_EQ(done_of(events), RunResult::Updated);
            expect_installed("1.1");  // the signed ru_data.json, not the forged one
        } else {
            EXPECT_EQ(done_of(events), RunResult::Failed);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].details.find("guard: signature rejected"), std::string::npos) << errors[0].details;
            expect_nothing_installed();
        }
    }
}

// The archive's announced size does not fit on the disk: the update stops
// before the body is written, naming the disk.
TEST_F(UpdateRunTest, NotEnoughSpaceStopsBeforeTheDownload) {
    test::HttpResponse huge = test::text_response(std::string(100000, 'x'));
    huge.content_length = "1125899906842624";  // 1 PiB
    server.on("/builds/1.1/patch.zip", huge);
    write_versions("1.0", "1.1");
    UpdateRun run(inputs());
    run.update();
    const auto events = drain(run);
    EXPECT_EQ(done_of(events), RunResult::Failed);
    const auto errors = errors_of(events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].heading, UPDATE_FAILED_HEADING);
    EXPECT_EQ(errors[0].details.rfind("Недостаточно места на диске ", 0), 0u) << errors[0].details;
    EXPECT_NE(errors[0].details.find("МБ, свободно"), std::string::npos) << errors[0].details;
    expect_nothing_installed();
    EXPECT_FALSE(fs::exists(tmp / "lumvale_download" / "patch.zip"));
    EXPECT_EQ(server.count("/builds/1.1/patch.zip"), 1u);
}

// An install that failed after the download (the patcher) keeps the verified
// archive; the next run verifies it again and installs without a download.
TEST_F(UpdateRunTest, AnArchiveKeptFromAFailedInstallIsReused) {
    write_versions("1.0", "1.1");
    patcher_steps({{"ch1", "1"}});
    {
        UpdateRun run(inputs());
        run.update();
        const auto events = drain(run);
        EXPECT_EQ(done_of(events), RunResult::Failed);
        const auto errors = errors_of(events);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].details, "Не удалось пропатчить ch1, код 1");
    }
    set_env("DATAMEND_SCRIPT", std::nullopt);
    EXPECT_TRUE(fs::exists(tmp / "lumvale_download" / "patch.zip"));
    EXPECT_TRUE(staging_folders().empty());

    UpdateRun run(inputs());
    run.update();
    EXPECT_EQ(done_of(drain(run)), RunResult::Updated);
    expect_installed("1.1");
    EXPECT_EQ(server.count("/builds/1.1/patch.zip"), 1u);      // downloaded once
    EXPECT_EQ(server.count("/builds/1.1/patch.zip.sig"), 2u);  // verified twice
    EXPECT_FALSE(fs::exists(tmp / "lumvale_download"));
}

class GameFolderTest : public UpdateRunTest {
protected:
    std::vector<LayoutCase> layouts() const {
        return {
            {"win",
             Platform::Other,
             temp / "win",
             {"ch_sel", "ch1", "ch3", "ch4"},
             {"data.win", "chapter1_windows/data.win", "chapter3_windows/data.win", "chapter4_windows/data.win"}},
            {"mac",
             Platform::Mac,
             temp / "mac" / "Contents" / "Resources",
             {"ch_sel", "ch3", "ch4"},
             {"game.ios", "chapter3_mac/game.ios", "chapter4_mac/game.ios"}},
        };
    }

    // The game's own files (build `build`), the patcher kit, and releases
    // 1.1 and 1.2 (published when `newest` says so) for both layouts.
    void lay_out(const LayoutCase& c, int build = 1) {
        for (std::size_t i = 0; i < c.files.size(); ++i) store(c, i, build);
        const fs::path kit = c.game / "lumvale_update" / "bin" / platform_id(c.platform);
        fs::create_directories(kit);
        fs::copy_file(LUMVALE_STAND_IN_PATCHER, kit / patcher_file_name(c.platform),
                      fs::copy_options::overwrite_existing);
        publish_both("1.1");
    }

    void publish_both(const std::string& version) {
        std::vector<std::pair<std::string, std::string>> members;
        for (const char* name : TARGETS) {
            members.emplace_back(std::string("patch/") + name + "/data.win.json",
                                 std::string("lumvale_translation_version ") + name + " " + version + "\n");
            members.emplace_back(std::string("patch/") + name + "/data.mac.json",
                                 std::string("lumvale_translation_version ") + name + " " + version + "\n");
        }
        const fs::path archive = builds() / version / "patch.zip";
        fs::create_directories(archive.parent_path());
        test::write_zip_with_libarchive(archive, members);
        signing::write_signature_file(key, archive, version + "/patch.zip");
    }

    // The store puts build `build` of target i in place.
    static void store(const LayoutCase& c, std::size_t i, int build) {
        const fs::path file = c.game / c.files[i];
        const fs::path staged = fs::path(file) += ".store";
        test::write_file(staged, "GAME-" + c.targets[i] + "-build" + std::to_string(build) + "\n");
        fs::rename(staged, file);
    }

    RunInputs inputs_for(const LayoutCase& c) const {
        RunInputs given = inputs();
        given.game_dir = c.game;
        given.platform = c.platform;
        return given;
    }

    // Runs one job of a fresh run and gives back the run (its events drained).
    std::unique_ptr<UpdateRun> run_job(const RunInputs& given, void (UpdateRun::*job)(),
                                       std::vector<EngineEvent>* events = nullptr, bool recovery = false,
                                       RunHooks hooks = {}) {
        auto run = std::make_unique<UpdateRun>(given);
        run->set_hooks(std::move(hooks));
        if (recovery) run->begin_recovery();
        ((*run).*job)();
        const auto posted = drain(*run);
        for (const auto& error : errors_of(posted)) ADD_FAILURE() << error.heading << ": " << error.details;
        if (events) *events = posted;
        return run;
    }
};

// At every check the game's files decide, on both layouts: a store update
// that threw out every translated file, or one chapter's, is never "up to
// date", whatever the versions or the agent's own record of a failed
// recovery say, and no server is asked; the recovery puts it back.
TEST_F(GameFolderTest, ACheckNeverCallsALostTranslationUpToDate) {
    for (const LayoutCase& c : layouts()) {
        SCOPED_TRACE(c.name);
        lay_out(c);
        const RunInputs given = inputs_for(c);
        std::vector<EngineEvent> events;
        EXPECT_EQ(run_job(given, &UpdateRun::update, &events)->outcome().result, RunResult::Updated);
        ASSERT_EQ(check_installed_translation(c.game, c.platform).state, TranslationState::Intact);
        auto checked = run_job(given, &UpdateRun::check, &events);
        EXPECT_EQ(done_of(events), RunResult::Checked);
        EXPECT_EQ(checked->local_version(), "1.1");

        struct Step {
            const char* name;
            bool every_file;  // else only the second target
            TranslationState state;
        };
        const Step steps[] = {
            {"one chapter replaced", false, TranslationState::Incomplete},
            {"every data file replaced", true, TranslationState::Gone},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            for (std::size_t i = 0; i < c.files.size(); ++i)
                if (step.every_file || i == 1) store(c, i, 2);
            // The agent has let this build run untranslated: the window still tells.
            note_recovery_outcome(c.game, RecoveryEnd::Declined, c.platform);
            ASSERT_TRUE(current_recovery_hold(c.game, c.platform));
            server.clear_requests();
            auto run = run_job(given, &UpdateRun::check, &events);
            EXPECT_EQ(done_of(events), RunResult::NeedsRepair);
            EXPECT_EQ(run->translation().state, step.state);
            if (step.state == TranslationState::Incomplete) {
                EXPECT_EQ(run->translation().replaced, std::vector<std::string>{c.targets[1]});
            }
            EXPECT_EQ(server.count("/builds/versions"), 0u);

            // The repair the screen offers.
            EXPECT_EQ(run_job(given, &UpdateRun::update, &events, true)->outcome().result, RunResult::Updated);
            EXPECT_EQ(check_installed_translation(c.game, c.platform).state, TranslationState::Intact);
            run_job(given, &UpdateRun::check, &events);
            EXPECT_EQ(done_of(events), RunResult::Checked);
        }
    }
}

// An update asked for while the translation is lost (--patch, the
// wrapper) repairs it instead of ending on "up to date".
TEST_F(GameFolderTest, AnUpdateOverALostTranslationRepairsIt) {
    const LayoutCase c = layouts()[0];
    lay_out(c);
    const RunInputs given = inputs_for(c);
    run_job(given, &UpdateRun::update);
    for (std::size_t i = 0; i < c.files.size(); ++i) store(c, i, 2);
    std::vector<EngineEvent> events;
    auto run = run_job(given, &UpdateRun::update, &events);
    EXPECT_EQ(done_of(events), RunResult::Updated);
    EXPECT_TRUE(run->outcome().recovery);
    EXPECT_EQ(stages_of(events).end()[-2], Stage::Recovery);
    EXPECT_EQ(check_installed_translation(c.game, c.platform).state, TranslationState::Intact);
}

// The version being installed is said once known, before the download,
// beside the folder's own ("0" on a first install).
TEST_F(GameFolderTest, TheRunSaysWhichVersionItInstalls) {
    const LayoutCase c = layouts()[0];
    lay_out(c);
    std::vector<EngineEvent> events;
    run_job(inputs_for(c), &UpdateRun::update, &events);
    std::vector<std::pair<std::string, std::string>> said;
    bool downloading = false;
    for (const EngineEvent& event : events) {
        if (const auto* installing = std::get_if<event::Installing>(&event)) {
            EXPECT_FALSE(downloading) << "said only after the download began";
            said.emplace_back(installing->installed, installing->version);
        }
        const auto* reached = std::get_if<event::StageReached>(&event);
        if (reached && reached->stage == Stage::Download) downloading = true;
    }
    EXPECT_EQ(said, (std::vector<std::pair<std::string, std::string>>{{"0", "1.1"}}));
}

// A folder without the game or the patcher is named, with what it lacks,
// before anything is fetched; a check needs only the game.
TEST_F(GameFolderTest, AFolderThatCannotBeUpdatedIsSaidBeforeAnyDownload) {
    struct Case {
        const char* name;
        bool remove_game;
        bool remove_patcher;
        void (UpdateRun::*job)();
        const char* heading;  // nullptr: the job runs on
        std::vector<std::string> said;
    };
    const std::string folder = path_to_utf8(temp / "win");
    const std::string patcher = path_to_utf8(fs::path("lumvale_update") / "bin" / "win" / "Datamend.exe");
    const Case cases[] = {
        {"no game", true, false, &UpdateRun::update, GAME_NOT_FOUND_HEADING, {folder, "data.win", "--install-dir"}},
        {"no patcher", false, true, &UpdateRun::update, PATCHER_NOT_FOUND_HEADING, {folder, patcher}},
        {"neither", true, true, &UpdateRun::update, GAME_NOT_FOUND_HEADING, {folder, "data.win", patcher}},
        {"check without a game", true, false, &UpdateRun::check, GAME_NOT_FOUND_HEADING, {folder, "data.win"}},
        {"check without a patcher", false, true, &UpdateRun::check, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LayoutCase layout = layouts()[0];
        fs::remove_all(layout.game);
        lay_out(layout);
        if (c.remove_game) fs::remove(layout.game / "data.win");
        if (c.remove_patcher) fs::remove(layout.game / "lumvale_update/bin/win/Datamend.exe");
        server.clear_requests();
        UpdateRun run(inputs_for(layout));
        (run.*c.job)();
        const auto events = drain(run);
        const auto errors = errors_of(events);
        if (!c.heading) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(done_of(events), RunResult::Checked);
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].heading, c.heading);
        for (const std::string& part : c.said)
            EXPECT_NE(errors[0].details.find(part), std::string::npos) << errors[0].details << " lacks " << part;
        EXPECT_EQ(done_of(events), RunResult::Failed);
        EXPECT_EQ(server.count("/builds/versions"), 0u);
        EXPECT_EQ(server.count("/builds/1.1/patch.zip"), 0u);
        EXPECT_EQ(server.count("/builds/1.1/patch.zip.sig"), 0u);
    }
}

// Two game folders of one player share one settings file: each decides
// from its own record, is installed and updated on its own, and the keys
// the game reads never call the other folder's translation gone.
TEST_F(GameFolderTest, TwoGameFoldersKeepTheirOwnVersions) {
    const LayoutCase a = layouts()[0];
    LayoutCase b = a;
    b.game = temp / "second";
    lay_out(a);
    lay_out(b);
    const RunInputs in_a = inputs_for(a);
    const RunInputs in_b = inputs_for(b);

    std::vector<EngineEvent> events;
    run_job(in_a, &UpdateRun::update, &events);
    EXPECT_EQ(done_of(events), RunResult::Updated);
    // A has it; B does not, and installs it.
    EXPECT_EQ(UpdateRun(in_b).local_version(), "0");
    run_job(in_b, &UpdateRun::update, &events);
    EXPECT_EQ(done_of(events), RunResult::Updated);
    EXPECT_EQ(check_installed_translation(b.game, b.platform).state, TranslationState::Intact);

    // A release later, A updates; B is still on 1.1 and updates in its turn.
    publish("versions", "1.0\n1.1\n1.2\n");
    publish_both("1.2");
    run_job(in_a, &UpdateRun::update, &events);
    EXPECT_EQ(done_of(events), RunResult::Updated);
    EXPECT_EQ(read_ini_value(VERSION_KEY), "1.2");
    EXPECT_EQ(UpdateRun(in_b).local_version(), "1.1");

    // A's translation leaves: the game reads B's version, not "none".
    forget_installed_version(a.game);
    EXPECT_EQ(read_ini_value(VERSION_KEY), "1.1");
    EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), "1.2");

    auto run = run_job(in_b, &UpdateRun::update, &events);
    EXPECT_EQ(done_of(events), RunResult::Updated);
    EXPECT_EQ(run->local_version(), "1.2");
    EXPECT_EQ(read_folder_version(b.game), "1.2");
    forget_installed_version(b.game);
    EXPECT_EQ(read_ini_value(VERSION_KEY), "0");
    EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), "0");
    EXPECT_TRUE(folder_versions().empty());
}

// Releases with a signed index: an update takes by range only the
// descriptions of the targets whose translation came from another one and
// the extra files the folder lacks, on both layouts; a recovery after a store
// update of one chapter only that chapter's description.
class ByMemberTest : public GameFolderTest {
protected:
    // Descriptions large beside the archive's directory and the index;
    // those of `changed` differ from release 1.1's.
    void publish_indexed(const std::string& version, const std::vector<std::string>& changed) {
        std::vector<test::ZipMember> members;
        std::uint32_t seed = 1;
        for (const char* name : TARGETS) {
            const bool differs = std::find(changed.begin(), changed.end(), name) != changed.end();
            const std::string tag = differs ? version : "1.1";
            for (const char* file : {"data.win.json", "data.mac.json"}) {
                const std::string text = std::string("lumvale_translation_version ") + name + " " + tag + "\n" +
                                         test::incompressible_bytes(DESCRIPTION_SIZE, seed++ + (differs ? 100 : 0));
                members.emplace_back(std::string("patch/") + name + "/" + file, text, test::ZIP_DEFLATE);
            }
        }
        members.emplace_back("patch/copy/ru_data.json", "{\"ru\": true}\n");
        members.emplace_back("patch/copy/chapter3/lang/ru.json", "{\"lang\": \"ru\"}\n");
        const fs::path archive = builds() / version / "patch.zip";
        fs::create_directories(archive.parent_path());
        test::write_zip(archive, members);
        signing::write_signature_file(key, archive, version + "/patch.zip");
        const fs::path index = builds() / version / RELEASE_INDEX_NAME;
        ReleaseIndex listed = index_archive(archive);
        listed.notes = "Выпуск " + version;
        test::write_file(index, format_release_index(listed));
        signing::write_signature_file(key, index, release_index_context(version));
    }

    ReleaseIndex index_of(const std::string& version) const {
        return parse_release_index(test::read_file(builds() / version / RELEASE_INDEX_NAME));
    }
    std::uint64_t member_bytes(const std::string& version, const LayoutCase& c, const std::string& target) const {
        const std::string file = c.platform == Platform::Mac ? "data.mac.json" : "data.win.json";
        return index_of(version).find("patch/" + target + "/" + file)->range.size();
    }
    std::uint64_t index_bytes(const std::string& version) const {
        return fs::file_size(builds() / version / RELEASE_INDEX_NAME);
    }
    // Requests for the archive: (with a Range header, without).
    std::pair<std::size_t, std::size_t> archive_requests(const std::string& version) const {
        std::pair<std::size_t, std::size_t> counts;
        for (const auto& request : server.requests()) {
            if (request.path != "/builds/" + version + "/patch.zip") continue;
            (request.header("Range") ? counts.first : counts.second)++;
        }
        return counts;
    }
    std::string description_text(const std::string& version, const LayoutCase& c, std::size_t i) const {
        const std::string file = c.platform == Platform::Mac ? "data.mac.json" : "data.win.json";
        const fs::path unpacked = temp / ("unpacked-" + version);
        if (!fs::exists(unpacked)) safe_extract(builds() / version / "patch.zip", unpacked);
        return test::read_file(unpacked / "patch" / c.targets[i] / file);
    }
    bool holds(const LayoutCase& c, std::size_t i, int build, const std::string& version) const {
        return test::read_file_or_empty(c.game / c.files[i]) ==
               "GAME-" + c.targets[i] + "-build" + std::to_string(build) + "\n" + description_text(version, c, i);
    }

    static constexpr std::size_t DESCRIPTION_SIZE = 300000;
};

TEST_F(ByMemberTest, OnlyWhatChangedIsFetched) {
    for (const LayoutCase& c : layouts()) {
        SCOPED_TRACE(c.name);
        lay_out(c);
        publish_indexed("1.1", {});
        const RunInputs given = inputs_for(c);

        // A first install: every description and extra file, by range.
        server.clear_requests();
        EXPECT_EQ(run_job(given, &UpdateRun::update)->outcome().result, RunResult::Updated);
        for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_TRUE(holds(c, i, 1, "1.1")) << c.targets[i];
        EXPECT_EQ(test::read_file_or_empty(c.game / "ru_data.json"), "{\"ru\": true}\n");
        EXPECT_EQ(archive_requests("1.1").second, 0u);
        EXPECT_GT(archive_requests("1.1").first, 0u);
        EXPECT_EQ(read_sources_record(c.game).size(), c.targets.size());
        EXPECT_EQ(check_installed_translation(c.game, c.platform).state, TranslationState::Intact);

        // A minor release: one description changed, the extra files the same.
        publish_indexed("1.2", {"ch3"});
        publish("versions", "1.0\n1.1\n1.2\n");
        std::vector<fs::file_time_type> before;
        for (const std::string& file : c.files) before.push_back(fs::last_write_time(c.game / file));
        const auto ru_data_time = fs::last_write_time(c.game / "ru_data.json");
        server.clear_requests();
        std::uint64_t sent = server.bytes_sent();
        std::vector<EngineEvent> events;
        EXPECT_EQ(run_job(given, &UpdateRun::update, &events)->outcome().result, RunResult::Updated);
        std::uint64_t downloaded = server.bytes_sent() - sent;
        EXPECT_LE(downloaded, 1.1 * static_cast<double>(member_bytes("1.2", c, "ch3") + index_bytes("1.2")));
        // Said before the download: the bytes really fetched, and the notes.
        std::vector<std::pair<std::uint64_t, std::string>> told;
        for (const EngineEvent& event : events)
            if (const auto* info = std::get_if<event::ReleaseInfo>(&event))
                told.emplace_back(info->download_bytes, info->notes);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_GE(told[0].first, member_bytes("1.2", c, "ch3"));
        EXPECT_LE(told[0].first, downloaded);
        EXPECT_EQ(told[0].second, "Выпуск 1.2");
        EXPECT_EQ(archive_requests("1.2").second, 0u);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            SCOPED_TRACE(c.targets[i]);
            EXPECT_TRUE(holds(c, i, 1, "1.2"));
            if (c.targets[i] != "ch3") {
                EXPECT_EQ(fs::last_write_time(c.game / c.files[i]), before[i]);
            }
        }
        EXPECT_EQ(fs::last_write_time(c.game / "ru_data.json"), ru_data_time);
        EXPECT_EQ(folder_installed_version(c.game, c.platform), "1.2");
        EXPECT_EQ(check_installed_translation(c.game, c.platform).state, TranslationState::Intact);

        // The store replaces chapter 3: the recovery fetches its description only.
        store(c, 1, 2);
        server.clear_requests();
        sent = server.bytes_sent();
        EXPECT_EQ(run_job(given, &UpdateRun::update, nullptr, true)->outcome().result, RunResult::Updated);
        downloaded = server.bytes_sent() - sent;
        EXPECT_LE(downloaded, 1.1 * static_cast<double>(member_bytes("1.2", c, "ch3")));
        EXPECT_TRUE(holds(c, 1, 2, "1.2"));
        EXPECT_TRUE(holds(c, 0, 1, "1.2"));
        EXPECT_EQ(check_installed_translation(c.game, c.platform).state, TranslationState::Intact);

        // Nothing of the game's changed and nothing new: the directory alone is fetched.
        const std::string game_file_before = test::read_file(c.game / c.files[0]);
        fs::remove(c.game / "ru_data.json");
        server.clear_requests();
        EXPECT_EQ(run_job(given, &UpdateRun::update, nullptr, true)->outcome().result, RunResult::Updated);
        EXPECT_EQ(test::read_file_or_empty(c.game / "ru_data.json"), "{\"ru\": true}\n");
        EXPECT_EQ(test::read_file(c.game / c.files[0]), game_file_before);
        EXPECT_EQ(archive_requests("1.2").second, 0u);
        fs::remove_all(temp / "unpacked-1.1");
        fs::remove_all(temp / "unpacked-1.2");
        fs::remove_all(builds() / "1.2");
        publish("versions", "1.0\n1.1\n");
        test::write_file(ini_path, "[LUMVALE]\nlv_version = 1.0\nlv_latest_version = 1.1\n");
    }
}

// Whatever goes wrong on the way by range, the whole archive is taken as
// before and the install is the same.
TEST_F(ByMemberTest, AnythingUnexpectedTakesTheWholeArchive) {
    const LayoutCase c = layouts()[0];
    lay_out(c);
    publish_indexed("1.1", {});
    const std::string index_text = test::read_file(builds() / "1.1" / RELEASE_INDEX_NAME);
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"no index", [&] { server.on("/builds/1.1/patch.index", test::text_response("", 404)); }},
        {"a forged index",
         [&] { server.on("/builds/1.1/patch.index", test::text_response(index_text + "note Подделка\n")); }},
        {"a server that ignores ranges",
         [&] {
             test::HttpResponse whole;
             whole.file = builds() / "1.1" / "patch.zip";
             server.on("/builds/1.1/patch.zip", whole);
         }},
        {"a description swapped for another of the same size",
         [&] {
             ReleaseIndex other = index_of("1.1");
             std::swap(other.members[0].sha256, other.members[2].sha256);
             test::write_file(temp / "swapped.index", format_release_index(other));
             signing::write_signature_file(key, temp / "swapped.index", "1.1/patch.index");
             server.on("/builds/1.1/patch.index", test::text_response(test::read_file(temp / "swapped.index")));
             server.on("/builds/1.1/patch.index.sig", test::text_response(test::read_file(temp / "swapped.index.sig")));
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (std::size_t i = 0; i < c.files.size(); ++i) store(c, i, 1);
        fs::remove(c.game / "ru_data.json");
        fs::remove(sources_record_path(c.game));
        server.clear_routes();
        k.arrange();
        server.clear_requests();
        EXPECT_EQ(run_job(inputs_for(c), &UpdateRun::update, nullptr, true)->outcome().result, RunResult::Updated);
        for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_TRUE(holds(c, i, 1, "1.1")) << c.targets[i];
        EXPECT_EQ(test::read_file_or_empty(c.game / "ru_data.json"), "{\"ru\": true}\n");
        EXPECT_GE(archive_requests("1.1").second, 1u);
        EXPECT_EQ(read_sources_record(c.game).size(), c.targets.size());
    }
}

// An elevated recovery takes members by range too, staged inside the game
// folder where only administrators write, and trusts no member the user's
// kept folder holds.
TEST_F(ByMemberTest, AnElevatedRecoveryFetchesByMemberInItsOwnStaging) {
    const LayoutCase c = layouts()[0];
    lay_out(c);
    publish_indexed("1.1", {});
    RunInputs given = inputs_for(c);
    EXPECT_EQ(run_job(given, &UpdateRun::update)->outcome().result, RunResult::Updated);
    store(c, 2, 2);
    record_patcher(c.game, c.game / "lumvale_update" / "bin" / "win" / "Datamend.exe");
    given.elevated = true;
    // The user's account may have put the very member in its kept folder: an
    // elevated run takes nothing from there.
    const fs::path planted = kept_download_dir() / "members" / "patch" / "ch3" / "data.win.json";
    test::write_file(planted, description_text("1.1", c, 2));
    std::vector<fs::path> staged;
    const RunHooks look_at_staging{[&](Stage stage) {
        if (stage != Stage::Build) return;
        for (const auto& entry : fs::directory_iterator(c.game / "lumvale_update"))
            if (entry.is_directory() && entry.path().filename() != "bin") staged.push_back(entry.path());
    }};
    server.clear_requests();
    const std::uint64_t sent = server.bytes_sent();
    EXPECT_EQ(run_job(given, &UpdateRun::update, nullptr, true, look_at_staging)->outcome().result, RunResult::Updated);
    EXPECT_LE(server.bytes_sent() - sent, 1.1 * static_cast<double>(member_bytes("1.1", c, "ch3")));
    EXPECT_EQ(archive_requests("1.1").second, 0u);
    EXPECT_TRUE(holds(c, 2, 2, "1.1"));
    EXPECT_TRUE(holds(c, 1, 1, "1.1"));
    EXPECT_FALSE(staged.empty());  // staged in the game folder's agent folder
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_GE(server.bytes_sent() - sent, member_bytes("1.1", c, "ch3"));  // fetched, not taken from the user's folder
    EXPECT_TRUE(fs::exists(planted));
}

// A download by member cut after some members arrived (the run cancelled,
// the process killed) goes on the next time with the members still missing:
// those that arrived and passed their check are not fetched again.
TEST_F(ByMemberTest, ACutDownloadGoesOnWithTheMembersMissing) {
    const LayoutCase c = layouts()[0];
    lay_out(c);
    publish_indexed("1.1", {});
    const ReleaseIndex index = index_of("1.1");
    auto asked_begins = [&] {
        std::set<std::uint64_t> begins;
        for (const auto& request : server.requests()) {
            const auto range = request.header("Range");
            if (request.path == "/builds/1.1/patch.zip" && range) begins.insert(std::stoull(range->substr(6)));
        }
        return begins;
    };
    const auto run = std::make_shared<UpdateRun>(inputs_for(c));
    std::atomic<int> ranged{0};
    // Cut while the third part is asked for: the directory and the first description have arrived.
    server.set_handler([&](const test::HttpRequest& request) -> std::optional<test::HttpResponse> {
        if (request.path == "/builds/1.1/patch.zip" && request.header("Range") && ++ranged == 3) run->cancel();
        return std::nullopt;
    });
    run->update();
    drain(*run);
    EXPECT_EQ(run->outcome().result, RunResult::Cancelled);
    server.set_handler({});
    for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_FALSE(holds(c, i, 1, "1.1"));
    const IndexMember& first = *index.find("patch/ch_sel/data.win.json");
    ASSERT_TRUE(asked_begins().count(first.range.begin));

    server.clear_requests();
    EXPECT_EQ(run_job(inputs_for(c), &UpdateRun::update)->outcome().result, RunResult::Updated);
    for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_TRUE(holds(c, i, 1, "1.1")) << c.targets[i];
    EXPECT_FALSE(asked_begins().count(first.range.begin));
    EXPECT_TRUE(asked_begins().count(index.find("patch/ch4/data.win.json")->range.begin));
    EXPECT_EQ(archive_requests("1.1").second, 0u);
    // Installed: nothing is kept any more.
    EXPECT_FALSE(fs::exists(kept_download_dir() / "members"));
}

// By member, each target's patcher starts once its description has arrived
// and passed its check, while the rest downloads: the server holds the last
// description back until the stand-in patcher's log shows a run, so the
// update ends only when a patcher ran before the download was over.
class OverlapTest : public ByMemberTest {
protected:
    // Until the patcher's log has a line (bounded: without it the test fails, never hangs).
    bool wait_for_patcher() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (test::read_file_or_empty(patcher_log).empty()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Holds back the range of the last description until a patcher ran;
    // then `answer` (none: the part as it is).
    void hold_last_description(std::optional<test::HttpResponse> answer = std::nullopt) {
        const std::uint64_t last = index_of("1.1").find("patch/ch4/data.win.json")->range.begin;
        server.set_handler([this, last, answer](const test::HttpRequest& request) -> std::optional<test::HttpResponse> {
            if (request.path != "/builds/1.1/patch.zip") return std::nullopt;
            const auto range = request.header("Range");
            if (!range) return whole_archive;
            if (std::stoull(range->substr(6)) != last) return std::nullopt;
            held_until_patcher = wait_for_patcher();
            return answer;
        });
    }
    // The stand-in's runs: the description each was given.
    std::vector<std::string> described() const {
        std::vector<std::string> files;
        std::istringstream lines(test::read_file_or_empty(patcher_log));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find("--patcher-file\t");
            if (at == std::string::npos) continue;
            const std::string rest = line.substr(at + 15);
            files.push_back(rest.substr(0, rest.find('\t')));
        }
        return files;
    }
    bool untouched(const LayoutCase& c) const {
        for (std::size_t i = 0; i < c.files.size(); ++i)
            if (test::read_file_or_empty(c.game / c.files[i]) != "GAME-" + c.targets[i] + "-build1\n") return false;
        return !fs::exists(c.game / "ru_data.json") && !fs::exists(c.game / "lumvale_update" / "backup");
    }

    fs::path patcher_log = temp / "patcher.log";
    test::ScopedEnv log_env{"DATAMEND_LOG", path_to_utf8(patcher_log)};
    std::optional<test::HttpResponse> whole_archive;  // none: the file as it is
    std::atomic<bool> held_until_patcher{false};
};

TEST_F(OverlapTest, PatchersStartWhileTheRestDownloads) {
    const LayoutCase c = layouts()[0];
    lay_out(c);
    publish_indexed("1.1", {});
    hold_last_description();
    server.clear_requests();
    EXPECT_EQ(run_job(inputs_for(c), &UpdateRun::update, nullptr, true)->outcome().result, RunResult::Updated);
    server.set_handler({});
    EXPECT_TRUE(held_until_patcher.load());
    for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_TRUE(holds(c, i, 1, "1.1")) << c.targets[i];
    EXPECT_EQ(test::read_file_or_empty(c.game / "ru_data.json"), "{\"ru\": true}\n");
    EXPECT_EQ(archive_requests("1.1").second, 0u);
    EXPECT_EQ(described().size(), c.targets.size());
    EXPECT_EQ(check_installed_translation(c.game, c.platform).state, TranslationState::Intact);
}

// Either side failing while the other works ends the run as a failure
// always has: nothing installed, the game's files as they were, and no
// patcher ever given a description that had not arrived and been checked.
TEST_F(OverlapTest, AFailureOnEitherSideStopsTheOtherAndInstallsNothing) {
    const LayoutCase c = layouts()[0];
    struct Case {
        const char* what;
        bool member_fails;  // else the first target's patcher refuses
    };
    for (const Case k : {Case{"a member refused after a patcher started (the whole archive too)", true},
                         Case{"a patcher refusing while members download", false}}) {
        SCOPED_TRACE(k.what);
        fs::remove_all(temp / "win");
        fs::remove(patcher_log);
        lay_out(c);
        publish_indexed("1.1", {});
        const std::string version_before = folder_installed_version(c.game, c.platform);
        std::optional<test::ScopedEnv> script;
        if (k.member_fails) {
            whole_archive = test::text_response("", 404);
            hold_last_description(test::text_response("", 404));
        } else {
            whole_archive.reset();
            fs::create_directories(temp / "scripts");
            test::write_file(temp / "scripts" / "ch_sel", "1 1 1 1");
            script.emplace("DATAMEND_SCRIPT", path_to_utf8(temp / "scripts"));
            hold_last_description();
        }
        held_until_patcher = false;
        UpdateRun run(inputs_for(c));
        run.begin_recovery();
        run.update();
        const auto events = drain(run);
        server.set_handler({});
        EXPECT_EQ(run.outcome().result, RunResult::Failed);
        EXPECT_EQ(errors_of(events).size(), 1u);
        // The refused member is asked for once the patchers before it ran. A
        // refusing patcher may stop the download before the last part is
        // asked for at all: then nothing was held.
        if (k.member_fails) {
            EXPECT_TRUE(held_until_patcher.load());
        }
        EXPECT_TRUE(untouched(c));
        EXPECT_EQ(folder_installed_version(c.game, c.platform), version_before);
        EXPECT_FALSE(described().empty());
        // The description refused never reached a patcher.
        if (k.member_fails) {
            for (const std::string& file : described()) EXPECT_EQ(file.find("ch4"), std::string::npos) << file;
        }
        fs::remove_all(temp / "scripts");
    }
}

}  // namespace
}  // namespace lumvale
