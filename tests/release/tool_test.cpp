// lumvale-release as a real process, and the round trip: what it signs the
// updater accepts, and nothing else. The tool carries the build's key set
// (its defaults are LUMVALE_TOOL_*, the build settings); this program, like
// every suite, the development one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <regex>
#include <sstream>

#include "release/build_statement.h"
#include "release/extract.h"
#include "release/kept_download.h"
#include "release/key_chain.h"
#include "release/key_set.h"
#include "release/release_index.h"
#include "release/release_test_util.h"
#include "release/signatures.h"
#include "release/signing.h"
#include "release/version_check.h"
#include "release/versions.h"
#include "settings/settings.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/zip_writer.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The tool comes from the build tree and the key from the source tree. DEV_KEY is the private half
// of the release key this program carries, so what it signs can pass the updater code linked in
// here.
const fs::path TOOL = fs::path(LUMVALE_BINARY_DIR) / "tools/release/lumvale-release";
const fs::path DEV_KEY = fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem";

// The code starts at -1 so that a result which was never filled in does not look like success.
// Both streams are kept in full, because the tests check which of them a message went to.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Gives each test its own temporary folder and runs the tool in it as a child process. Release
// folders go under site/builds, and the HTTP tests serve site, so their base URL ends in /builds/.
class ReleaseToolTest : public ::testing::Test {
protected:
    // The proxy variables are cleared before a request is made, since the servers are local. A
    // failed ASSERT in SetUp makes gtest skip the test body, so a tool that was not built gives
    // one clear message.
    void SetUp() override {
        test::clear_network_environment();
        ASSERT_TRUE(fs::exists(TOOL)) << "build the lumvale-release target first";
    }

    // Sends both streams to files in dir_ and reads them back once the child has returned its
    // code. The file names are the same for each run, but the result holds copies, so an earlier
    // RunResult stays valid after a later run. The files lie outside site and are neither served
    // nor published.
    RunResult run(const std::vector<std::string>& args) {
        const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
        RunResult result;
        result.code = test::run_child(TOOL, args, {{}, out, err});
        result.out = test::read_file(out);
        result.err = test::read_file(err);
        return result;
    }

    // A release folder: versions plus <version>/patch.zip for each listed version.
    fs::path make_release(const std::string& list, const std::vector<std::string>& versions) {
        // The list is written as given and archives are made just for versions, so a test can list
        // a version that has no archive or add one that is not listed yet.
        const fs::path site = dir_ / "site" / "builds";
        test::write_file(site / "versions", list);
        // The seed is the length of the version, so "1.0" and "1.1" get the same 300000 pattern
        // bytes. The version appended at the end is what makes the archives differ, and the tests
        // with swapped files need that.
        for (const auto& v : versions)
            test::write_zip(site / v / "patch.zip",
                            {{"ch_sel/data.win.json", test::pattern_bytes(300000, v.size()) + v}});
        return site;
    }

    // Searches subfolders too, so signatures beside the archives count along with the one of the
    // list. The directory iterator promises no order; use the result for counting. The folder must
    // exist, or the iterator throws.
    static std::vector<fs::path> signatures_in(const fs::path& folder) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.path().extension() == ".sig") found.push_back(entry.path());
        }
        return found;
    }

    test::TempDir dir_;
};

// Takes the printed settings apart as a build would receive them and checks that they belong
// together and to the key file. The later runs show the two kinds of failure: exit 1 for an
// existing key file, exit 2 for a value that does not fit.
TEST_F(ReleaseToolTest, KeygenWritesAPrivateKeyAndPrintsAMatchingKeySet) {
    const fs::path key_file = dir_ / "release-key.pem";
    const RunResult result = run({"keygen", "--key", key_file.string()});
    ASSERT_EQ(result.code, 0) << result.err;

    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. What remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::map<std::string, std::string> variables;
    // regex_match needs the whole line to fit, so other output lines are skipped. A line
    // "-DLUMVALE_DOMAIN_TAG=X" yields the name LUMVALE_DOMAIN_TAG and the value X.
    const std::regex line("-D(LUMVALE_[A-Z_]+)=(.*)");
    std::istringstream lines(result.out);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) variables[match[1]] = match[2];
    }
    // The four are tag, message, public key and signature; a backup key is printed when
    // --backup-key asks for one. Checking the count first matters because operator[] below would
    // quietly add an empty entry for a missing name.
    ASSERT_EQ(variables.size(), 4u) << result.out;
    EXPECT_EQ(variables["LUMVALE_DOMAIN_TAG"], LUMVALE_TOOL_DOMAIN_TAG);
    // The value is printed inside single quotes and the pattern leaves them in place. That is why
    // check_key_set below gets the message from the macro and not from this map.
    EXPECT_EQ(variables["LUMVALE_SELFTEST_MESSAGE"], "'" + std::string(LUMVALE_TOOL_SELFTEST_MESSAGE) + "'");

    const auto key = signing::SigningKey::load(key_file);
    EXPECT_EQ(variables["LUMVALE_RELEASE_KEY"], hex_encode(key.public_key()));
    // The new key must differ from the one built into the tool, which shows that keygen made a key
    // instead of printing its defaults.
    EXPECT_NE(variables["LUMVALE_RELEASE_KEY"], LUMVALE_TOOL_RELEASE_KEY);
    EXPECT_NO_THROW(update_guard::check_key_set(variables["LUMVALE_RELEASE_KEY"], LUMVALE_TOOL_SELFTEST_MESSAGE,
                                                variables["LUMVALE_SELFTEST_SIGNATURE"]));

    // Never over an existing key.
    const std::string before = test::read_file(key_file);
    // The exit code alone would not prove that the file was left alone, so its contents are
    // compared as well.
    EXPECT_EQ(run({"keygen", "--key", key_file.string()}).code, 1);
    EXPECT_EQ(test::read_file(key_file), before);
    // Key set values must fit the build settings.
    EXPECT_EQ(run({"keygen", "--key", (dir_ / "k2.pem").string(), "--domain-tag", "SHORT"}).code, 2);
    // The bad tag must be found before the key is written; otherwise a refused command would leave
    // a key file behind.
    EXPECT_FALSE(fs::exists(dir_ / "k2.pem"));
}

// Signs one file under one context and checks the result by hand with verify_with_key, not through
// the updater's fetch, because the tool's default tag may differ from the tag of this program.
TEST_F(ReleaseToolTest, SignWritesASignatureForThatContextOnly) {
    const fs::path file = dir_ / "patch.zip";
    test::write_file(file, "archive bytes");
    const RunResult result = run({"sign", "--key", DEV_KEY.string(), "--context", "1.0/patch.zip", file.string()});
    ASSERT_EQ(result.code, 0) << result.err;

    const std::string signature = test::read_file(dir_ / "patch.zip.sig");
    // The .sig file holds the raw 64 bytes: no hex, no newline.
    ASSERT_EQ(signature.size(), 64u);
    const std::string public_key = signing::SigningKey::load(DEV_KEY).public_key();
    const std::string content = update_protocol::sha256_bytes("archive bytes");
    // Repeats the calculation of the signer: SHA-256 of the file, then the digest over tag,
    // context and that hash. Just the context varies between the two checks.
    auto digest = [&](const char* context) {
        return update_protocol::signed_digest(context, content, LUMVALE_TOOL_DOMAIN_TAG);  // the tool's default
    };
    EXPECT_NO_THROW(update_guard::verify_with_key(public_key, digest("1.0/patch.zip"), signature));
    EXPECT_THROW(update_guard::verify_with_key(public_key, digest("1.1/patch.zip"), signature), IntegrityError);

    // A missing option is a usage mistake with exit 2; a key file that cannot be read is a failure
    // of a well-formed command, with exit 1.
    EXPECT_EQ(run({"sign", "--key", DEV_KEY.string(), file.string()}).code, 2);  // no context
    EXPECT_EQ(run({"sign", "--key", (dir_ / "missing.pem").string(), "--context", "x", file.string()}).code, 1);
}

// The list has 4.5.0 between 1.0 and 1.1 and no archive for it, yet publishing succeeds: that
// entry is set aside before the order and the archives are checked.
TEST_F(ReleaseToolTest, PublishedReleaseIsAcceptedByTheUpdaterAndNothingElse) {
    // Signed for the key set of the suites, whatever the tool's own.
    const fs::path site = make_release("# releases\n1.0\n4.5.0\n1.1\n", {"1.0", "1.1"});
    // The tag is passed explicitly because the tool's default belongs to its own build, while the
    // updater code here checks against build::DOMAIN_TAG.
    const RunResult result =
        run({"publish", "--key", DEV_KEY.string(), "--domain-tag", build::DOMAIN_TAG, site.string()});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(signatures_in(site).size(), 5u);  // versions, two archives and their indexes; 4.5.0 is never offered

    test::HttpServer server;
    server.serve_directory(dir_ / "site");
    const std::string base = server.url("/builds/");
    EXPECT_EQ(update_protocol::fetch_versions(base + "versions"), (std::vector<std::string>{"1.0", "1.1"}));
    for (const std::string version : {"1.0", "1.1"}) {
        // The last argument is the context and must equal the one publish signed with, the version
        // followed by "/patch.zip". The local folder plays no part in it.
        const fs::path archive = update_protocol::download_kept(base + version + "/patch.zip",
                                                                dir_ / "staging" / version, version + "/patch.zip");
        EXPECT_EQ(test::read_file(archive), test::read_file(site / version / "patch.zip"));
    }

    // Swapped signatures between versions are refused.
    server.on("/builds/1.1/patch.zip.sig", test::text_response(test::read_file(site / "1.0/patch.zip.sig")));
    // The route replaces just the signature file, so the client gets the genuine 1.1 archive with
    // the signature made for 1.0. Both come from the right key; the context is what fails. The
    // folder is a new one, apart from the archive staged above.
    EXPECT_THROW(update_protocol::download_kept(base + "1.1/patch.zip", dir_ / "x", "1.1/patch.zip"), SignatureError);

    // A release signed with another key is refused.
    const fs::path other_key = dir_ / "other.pem";
    ASSERT_EQ(run({"keygen", "--key", other_key.string()}).code, 0);
    // Publishing again into the same folder replaces the signatures there, so the running server
    // now offers the same versions signed by the other key.
    ASSERT_EQ(run({"publish", "--key", other_key.string(), "--domain-tag", build::DOMAIN_TAG, site.string()}).code, 0);
    // Removes the swapped signature route from the step before, which would otherwise still answer
    // for 1.1.
    server.clear_routes();
    EXPECT_THROW(update_protocol::fetch_versions(base + "versions"), SignatureError);
    EXPECT_THROW(update_protocol::download_kept(base + "1.0/patch.zip", dir_ / "y", "1.0/patch.zip"), SignatureError);

    // So is one signed under another domain tag.
    ASSERT_EQ(run({"publish", "--key", DEV_KEY.string(), "--domain-tag", "OTHER-RELEASE-TAG", site.string()}).code, 0);
    // The development key is back in use and the tag is the one difference, so this refusal can
    // come from nothing else.
    EXPECT_THROW(update_protocol::fetch_versions(base + "versions"), SignatureError);
}

// A key handed on twice, then the middle one revoked, as a team does it
// with the tool; the updater follows the statements exactly so far.
TEST_F(ReleaseToolTest, KeyStatementsHandTheReleaseToASuccessorUntilRevoked) {
    // The revocation below is signed with this fixture. backup_copy, written by keygen, just shows
    // that --backup-key creates a key and prints its public half.
    const fs::path backup_key = fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-backup-key.pem";
    const fs::path first = dir_ / "first.pem", second = dir_ / "second.pem", backup_copy = dir_ / "backup.pem";
    const RunResult made = run({"keygen", "--key", first.string(), "--backup-key", backup_copy.string()});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_THAT(made.out,
                HasSubstr("-DLUMVALE_BACKUP_KEY=" + hex_encode(signing::SigningKey::load(backup_copy).public_key())));
    ASSERT_EQ(run({"keygen", "--key", second.string()}).code, 0);
    const std::string first_hex = hex_encode(signing::SigningKey::load(first).public_key());
    const std::string second_hex = hex_encode(signing::SigningKey::load(second).public_key());

    const fs::path site = make_release("1.0\n", {"1.0"});
    const std::string tag = build::DOMAIN_TAG;
    for (int round = 0; round < 2; ++round) {  // a second time adds nothing
        // Builds the chain link by link: the development key names first, then first signs for
        // second. Each statement is signed with the private key of the one handing over and
        // carries the public key of the one that follows.
        ASSERT_EQ(
            run({"successor", "--key", DEV_KEY.string(), "--public-key", first_hex, "--domain-tag", tag, site.string()})
                .code,
            0);
        ASSERT_EQ(
            run({"successor", "--key", first.string(), "--public-key", second_hex, "--domain-tag", tag, site.string()})
                .code,
            0);
    }
    // Four runs leave two statements, so repeating a handover does not add it again.
    EXPECT_EQ(parse_key_statements(test::read_file(site / KEYS_FILE_NAME)).size(), 2u);
    // The release is signed with second, which this program does not carry. It is accepted because
    // the statements lead there from the built-in key.
    ASSERT_EQ(run({"publish", "--key", second.string(), "--domain-tag", tag, site.string()}).code, 0);

    test::HttpServer server;
    server.serve_directory(dir_ / "site");
    const std::string base = server.url("/builds/");
    // The key source is state of the whole process, not of the server or of one call. It has to be
    // set before the first fetch that needs the statements.
    set_key_source(KeySource{keys_url(base), std::nullopt});
    EXPECT_EQ(update_protocol::fetch_versions(base + "versions"), (std::vector<std::string>{"1.0"}));
    EXPECT_NO_THROW(update_protocol::download_kept(base + "1.0/patch.zip", dir_ / "staging", "1.0/patch.zip"));

    // The backup key revokes first, the middle link. The release is signed with second, which is
    // reached through first, so it loses its standing although it was not named itself.
    const RunResult revoked =
        run({"revoke", "--key", backup_key.string(), "--public-key", first_hex, "--domain-tag", tag, site.string()});
    ASSERT_EQ(revoked.code, 0) << revoked.err;
    // The source is set once more after the keys file has changed and before the fetch that
    // depends on the change. Keep that order.
    set_key_source(KeySource{keys_url(base), std::nullopt});
    EXPECT_THROW(update_protocol::fetch_versions(base + "versions"), SignatureError);
    // Resets the process-wide source so that tests run later do not ask this server, which ends
    // with the test.
    set_key_source({});

    // Mistakes: no key to name, a key that is none, a key naming itself.
    EXPECT_EQ(run({"revoke", "--key", backup_key.string(), site.string()}).code, 2);
    EXPECT_EQ(run({"successor", "--key", first.string(), "--public-key", std::string(64, '0'), site.string()}).code, 2);
    EXPECT_EQ(run({"successor", "--key", first.string(), "--public-key", first_hex, site.string()}).code, 2);
    // Two handovers and one revocation: the three refused commands above added nothing.
    EXPECT_EQ(parse_key_statements(test::read_file(site / KEYS_FILE_NAME)).size(), 3u);

    // A statement by a key the build's keys do not reach is written, with a note.
    const fs::path stranger = dir_ / "stranger.pem";
    ASSERT_EQ(run({"keygen", "--key", stranger.string()}).code, 0);
    // A missing link to the build's keys is a remark on standard error and not a failure, so the
    // exit code stays 0.
    const RunResult foreign =
        run({"successor", "--key", stranger.string(), "--public-key", second_hex, "--domain-tag", tag, site.string()});
    EXPECT_EQ(foreign.code, 0) << foreign.err;
    EXPECT_THAT(foreign.err, HasSubstr("does not chain back"));
    // Names second directly from the development key, a path that does not pass through the
    // revoked first.
    const RunResult chained =
        run({"successor", "--key", DEV_KEY.string(), "--public-key", second_hex, "--domain-tag", tag, site.string()});
    // (the tool judges by its own build's keys, the suites' only in a development build)
    if (std::string(LUMVALE_TOOL_RELEASE_KEY) == build::RELEASE_KEY_HEX) {
        EXPECT_THAT(chained.err, ::testing::Not(HasSubstr("does not chain back")));
    }
}

// Every publish stamps the list with a higher serial and a fresh expiry;
// the updater takes each new list and refuses the one before when it is
// served again.
TEST_F(ReleaseToolTest, PublishStampsTheListSoThatAReplayIsRefused) {
    // check_latest records what it has accepted in the settings file. Pointing the variable into
    // dir_ keeps the user's own file out of the test, and ScopedEnv undoes the change at the end.
    const fs::path ini = dir_ / "settings" / "lumvale_updater.ini";
    const test::ScopedEnv settings("LUMVALE_INI_PATH", path_to_utf8(ini));
    const fs::path site = make_release("# releases\n1.0\n", {"1.0", "1.1"});
    test::HttpServer server;
    server.serve_directory(dir_ / "site");
    const std::string url = server.url("/builds/versions");

    // Returns the list as it stands on disk after the tool has stamped it. EXPECT is used because
    // a fatal ASSERT returns void, which a lambda returning a string cannot do.
    auto publish = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"publish", "--key", DEV_KEY.string(), "--domain-tag", build::DOMAIN_TAG};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(site.string());
        const RunResult result = run(args);
        EXPECT_EQ(result.code, 0) << result.err;
        return test::read_file(site / "versions");
    };
    // Taken before the first publish, so a serial based on the clock cannot be lower than this
    // value.
    const std::int64_t now = std::time(nullptr);
    const std::string first = publish({});
    const ListStamp stamp = parse_list_stamp(first);
    ASSERT_TRUE(stamp.serial && stamp.expires);
    EXPECT_GE(*stamp.serial, static_cast<std::uint64_t>(now));
    // The default validity is 30 days, 30 * 86400 = 2592000 seconds. The tolerance of 120 seconds
    // leaves room for a slow run of the tool.
    EXPECT_NEAR(static_cast<double>(*stamp.expires - now), 30.0 * 86400, 120);
    EXPECT_THAT(first, HasSubstr("# releases\n1.0\n"));
    // More than a check of the result: accepting the list here is what later lets the updater
    // recognise an older one.
    EXPECT_EQ(check_latest(url, CheckKind::Forced).second, "1.0");
    // Saved before the next publish overwrites it, because the replay needs the old list together
    // with its own signature.
    const std::string first_signature = test::read_file(site / "versions.sig");

    // The publisher adds a version to the list it published: the old stamp goes.
    test::write_file(site / "versions", first + "1.1\n");
    // The input still carries the first stamp above the added version, as when a publisher edits
    // the published file. The tool must replace that stamp and keep the versions.
    const std::string second = publish({"--valid-days", "2"});
    EXPECT_EQ(parse_list_stamp(second).serial, *stamp.serial + 1);  // the same second or not, it grows
    EXPECT_NEAR(static_cast<double>(*parse_list_stamp(second).expires - now), 2.0 * 86400, 120);
    EXPECT_EQ(parse_versions(second), (std::vector<std::string>{"1.0", "1.1"}));
    EXPECT_EQ(check_latest(url, CheckKind::Forced).second, "1.1");

    // The list and its signature are put back as a pair, so the signature is valid. ListRefused
    // instead of SignatureError shows that the stamp was the reason.
    server.on("/builds/versions", test::text_response(first));
    server.on("/builds/versions.sig", test::text_response(first_signature));
    EXPECT_THROW(check_latest(url, CheckKind::Forced), ListRefused);
    // A refused list must not change the record: the newest version stays 1.1 and does not fall
    // back to 1.0.
    EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), "1.1");

    // Zero, a negative number, text and a number too large are usage mistakes. The comparison
    // after the loop shows that none of them touched the published list.
    for (const char* days : {"0", "-1", "x", "123456"}) {
        const RunResult bad = run({"publish", "--key", DEV_KEY.string(), "--valid-days", days, site.string()});
        EXPECT_EQ(bad.code, 2) << days;
    }
    EXPECT_EQ(test::read_file(site / "versions"), second);
}

// --mirror names mirrors in the signed list, in order and once each; the
// next publish writes them anew from its options, and a URL the updater
// could not use is refused before anything is written.
TEST_F(ReleaseToolTest, PublishNamesTheMirrorsItIsGiven) {
    const fs::path site = make_release("1.0\n", {"1.0"});
    // Returns the whole RunResult, unlike the helper of the same name in the test before, because
    // this test expects some runs to fail.
    auto publish = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"publish", "--key", DEV_KEY.string(), "--domain-tag", build::DOMAIN_TAG};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(site.string());
        return run(args);
    };
    // The input b, a, b must give b, a: the first mention sets the place, the repeat is dropped
    // and nothing is sorted.
    ASSERT_EQ(publish({"--mirror", "https://b.example/builds/", "--mirror", "https://a.example/x/", "--mirror",
                       "https://b.example/builds/"})
                  .code,
              0);
    const std::string first = test::read_file(site / "versions");
    EXPECT_EQ(parse_list_mirrors(first),
              (std::vector<std::string>{"https://b.example/builds/", "https://a.example/x/"}));
    EXPECT_EQ(parse_versions(first), std::vector<std::string>{"1.0"});

    // The folder still holds the list with two mirrors. Finding just c afterwards proves that the
    // old ones are replaced and not extended.
    ASSERT_EQ(publish({"--mirror", "https://c.example/"}).code, 0);
    EXPECT_EQ(parse_list_mirrors(test::read_file(site / "versions")), std::vector<std::string>{"https://c.example/"});
    // Giving no option means no mirrors; the earlier ones are not carried over.
    ASSERT_EQ(publish({}).code, 0);
    const std::string none = test::read_file(site / "versions");
    EXPECT_TRUE(parse_list_mirrors(none).empty());

    // Each value fails in its own way: a scheme other than HTTP, no host, a space in the host, and
    // no scheme at all.
    for (const char* bad : {"ftp://c.example/", "https://", "https://a b/", "c.example/builds/"}) {
        EXPECT_EQ(publish({"--mirror", bad}).code, 2) << bad;
    }
    EXPECT_EQ(test::read_file(site / "versions"), none);
}

// Help that was asked for goes to standard output with exit 0; after a mistake the same usage goes
// to standard error with exit 2. The other stream must stay empty, so scripts can tell the two
// apart.
TEST_F(ReleaseToolTest, HelpPrintsTheUsageAndAMistakeItWithExitTwo) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error;  // empty: the usage on standard output, nothing on standard error
    };
    // The third row shows that --help wins even in an otherwise incomplete command. In the last
    // row --context takes --help as its value, so the complaint is about the missing FILE.
    const std::vector<Case> cases = {
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"publish", "--key", DEV_KEY.string(), "--help"}, 0, ""},
        {{}, 2, "no command given"},
        {{"--bogus"}, 2, "unknown command --bogus"},
        {{"sign", "--key", DEV_KEY.string(), "--what"}, 2, "unknown option --what"},
        // A value that reads like the option is a value.
        {{"sign", "--key", DEV_KEY.string(), "--context", "--help"}, 2, "sign takes exactly one FILE"},
    };
    for (const auto& c : cases) {
        // Calling front() on an empty vector is undefined, so the row without arguments gets a
        // text of its own.
        SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args.front() + " " + c.args.back());
        const RunResult result = run(c.args);
        EXPECT_EQ(result.code, c.code);
        if (c.error.empty()) {
            EXPECT_THAT(result.out, HasSubstr("usage:\n  lumvale-release keygen"));
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.out, "");
            // The search text joins the error line and "usage:", so the message has to be followed
            // directly by the usage.
            EXPECT_THAT(result.err, HasSubstr("lumvale-release: " + c.error + "\nusage:"));
        }
    }
}

// Checks that publish examines the whole folder before it signs. Each row has one defect, and
// afterwards there must be no .sig file, not even for the parts that were in order.
TEST_F(ReleaseToolTest, PublishRefusesABadReleaseFolderAndSignsNothing) {
    struct Case {
        std::string list;
        std::vector<std::string> archives;
        std::string message;
        // The default lets the other rows leave the member out.
        bool broken = false;  // archives that are no ZIP
    };
    // In order: versions out of order, an invalid version, a list without versions, a listed
    // version without archive, a list that is not UTF-8, and an archive that is no ZIP. In the
    // fourth row the archive of 1.0 is good and must still stay unsigned.
    const std::vector<Case> cases = {
        {"1.1\n1.0\n", {"1.0", "1.1"}, "Версии в файле versions должны быть отсортированы от старой к новой"},
        {"1.0\nv1.1\n", {"1.0"}, "Некорректная версия в файле versions: v1.1"},
        {"# empty\n", {}, "Файл versions пуст"},
        {"1.0\n1.1\n", {"1.0"}, "patch.zip"},
        {"1.0\n\xFF\n", {"1.0"}, "UTF-8"},
        {"1.0\n", {"1.0"}, "Повреждённый ZIP-архив", true},  // the updater could not unpack it either
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each row gets its own folder, so files from one row cannot influence the next.
        const fs::path site = dir_ / ("case" + std::to_string(n++));
        test::write_file(site / "versions", c.list);
        for (const auto& v : c.archives) {
            if (c.broken) {
                test::write_file(site / v / "patch.zip", "zip " + v);
            } else {
                test::write_zip(site / v / "patch.zip", {{"ch1/data.win.json", v}});
            }
        }
        const RunResult result = run({"publish", "--key", DEV_KEY.string(), site.string()});
        // The command line is correct and the folder is at fault, hence exit 1 and not 2.
        EXPECT_EQ(result.code, 1);
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_TRUE(signatures_in(site).empty());
    }
}

// The two build commands as release scripts call them: the executable and
// its signed statement, which the updater's fetch accepts for that kind and
// system only; a build number may only go up.
TEST_F(ReleaseToolTest, ProgramAndPatcherBuildsArePublishedWithSignedStatements) {
    const fs::path site = dir_ / "site" / "builds";
    // The two commands get an existing but empty release folder: they need neither a version list
    // nor an archive.
    fs::create_directories(site);
    const fs::path exe = dir_ / "lumvale-updater.exe";
    test::write_file(exe, test::pattern_bytes(70000, 3));
    const fs::path patcher = dir_ / "Datamend.exe";
    test::write_file(patcher, test::pattern_bytes(9000, 4));
    const std::string tag = build::DOMAIN_TAG;
    // The executable comes before the release folder among the plain arguments. The program calls
    // the system "windows" and the patcher calls it "win"; the mistakes below show that the names
    // are not interchangeable.
    RunResult result = run({"program", "--key", DEV_KEY.string(), "--domain-tag", tag, "--platform", "windows",
                            "--build", "5", exe.string(), site.string()});
    ASSERT_EQ(result.code, 0) << result.err;
    result = run({"patcher", "--key", DEV_KEY.string(), "--domain-tag", tag, "--platform", "win", "--build", "2",
                  patcher.string(), site.string()});
    ASSERT_EQ(result.code, 0) << result.err;
    // The path is built from kind, platform, build number and file name. The statement build.txt
    // lies one level higher, beside the numbered folders, so a new build replaces the statement.
    EXPECT_EQ(test::read_file(site / "program/windows/5/lumvale-updater.exe"), test::read_file(exe));
    EXPECT_EQ(test::read_file(site / "patcher/win/2/Datamend.exe"), test::read_file(patcher));

    test::HttpServer server;
    server.serve_directory(dir_ / "site");
    const std::string base = server.url("/builds/");
    // Fetches the statement and checks its signature under the context of this kind and platform.
    // The values must then describe the file given to the tool, such as the 70000 bytes written
    // above.
    const BuildStatement program = update_protocol::fetch_build_statement(base, BuildKind::Program, "windows");
    EXPECT_EQ(program.build, 5u);
    EXPECT_EQ(program.size, 70000u);
    EXPECT_EQ(program.sha256, update_protocol::sha256_bytes(test::read_file(exe)));
    EXPECT_EQ(program.file, "lumvale-updater.exe");
    const BuildStatement datamend = update_protocol::fetch_build_statement(base, BuildKind::Patcher, "win");
    EXPECT_EQ(datamend.build, 2u);
    EXPECT_EQ(datamend.sha256, update_protocol::sha256_bytes(test::read_file(patcher)));

    // The program's statement served as the patcher's (and the reverse) fails its signature.
    server.on("/builds/patcher/win/build.txt",
              test::text_response(test::read_file(site / "program/windows/build.txt")));
    server.on("/builds/patcher/win/build.txt.sig",
              test::text_response(test::read_file(site / "program/windows/build.txt.sig")));
    // Statement and signature were swapped together and still match each other, so it is the kind
    // and platform expected by the caller that make this fail.
    EXPECT_THROW(update_protocol::fetch_build_statement(base, BuildKind::Patcher, "win"), Error);
    server.clear_routes();

    // The same or a lower number is refused and leaves the statement as it was.
    const std::string before = test::read_file(site / "program/windows/build.txt");
    // Build 5 is published, so 5 tests the equal number and 4 the lower one. Exit 1, since the
    // command itself is well formed.
    for (const char* number : {"5", "4"}) {
        result = run({"program", "--key", DEV_KEY.string(), "--domain-tag", tag, "--platform", "windows", "--build",
                      number, exe.string(), site.string()});
        EXPECT_EQ(result.code, 1) << number;
        EXPECT_THAT(result.err, HasSubstr("уже опубликована"));
    }
    EXPECT_EQ(test::read_file(site / "program/windows/build.txt"), before);

    // Each row has one mistake: a platform name of the other kind, twice, then build 0, a build
    // that is no number, no build, and no executable. The number 6 is above those published, so it
    // is not what gets a row refused.
    const std::vector<std::vector<std::string>> mistakes = {
        {"program", "--key", DEV_KEY.string(), "--platform", "win", "--build", "6", exe.string(), site.string()},
        {"patcher", "--key", DEV_KEY.string(), "--platform", "windows", "--build", "6", exe.string(), site.string()},
        {"program", "--key", DEV_KEY.string(), "--platform", "linux", "--build", "0", exe.string(), site.string()},
        {"program", "--key", DEV_KEY.string(), "--platform", "linux", "--build", "x", exe.string(), site.string()},
        {"program", "--key", DEV_KEY.string(), "--platform", "linux", exe.string(), site.string()},
        {"program", "--key", DEV_KEY.string(), "--platform", "linux", "--build", "6", site.string()},
    };
    for (const auto& args : mistakes) EXPECT_EQ(run(args).code, 2) << args[3] << " " << args[5];
    // No folder for linux shows that the options are checked before anything is created.
    EXPECT_FALSE(fs::exists(site / "program/linux"));
}

// The index beside each archive says where every member lies and what it
// holds; it verifies under its own context only, and the notes go with the
// archive they were written for.
TEST_F(ReleaseToolTest, PublishWritesASignedIndexOfEachArchive) {
    // Compares the index with values computed afresh from the archive. Two archives from different
    // ZIP writers are used, because the layout around the members differs between them.
    const fs::path site = dir_ / "site" / "builds";
    test::write_file(site / "versions", "1.0\n1.1\n");
    fs::create_directories(site / "1.0");
    // Data that does not compress keeps the member large in the archive too, so a wrong range
    // would show up clearly.
    const std::string big = test::incompressible_bytes(200000, 7);
    // Data descriptors (libarchive's writer) in one, plain local headers and several methods in the other.
    test::write_zip_with_libarchive(site / "1.0/patch.zip", {{"ch1/", ""}, {"ch1/data.win.json", big}});
    test::write_zip(site / "1.1/patch.zip",
                    {{"ch1/data.win.json", big, test::ZIP_DEFLATE},
                     {"copy/ru_data.json", "{\"ru\": 1}", test::ZIP_BZIP2},
                     {"copy/chapter3/файл.txt", "текст", test::ZIP_STORED, test::ZIP_FLAG_UTF8}});
    test::write_file(dir_ / "notes.txt", "Исправлены опечатки.\n\nГлава 3: новые шрифты.\n");
    // The notes are given once for the whole run and end up with the newest version: below, 1.1
    // has them and 1.0 has an empty text.
    const RunResult result = run({"publish", "--key", DEV_KEY.string(), "--domain-tag", build::DOMAIN_TAG, "--notes",
                                  (dir_ / "notes.txt").string(), site.string()});
    ASSERT_EQ(result.code, 0) << result.err;

    const std::string public_key = signing::SigningKey::load(DEV_KEY).public_key();
    // Turns the guard's exception into a bool so that right and wrong contexts read alike. The
    // signature path is made on a copy of file, since += changes the path it is applied to.
    auto verifies = [&](const fs::path& file, const std::string& context) {
        try {
            update_guard::verify_with_key(public_key,
                                          update_protocol::signed_digest(context, file_sha256(file), build::DOMAIN_TAG),
                                          test::read_file(fs::path(file) += ".sig"));
            return true;
        } catch (const IntegrityError&) {
            return false;
        }
    };
    for (const std::string version : {"1.0", "1.1"}) {
        SCOPED_TRACE(version);
        const fs::path index_file = site / version / RELEASE_INDEX_NAME;
        EXPECT_TRUE(verifies(index_file, version + "/patch.index"));
        EXPECT_FALSE(verifies(index_file, version + "/patch.zip"));
        // The same file name under the other version must fail as well, so an index cannot stand
        // in for that of another release.
        EXPECT_FALSE(verifies(index_file, (version == "1.0" ? "1.1" : "1.0") + std::string("/patch.index")));

        const std::string archive = test::read_file(site / version / "patch.zip");
        const ReleaseIndex index = parse_release_index(test::read_file(index_file));
        EXPECT_EQ(index.archive_size, archive.size());
        EXPECT_EQ(index.archive_sha256, update_protocol::sha256_bytes(archive));
        // The stored hash covers exactly the directory range of the archive. The next check shows
        // that the range starts on a ZIP central directory record, which begins with these four
        // bytes.
        EXPECT_EQ(index.directory_sha256,
                  update_protocol::sha256_bytes(archive.substr(index.directory.begin, index.directory.size())));
        EXPECT_EQ(archive.substr(index.directory.begin, 4), "PK\x01\x02");
        const IndexMember* member = index.find("ch1/data.win.json");
        ASSERT_NE(member, nullptr);
        // Size and hash describe the unpacked contents, while the range below refers to bytes
        // inside the archive.
        EXPECT_EQ(member->size, big.size());
        EXPECT_EQ(member->sha256, update_protocol::sha256_bytes(big));
        EXPECT_EQ(member->method, test::ZIP_DEFLATE);
        // Its range is one local header and its data, nothing of the next member.
        const std::string bytes = archive.substr(member->range.begin, member->range.size());
        EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");
        // The search starts at 4 to pass over the member's own header. Another header mark would
        // mean that the range runs into the next member.
        EXPECT_EQ(bytes.find("PK\x03\x04", 4), std::string::npos);
    }
    const ReleaseIndex newest = parse_release_index(test::read_file(site / "1.1" / RELEASE_INDEX_NAME));
    ASSERT_NE(newest.find("copy/chapter3/файл.txt"), nullptr);
    EXPECT_EQ(newest.find("copy/chapter3/файл.txt")->sha256, update_protocol::sha256_bytes("текст"));
    EXPECT_EQ(newest.find("copy/ru_data.json")->method, test::ZIP_BZIP2);
    // The blank line inside the notes is kept, but the newline at the end of the file is gone.
    EXPECT_EQ(newest.notes, "Исправлены опечатки.\n\nГлава 3: новые шрифты.");
    EXPECT_EQ(parse_release_index(test::read_file(site / "1.0" / RELEASE_INDEX_NAME)).notes, "");
    // Folder entries are listed in the index too, under their name with the closing slash.
    ASSERT_NE(parse_release_index(test::read_file(site / "1.0" / RELEASE_INDEX_NAME)).find("ch1/"), nullptr);

    // Published again without notes: the same archive keeps its notes, a new one has none.
    ASSERT_EQ(run({"publish", "--key", DEV_KEY.string(), site.string()}).code, 0);
    // The notes now come from the index already on disk, since this run was given none. They are
    // kept because the archive is unchanged.
    EXPECT_EQ(parse_release_index(test::read_file(site / "1.1" / RELEASE_INDEX_NAME)).notes, newest.notes);
    // Replaces the archive of 1.1 with different contents under the same version. The old notes
    // were written for other bytes, so the new index must not take them over.
    test::write_zip(site / "1.1/patch.zip", {{"ch1/data.win.json", big}});
    ASSERT_EQ(run({"publish", "--key", DEV_KEY.string(), site.string()}).code, 0);
    EXPECT_EQ(parse_release_index(test::read_file(site / "1.1" / RELEASE_INDEX_NAME)).notes, "");
}

}  // namespace
}  // namespace lumvale
