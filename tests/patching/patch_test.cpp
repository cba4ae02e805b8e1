// Patch build and install with the stand-in patcher as a real child
// process, and the game's start with a child that reports its descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "patching/extras.h"
#include "patching/layout.h"
#include "patching/patch.h"
#include "patching/translated.h"
#include "platform/error.h"
#include "platform/folder_rights.h"
#include "platform/no_follow.h"
#include "platform/process.h"
#include "settings/product.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;
using namespace lumvale;
using lumvale::test::read_file;
using lumvale::test::TempDir;
using lumvale::test::write_file;

namespace {

const std::string MARKER = AGENT_TRANSLATION_MARKER;

std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no failure)";
}

std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).generic_string();
        entries.insert(entry.is_directory() ? name + "/" : name);
    }
    return entries;
}

// Gives a file a mode and distinct access and modification times.
void stamp(const fs::path& path, unsigned mode, long long seconds) {
    ::chmod(path.c_str(), mode);
    struct timespec times[2] = {{seconds + 1000, 111}, {seconds, 222333444}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A file holds `content` with the mode and the times `stamp` gave its source.
// The status is taken before the content is read, so reading cannot move
// the access time.
void expect_copy(const fs::path& path, const std::string& content, unsigned mode, long long seconds) {
    SCOPED_TRACE(path.string());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_mtim.tv_sec, seconds);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222333444);
    EXPECT_EQ(st.st_atim.tv_sec, seconds + 1000);
    EXPECT_EQ(st.st_atim.tv_nsec, 111);
    EXPECT_EQ(read_file(path), content);
}

// The system's answer on a folder's rights, as an elevated twin would get
// it: the folders named are open to others, every other one (a link put in
// place after the look included) is the administrators' alone.
struct TrustProbe : FolderTrustProbe {
    std::vector<fs::path> open_to_others;
    FolderTrust trust(const fs::path& folder) override {
        const bool open = std::find(open_to_others.begin(), open_to_others.end(), folder) != open_to_others.end();
        return open ? FolderTrust::OthersMayChange : FolderTrust::AdministratorsOnly;
    }
};

// An elevated twin's changes for one scope (the process-wide switch).
struct TwinScope {
    TrustProbe probe;
    ScopedFolderTrustProbe scoped{probe};
    explicit TwinScope(bool on = true) { change_without_links(on); }
    ~TwinScope() { change_without_links(false); }
    TwinScope(const TwinScope&) = delete;
    TwinScope& operator=(const TwinScope&) = delete;
};

// Every entry below `root` with the content of its files ("name/" for a folder).
std::set<std::string> tree_with_content(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        entries.insert(entry.is_directory() ? name + "/" : name + "=" + read_file(entry.path()));
    }
    return entries;
}

// A game folder, a release folder, the stand-in patcher and its script and log.
class PatchFixture : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path game = tmp.path / "game";
    fs::path release = tmp.path / "release";
    fs::path patcher_dir = tmp.path / "game" / "lumvale_update" / "bin" / "win";
    fs::path outputs = tmp.path / "outputs";
    // One patcher script per target ("ch1" for ch1's runs): targets run side by side.
    fs::path scripts = tmp.path / "scripts";
    fs::path log = tmp.path / "runs.log";
    std::vector<std::pair<std::size_t, std::string>> progress_calls;
    // The reports of finished targets among them.
    std::vector<std::pair<std::size_t, std::string>> finished_calls() const {
        std::vector<std::pair<std::size_t, std::string>> finished;
        for (const auto& call : progress_calls)
            if (call.second.rfind("Подготовлен патч: ", 0) == 0) finished.push_back(call);
        return finished;
    }

    void SetUp() override {
        set_up_layout(Platform::Other);
        fs::create_directories(scripts);
        set_env("DATAMEND_SCRIPT", scripts.string());
        set_env("DATAMEND_LOG", log.string());
    }
    void TearDown() override {
        set_env("DATAMEND_SCRIPT", std::nullopt);
        set_env("DATAMEND_LOG", std::nullopt);
    }

    void set_up_layout(Platform platform) {
        const PlatformTargets table = platform_targets(game, platform);
        for (const auto& row : table.targets) {
            write_file(row.target, "game " + row.name + ";");
            write_file(release / row.name / table.patch_filename, "patch " + row.name + " " + MARKER);
        }
        fs::create_directories(outputs);
        fs::create_directories(patcher_dir);
        fs::copy_file(LUMVALE_DATAMEND, patcher_dir / patcher_file_name(platform),
                      fs::copy_options::overwrite_existing);
    }

    std::vector<BuildResult> build(const std::atomic<bool>* cancel = nullptr, Platform platform = Platform::Other,
                                   std::size_t parallel = 0) {
        return build_patched_files(
            game, release, patcher_dir, outputs,
            [this](std::size_t done, const std::string& text) { progress_calls.emplace_back(done, text); }, cancel,
            platform, parallel);
    }

    // The patcher's steps for one target's runs.
    void script(const std::string& name, const std::string& steps) { write_file(scripts / name, steps); }

    // One entry per patcher run: its working folder, then its arguments.
    std::vector<std::vector<std::string>> runs() {
        std::vector<std::vector<std::string>> result;
        if (!fs::exists(log)) return result;
        std::istringstream lines(read_file(log));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
            result.push_back(fields);
        }
        return result;
    }

    // The runs on one target, in their order (targets run side by side, so
    // only a target's own runs keep an order in the log).
    std::vector<std::vector<std::string>> runs_of(const std::string& name) {
        const std::string output = (outputs / (name + ".win")).string();
        std::vector<std::vector<std::string>> result;
        for (auto& run : runs())
            if (!run.empty() && run.back() == output) result.push_back(run);
        return result;
    }

    // Waits (bounded) until the log holds `count` runs.
    bool wait_for_runs(std::size_t count) {
        for (int i = 0; i < 2000 && runs().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return runs().size() >= count;
    }

    // The run as the patcher should see it.
    std::vector<std::string> run_of(const fs::path& source, const std::string& name, bool skip) {
        std::vector<std::string> run = {patcher_dir.string(), "--data-path", source.string(), "--patcher-file",
                                        (release / name / "data.win.json").string()};
        if (skip) run.push_back("--skip-timecheck");
        run.push_back("--output");
        run.push_back((outputs / (name + ".win")).string());
        return run;
    }

    PatchTarget row(const std::string& name) {
        for (const auto& target : platform_targets(game, Platform::Other).targets)
            if (target.name == name) return target;
        throw std::runtime_error("no row " + name);
    }
};

}  // namespace

TEST_F(PatchFixture, PatchesEveryTargetInOrderWithProgress) {
    // ch3 holds the translated file an earlier install recorded.
    write_file(row("ch3").backup, "game ch3 own;");
    write_file(row("ch3").target, "translated ch3;");
    write_translated_record(game, {digest_file("ch3", row("ch3").target)});
    const std::vector<std::string> names = {"ch_sel", "ch1", "ch3", "ch4"};
    // One patcher at a time, two, three, more than there are targets, one per core: the same results.
    for (std::size_t parallel : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8}, std::size_t{0}}) {
        SCOPED_TRACE("parallel " + std::to_string(parallel));
        fs::remove(log);
        progress_calls.clear();
        for (const auto& name : names) fs::remove(outputs / (name + ".win"));
        const std::vector<BuildResult> results = build(nullptr, Platform::Other, parallel);
        ASSERT_EQ(results.size(), 4u);
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(results[i].target, row(names[i]).target);
            EXPECT_EQ(results[i].backup, row(names[i]).backup);
            EXPECT_EQ(results[i].output, outputs / (names[i] + ".win"));
            EXPECT_EQ(results[i].used_current, names[i] != "ch3");
        }
        // A translated target is built from its backup.
        EXPECT_EQ(read_file(outputs / "ch3.win"), "game ch3 own;patch ch3 " + MARKER);
        EXPECT_EQ(read_file(outputs / "ch1.win"), "game ch1;patch ch1 " + MARKER);
        EXPECT_EQ(read_file(outputs / "ch_sel.win"), "game ch_sel;patch ch_sel " + MARKER);
        EXPECT_EQ(read_file(outputs / "ch4.win"), "game ch4;patch ch4 " + MARKER);
        for (const auto& name : names) {
            const PatchTarget target = row(name);
            EXPECT_EQ(runs_of(name), (std::vector<std::vector<std::string>>{
                                         run_of(name == "ch3" ? target.backup : target.target, name, false)}))
                << name;
        }
        EXPECT_EQ(runs().size(), 4u);
        // The count done, once per target; one by one in table order, side by side as they finish.
        std::vector<std::size_t> values;
        std::multiset<std::string> texts;
        for (const auto& [value, text] : finished_calls()) {
            values.push_back(value);
            texts.insert(text);
        }
        EXPECT_EQ(values, (std::vector<std::size_t>{1, 2, 3, 4}));
        EXPECT_EQ(texts, (std::multiset<std::string>{"Подготовлен патч: меню выбора глав", "Подготовлен патч: глава 1",
                                                     "Подготовлен патч: глава 3", "Подготовлен патч: глава 4"}));
        // The build's start is posted at once, and each chapter by name while its patcher runs.
        ASSERT_FALSE(progress_calls.empty());
        EXPECT_EQ(progress_calls.front(),
                  (std::pair<std::size_t, std::string>{0, "Подготовка файлов игры к переводу..."}));
        if (parallel == 1) {
            EXPECT_EQ(progress_calls, (std::vector<std::pair<std::size_t, std::string>>{
                                          {0, "Подготовка файлов игры к переводу..."},
                                          {0, "Перевожу файлы игры: меню выбора глав (готово 0 из 4)..."},
                                          {1, "Подготовлен патч: меню выбора глав"},
                                          {1, "Перевожу файлы игры: глава 1 (готово 1 из 4)..."},
                                          {2, "Подготовлен патч: глава 1"},
                                          {2, "Перевожу файлы игры: глава 3 (готово 2 из 4)..."},
                                          {3, "Подготовлен патч: глава 3"},
                                          {3, "Перевожу файлы игры: глава 4 (готово 3 из 4)..."},
                                          {4, "Подготовлен патч: глава 4"}}));
        }
    }

    // Side by side, the progress names the target that finished, not the next in the table.
    fs::remove(log);
    progress_calls.clear();
    script("ch_sel", "1500:0");
    build(nullptr, Platform::Other, 2);
    ASSERT_EQ(finished_calls().size(), 4u);
    EXPECT_EQ(finished_calls().front(), (std::pair<std::size_t, std::string>{1, "Подготовлен патч: глава 1"}));
    // While ch_sel's patcher runs on, the screen names it.
    bool named = false;
    for (const auto& [value, text] : progress_calls)
        named = named || (text.rfind("Перевожу файлы игры: ", 0) == 0 &&
                          text.find("меню выбора глав") != std::string::npos && value == 1);
    EXPECT_TRUE(named);
}

TEST(PatcherSlots, OnePerCoreAtMostOnePerTarget) {
    struct Case {
        std::size_t targets, parallel, slots;
    };
    const std::size_t cores = usable_cores();  // the cores this process may run on
    const std::vector<Case> cases = {
        {4, 1, 1},
        {4, 2, 2},
        {4, 4, 4},
        {4, 9, 4},
        {3, 8, 3},
        {1, 2, 1},
        {0, 2, 1},
        {0, 0, 1},
        {4, 0, std::min<std::size_t>(cores, 4)},
        {64, 0, std::min<std::size_t>(cores, 64)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(patcher_slots(c.targets, c.parallel), c.slots) << c.targets << " targets, parallel " << c.parallel;
}

// The first target's source under scripted exit codes; the other targets
// succeed at once. The translated file (marker in the root target) is built
// only from its backup, the game's own file only from itself: neither falls
// back to the other.
TEST_F(PatchFixture, SourcesAndTheTimeCheckRetry) {
    struct Case {
        std::string label;
        bool translated;  // the target holds the translation, else the game's own file
        bool backup;
        std::string steps;                                 // patcher script for ch_sel
        std::vector<std::pair<bool, bool>> expected_runs;  // (on the current file, with --skip-timecheck)
        std::string failure;                               // empty: success
    };
    const PatchTarget ch_sel = row("ch_sel");
    const std::string no_backup = "Не найдена резервная копия файла игры: " + ch_sel.backup.string();
    const std::vector<Case> cases = {
        {"translated, time check then success", true, true, "205 0", {{false, false}, {false, true}}, ""},
        {"translated, the backup fails: never the translated file",
         true,
         true,
         "1 0",
         {{false, false}},
         "Не удалось пропатчить ch_sel, код 1"},
        {"translated without a backup: nothing runs", true, false, "0", {}, no_backup},
        {"game's own, no backup", false, false, "0", {{true, false}}, ""},
        {"game's own beside a stale backup", false, true, "0", {{true, false}}, ""},
        {"game's own needs the retry", false, true, "206 0", {{true, false}, {true, true}}, ""},
        {"a second time-check code fails",
         false,
         false,
         "204 204 0",
         {{true, false}, {true, true}},
         "Не удалось пропатчить ch_sel, код 204"},
        {"exit 0 without output", false, true, "0! 0!", {{true, false}}, "Не удалось пропатчить ch_sel, код 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(log);
        fs::remove(ch_sel.backup);
        const std::string current = c.translated ? "ours ch_sel " + MARKER + ";" : "game ch_sel current;";
        write_file(ch_sel.target, current);
        if (c.backup) write_file(ch_sel.backup, "game ch_sel own;");
        // The install recorded ch_sel's translated file, and the chapters'
        // files it put there have since been replaced by the game's.
        InstalledRecord record;
        if (c.translated) record.push_back(digest_file("ch_sel", ch_sel.target));
        for (const char* name : {"ch1", "ch3", "ch4"}) record.push_back({name, 1, 1, std::string(64, '0')});
        write_translated_record(game, record);
        write_file(outputs / "ch_sel.win", "stale output of an earlier run");
        script("ch_sel", c.steps);

        std::string failure = failure_of([&] {
            auto results = build();
            ASSERT_EQ(results.size(), 4u);
            EXPECT_EQ(results[0].used_current, !c.translated);
            const std::string source = c.translated ? "game ch_sel own;" : current;
            EXPECT_EQ(read_file(outputs / "ch_sel.win"), source + "patch ch_sel " + MARKER);

            // The install saves the current file first only when it was patched from it.
            install_patched_files(results, release, game, nullptr);
            EXPECT_EQ(read_file(ch_sel.target), source + "patch ch_sel " + MARKER);
            EXPECT_EQ(read_file(ch_sel.backup), source);
        });
        EXPECT_EQ(failure, c.failure.empty() ? "(no failure)" : c.failure);
        if (!c.failure.empty()) {
            if (!c.expected_runs.empty()) {
                EXPECT_FALSE(fs::exists(outputs / "ch_sel.win"));
            }
            EXPECT_EQ(read_file(ch_sel.target), current);
        }

        std::vector<std::vector<std::string>> expected;
        for (auto [on_current, skip] : c.expected_runs)
            expected.push_back(run_of(on_current ? ch_sel.target : ch_sel.backup, "ch_sel", skip));
        EXPECT_EQ(runs_of("ch_sel"), expected);
        // The other targets run once each when nothing fails.
        if (c.failure.empty()) {
            EXPECT_EQ(runs().size(), expected.size() + 3);
        }
        fs::remove(translated_record_path(game));
    }
}

TEST_F(PatchFixture, MissingPiecesAreNamed) {
    const fs::path patcher = patcher_dir / "Datamend.exe";
    fs::rename(patcher, tmp.path / "aside");
    EXPECT_EQ(failure_of([&] { build(); }), "Не найден компонент обновления: " + patcher.string());
    fs::rename(tmp.path / "aside", patcher);

    fs::remove(release / "ch1" / "data.win.json");
    EXPECT_EQ(failure_of([&] { build(); }), "В patch.zip отсутствует ch1/data.win.json");
    EXPECT_EQ(runs_of("ch_sel").size(), 1u);  // ch_sel, before it in the table, was built to its end
    EXPECT_TRUE(fs::exists(outputs / "ch_sel.win"));
    write_file(release / "ch1" / "data.win.json", "patch ch1");

    // The root target must exist even when its backup does: without it there is no game.
    write_file(row("ch_sel").backup, "own");
    fs::remove(row("ch_sel").target);
    EXPECT_EQ(failure_of([&] { build(); }), "Не найден файл игры: " + row("ch_sel").target.string());
    write_file(row("ch_sel").target, "game ch_sel;");

    // A chapter the game no longer has is built from nothing, but the release must still describe it.
    fs::remove(row("ch3").target);
    fs::remove(release / "ch3" / "data.win.json");
    EXPECT_EQ(failure_of([&] { build(); }), "В patch.zip отсутствует ch3/data.win.json");
}

// A chapter's data file the game no longer has is absent: nothing is built
// for it, and the install deletes its backup (an older build's file) and
// drops it from the record; the other targets are built and installed as
// ever. A file the game brings back while the update runs stays for the next
// run to judge, its backup with it.
TEST_F(PatchFixture, AChapterTheGameNoLongerHasIsAbsent) {
    for (const bool brought_back : {false, true}) {
        SCOPED_TRACE(brought_back ? "brought back before the install" : "still missing at the install");
        fs::remove(log);
        progress_calls.clear();
        write_file(row("ch4").target, "translated ch4 " + MARKER);
        write_file(row("ch4").backup, "game ch4 of the older build;");
        write_translated_record(game, {digest_file("ch4", row("ch4").target)});
        fs::remove(row("ch4").target);

        const std::vector<BuildResult> results = build(nullptr, Platform::Other, 1);
        ASSERT_EQ(results.size(), 3u);
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(results[i].target, row(std::vector<std::string>{"ch_sel", "ch1", "ch3"}[i]).target);
        EXPECT_TRUE(runs_of("ch4").empty());
        EXPECT_EQ(finished_calls(),
                  (std::vector<std::pair<std::size_t, std::string>>{{1, "Подготовлен патч: меню выбора глав"},
                                                                    {2, "Подготовлен патч: глава 1"},
                                                                    {3, "Подготовлен патч: глава 3"}}));
        // Counted out of the chapters the game has. A patcher that ends
        // before the progress looks is reported done without a report of
        // its own running, so only the count is certain.
        std::size_t counted = 0;
        for (const auto& call : progress_calls) {
            if (call.second.rfind("Перевожу файлы игры: ", 0) != 0) continue;
            ++counted;
            EXPECT_NE(call.second.find(" из 3)..."), std::string::npos) << call.second;
        }
        EXPECT_GT(counted, 0u);

        if (brought_back) write_file(row("ch4").target, "game ch4 of the new build;");
        install_patched_files(results, release, game, nullptr);
        EXPECT_EQ(fs::exists(row("ch4").backup), brought_back);
        EXPECT_EQ(fs::exists(row("ch4").target), brought_back);
        std::set<std::string> recorded;
        for (const InstalledFile& file : read_translated_record(game)) recorded.insert(file.name);
        EXPECT_EQ(recorded, (std::set<std::string>{"ch_sel", "ch1", "ch3"}));
        for (const std::string name : {"ch_sel", "ch1", "ch3"})
            EXPECT_EQ(read_file(row(name).target), read_file(outputs / (name + ".win"))) << name;
        // A file the game brought back is never the translation: the record forgets ch4 either way.
        // Back to the game's own files for the next case.
        for (const std::string name : {"ch_sel", "ch1", "ch3"}) {
            fs::remove(row(name).backup);
            write_file(row(name).target, "game " + name + ";");
        }
        fs::remove(translated_record_path(game));
    }
}

// A copy tree entry at a data file's or a backup's path is never copied:
// the release is refused before any patcher runs, the entry named.
TEST_F(PatchFixture, AnExtraFileOnADataFileRefusesTheRelease) {
    struct Case {
        Platform platform;
        const char* entry;    // written below the release folder
        const char* named;    // the entry the message names
        const char* in_game;  // where it would land
    };
    const Case cases[] = {
        {Platform::Other, "copy/chapter1/data.win", "copy/chapter1/data.win", "chapter1_windows/data.win"},
        {Platform::Other, "copy/chapter4/data.orig.win", "copy/chapter4/data.orig.win",
         "chapter4_windows/data.orig.win"},
        {Platform::Other, "copy/chapter3/data.win/inside.txt", "copy/chapter3/data.win", "chapter3_windows/data.win"},
        {Platform::Mac, "copy/chapter3/game.orig.ios", "copy/chapter3/game.orig.ios", "chapter3_mac/game.orig.ios"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        fs::remove_all(release / "copy");
        fs::remove(log);
        set_up_layout(c.platform);
        write_file(release / "copy/chapter3/fine.txt", "fine");
        write_file(release / c.entry, "not the patch build's");
        EXPECT_EQ(failure_of([&] { build(nullptr, c.platform); }),
                  std::string("В patch.zip лишний файл ") + c.named + ": на его месте (" + c.in_game +
                      ") лежит файл данных игры, который ставит только сборка патча");
        EXPECT_TRUE(runs().empty());
        EXPECT_THROW(install_patched_files({}, release, game, nullptr, c.platform), Error);
        EXPECT_FALSE(
            fs::exists(game / (c.platform == Platform::Mac ? "chapter3_mac" : "chapter3_windows") / "fine.txt"));
    }
}

TEST_F(PatchFixture, APatcherThatCannotStartFailsAtOnce) {
    write_file(row("ch_sel").backup, "own");
    write_file(patcher_dir / "Datamend.exe", "not a program");
    fs::permissions(patcher_dir / "Datamend.exe", fs::perms::owner_all);
    const std::string failure = failure_of([&] { build(); });
    EXPECT_EQ(failure.rfind("Не удалось запустить", 0), 0u) << failure;
}

TEST_F(PatchFixture, CancellationBetweenTargets) {
    std::atomic<bool> cancel{true};
    for (std::size_t parallel : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
        EXPECT_THROW(build(&cancel, Platform::Other, parallel), UpdateCancelled);
        EXPECT_TRUE(runs().empty());
    }

    // Set while the second target's patcher runs (one patcher at a time):
    // that run is ended at once (it would take 20 s), and the third never starts.
    cancel = false;
    script("ch1", "20000:0");
    std::thread watcher([&] {
        wait_for_runs(2);
        cancel = true;
    });
    EXPECT_THROW(build(&cancel, Platform::Other, 1), UpdateCancelled);
    watcher.join();
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_TRUE(fs::exists(outputs / "ch_sel.win"));
    EXPECT_FALSE(fs::exists(outputs / "ch1.win"));  // a finished run would have written it
    EXPECT_FALSE(fs::exists(outputs / "ch3.win"));
    EXPECT_EQ(read_file(row("ch1").target), "game ch1;");
}

// Two patchers at once, each on a run that would take 20 s: no third one
// starts while they run, and a cancel ends both; nothing is written.
TEST_F(PatchFixture, CancellationWithSeveralTargetsInFlight) {
    for (const char* name : {"ch_sel", "ch1", "ch3", "ch4"}) script(name, "20000:0");
    std::atomic<bool> cancel{false};
    std::atomic<std::size_t> seen{0};
    std::thread watcher([&] {
        wait_for_runs(2);
        // A moment for a third patcher to show, were one started.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        seen = runs().size();
        cancel = true;
    });
    EXPECT_THROW(build(&cancel, Platform::Other, 2), UpdateCancelled);
    watcher.join();
    EXPECT_EQ(seen.load(), 2u);
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_EQ(runs_of("ch_sel").size(), 1u);
    EXPECT_EQ(runs_of("ch1").size(), 1u);
    for (const char* name : {"ch_sel", "ch1", "ch3", "ch4"}) {
        EXPECT_FALSE(fs::exists(outputs / (std::string(name) + ".win"))) << name;
        EXPECT_EQ(read_file(row(name).target), "game " + std::string(name) + ";");
    }
    EXPECT_TRUE(finished_calls().empty());
}

// Targets side by side fail as they would one by one: the first failure in
// table order is the one reported, whichever ended first; the targets before
// it run to their end, those after it are stopped or never start.
TEST_F(PatchFixture, TheFirstFailureInTableOrderWins) {
    struct Case {
        std::string label;
        std::vector<std::pair<std::string, std::string>> steps;  // (target, its patcher script)
        std::string failure;
        std::set<std::string> built;      // outputs made
        std::set<std::string> never_run;  // targets whose patcher never started
    };
    const std::vector<Case> cases = {
        {"a later target fails first",
         {{"ch_sel", "700:0"}, {"ch1", "1"}},
         "Не удалось пропатчить ch1, код 1",
         {"ch_sel"},
         {"ch3", "ch4"}},
        {"both fail, the later one first",
         {{"ch_sel", "700:7"}, {"ch1", "1"}},
         "Не удалось пропатчить ch_sel, код 7",
         {},
         {"ch3", "ch4"}},
        {"the first fails after the second is done: the third is stopped",
         {{"ch_sel", "1500:7"}, {"ch3", "20000:0"}},
         "Не удалось пропатчить ch_sel, код 7",
         {"ch1"},
         {"ch4"}},
        {"a third target fails while the second runs",
         {{"ch1", "700:0"}, {"ch3", "3"}},
         "Не удалось пропатчить ch3, код 3",
         {"ch_sel", "ch1"},
         {"ch4"}},
        {"a time-check retry keeps its target's order",
         {{"ch_sel", "700:205 0"}, {"ch1", "205 9"}},
         "Не удалось пропатчить ch1, код 9",
         {"ch_sel"},
         {"ch3", "ch4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(log);
        progress_calls.clear();
        for (const char* name : {"ch_sel", "ch1", "ch3", "ch4"}) {
            fs::remove(scripts / name);
            fs::remove(outputs / (std::string(name) + ".win"));
        }
        for (const auto& [name, steps] : c.steps) script(name, steps);
        EXPECT_EQ(failure_of([&] { build(nullptr, Platform::Other, 2); }), c.failure);
        std::set<std::string> built;
        for (const char* name : {"ch_sel", "ch1", "ch3", "ch4"})
            if (fs::exists(outputs / (std::string(name) + ".win"))) built.insert(name);
        EXPECT_EQ(built, c.built);
        for (const std::string& name : c.never_run) EXPECT_TRUE(runs_of(name).empty()) << name;
        // Nothing is reported done once a target has failed.
        EXPECT_LE(finished_calls().size(), c.built.size());
        for (const char* name : {"ch_sel", "ch1", "ch3", "ch4"})
            EXPECT_EQ(read_file(row(name).target), "game " + std::string(name) + ";");
    }
}

TEST_F(PatchFixture, AProgressErrorEndsTheBuild) {
    struct Stop {};
    // One patcher at a time: the next target never starts. Side by side: the
    // other patcher is ended and nothing new starts.
    for (std::size_t parallel : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE("parallel " + std::to_string(parallel));
        fs::remove(log);
        if (parallel == 2) script("ch1", "20000:0");
        EXPECT_THROW(build_patched_files(
                         game, release, patcher_dir, outputs,
                         [](std::size_t, const std::string& text) {
                             if (text.rfind("Подготовлен патч: ", 0) == 0) throw Stop{};
                         },
                         nullptr, Platform::Other, parallel),
                     Stop);
        // The other patcher may be ended before it had a moment to start.
        if (parallel == 1) {
            EXPECT_EQ(runs().size(), 1u);
        } else {
            EXPECT_LE(runs().size(), parallel);
        }
        EXPECT_EQ(runs_of("ch_sel").size(), 1u);
        EXPECT_TRUE(runs_of("ch3").empty());
        EXPECT_TRUE(runs_of("ch4").empty());
    }
    EXPECT_FALSE(fs::exists(outputs / "ch1.win"));  // its 20 s run was ended

    // Raised at the build's start: no patcher runs at all.
    fs::remove(log);
    script("ch1", "");
    EXPECT_THROW(build_patched_files(
                     game, release, patcher_dir, outputs, [](std::size_t, const std::string&) { throw Stop{}; },
                     nullptr, Platform::Other, 2),
                 Stop);
    EXPECT_TRUE(runs().empty());
}

TEST_F(PatchFixture, InstallCarriesModesAndTimesAndCopiesTheExtraFiles) {
    // Alike by path and, as an elevated twin makes them, through held folders.
    for (const bool twin : {false, true}) {
        SCOPED_TRACE(twin ? "the twin" : "the user's run");
        for (const fs::path& folder : {game, release, outputs}) fs::remove_all(folder);
        set_up_layout(Platform::Other);
        const TwinScope scope(twin);
        // ch_sel has no backup (patched from the current file); the others have one.
        std::vector<BuildResult> results;
        const long long base = 1500000000;
        const std::vector<std::string> names = {"ch_sel", "ch1", "ch3", "ch4"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            const PatchTarget target = row(names[i]);
            const bool current = target.name == "ch_sel";
            if (!current) {
                write_file(target.backup, "own " + target.name);
                stamp(target.backup, 0600, base + 10 * i);
            }
            write_file(target.target, "current " + target.name);
            stamp(target.target, 0644, base + 10 * i + 1);
            const fs::path output = outputs / (target.name + ".win");
            write_file(output, "patched " + target.name + " " + MARKER);
            stamp(output, 0640, base + 10 * i + 2);
            results.push_back({output, target.target, target.backup, current});
        }
        write_file(release / "copy/chapter1/a.txt", "a");
        stamp(release / "copy/chapter1/a.txt", 0755, base + 100);
        write_file(release / "copy/chapter1/.hidden", "h");
        write_file(release / "copy/chapter1/sub/deeper/b.txt", "b");
        fs::create_directories(release / "copy/chapter1/empty");
        write_file(release / "copy/chapter3/c.txt", "new c");
        write_file(release / "copy/ru_data.json", "{\"ru\": 1}");
        stamp(release / "copy/ru_data.json", 0604, base + 200);
        write_file(game / "chapter3_windows/keep.txt", "keep");
        write_file(game / "chapter3_windows/c.txt", "old c");

        std::atomic<bool> cancel{true};
        EXPECT_THROW(install_patched_files(results, release, game, &cancel), UpdateCancelled);
        EXPECT_FALSE(fs::exists(row("ch_sel").backup));
        EXPECT_FALSE(fs::exists(game / "ru_data.json"));

        cancel = false;
        install_patched_files(results, release, game, &cancel);
        for (std::size_t i = 0; i < names.size(); ++i) {
            expect_copy(row(names[i]).target, "patched " + names[i] + " " + MARKER, 0640, base + 10 * i + 2);
            if (names[i] == "ch_sel")  // the game's own file, with its mode and times
                expect_copy(row(names[i]).backup, "current ch_sel", 0644, base + 1);
            else  // untouched
                expect_copy(row(names[i]).backup, "own " + names[i], 0600, base + 10 * i);
        }
        expect_copy(game / "ru_data.json", "{\"ru\": 1}", 0604, base + 200);
        expect_copy(game / "chapter1_windows/a.txt", "a", 0755, base + 100);
        EXPECT_EQ(read_file(game / "chapter1_windows/.hidden"), "h");
        EXPECT_EQ(read_file(game / "chapter1_windows/sub/deeper/b.txt"), "b");
        EXPECT_TRUE(fs::is_directory(game / "chapter1_windows/empty"));
        EXPECT_EQ(read_file(game / "chapter3_windows/c.txt"), "new c");
        EXPECT_EQ(read_file(game / "chapter3_windows/keep.txt"), "keep");
        EXPECT_FALSE(fs::exists(game / "chapter4_windows/c.txt"));
        // No temporary sibling is left behind.
        for (const auto& entry : tree(game)) EXPECT_EQ(entry.find("tmp"), std::string::npos) << entry;

        // A release without ru_data.json leaves the game's own alone.
        fs::remove(release / "copy/ru_data.json");
        write_file(game / "ru_data.json", "game's own");
        install_patched_files({}, release, game, nullptr);
        EXPECT_EQ(read_file(game / "ru_data.json"), "game's own");
    }
}

TEST_F(PatchFixture, MacLayoutAddsExecuteBitsAndSkipsChapterOne) {
    TempDir mac_tmp;
    game = mac_tmp.path / "DELTARUNE.app" / "Contents" / "Resources";
    release = mac_tmp.path / "release";
    patcher_dir = game / "lumvale_update" / "bin" / "mac";
    outputs = mac_tmp.path / "outputs";
    set_up_layout(Platform::Mac);
    fs::permissions(patcher_dir / "Datamend", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    write_file(release / "copy/chapter1/a.txt", "a");
    write_file(release / "copy/chapter3/c.txt", "c");
    write_file(release / "copy/chapter4/d.txt", "d");

    std::vector<BuildResult> results = build(nullptr, Platform::Mac);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].output, outputs / "ch3.ios");
    // The targets finish in any order side by side: each once, the last the third.
    std::multiset<std::string> texts;
    for (const auto& call : finished_calls()) texts.insert(call.second);
    EXPECT_EQ(texts, (std::multiset<std::string>{"Подготовлен патч: меню выбора глав", "Подготовлен патч: глава 3",
                                                 "Подготовлен патч: глава 4"}));
    EXPECT_EQ(progress_calls.back().first, 3u);
    const auto mode = fs::status(patcher_dir / "Datamend").permissions();
    EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::owner_exec |
                        fs::perms::group_exec | fs::perms::others_exec);

    install_patched_files(results, release, game, nullptr, Platform::Mac);
    EXPECT_EQ(read_file(game / "chapter3_mac/game.ios"), "game ch3;patch ch3 " + MARKER);
    EXPECT_EQ(read_file(game / "chapter3_mac/game.orig.ios"), "game ch3;");
    EXPECT_EQ(read_file(game / "chapter3_mac/c.txt"), "c");
    EXPECT_EQ(read_file(game / "chapter4_mac/d.txt"), "d");
    EXPECT_FALSE(fs::exists(game / "chapter1_windows"));
    EXPECT_FALSE(fs::exists(game / "chapter1_mac"));
}

TEST(PatchRoot, FindsTheReleaseFolder) {
    struct Case {
        std::vector<std::string> entries;  // "/" ends a folder
        std::string root;                  // relative to the unpacked folder; "" for itself
    };
    const std::vector<Case> cases = {
        {{"ch_sel/", "copy/"}, ""},
        {{"patch/ch_sel/", "other/", "readme.txt"}, "patch"},
        {{"patch/"}, "patch"},
        {{"release-1.2/ch_sel/", "__MACOSX/"}, "release-1.2"},
        {{"release-1.2/ch1/"}, ""},
        {{"release-1.2/ch_sel/", "readme.txt"}, ""},
        {{"single.txt"}, ""},
        {{"patch"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path unpacked = tmp.path / "extracted";
        fs::create_directories(unpacked);
        for (const auto& entry : c.entries) {
            if (entry.back() == '/') fs::create_directories(unpacked / entry);
            else write_file(unpacked / entry, "x");
        }
        EXPECT_EQ(patch_root(unpacked), c.root.empty() ? unpacked : unpacked / c.root)
            << (c.entries.empty() ? "(empty)" : c.entries.front());
    }
}

TEST(LaunchGame, StartsDetachedInTheGameFolderWithNoInheritedFiles) {
    for (Platform platform : {Platform::Other, Platform::Mac}) {
        TempDir tmp;
        const fs::path game = platform == Platform::Mac ? tmp.path / "Contents" / "Resources" : tmp.path / "game";
        fs::create_directories(game);
        const fs::path launcher =
            platform == Platform::Mac ? tmp.path / "Contents" / "MacOS" / "DELTARUNE" : game / "DELTARUNE.exe";
        EXPECT_EQ(failure_of([&] { launch_game(game, platform); }), "Не найден файл игры: " + launcher.string());

        fs::create_directories(launcher.parent_path());
        fs::copy_file(LUMVALE_FD_REPORT, launcher);
        // Descriptors a careless start would hand on: a plain file and a pipe, not close-on-exec.
        int file_fd = ::open(launcher.c_str(), O_RDONLY);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        launch_game(game, platform);
        ::close(file_fd);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);

        const fs::path report = game / "fds.txt";
        for (int i = 0; i < 1000 && !fs::exists(report); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(report));
        std::istringstream lines(read_file(report));
        std::vector<std::string> fds;
        std::string cwd, argc;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("fd ", 0) == 0) fds.push_back(line.substr(3));
            else if (line.rfind("cwd ", 0) == 0) cwd = line.substr(4);
            else if (line.rfind("argc ", 0) == 0) argc = line.substr(5);
        }
        std::sort(fds.begin(), fds.end());
        EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
        EXPECT_EQ(cwd, game.string());
        EXPECT_EQ(argc, "1");
    }
}

// An elevated twin installs nothing through a link put in place of a folder
// of the game folder or of its agent folder after the folders were judged:
// the data file and its backup, an extra file, its backup and a folder of a
// copy tree are each refused, and what the link names stays as it was.
TEST_F(PatchFixture, TwinInstallsNothingThroughALinkedFolder) {
    struct Case {
        const char* name;
        const char* linked;  // the folder a link takes the place of, in the game folder
        bool data_file;      // the ch3 data file is installed (as the game's new file)
        const char* extra;   // the copy tree's entry, or none
    };
    const Case cases[] = {
        {"a chapter folder, the data file", "chapter3_windows", true, nullptr},
        {"a folder of an extra file", "chapter4_windows/fonts", false, "chapter4/fonts/font.ttf"},
        {"a folder above an extra file", "chapter4_windows/fonts", false, "chapter4/fonts/deeper/font.ttf"},
        {"a folder of a copy tree", "chapter4_windows/fonts", false, "chapter4/fonts/new/"},
        {"the extra files' backups", "lumvale_update/extra_backups/chapter4_windows", false, "chapter4/fonts/font.ttf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& folder : {game, release, outputs}) fs::remove_all(folder);
        set_up_layout(Platform::Other);
        const fs::path outside = tmp.path / "outside";
        fs::remove_all(outside);
        write_file(outside / "data.win", "outside's data");
        write_file(outside / "font.ttf", "outside's font");
        write_file(outside / "deeper" / "font.ttf", "outside's deeper font");
        write_file(game / "chapter4_windows/fonts/font.ttf", "the game's font");
        write_file(game / "chapter4_windows/fonts/deeper/font.ttf", "the game's deeper font");
        fs::create_directories(game / "lumvale_update/extra_backups");
        std::vector<BuildResult> results;
        if (c.data_file) {
            write_file(outputs / "ch3.win", "patched ch3 " + MARKER);
            results.push_back({outputs / "ch3.win", row("ch3").target, row("ch3").backup, true});
        }
        if (c.extra) {
            const std::string entry = c.extra;
            if (entry.back() == '/') fs::create_directories(release / "copy" / entry);
            else write_file(release / "copy" / entry, "the translation's font");
        }
        fs::remove_all(game / c.linked);
        fs::create_directory_symlink(outside, game / c.linked);
        const std::set<std::string> before = tree_with_content(outside);

        const TwinScope twin;
        EXPECT_THROW(install_patched_files(results, release, game, nullptr), LinkInPath);
        EXPECT_EQ(tree_with_content(outside), before);
    }
}

// Below the chapter folders an elevated twin writes and deletes only in
// folders nobody but the system's own accounts may change, each judged on
// the way down; the user's own run judges nothing.
TEST_F(PatchFixture, TwinChangesNothingInAFolderOthersMayChange) {
    write_file(release / "copy/chapter4/fonts/deeper/font.ttf", "the translation's font");
    write_file(game / "chapter4_windows/fonts/deeper/font.ttf", "the game's font");
    for (const char* open : {"chapter4_windows/fonts", "chapter4_windows/fonts/deeper"}) {
        SCOPED_TRACE(open);
        {
            TwinScope twin;
            twin.probe.open_to_others = {game / open};
            EXPECT_THROW(install_extra_files(release, game), Error);
        }
        EXPECT_EQ(read_file(game / "chapter4_windows/fonts/deeper/font.ttf"), "the game's font");
        EXPECT_FALSE(fs::exists(extra_backup_path(game, "chapter4_windows/fonts/deeper/font.ttf")));
    }
    {
        const TwinScope twin;
        install_extra_files(release, game);
    }
    EXPECT_EQ(read_file(game / "chapter4_windows/fonts/deeper/font.ttf"), "the translation's font");
    // The uninstall alike: the translation's file stays while the folder is open to others.
    {
        TwinScope twin;
        twin.probe.open_to_others = {game / "chapter4_windows/fonts"};
        EXPECT_EQ(restore_extra_files(game).errors.size(), 1u);
    }
    EXPECT_EQ(read_file(game / "chapter4_windows/fonts/deeper/font.ttf"), "the translation's font");
    {
        const TwinScope twin;
        EXPECT_TRUE(restore_extra_files(game).errors.empty());
    }
    EXPECT_EQ(read_file(game / "chapter4_windows/fonts/deeper/font.ttf"), "the game's font");
    // The user's run: the probe is never asked.
    TrustProbe probe;
    probe.open_to_others = {game / "chapter4_windows/fonts", game / "chapter4_windows/fonts/deeper"};
    const ScopedFolderTrustProbe scoped(probe);
    EXPECT_NO_THROW(install_extra_files(release, game));
    EXPECT_EQ(read_file(game / "chapter4_windows/fonts/deeper/font.ttf"), "the translation's font");
}
