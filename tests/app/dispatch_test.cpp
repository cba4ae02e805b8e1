// Role dispatch with recorded roles, the game folder, the own name and the
// single-instance guard.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include "app/app.h"
#include "lumvale/build_config.h"
#include "settings/settings.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace lumvale;

namespace {

// Records every call; results are set per case.
class RecordedRoles : public Roles {
public:
    // Order matters here: joined() turns the list into one string, so a missing, extra or swapped
    // call makes a case fail.
    std::vector<std::string> calls;
    // The defaults describe an uneventful run: the self-test passes, no request waits and no other
    // instance holds the guard. A case's setup changes just what it needs.
    bool selftest_result = true;
    bool check_fails = false;
    bool request_pending = false;
    bool guard_held = false;
    int window_result = 0;
    bool window_throws = false;

    // The comma operator records the call first and then yields the preset result, so the log
    // entry exists whatever is returned.
    bool selftest() override { return record("selftest"), selftest_result; }
    // The roles that return a plain number use distinct values, 21 to 26. A matching exit code
    // therefore proves that dispatch() passed on the result of the right role unchanged.
    int uninstaller(const fs::path& dir) override { return record("uninstaller " + dir.string()), 21; }
    // Just the interval is logged, so the folder and the string handed over here are not checked
    // by the table.
    int watch(int interval, const fs::path&, const std::string&) override {
        return record("watch interval=" + std::to_string(interval)), 22;
    }
    int install_agent(const fs::path&) override { return record("install_agent"), 23; }
    int remove_agent(const fs::path&) override { return record("remove_agent"), 24; }
    // This role has no return value. It reports failure by throwing, which dispatch() has to turn
    // into exit code 1, as the check_fails case expects.
    void check(const std::string& url) override {
        record("check " + url);
        if (check_fails) throw Error("сеть недоступна");
    }
    // True means a request was waiting. With --consume-request that becomes exit code 10, while
    // with --patch the result changes neither the calls nor the code.
    bool consume_request() override { return record("consume"), request_pending; }
    void set_app_user_model_id() override { record("app_id"); }
    // True means another instance already holds the guard. The expected sequence is then
    // close_guard and show_running with code 0, and no role is started.
    bool take_guard() override { return record("take_guard"), guard_held; }
    void close_guard() override { record("close_guard"); }
    void show_running_instance() override { record("show_running"); }
    int game_wrapper(const Options&, const fs::path&) override { return record("wrapper"), 25; }
    int recovery(const Options&, const fs::path&) override { return record("recovery"), 26; }
    // std::to_string() prints the two flags as 0 or 1, so --patch without --wrapper is logged as
    // "window wrapper=0 now=1".
    int window(const Options&, const fs::path&, bool wrapper_mode, bool start_at_once) override {
        record("window wrapper=" + std::to_string(wrapper_mode) + " now=" + std::to_string(start_at_once));
        // Thrown after the call is recorded, so the log still shows that the window was reached.
        if (window_throws) throw Error("сбой окна");
        return window_result;
    }

private:
    void record(const std::string& call) { calls.push_back(call); }
};

// Calls "app_id" and "take_guard" give "app_id, take_guard". The separator is skipped while the
// result is empty, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& calls) {
    std::string s;
    for (const auto& c : calls) s += (s.empty() ? "" : ", ") + c;
    return s;
}

struct Case {
    const char* name;
    std::vector<std::string> args;
    // Given in lower case, the form in which executable_name() delivers it. The command-line suite
    // covers the conversion from other letter cases.
    std::string own_name;
    std::string calls;
    int code;
    // Left null when the default results suit the case, so it must be tested before it is called.
    std::function<void(RecordedRoles&)> setup = nullptr;
};

const std::string VERSIONS = std::string(build::BUILDS_URL) + "versions";

}  // namespace

TEST(Dispatch, PicksOneRoleInTheFixedOrder) {
    // The "beats" cases pin the precedence by offering two roles at once. The self-test wins over
    // the uninstaller name, that name wins over --check and the wrapper options, the service
    // options win over the wrapper name, and the wrapper name wins over --recover and --patch.
    // Services never touch the guard, while wrapper, recovery and window run between take_guard
    // and close_guard.
    const std::vector<Case> cases = {
        {"selftest_ok", {"--selftest"}, "lumvale-updater", "selftest", 0},
        {"selftest_fails",
         {"--selftest"},
         "lumvale-updater",
         "selftest",
         1,
         [](RecordedRoles& r) { r.selftest_result = false; }},
        {"selftest_beats_uninstaller_name", {"--selftest"}, "lumvale-uninstaller.exe", "selftest", 0},
        {"uninstall_option", {"--uninstall"}, "lumvale-updater", "uninstaller /game", 21},
        {"uninstaller_name_beats_check", {"--check"}, "lumvale-uninstaller.exe", "uninstaller /game", 21},
        {"uninstaller_name_without_extension", {}, "lumvale-uninstaller", "uninstaller /game", 21},
        {"uninstaller_name_beats_wrapper_options",
         {"--patch", "--wrapper"},
         "lumvale-uninstaller",
         "uninstaller /game",
         21},
        {"watch", {"--watch", "--interval", "-4"}, "lumvale-updater", "watch interval=-4", 22},
        {"install_agent", {"--install-agent"}, "lumvale-updater", "install_agent", 23},
        {"remove_agent", {"--remove-agent"}, "lumvale-updater", "remove_agent", 24},
        {"check", {"--check"}, "lumvale-updater", "check " + VERSIONS, 0},
        {"check_other_list",
         {"--check", "--versions-url", "http://127.0.0.1:9/v"},
         "x",
         "check http://127.0.0.1:9/v",
         0},
        {"base_url_leaves_list", {"--check", "--base-url", "http://127.0.0.1:9/b/"}, "x", "check " + VERSIONS, 0},
        {"check_fails", {"--check"}, "x", "check " + VERSIONS, 1, [](RecordedRoles& r) { r.check_fails = true; }},
        {"request_pending",
         {"--consume-request"},
         "x",
         "consume",
         10,
         [](RecordedRoles& r) { r.request_pending = true; }},
        {"no_request", {"--consume-request"}, "x", "consume", 0},
        {"wrapper_name_check", {"--check"}, "deltarune.exe", "check " + VERSIONS, 0},
        {"wrapper_name_request", {"--consume-request"}, "deltarune.exe", "consume", 0},
        {"wrapper_name_watch", {"--watch"}, "deltarune.exe", "watch interval=5", 22},
        {"wrapper_name", {}, "deltarune.exe", "app_id, take_guard, wrapper, close_guard", 25},
        {"wrapper_name_beats_recover", {"--recover"}, "deltarune.exe", "app_id, take_guard, wrapper, close_guard", 25},
        {"wrapper_name_beats_patch",
         {"--patch", "--wrapper"},
         "deltarune.exe",
         "app_id, take_guard, wrapper, close_guard",
         25},
        {"recover", {"--recover"}, "lumvale-updater", "app_id, take_guard, recovery, close_guard", 26},
        {"window", {}, "lumvale-updater", "app_id, take_guard, window wrapper=0 now=0, close_guard", 0},
        {"window_wrapper_mode", {"--wrapper"}, "x", "app_id, take_guard, window wrapper=1 now=0, close_guard", 0},
        {"window_relaunch",
         {"--wrapper"},
         "x",
         "app_id, take_guard, window wrapper=1 now=0, close_guard",
         10,
         [](RecordedRoles& r) { r.window_result = 10; }},
        {"patch_clears_request_and_starts",
         {"--patch"},
         "x",
         "app_id, take_guard, consume, window wrapper=0 now=1, close_guard",
         0},
        {"patch_with_request",
         {"--patch", "--wrapper"},
         "x",
         "app_id, take_guard, consume, window wrapper=1 now=1, close_guard",
         0,
         [](RecordedRoles& r) { r.request_pending = true; }},
        {"guard_held_window",
         {},
         "x",
         "app_id, take_guard, close_guard, show_running",
         0,
         [](RecordedRoles& r) { r.guard_held = true; }},
        {"guard_held_wrapper",
         {},
         "deltarune.exe",
         "app_id, take_guard, close_guard, show_running",
         0,
         [](RecordedRoles& r) { r.guard_held = true; }},
        {"guard_held_patch_leaves_request",
         {"--patch"},
         "x",
         "app_id, take_guard, close_guard, show_running",
         0,
         [](RecordedRoles& r) { r.guard_held = true; }},
        {"guard_held_recover",
         {"--recover"},
         "x",
         "app_id, take_guard, close_guard, show_running",
         0,
         [](RecordedRoles& r) { r.guard_held = true; }},
        {"guard_held_services_unaffected",
         {"--consume-request"},
         "x",
         "consume",
         10,
         [](RecordedRoles& r) {
             // Both flags are set so the outcomes differ: consulting the guard would end in
             // show_running and 0, whereas the service must ignore it and return 10.
             r.guard_held = true;
             r.request_pending = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParseResult parsed = parse_args(c.args);
        // A failed ASSERT leaves the whole test function, so the remaining cases would not run.
        // The EXPECT checks below let the loop go on.
        ASSERT_TRUE(parsed.run) << parsed.err;
        // A fresh object for each case keeps calls and preset results from leaking into the next
        // one.
        RecordedRoles roles;
        if (c.setup) c.setup(roles);
        EXPECT_EQ(dispatch(parsed.options, "/game", c.own_name, roles), c.code);
        EXPECT_EQ(joined(roles.calls), c.calls);
    }
}

TEST(Dispatch, GuardIsClosedWhenARoleFails) {
    RecordedRoles roles;
    roles.window_throws = true;
    // The exception has to reach the caller, but only after the guard was closed. The log checked
    // next also shows that the request was consumed before the window failed.
    EXPECT_THROW(dispatch(parse_args({"--patch"}).options, "/game", "x", roles), Error);
    EXPECT_EQ(joined(roles.calls), "app_id, take_guard, consume, window wrapper=0 now=1, close_guard");
}

TEST(GameFolder, Resolution) {
    // mkdtemp() overwrites the six X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "lumvale-app-XXXXXX").string();
    // Made canonical because the temporary folder may itself lie behind a symbolic link. Resolved
    // paths would then differ from the expected ones built on dir.
    fs::path dir = fs::canonical(::mkdtemp(pattern.data()));
    fs::create_directories(dir / "real" / "sub");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The working directory belongs to the whole process, so it is saved here for the tests that
    // run afterwards.
    fs::path old_cwd = fs::current_path();
    fs::current_path(dir);

    // An empty value falls back to the program's folder, and relative ones start from the working
    // directory. Links are resolved as far as the path exists and the missing rest is kept:
    // "link/missing/deeper" becomes real/missing/deeper. Dot parts and a trailing slash disappear
    // even when nothing exists, as with "./game/../other/".
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"", "/exe/dir"},
        {"game", dir / "game"},
        {"./game/../other/", dir / "other"},
        {"real/", dir / "real"},
        {"link", dir / "real"},
        {"link/sub", dir / "real" / "sub"},
        {"link/missing/deeper", dir / "real" / "missing" / "deeper"},
        {(dir / "link").string(), dir / "real"},
        {"/nonexistent-lv/x", "/nonexistent-lv/x"},
    };
    for (const auto& [install_dir, expected] : cases) {
        EXPECT_EQ(resolve_game_dir(install_dir, "/exe/dir"), expected) << install_dir;
    }
    Options options;
    EXPECT_EQ(resolve_game_dir(options), app_dir());

    // Leave the folder before deleting it, otherwise the process would be left in a directory that
    // no longer exists.
    fs::current_path(old_cwd);
    fs::remove_all(dir);
}

// The command-line suite runs copies of this binary with the filter OwnName.* and looks for "1
// test" passed, so a second test in this suite would break that check.
TEST(OwnName, ExecutableNameAndFolder) {
    EXPECT_EQ(app_dir(), running_executable().parent_path());
    EXPECT_TRUE(app_dir().is_absolute());
    // Run under another name (see the command-line suite) the binary checks
    // the name it is told to expect.
    std::optional<std::string> expected = get_env("LUMVALE_EXPECT_OWN_NAME");
    // Without the variable the binary must carry its build name, app_dispatch_test.
    EXPECT_EQ(executable_name(), expected.value_or("app_dispatch_test"));
}

TEST(SingleInstance, NoGuardOffWindows) {
    for (Platform platform : {Platform::Other, Platform::Mac, Platform::Windows}) {
        // Even Platform::Windows yields a zero handle and no running instance here, and closing
        // twice must be harmless.
        SingleInstance guard(platform);
        EXPECT_EQ(guard.handle, 0u);
        EXPECT_FALSE(guard.already_running);
        guard.close();
        guard.close();
    }
    // Both objects are alive at once, yet the second must not take the first for a running
    // instance.
    SingleInstance first, second;
    EXPECT_FALSE(second.already_running);
}

// Replaced release keys: the server's file always; the cache beside the
// settings only for a run with the user's own rights.
TEST(ReleaseKeySource, AnElevatedRunKeepsNoCache) {
    const test::ScopedEnv ini(INI_PATH_ENV, std::string("/home/player/lumvale_updater.ini"));
    // This local type hides the Case used by the dispatch table.
    struct Case {
        const char* name;
        std::string agent_home;
        bool admin;
        bool cached;
    };
    // All four combinations of the two inputs: a cache is kept only when agent_home is empty and
    // the run is not an administrator's.
    const std::vector<Case> cases = {
        {"the user's run", "", false, true},
        {"an administrator", "", true, false},
        {"a twin", "/home/player/Lumvale", true, false},
        {"told of another user's files", "/home/player/Lumvale", false, false},
    };
    for (const Case& c : cases) {
        Options options;
        options.base_url = "https://mirror.example/builds/";
        options.agent_home = c.agent_home;
        // The key address is base_url with "keys" appended in every case, whereas the cache file
        // lands in the folder of the settings file set above.
        const KeySource source = release_key_source(options, c.admin);
        EXPECT_EQ(source.keys_url, "https://mirror.example/builds/keys") << c.name;
        EXPECT_EQ(source.cache_file,
                  c.cached ? std::optional<fs::path>("/home/player/lumvale_release_keys.txt") : std::nullopt)
            << c.name;
    }
}
