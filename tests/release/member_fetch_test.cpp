// Members of a release fetched by range against a real loopback server, and
// every way that must end in taking the whole archive instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "platform/digest.h"
#include "release/member_fetch.h"
#include "release/release_index.h"
#include "release/release_test_util.h"
#include "release/signatures.h"
#include "release/signing.h"
#include "support/http_server.h"
#include "support/zip_writer.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds a small signed release in a temporary directory, serves it over HTTP and checks what
// fetch_release_index and fetch_members make of it. SetUp writes the zip, derives the index from
// it and signs that index, in this order, because the index has to describe the bytes already on
// disk. A test then fetches through index() and fetch(), or first puts a route, a handler or a
// changed file in the way and expects IndexFallback. DEV_KEY also signs deliberately wrong
// indexes, so that they get past the signature and a later check has to catch them. The range
// merging test needs no server and works on an index made by hand.
const fs::path DEV_KEY = fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem";

class MemberFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_network_environment();
        site_ = dir_ / "site" / "builds" / "1.0";
        fs::create_directories(site_);
        // Tests refer to these by position, counted after the filler is inserted below: 0 is ch1,
        // 1 is ch3, 2 the filler, 3 is ch4 and 4 the small file. Changing the order means changing
        // those subscripts too.
        members_ = {
            {"ch1/data.win.json", test::incompressible_bytes(300000, 1), test::ZIP_STORED},
            {"ch3/data.win.json", test::incompressible_bytes(200000, 3), test::ZIP_DEFLATE},
            {"ch4/data.win.json", std::string(400000, 'x'), test::ZIP_BZIP2},
            {"copy/chapter3/lang/ru.json", "{\"язык\": \"ru\"}", test::ZIP_STORED},
        };
        // Something between the members, so that apart members stay apart.
        members_.insert(members_.begin() + 2, test::ZipMember("filler.bin", test::incompressible_bytes(150000, 9)));
        test::write_zip(archive(), members_);
        publish(index_archive(archive()));
        server_.serve_directory(dir_ / "site");
    }

    fs::path archive() const { return site_ / "patch.zip"; }
    std::string url(const char* file) const { return server_.url(std::string("/builds/1.0/") + file); }

    // Writes the index and signs it as the publisher does.
    void publish(const ReleaseIndex& index) {
        const fs::path file = site_ / RELEASE_INDEX_NAME;
        test::write_file(file, format_release_index(index));
        // The context is signed along with the content, so it must equal the one index() passes
        // when it verifies.
        signing::write_signature_file(signing::SigningKey::load(DEV_KEY), file, "1.0/patch.index");
    }
    ReleaseIndex index() { return fetch_release_index(url("patch.index"), "1.0/patch.index"); }

    // Loads and verifies the index anew on each call, so an index published just before is the one
    // used. Returns the number of archive bytes fetched.
    std::uint64_t fetch(const std::vector<std::string>& names) {
        return fetch_members(url("patch.zip"), index(), names, dir_ / "work", dir_ / "out");
    }
    // Counts every request for the archive, with or without a Range header; a test that cares
    // about the header checks it separately.
    std::size_t ranged_requests() const {
        std::size_t count = 0;
        for (const auto& request : server_.requests())
            if (request.path == "/builds/1.0/patch.zip") ++count;
        return count;
    }

    // Members are destroyed in reverse order, so server_ goes before the directory it serves from.
    test::TempDir dir_;
    fs::path site_;
    std::vector<test::ZipMember> members_;
    test::HttpServer server_;
};

TEST_F(MemberFetchTest, FetchesOnlyTheMembersAskedForAndChecksThem) {
    const ReleaseIndex verified = index();
    const IndexMember& ch3 = *verified.find("ch3/data.win.json");
    const IndexMember& ch4 = *verified.find("ch4/data.win.json");
    // Drops the requests made by the index() call above, so that the list describes the fetch
    // alone.
    server_.clear_requests();
    const std::uint64_t fetched = fetch({"ch3/data.win.json", "ch4/data.win.json"});

    EXPECT_EQ(test::read_file(dir_ / "out/ch3/data.win.json"), members_[1].content);
    EXPECT_EQ(test::read_file(dir_ / "out/ch4/data.win.json"), members_[3].content);
    EXPECT_FALSE(fs::exists(dir_ / "out/ch1"));
    EXPECT_FALSE(fs::exists(dir_ / "out/filler.bin"));
    // The two members and the directory: the filler between them is not asked for.
    EXPECT_EQ(fetched, ch3.range.size() + (verified.directory.end - ch4.range.begin));
    // ch1 and the filler, about 450000 incompressible bytes, are left out, while ch3 takes about
    // 200000 and the 400000 equal bytes of ch4 shrink to very little.
    EXPECT_LT(fetched, verified.archive_size / 2);
    EXPECT_EQ(ranged_requests(), 2u);  // ch3; ch4 with the small member and the directory right after it
    for (const auto& request : server_.requests())
        if (request.path == "/builds/1.0/patch.zip") {
            EXPECT_TRUE(request.header("Range")) << request.target;
        }
    EXPECT_LE(server_.bytes_sent(), fetched + 4096);  // heads only besides
}

TEST_F(MemberFetchTest, MergesCloseRangesAndKeepsApartOnesApart) {
    ReleaseIndex index;
    index.archive_size = 1000;
    // Ranges are half open: the directory covers bytes 900 to 999 and ends at the archive size.
    // The gaps are 50 bytes from a to b, 400 from b to c and 10 from c to the directory.
    index.directory = {900, 1000};
    index.members = {{"a", {0, 100}, 0, 1, {}}, {"b", {150, 300}, 0, 1, {}}, {"c", {700, 890}, 0, 1, {}}};
    auto ranges = [&](const std::vector<std::string>& names, std::uint64_t gap) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const IndexRange& range : member_ranges(index, names, gap)) out.emplace_back(range.begin, range.end);
        return out;
    };
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // A gap equal to the limit still merges: b begins 50 bytes after a ends. The directory joins c
    // across 10 bytes, but the 400 before c stay unfetched.
    EXPECT_EQ(ranges({"a", "b", "c"}, 50), (Ranges{{0, 300}, {700, 1000}}));
    // One less than the gap of 50 is enough to split a from b.
    EXPECT_EQ(ranges({"a", "b", "c"}, 49), (Ranges{{0, 100}, {150, 300}, {700, 1000}}));
    EXPECT_EQ(ranges({"a", "b", "c"}, 9), (Ranges{{0, 100}, {150, 300}, {700, 890}, {900, 1000}}));
    // The result follows the order in the archive, not the order of the names.
    EXPECT_EQ(ranges({"c", "a"}, 0), (Ranges{{0, 100}, {700, 890}, {900, 1000}}));
    // The directory is asked for even when no member is.
    EXPECT_EQ(ranges({}, 0), (Ranges{{900, 1000}}));
    EXPECT_THROW(member_ranges(index, {"d"}), IndexFallback);
}

TEST_F(MemberFetchTest, AnythingUnexpectedFallsBackAndLeavesNoMember) {
    const ReleaseIndex good = index();
    const std::string archive_bytes = test::read_file(archive());
    const std::string ch3 = "ch3/data.win.json";
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // Each entry spoils one thing after the loop has restored a good release. The changed indexes
    // are signed again by publish(), so the signature cannot be what stops them.
    const std::vector<Case> cases = {
        {"a server that answers a range with the whole file",
         [&] {
             test::HttpResponse whole;
             whole.file = archive();
             server_.on("/builds/1.0/patch.zip", whole);
         }},
        {"a part other than the one asked for",
         [&] {
             server_.set_handler([&](const test::HttpRequest& request) -> std::optional<test::HttpResponse> {
                 if (request.path != "/builds/1.0/patch.zip") return std::nullopt;
                 test::HttpResponse part = test::text_response(archive_bytes.substr(0, 1000), 206);
                 // The answer is a well-formed 206 whatever range was asked for. It cannot be ch3,
                 // which lies behind the 300000 stored bytes of ch1.
                 part.headers.emplace_back("Content-Range", "bytes 0-999/" + std::to_string(archive_bytes.size()));
                 return part;
             });
         }},
        {"the same archive grown since the index", [&] { test::write_file(archive(), archive_bytes + "tail"); }},
        {"a member swapped for another of the same size",
         [&] {
             std::vector<test::ZipMember> swapped = members_;
             // The index is not published again, so it still holds the digest of the old content.
             // The zip itself is consistent, which leaves the index as the only witness of the
             // swap.
             swapped[1].content = test::incompressible_bytes(200000, 4);
             test::write_zip(archive(), swapped);
         }},
        {"an index that names another digest for the member",
         [&] {
             ReleaseIndex forged = good;
             for (IndexMember& member : forged.members)
                 if (member.name == ch3) member.sha256 = update_protocol::sha256_bytes("other");
             publish(forged);
         }},
        {"an index that names another size for the member",
         [&] {
             ReleaseIndex forged = good;
             for (IndexMember& member : forged.members)
                 if (member.name == ch3) member.size = 10;
             publish(forged);
         }},
        {"an index that places the member elsewhere",
         [&] {
             ReleaseIndex forged = good;
             // The range now stops one byte short of the member's real end.
             for (IndexMember& member : forged.members)
                 if (member.name == ch3) member.range.end -= 1;
             publish(forged);
         }},
        {"an index without the member",
         [&] {
             ReleaseIndex short_one = good;
             short_one.members.erase(std::remove_if(short_one.members.begin(), short_one.members.end(),
                                                    [&](const IndexMember& m) { return m.name == ch3; }),
                                     short_one.members.end());
             publish(short_one);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Everything an earlier case may have changed is put back before arrange() runs: the
        // archive, the index with its signature, the routes and the handler. Without this a case
        // could pass because of the one before it.
        test::write_zip(archive(), members_);
        publish(good);
        server_.clear_routes();
        server_.set_handler({});
        c.arrange();
        // A fresh directory for each case, so that a file found there can only come from this
        // fetch.
        const fs::path out = dir_ / ("out" + std::to_string(n++));
        try {
            // index() is evaluated inside the try as well, so a refusal while loading the index
            // counts just like one while fetching the member. Any other exception type escapes the
            // catch and fails the test.
            fetch_members(url("patch.zip"), index(), {ch3}, dir_ / "work", out);
            ADD_FAILURE() << "used";
        } catch (const IndexFallback&) {
        }
        EXPECT_FALSE(fs::exists(out / ch3));
    }
}

TEST_F(MemberFetchTest, AnIndexThatDoesNotVerifyOrParseIsRefused) {
    const std::string text = test::read_file(site_ / RELEASE_INDEX_NAME);
    const std::string signature = test::read_file(site_ / "patch.index.sig");
    ReleaseIndex overlapping = index_archive(archive());
    // Ends are exclusive, so beginning at end - 1 makes the two members share exactly one byte.
    overlapping.members[1].range.begin = overlapping.members[0].range.end - 1;
    ReleaseIndex past_end = index_archive(archive());
    past_end.members[0].range.end = past_end.archive_size + 10;
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> sig;  // nullopt: signed with the key for that body
    };
    const std::vector<Case> cases = {
        {"a forged index under the real signature", text + "note Подделка\n", signature},
        {"an index signed for another version", text, std::nullopt},
        {"ranges that overlap", format_release_index(overlapping), std::nullopt},
        {"a range past the end", format_release_index(past_end), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / "index";
        test::write_file(file, c.body);
        // The context is picked by the wording of the case, so renaming "an index signed for
        // another version" would quietly turn it into a valid index.
        const std::string context =
            std::string(c.what).find("another version") != std::string::npos ? "1.1/patch.index" : "1.0/patch.index";
        // sign_file reads the body from disk, which is why it is written first. The file lies
        // outside the site, and the server gets the body through the routes below.
        const std::string sig = c.sig ? *c.sig : signing::sign_file(signing::SigningKey::load(DEV_KEY), file, context);
        server_.on("/builds/1.0/patch.index", test::text_response(c.body));
        server_.on("/builds/1.0/patch.index.sig", test::text_response(sig));
        EXPECT_THROW(index(), IndexFallback);
    }
    // A server without an index.
    server_.clear_routes();
    // The routes had to go first, or the last case's index would still be served. The signature
    // file stays, so the missing index alone must lead to IndexFallback and not to a plain HTTP
    // error.
    fs::remove(site_ / RELEASE_INDEX_NAME);
    EXPECT_THROW(index(), IndexFallback);
}

}  // namespace
}  // namespace lumvale
