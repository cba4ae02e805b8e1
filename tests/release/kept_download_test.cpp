// The release archive kept between runs, against a real server on 127.0.0.1
// with signed files.
#include "release/kept_download.h"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "release/release_test_util.h"
#include "release/signatures.h"
#include "release/signing.h"
#include "settings/product.h"
#include "support/http_server.h"

namespace lumvale {
namespace {

using test::HttpResponse;
using test::MiB;
using ::testing::HasSubstr;
using ::testing::StartsWith;

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class KeptDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_network_environment();
        publish("1.2", archive_);
    }

    // The archive of `version` with its signature, served with a validator
    // and ranges (the fault, when given, only on the first request).
    void publish(const std::string& version, const std::string& bytes, const std::string& etag = "\"e1\"",
                 std::optional<HttpResponse> first = std::nullopt) {
        const auto file = dir_ / "site" / version / "patch.zip";
        test::write_file(file, bytes);
        signing::write_signature_file(key_, file, version + "/patch.zip");
        server_.on("/" + version + "/patch.zip.sig", test::text_response(test::read_file(file.string() + ".sig")));
        HttpResponse good = test::text_response(bytes);
        good.etag = etag;
        good.ranges = true;
        good.length = length_;
        std::vector<HttpResponse> answers;
        if (first) answers.push_back(*first);
        answers.push_back(good);
        server_.on("/" + version + "/patch.zip", answers);
    }

    HttpResponse cut_after(const std::string& bytes, std::uint64_t at, const std::string& etag = "\"e1\"") {
        HttpResponse cut = test::text_response(bytes);
        cut.etag = etag;
        cut.ranges = true;
        cut.reset_after = at;
        return cut;
    }

    // An earlier run that stopped (here: cancelled by its progress callback)
    // after `at` bytes.
    void stop_after(const std::string& version, std::uint64_t at) {
        auto progress = [at](std::uint64_t done, std::uint64_t) {
            if (done >= at) throw UpdateCancelled();
        };
        EXPECT_THROW(update_protocol::download_kept(url(version), kept(), version + "/patch.zip", progress),
                     UpdateCancelled);
    }

    std::string url(const std::string& version) const { return server_.url("/" + version + "/patch.zip"); }
    std::filesystem::path kept() const { return dir_ / "tmp" / "lumvale_download"; }

    signing::SigningKey key_ =
        signing::SigningKey::load(std::filesystem::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    test::TempDir dir_;
    test::HttpServer server_;
    std::string archive_ = test::pattern_bytes(4 * MiB + 321, 3);
    HttpResponse::Length length_ = HttpResponse::Length::Exact;  // how publish() ends its archive's body
};

// What the next run does with what an earlier one kept.
TEST_F(KeptDownloadTest, TheNextRunContinuesOnlyWhatStillMatches) {
    struct Case {
        const char* name;
        std::function<void()> between;     // after the first run stopped at 2 MiB
        std::string expected;              // the archive the second run verifies
        std::optional<std::string> range;  // its archive request's Range
    };
    const std::string newer = test::pattern_bytes(3 * MiB, 4);
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, archive_, "bytes=" + std::to_string(2 * MiB) + "-"},
        {"same bytes, new validator (If-Range fails)", [&] { publish("1.2", archive_, "\"e2\""); }, archive_,
         "bytes=" + std::to_string(2 * MiB) + "-"},
        {"the release signed again with other bytes", [&] { publish("1.2", newer); }, newer, std::nullopt},
        {"the kept part damaged on disk",
         [&] {
             std::fstream file(kept() / "patch.zip", std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(100);
             file.put('\x7f');
         },
         archive_, std::nullopt},  // asked for the rest, rejected, then downloaded whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_kept_download(kept());
        publish("1.2", archive_);
        stop_after("1.2", 2 * MiB);
        ASSERT_EQ(std::filesystem::file_size(kept() / "patch.zip"), 2 * MiB);
        const auto record = read_kept_record(kept());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->url, url("1.2"));
        EXPECT_EQ(record->where.total, archive_.size());
        EXPECT_EQ(record->where.validator, "\"e1\"");

        c.between();
        server_.clear_requests();
        const auto archive = update_protocol::download_kept(url("1.2"), kept(), "1.2/patch.zip");
        EXPECT_EQ(test::read_file(archive), c.expected);
        std::vector<std::optional<std::string>> ranges;
        for (const auto& request : server_.requests())
            if (request.path == "/1.2/patch.zip") ranges.push_back(request.header("Range"));
        ASSERT_FALSE(ranges.empty());
        if (std::string(c.name) == "the kept part damaged on disk") {
            EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{"bytes=" + std::to_string(2 * MiB) + "-",
                                                                       std::nullopt}));
        } else {
            EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{c.range}));
        }
    }
}

// The kill case: the record is written before the first byte, so a run that
// never got to say where it stopped is continued from what the file holds.
TEST_F(KeptDownloadTest, ARecordIsWrittenBeforeTheBodyAndTheFileSaysHowFar) {
    publish("1.2", archive_, "\"e1\"", cut_after(archive_, 3 * MiB));
    std::optional<KeptRecord> at_start;
    DownloadHooks hooks;
    hooks.on_start = [&](const DownloadResume&) {
        if (!at_start) at_start = read_kept_record(kept());
    };
    const auto archive = update_protocol::download_kept(url("1.2"), kept(), "1.2/patch.zip", {}, 30, nullptr, hooks);
    ASSERT_TRUE(at_start);
    EXPECT_EQ(at_start->where.offset, 0u);
    EXPECT_EQ(at_start->where.total, archive_.size());
    EXPECT_EQ(test::read_file(archive), archive_);
    EXPECT_EQ(server_.count("/1.2/patch.zip"), 2u);  // cut once, continued once
}

TEST_F(KeptDownloadTest, ACompleteArchiveIsVerifiedAgainAndReusedWithoutATransfer) {
    // Also when the server never said how long the archive is.
    const std::vector<std::pair<const char*, HttpResponse::Length>> endings = {
        {"chunked", HttpResponse::Length::Chunked},
        {"ended by the close", HttpResponse::Length::None},
        {"Content-Length", HttpResponse::Length::Exact},
    };
    for (const auto& [name, length] : endings) {
        SCOPED_TRACE(name);
        remove_kept_download(kept());
        length_ = length;
        publish("1.2", archive_);
        const auto first = update_protocol::download_kept(url("1.2"), kept(), "1.2/patch.zip");
        server_.clear_requests();
        const auto again = update_protocol::download_kept(url("1.2"), kept(), "1.2/patch.zip");
        EXPECT_EQ(again, first);
        EXPECT_TRUE(test::read_file(again) == archive_);
        EXPECT_EQ(server_.count("/1.2/patch.zip.sig"), 1u);  // the signature is always fetched afresh
        EXPECT_EQ(server_.count("/1.2/patch.zip"), 0u);
    }

    // Under another context (another version's name) it does not verify:
    // thrown away, fetched again, rejected again.
    server_.clear_requests();
    EXPECT_THROW(update_protocol::download_kept(url("1.2"), kept(), "1.3/patch.zip"), SignatureError);
    EXPECT_EQ(server_.count("/1.2/patch.zip"), 1u);
    EXPECT_FALSE(std::filesystem::exists(kept() / "patch.zip"));
    EXPECT_FALSE(read_kept_record(kept()));
}

TEST_F(KeptDownloadTest, ANewerVersionOrAWeekReplacesWhatWasKept) {
    stop_after("1.2", MiB);
    ASSERT_TRUE(read_kept_record(kept()));

    // Younger than a week: it stays.
    remove_stale_kept_download(kept(), unix_now() + 6 * 86400);
    ASSERT_TRUE(read_kept_record(kept()));
    // Older: gone, folder and all.
    remove_stale_kept_download(kept(), unix_now() + 8 * 86400);
    EXPECT_FALSE(std::filesystem::exists(kept()));

    // A newer version's download throws the older one's away.
    stop_after("1.2", MiB);
    publish("1.3", test::pattern_bytes(2 * MiB, 5));
    server_.clear_requests();
    update_protocol::download_kept(url("1.3"), kept(), "1.3/patch.zip");
    EXPECT_EQ(read_kept_record(kept())->url, url("1.3"));
    EXPECT_EQ(server_.requests().back().header("Range"), std::nullopt);

    // A record nobody can read is no record.
    test::write_file(kept() / KEPT_RECORD_NAME, "garbage");
    EXPECT_FALSE(read_kept_record(kept()));
    remove_stale_kept_download(kept(), unix_now());
    EXPECT_FALSE(std::filesystem::exists(kept() / "patch.zip"));

    // Members kept alone stay while they are fresh and go a week after the
    // last one arrived; removing the download takes them too.
    const std::filesystem::path members = kept() / KEPT_MEMBERS_NAME;
    test::write_file(members / "patch/ch1/data.win.json", "member");
    remove_stale_kept_download(kept(), unix_now());
    EXPECT_TRUE(std::filesystem::exists(members / "patch/ch1/data.win.json"));
    std::filesystem::last_write_time(members,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    remove_stale_kept_download(kept(), unix_now());
    EXPECT_FALSE(std::filesystem::exists(kept()));
    test::write_file(members / "patch/ch1/data.win.json", "member");
    remove_kept_download(kept());
    EXPECT_FALSE(std::filesystem::exists(kept()));
}

// The release published again under the same version (new bytes, new
// signature) while the transfer was cut: the retry gets the new file whole,
// which fails the signature fetched before; the file began under another
// validator, so the signature is fetched again and the new file verifies
// under it. Where the signature stays the old one, the file is downloaded
// whole once more and then reported as rejected.
TEST_F(KeptDownloadTest, AReleasePublishedAgainDuringTheTransferIsNotCalledForged) {
    const std::string newer = test::pattern_bytes(4 * MiB + 77, 8);
    const auto other = dir_ / "republished" / "patch.zip";
    test::write_file(other, newer);
    signing::write_signature_file(key_, other, "1.2/patch.zip");
    const std::string old_signature = test::read_file(dir_ / "site" / "1.2" / "patch.zip.sig");
    const std::string new_signature = test::read_file(other.string() + ".sig");
    HttpResponse republished = test::text_response(newer);
    republished.etag = "\"e2\"";
    republished.ranges = true;

    for (const bool signed_again : {true, false}) {
        SCOPED_TRACE(signed_again ? "signed again" : "old signature only");
        remove_kept_download(kept());
        server_.clear_requests();
        std::atomic<int> archive_requests{0};
        std::atomic<int> signature_requests{0};
        server_.set_handler([&](const test::HttpRequest& request) -> std::optional<HttpResponse> {
            if (request.path == "/1.2/patch.zip")
                return archive_requests++ == 0 ? cut_after(archive_, MiB) : republished;
            if (request.path == "/1.2/patch.zip.sig")
                return test::text_response(signature_requests++ > 0 && signed_again ? new_signature : old_signature);
            return std::nullopt;
        });
        std::string signature;
        if (signed_again) {
            const auto archive = update_protocol::download_kept(url("1.2"), kept(), "1.2/patch.zip", {},
                                                                DOWNLOAD_TIMEOUT, nullptr, {}, &signature);
            EXPECT_TRUE(test::read_file(archive) == newer);
            EXPECT_EQ(signature, new_signature);
            EXPECT_EQ(archive_requests.load(), 2);  // the cut one and the new file, nothing more
            // What a later run reuses is the new file under its signature.
            server_.set_handler({});
            server_.on("/1.2/patch.zip.sig", test::text_response(new_signature));
            server_.clear_requests();
            EXPECT_EQ(update_protocol::download_kept(url("1.2"), kept(), "1.2/patch.zip"), archive);
            EXPECT_EQ(server_.count("/1.2/patch.zip"), 0u);
        } else {
            EXPECT_THROW(update_protocol::download_kept(url("1.2"), kept(), "1.2/patch.zip"), SignatureError);
            EXPECT_EQ(archive_requests.load(), 3);  // cut, the new file, once more whole
            EXPECT_FALSE(std::filesystem::exists(kept() / "patch.zip"));
        }
        EXPECT_GE(signature_requests.load(), 2);
        server_.set_handler({});
    }
}

// A transfer that fails for good keeps the part for the next run; a status
// that says the file is gone does not.
TEST_F(KeptDownloadTest, WhatAFailedRunLeaves) {
    HttpResponse cut = cut_after(archive_, MiB);
    cut.ranges = false;  // every attempt starts over and is cut again
    server_.on("/1.2/patch.zip", cut);
    EXPECT_THAT(
        [&] {
            try {
                update_protocol::download_kept(url("1.2"), kept(), "1.2/patch.zip");
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
            return std::string();
        }(),
        StartsWith("Не удалось загрузить " + url("1.2") + " после 4 попыток"));
    const auto record = read_kept_record(kept());
    ASSERT_TRUE(record);
    EXPECT_GE(record->where.offset, MiB / 2);

    server_.on("/1.2/patch.zip", test::text_response("gone", 404));
    EXPECT_THROW(update_protocol::download_kept(url("1.2"), kept(), "1.2/patch.zip"), HttpStatusError);
    EXPECT_FALSE(read_kept_record(kept()));
    EXPECT_FALSE(std::filesystem::exists(kept() / "patch.zip"));
}

}  // namespace
}  // namespace lumvale
