// The settings file on disk: its location, the queries, the request
// consumption and the whole-file rewrite.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "lumvale/build_config.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lumvale;
using lumvale::test::read_file_or_empty;
using lumvale::test::write_file;

namespace {

// Keeps an environment variable's value for the length of a test and puts it back at the end, so
// changes made through set don't leak into the tests that follow.
class EnvGuard {
public:
    // Members are initialised in the order they are declared, so name_ must stay above old_: the
    // old value is read through name_, after the argument has been moved into it.
    explicit EnvGuard(std::string name) : name_(std::move(name)), old_(get_env(name_)) {}
    // A nullopt here means the variable wasn't set before, so the destructor passes that state
    // back as well as an old text. It runs after a failed assertion too.
    ~EnvGuard() { set_env(name_, old_); }
    void set(const std::optional<std::string>& value) { set_env(name_, value); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A temporary HOME and a settings file named by LUMVALE_INI_PATH.
class SettingsFile : public ::testing::Test {
protected:
    // Points both HOME and the settings path into a fresh temporary folder, so a test can't touch
    // the real settings of the account running it. The game folder is named but not created, which
    // leaves tests free to check that the first write makes it.
    void SetUp() override {
        dir_ = tmp_.path;
        home_.set(dir_.string());
        ini_ = dir_ / "game" / "lumvale_updater.ini";
        path_env_.set(ini_.string());
    }
    // Places a settings file with exactly these bytes. The folder has to be made first because
    // SetUp leaves it out.
    void put(const std::string& text) {
        fs::create_directories(ini_.parent_path());
        write_file(ini_, text);
    }

    EnvGuard home_{"HOME"};
    EnvGuard path_env_{INI_PATH_ENV};
    // SetUp doesn't set this one. It is here so that a test which changes LOCALAPPDATA gets it
    // restored.
    EnvGuard local_{"LOCALAPPDATA"};
    lumvale::test::TempDir tmp_{"lumvale-settings-"};
    fs::path dir_;
    fs::path ini_;
};

}  // namespace

TEST_F(SettingsFile, LocationRules) {
    std::string home = dir_.string();
    // Asks the same helper that the ~root row relies on, since root's home folder differs between
    // systems. /root is the fallback if the lookup gives nothing.
    std::string root_home = user_home_dir("root").value_or("/root").string();
    struct Case {
        const char* name;
        // The platform is passed in as a value, so the Windows and Mac rules can be checked on
        // whatever system runs the test.
        Platform platform;
        std::optional<std::string> ini_path;
        std::optional<std::string> local_app_data;
        std::string expected;
    };
    const std::string mac_folder = std::string("/Library/Application Support/") + build::MAC_BUNDLE_ID;
    // The order of choice is a non-empty override, then on Windows a non-empty LOCALAPPDATA, then
    // a folder under the home. An empty variable counts as unset. The mac and other rows set
    // LOCALAPPDATA to show that it is ignored there. A tilde is expanded at the start of the
    // override and nowhere else, and an unknown user's name leaves the text as it is.
    const std::vector<Case> cases = {
        {"override_wins", Platform::Windows, "/x/y.ini", "/lad", "/x/y.ini"},
        {"override_tilde", Platform::Other, "~/s.ini", std::nullopt, home + "/s.ini"},
        {"override_tilde_alone", Platform::Other, "~", std::nullopt, home},
        {"override_tilde_user", Platform::Other, "~root/s.ini", std::nullopt, root_home + "/s.ini"},
        {"override_unknown_user_unchanged", Platform::Other, "~no-such-user-lv/s.ini", std::nullopt,
         "~no-such-user-lv/s.ini"},
        {"override_tilde_backslash_on_windows", Platform::Windows, "~\\s.ini", std::nullopt, home + "\\s.ini"},
        {"override_tilde_inside_stays", Platform::Other, "a/~/s.ini", std::nullopt, "a/~/s.ini"},
        {"override_relative_stays_relative", Platform::Other, "rel/s.ini", std::nullopt, "rel/s.ini"},
        {"empty_override_ignored", Platform::Other, "", std::nullopt, home + "/.deltarune/lumvale_updater.ini"},
        {"windows_local_app_data", Platform::Windows, std::nullopt, "/lad", "/lad/DELTARUNE/lumvale_updater.ini"},
        {"windows_without_local_app_data", Platform::Windows, std::nullopt, std::nullopt,
         home + "/.deltarune/lumvale_updater.ini"},
        {"windows_empty_local_app_data", Platform::Windows, std::nullopt, "", home + "/.deltarune/lumvale_updater.ini"},
        {"mac", Platform::Mac, std::nullopt, "/lad", home + mac_folder + "/lumvale_updater.ini"},
        {"other", Platform::Other, std::nullopt, "/lad", home + "/.deltarune/lumvale_updater.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set for each row, nullopt clearing them, so nothing from the row
        // before carries over.
        path_env_.set(c.ini_path);
        local_.set(c.local_app_data);
        EXPECT_EQ(updater_ini_path(c.platform).string(), c.expected);
    }
}

TEST_F(SettingsFile, NoFileGivesDefaultsAndFirstWriteCreatesIt) {
    EXPECT_EQ(current_version(), "0");
    EXPECT_EQ(latest_cached_version(), "0");
    EXPECT_FALSE(checks_disabled());
    EXPECT_FALSE(consume_patch_request());
    // Five queries on a missing file must not leave even its folder behind. The patch request
    // query is the one that can write, and without a request it doesn't.
    EXPECT_FALSE(fs::exists(ini_.parent_path()));

    // The first write creates folder, file and section. The second one changes the latest version
    // in place and appends the installed one, which is why lv_latest_version comes first in the
    // expected text.
    write_ini_values({{LATEST_VERSION_KEY, "1.4.2"}}, Platform::Windows);
    write_ini_values({{VERSION_KEY, "1.4.2"}, {LATEST_VERSION_KEY, "1.4.2"}}, Platform::Windows);
    EXPECT_EQ(read_file_or_empty(ini_), "[LUMVALE]\r\nlv_latest_version = 1.4.2\r\nlv_version = 1.4.2\r\n\r\n");
    // The new text goes through a sibling file ending in .tmp, which must be gone once the write
    // has succeeded.
    EXPECT_FALSE(fs::exists(ini_.string() + ".tmp"));
    EXPECT_EQ(current_version(), "1.4.2");
}

TEST_F(SettingsFile, PathIsComputedAtEveryAccess) {
    write_ini_values({{VERSION_KEY, "1"}});
    fs::path other = dir_ / "other.ini";
    // Switching the variable halfway shows that neither the path nor the values are kept between
    // calls. The new path has no file yet, so the version reads as 0, and going back finds the
    // first file still at 1.
    path_env_.set(other.string());
    EXPECT_EQ(current_version(), "0");
    write_ini_values({{VERSION_KEY, "2"}});
    EXPECT_EQ(read_file_or_empty(other), "[LUMVALE]\nlv_version = 2\n\n");
    path_env_.set(ini_.string());
    EXPECT_EQ(current_version(), "1");
}

TEST_F(SettingsFile, VersionQueries) {
    struct Case {
        const char* name;
        std::string text;
        std::string version;
        std::string latest;
    };
    // 0 is the answer for a version that is missing or empty. The latest version falls back to the
    // installed one when it is missing or cleans to nothing, as "" does. Blanks inside quotes are
    // kept, hence " 1.4 ". In the interpolated row base = 2 turns %(base)s.1 into 2.1.
    const std::vector<Case> cases = {
        {"empty_version", "[LUMVALE]\nlv_version =\n", "0", "0"},
        {"latest_falls_back_to_installed", "[LUMVALE]\nlv_version = 1.2\n", "1.2", "1.2"},
        {"empty_latest_falls_back", "[LUMVALE]\nlv_version = 1.2\nlv_latest_version = \"\"\n", "1.2", "1.2"},
        {"quoted_values", "[LUMVALE]\nlv_version = \"1.3\"\nlv_latest_version=\" 1.4 \"\n", "1.3", " 1.4 "},
        {"from_default", "[DEFAULT]\nlv_version = 7\n[LUMVALE]\n", "7", "7"},
        {"interpolated", "[LUMVALE]\nbase = 2\nlv_version = %(base)s.1\n", "2.1", "2.1"},
        {"other_section_ignored", "[lumvale]\nlv_version = 9\n", "0", "0"},
        {"key_case_matters", "[LUMVALE]\nLV_VERSION = 9\n", "0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.text);
        EXPECT_EQ(current_version(), c.version);
        EXPECT_EQ(latest_cached_version(), c.latest);
    }
    // A lone percent sign is a broken reference. The query passes the error on instead of
    // answering 0, so a damaged value isn't mistaken for no version.
    put("[LUMVALE]\nlv_version = 50%\n");
    EXPECT_THROW(current_version(), Error);
}

TEST_F(SettingsFile, ChecksDisabledFlag) {
    // The first row has no entry at all and the last a word that isn't known; both leave the
    // checks on. The quoted yes shows that the value is cleaned before it is judged, and 0.0
    // counts as zero.
    const std::vector<std::pair<std::string, bool>> cases = {{"", false},
                                                             {"lv_disable_update_checks=1\n", true},
                                                             {"lv_disable_update_checks = \"yes\"\n", true},
                                                             {"lv_disable_update_checks = 0.0\n", false},
                                                             {"lv_disable_update_checks = nope\n", false}};
    for (const auto& [entry, expected] : cases) {
        put("[LUMVALE]\n" + entry);
        EXPECT_EQ(checks_disabled(), expected) << entry;
    }
}

TEST_F(SettingsFile, ConsumingTheGamesRequestRewritesItInPlace) {
    // Uses the forms a consumer has to cope with: quoted values, a number with decimals, a comment
    // line and a colon as delimiter.
    const std::string game =
        "; written by the game\n[LUMVALE]\nlv_version=\"1.2\"\nlv_request_patch=\"1.000000\"\n"
        "lv_disable_update_checks=\"1\"\n\n[Game]\nname = \"Kris\"\nlevel:3\n";
    put(game);
    // The request is answered once. Returning true goes with setting the key to 0 in the file, so
    // the second call below finds nothing to do.
    EXPECT_TRUE(consume_patch_request());
    // Just the request value changes, and it loses its quotes because the new value is a plain 0.
    // The other values keep theirs, the colon entry is normalised and the comment is gone.
    EXPECT_EQ(read_file_or_empty(ini_),
              "[LUMVALE]\nlv_version = \"1.2\"\nlv_request_patch = 0\nlv_disable_update_checks = \"1\"\n\n"
              "[Game]\nname = \"Kris\"\nlevel = 3\n\n");
    EXPECT_FALSE(consume_patch_request());
    EXPECT_TRUE(checks_disabled());
}

TEST_F(SettingsFile, NoRequestWritesNothing) {
    // These texts hold things a rewrite would change, such as the "# keep" line or the missing
    // blank line at the end, so equal bytes show that no write took place. In the last one the
    // entry before the header stops the read, and the request further down isn't seen.
    const std::vector<std::string> files = {"[LUMVALE]\nlv_request_patch = 0\n# keep\n",
                                            "[LUMVALE]\nLV_REQUEST_PATCH = 1\n", "[LUMVALE]\nlv_request_patch = y\n",
                                            "lv_request_patch = 1\n[LUMVALE]\nlv_request_patch = 1\n"};
    for (const auto& text : files) {
        put(text);
        EXPECT_FALSE(consume_patch_request()) << text;
        EXPECT_EQ(read_file_or_empty(ini_), text);
    }
}

TEST_F(SettingsFile, RequestValuesThatCount) {
    for (std::string value : {"1", "2", "-1", "1.000000", "1e3", "TRUE", "Yes", "on", "inf", "nan"}) {
        // Runs the value bare and in double quotes, since the two forms must be judged alike. For
        // the empty value in the list below, the quoted form is a pair of quotes with nothing
        // inside.
        for (const std::string& written : {value, "\"" + value + "\""}) {
            put("[LUMVALE]\nlv_request_patch = " + written + "\n");
            EXPECT_TRUE(consume_patch_request()) << written;
        }
    }
    // These are the near misses: forms of zero, an empty value, words for off, the single letter y
    // and a decimal comma. The query must return false for them.
    for (std::string value : {"0", "0.000000", "-0", "", "no", "off", "y", "1,5"}) {
        for (const std::string& written : {value, "\"" + value + "\""}) {
            put("[LUMVALE]\nlv_request_patch = " + written + "\n");
            EXPECT_FALSE(consume_patch_request()) << written;
        }
    }
}

TEST_F(SettingsFile, WriteKeepsOtherSectionsOrderAndQuotesAndDropsComments) {
    put("\xEF\xBB\xBF# comment\n[DEFAULT]\nshared = 1\n\n[Game]\nb = \"2\"\na = %(shared)s\n\n"
        "[LUMVALE]\nlv_version = 1.0\nlv_disable_update_checks = \"0\"\n");
    // The installed version exists and is changed where it stands. The other two keys are absent
    // and go to the end of the section in the order given here. The reference %(shared)s is
    // written back as it was, not replaced by 1, so it still follows DEFAULT later.
    write_ini_values({{VERSION_KEY, "0"}, {LATEST_VERSION_KEY, "0"}, {REQUEST_PATCH_KEY, "0"}});
    EXPECT_EQ(read_file_or_empty(ini_),
              "[DEFAULT]\nshared = 1\n\n[Game]\nb = \"2\"\na = %(shared)s\n\n"
              "[LUMVALE]\nlv_version = 0\nlv_disable_update_checks = \"0\"\nlv_latest_version = 0\n"
              "lv_request_patch = 0\n\n");
}

TEST_F(SettingsFile, MissingSectionIsAddedAfterAllOthers) {
    put("[Game]\nx = 1\n");
    // The new section goes below the game's own, whose entries are normalised but keep their
    // place.
    write_ini_values({{LATEST_VERSION_KEY, "2.0"}});
    EXPECT_EQ(read_file_or_empty(ini_), "[Game]\nx = 1\n\n[LUMVALE]\nlv_latest_version = 2.0\n\n");
}

TEST_F(SettingsFile, EntriesAfterAnEarlyStopSurviveTheRewrite) {
    // The reader stops at the repeated section; the game's entries after it
    // are kept, and the next read still sees only what came before.
    const std::string tail = "[Game]\r\nsave=slot2\r\nname=Susie\r\n";
    // The second [Game] ends the read. As the tail begins with that header, none is added in front
    // of it.
    put("[Game]\r\nsave=slot1\r\n[LUMVALE]\r\nlv_request_patch=1\r\n" + tail);
    EXPECT_TRUE(consume_patch_request());
    // What was read is rewritten with bare newlines while the tail keeps its \r\n, so slot1 and
    // slot2 both remain in the file.
    EXPECT_EQ(read_file_or_empty(ini_), "[Game]\nsave = slot1\n\n[LUMVALE]\nlv_request_patch = 0\n\n" + tail);
    EXPECT_FALSE(consume_patch_request());

    // A repeated key in the last section: a header in front of the kept text
    // keeps it in its section rather than in the one the write added.
    put("[Game]\nsave=1\nsave=2\nlevel=4\n");
    // The second save stops the read inside Game. The text "save=2\nlevel=4\n" is held back and
    // goes below the new LUMVALE section, after an added [Game].
    write_ini_values({{LATEST_VERSION_KEY, "3"}});
    EXPECT_EQ(read_file_or_empty(ini_),
              "[Game]\nsave = 1\n\n[LUMVALE]\nlv_latest_version = 3\n\n[Game]\nsave=2\nlevel=4\n");
    // The written value can be read back because it stands before the repeated header, where the
    // next read ends.
    EXPECT_EQ(latest_cached_version(), "3");
    IniContent content = read_ini();
    // Stops the test if the section is missing, since the next line uses the pointer.
    ASSERT_NE(content.find_section("Game"), nullptr);
    // save keeps its first value, and level is absent because it lies in the unread text.
    EXPECT_EQ(content.find_section("Game")->entries, (std::vector<IniEntry>{{"save", "1"}}));
}

TEST_F(SettingsFile, FilesTheReaderCannotTakeInAreNotRewritten) {
    // Both texts do contain lv_version=1, but the reader takes in nothing from them and the
    // queries answer 0.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not_utf8", "[Game]\nname=\xcf\xf0\xe8\xe2\xe5\xf2\n[LUMVALE]\nlv_version=1\n"},
        {"text_before_header", "name=Kris\n[LUMVALE]\nlv_version=1\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        put(text);
        EXPECT_EQ(current_version(), "0");
        // Writing from an empty read would wipe out everything the file holds. The write throws
        // instead, and the bytes are compared to show that they stayed.
        EXPECT_THROW(write_ini_values({{LATEST_VERSION_KEY, "2"}}), Error);
        EXPECT_EQ(read_file_or_empty(ini_), text);
    }
    // A folder in the file's place reads as empty and is not replaced.
    fs::remove(ini_);
    fs::create_directories(ini_);
    EXPECT_EQ(current_version(), "0");
    EXPECT_THROW(write_ini_values({{LATEST_VERSION_KEY, "2"}}), Error);
    EXPECT_TRUE(fs::is_directory(ini_));
}

TEST_F(SettingsFile, FailedWriteLeavesTheOldFileByteIdentical) {
    const std::string text = "[LUMVALE]\r\nlv_request_patch=1\r\n";
    put(text);
    fs::create_directories(ini_.string() + ".tmp");  // the sibling cannot be written
    // The error comes out of the consuming call, so the caller isn't told of a request that is
    // still marked as open in the file.
    EXPECT_THROW(consume_patch_request(), Error);
    EXPECT_EQ(read_file_or_empty(ini_), text);

    // The folder cannot be created: a file stands where it should be.
    path_env_.set((dir_ / "game" / "lumvale_updater.ini" / "sub" / "x.ini").string());
    EXPECT_THROW(write_ini_values({{VERSION_KEY, "1"}}), Error);
    EXPECT_EQ(read_file_or_empty(ini_), text);
}

TEST_F(SettingsFile, SiblingIsTheFileNameWithTmpAppended) {
    // Without an extension as well: "settings" -> "settings.tmp". A stale
    // sibling is replaced.
    fs::path plain = dir_ / "settings";
    // The tilde resolves to the temporary HOME, so this names the same file as plain.
    path_env_.set("~/settings");
    write_file(dir_ / "settings.tmp", "stale");
    write_ini_values({{VERSION_KEY, "1"}});
    EXPECT_EQ(read_file_or_empty(plain), "[LUMVALE]\nlv_version = 1\n\n");
    // The suffix is added to the full name. settings.ini.tmp would mean that some extension had
    // been put in first.
    EXPECT_FALSE(fs::exists(dir_ / "settings.tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "settings.ini.tmp"));

    // A folder can't be opened as the sibling, so the second write throws and the file keeps
    // version 1.
    fs::create_directories(dir_ / "settings.tmp");
    EXPECT_THROW(write_ini_values({{VERSION_KEY, "2"}}), Error);
    EXPECT_EQ(read_file_or_empty(plain), "[LUMVALE]\nlv_version = 1\n\n");
}

// The settings file an elevated twin is told of may be swapped for a link
// by the user's account at any time after the twin looked at it: from then
// on no access reads through a link (the rewrite would copy what it names
// into the user's file) or rewrites it. A plain file works as ever, and
// without the twin's rule a link is followed as before.
TEST_F(SettingsFile, TwinNeverReadsTheFileThroughALink) {
    // Stands for a file that the user's account couldn't read itself. It is valid settings text
    // with version 7, so reading it through the link would show up as 7 instead of 0.
    const fs::path secret = dir_ / "admin" / "secrets.ini";
    const std::string secret_text = "[LUMVALE]\nlv_version = 7\npassword = hunter2\n";
    write_file(secret, secret_text);
    struct Case {
        const char* name;
        bool link;
        bool refused;
        const char* version;  // as the file reads
        bool rewritten;
    };
    // The second row shows that the rule leaves a plain file fully usable, the third that with the
    // rule off the link is followed and 7 is read.
    const Case cases[] = {
        {"a link, for the twin", true, true, "0", false},
        {"a plain file, for the twin", false, true, "3", true},
        {"a link, for any other run", true, false, "7", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link itself and not the file it names, so the secret is still there for the
        // next row. Nothing happens if the path is empty.
        fs::remove(ini_);
        if (c.link) {
            fs::create_directories(ini_.parent_path());
            fs::create_symlink(secret, ini_);
        } else {
            put("[LUMVALE]\nlv_version = 3\n");
        }
        // The switch holds for the whole process, so it is turned off again at the end of the row.
        // Left on, it would change what later tests see.
        refuse_linked_settings_file(c.refused);
        EXPECT_EQ(current_version(), c.version);
        if (c.rewritten) {
            EXPECT_NO_THROW(write_ini_values({{LATEST_VERSION_KEY, "9"}}));
        } else {
            EXPECT_THROW(write_ini_values({{LATEST_VERSION_KEY, "9"}}), Error);
            // A refused write must leave both ends alone: the link still stands in its place and
            // the file behind it has the same bytes.
            EXPECT_TRUE(fs::is_symlink(ini_));
            EXPECT_EQ(read_file_or_empty(secret), secret_text);
        }
        // This read does follow links. For the refused row it therefore sees the secret's text,
        // which must not have gained the new key.
        EXPECT_EQ(read_file_or_empty(ini_).find("lv_latest_version = 9") != std::string::npos, c.rewritten);
        refuse_linked_settings_file(false);
    }
}

// Nor through a link at any folder on the path (a junction in place of
// <LOCALAPPDATA>\DELTARUNE, or higher up), nor from anything but a regular
// file: for the twin such a file reads as holding nothing.
TEST_F(SettingsFile, TwinNeverReadsThroughALinkedFolder) {
    const fs::path admin = dir_ / "admin";
    write_file(admin / "DELTARUNE" / "lumvale_updater.ini", "[LUMVALE]\nlv_version = 7\n");
    fs::create_directories(dir_ / "local");
    // Makes the two linked layouts: here the last folder is a link, below it is the one above.
    // Both lead to the same file with version 7.
    fs::create_symlink(admin / "DELTARUNE", dir_ / "local" / "DELTARUNE");
    fs::create_symlink(admin, dir_ / "linked_local");
    fs::create_directories(dir_ / "plain" / "DELTARUNE");
    const fs::path fifo = dir_ / "plain" / "DELTARUNE" / "lumvale_updater.ini";
    // Opening a FIFO for reading normally waits for a writer, and there is none here. The row
    // therefore also shows that the query returns instead of hanging.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path ini;
        bool refused;
        const char* version;
    };
    // An answer of 0 means the file counted as empty. The real folder gives 7 under the same rule,
    // so it is the link that is refused and not the location. The last row repeats the first path
    // with the rule off and gets 7.
    const Case cases[] = {
        {"the settings folder a link, for the twin", dir_ / "local" / "DELTARUNE" / "lumvale_updater.ini", true, "0"},
        {"a folder above it a link, for the twin", dir_ / "linked_local" / "DELTARUNE" / "lumvale_updater.ini", true,
         "0"},
        {"a FIFO, for the twin", fifo, true, "0"},
        {"no settings folder yet, for the twin", dir_ / "none" / "DELTARUNE" / "lumvale_updater.ini", true, "0"},
        {"the real folder, for the twin", admin / "DELTARUNE" / "lumvale_updater.ini", true, "7"},
        {"the settings folder a link, for any other run", dir_ / "local" / "DELTARUNE" / "lumvale_updater.ini", false,
         "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        path_env_.set(c.ini.string());
        refuse_linked_settings_file(c.refused);
        EXPECT_EQ(current_version(), c.version);
        refuse_linked_settings_file(false);
    }
}

// What a twin writes is held in the process: the file stays byte for byte
// (no folder is made for it), later reads see the held values, and the list
// names each key once, in the order it was first written.
TEST_F(SettingsFile, HeldWritesLeaveTheFileAlone) {
    const std::string before = "; the game's\n[LUMVALE]\nlv_version = 1.0\nlv_request_patch=1\n";
    put(before);
    // From here on writes go to a list in memory. The file was put in place before, so its bytes
    // can be compared afterwards.
    hold_settings_writes();
    write_ini_values({{VERSION_KEY, "1.2"}, {LATEST_VERSION_KEY, "1.2"}});
    // The latest version is written a second time. Its value becomes 1.3 but it keeps its second
    // place in the list, ahead of the request key.
    write_ini_values({{LATEST_VERSION_KEY, "1.3"}, {REQUEST_PATCH_KEY, "0"}});
    EXPECT_EQ(read_file_or_empty(ini_), before);
    EXPECT_FALSE(fs::exists(fs::path(ini_).concat(".tmp")));
    EXPECT_EQ(current_version(), "1.2");
    EXPECT_EQ(latest_cached_version(), "1.3");
    // The file still says 1, but the held 0 takes precedence, so the request counts as consumed.
    EXPECT_FALSE(consume_patch_request());
    EXPECT_EQ(held_settings_writes(),
              (std::vector<std::pair<std::string, std::string>>{
                  {VERSION_KEY, "1.2"}, {LATEST_VERSION_KEY, "1.3"}, {REQUEST_PATCH_KEY, "0"}}));
    const fs::path elsewhere = dir_ / "missing" / "lumvale_updater.ini";
    // A held write must not create folders either, even where the path leads to one that doesn't
    // exist.
    path_env_.set(elsewhere.string());
    write_ini_values({{VERSION_KEY, "0"}});
    EXPECT_FALSE(fs::exists(elsewhere.parent_path()));

    // Ending the hold drops the list without writing it out. That is why the version goes back to
    // the file's 1.0 and not to one of the held values.
    hold_settings_writes(false);
    EXPECT_TRUE(held_settings_writes().empty());
    path_env_.set(ini_.string());
    EXPECT_EQ(current_version(), "1.0");
    // Shows that writes reach the file again after the hold has ended.
    write_ini_values({{VERSION_KEY, "1.4"}});
    EXPECT_EQ(current_version(), "1.4");
}
