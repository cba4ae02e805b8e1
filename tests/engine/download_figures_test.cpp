// The download's figures under the progress bar and the free-space check.
#include "engine/download_figures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/error.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lumvale;

namespace {

// A binary megabyte in bytes. The integer type keeps sizes such as MB / 2 (524288) exact, while a
// factor such as 4.1 turns the product into the double a speed needs.
constexpr std::uint64_t MB = 1048576;

TEST(TransferText, BytesSpeedAndTimeLeft) {
    struct Case {
        std::uint64_t done;
        std::uint64_t total;
        std::optional<double> speed;
        std::string expected;
    };
    // The time left is the missing bytes over the speed: 242 MiB at 4.1 MiB/s take 59.02 s and
    // already read as about 1 minute, 6.5 s read as less than one, and 490 MiB at 51200 bytes/s
    // take 10035 s, or 2 h 47 min. A total of 3 MiB puts tenths on both amounts. A speed of
    // exactly 3.25 goes up to 3,3.
    const std::vector<Case> cases = {
        {123 * MB, 365 * MB, 4.1 * MB, "123 из 365 МБ · 4,1 МБ/с · осталось около 1 мин"},
        {123 * MB, 365 * MB, std::nullopt, "123 из 365 МБ"},
        {0, 365 * MB, 2.0 * MB, "0 из 365 МБ · 2,0 МБ/с · осталось около 3 мин"},
        {300 * MB, 365 * MB, 10.0 * MB, "300 из 365 МБ · 10,0 МБ/с · осталось меньше минуты"},
        {300 * MB, 365 * MB, 0.5 * MB, "300 из 365 МБ · 512 КБ/с · осталось около 2 мин"},
        {10 * MB, 500 * MB, 51200, "10 из 500 МБ · 50 КБ/с · осталось около 2 ч 47 мин"},
        {MB / 2, 3 * MB, 1.0 * MB, "0,5 из 3,0 МБ · 1,0 МБ/с · осталось меньше минуты"},
        {42 * MB, 0, 3.25 * MB, "42 МБ · 3,3 МБ/с"},  // no length announced: no time left
        {365 * MB, 365 * MB, 4.0 * MB, "365 из 365 МБ · 4,0 МБ/с"},
    };
    for (const auto& c : cases) EXPECT_EQ(transfer_text(c.done, c.total, c.speed), c.expected);
}

TEST(DownloadFigures, SizeToFetch) {
    // Kilobytes go up to the next whole one: 37 * 1024 + 1 bytes give 38, and one byte short of a
    // megabyte gives 1024 КБ. Tenths of a megabyte are rounded, not cut: 4404019 bytes are a hair
    // under 4.2 MiB, and cutting would show 4,1.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "Будет скачано: 0 КБ"},
        {1, "Будет скачано: 1 КБ"},  // a demo release: never "0,0 МБ"
        {37 * 1024 + 1, "Будет скачано: 38 КБ"},
        {1048575, "Будет скачано: 1024 КБ"},
        {1048576, "Будет скачано: 1,0 МБ"},
        {4404019, "Будет скачано: 4,2 МБ"},
        {300 * 1048576ull, "Будет скачано: 300 МБ"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(download_size_text(bytes), expected) << bytes;
}

TEST(DownloadFigures, RetriesSayWhyByTheirCause) {
    struct Case {
        TransferCause cause;
        std::string proxy;
        double pause;
        std::string expected;
    };
    // A pause is rounded up to whole seconds, 4.2 to 5, and a pause of 0 names no time at all. The
    // proxy's address shows up only for the two proxy causes.
    const std::vector<Case> cases = {
        {TransferCause::ConnectionCut, "", 0, "Соединение прервано — продолжаю (попытка 2 из 4)…"},
        {TransferCause::ServerBusy, "", 4.2, "Сервер обновлений занят — повторю через 5 с (попытка 2 из 4)…"},
        {TransferCause::ServerBusy, "", 0, "Сервер обновлений занят — пробую снова (попытка 2 из 4)…"},
        {TransferCause::Timeout, "", 0, "Сервер обновлений не отвечает — переподключаюсь (попытка 2 из 4)…"},
        {TransferCause::NoConnection, "", 1,
         "Нет соединения с сервером обновлений — повторю через 1 с (попытка 2 из 4)…"},
        {TransferCause::ProxyUnreachable, "http://10.0.0.1:3128", 0,
         "Прокси-сервер http://10.0.0.1:3128 недоступен — пробую снова (попытка 2 из 4)…"},
        {TransferCause::ProxyRefused, "http://proxy:8080", 0,
         "Прокси-сервер http://proxy:8080 не пропустил запрос — пробую снова (попытка 2 из 4)…"},
        {TransferCause::Other, "", 0, "Сервер прислал не то, что ожидалось — загружаю снова (попытка 2 из 4)…"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(retry_text(2, 4, RetryReason{c.cause, "technical text", c.proxy}, c.pause), c.expected);
}

TEST(TransferMeter, SpeedOverTheLastSecondsAndFromTheByteReached) {
    TransferMeter meter;
    meter.restart(0, 100.0);
    EXPECT_EQ(meter.text(MB, 10 * MB, 100.2), "1 из 10 МБ");  // too soon to tell a speed
    meter.add(2 * MB, 101.0);
    EXPECT_DOUBLE_EQ(*meter.bytes_per_second(), 2.0 * MB);
    // Ten seconds at 1 MiB/s: the early burst no longer counts.
    for (int i = 1; i <= 10; ++i) meter.add((2 + i) * MB, 101.0 + i);
    // The loop ends at 12 MiB at 111.0 s. An average since the restart would be 12 / 11, about
    // 1.09 MiB/s, which the 1% tolerance rejects.
    EXPECT_NEAR(*meter.bytes_per_second(), 1.0 * MB, 0.01 * MB);
    // A resume: the bytes the file already held are no speed.
    meter.restart(5 * MB, 200.0);
    EXPECT_FALSE(meter.bytes_per_second());
    meter.add(6 * MB, 201.0);
    // Counted from the 5 MiB of the restart, one more MiB in one second; counted from zero it
    // would be 6 MiB/s.
    EXPECT_DOUBLE_EQ(*meter.bytes_per_second(), 1.0 * MB);
}

// Needs are added up per volume, not per folder, so two folders that each fit can fail together.
// The sum has to stop at the largest 64-bit value: UINT64_MAX plus 2 MiB would wrap to 2 MiB - 1
// and pass, while the capped sum, rounded up, is 2^44 МБ.
TEST(FreeSpace, EachVolumeMustHoldWhatGoesOnIt) {
    // Two volumes: the temporary folder's and the game's.
    std::map<fs::path, VolumeSpace> volumes = {
        {"/tmp/kept", {"/tmp", 500 * MB}},
        {"/tmp/staging", {"/tmp", 500 * MB}},
        {"/games/deltarune", {"/games", 100 * MB}},
    };
    // Stands in for the system, so the figures don't depend on the machine's disks; a folder
    // missing from the map has an unknown volume.
    auto query = [&](const fs::path& folder) -> std::optional<VolumeSpace> {
        auto found = volumes.find(folder);
        if (found == volumes.end()) return std::nullopt;
        return found->second;
    };
    auto message = [&](const std::vector<SpaceNeed>& needs) {
        try {
            require_free_space(needs, query);
        } catch (const Error& error) {
            return std::string(error.what());
        }
        return std::string("fits");
    };
    // Both volumes are filled to the last byte (200 + 300 of 500, 100 of 100): an exact fit is
    // enough.
    EXPECT_EQ(message({{"/tmp/kept", 200 * MB}, {"/tmp/staging", 300 * MB}, {"/games/deltarune", 100 * MB}}), "fits");
    // One byte too many. The need is rounded up to 501, or the message would ask for 500 МБ with
    // 500 free.
    EXPECT_EQ(message({{"/tmp/kept", 200 * MB}, {"/tmp/staging", 300 * MB + 1}, {"/games/deltarune", MB}}),
              "Недостаточно места на диске /tmp: для обновления нужно 501 МБ, свободно 500 МБ. "
              "Освободите место и запустите обновление снова");
    EXPECT_THAT(
        message({{"/tmp/kept", MB}, {"/games/deltarune", 150 * MB}}),
        ::testing::StartsWith("Недостаточно места на диске /games: для обновления нужно 150 МБ, свободно 100 МБ"));
    // Sizes declared by an archive may be anything: their sum on one volume
    // never wraps round to something that fits.
    EXPECT_THAT(message({{"/tmp/staging", UINT64_MAX}, {"/tmp/kept", 2 * MB}}),
                ::testing::StartsWith("Недостаточно места на диске /tmp: для обновления нужно 17592186044416 МБ"));
    // A volume the system tells nothing about is not judged.
    EXPECT_EQ(message({{"/elsewhere", 1ull << 50}}), "fits");
}

// The real query: a folder not made yet is judged by the volume it will be on.
TEST(FreeSpace, TheSystemNamesTheVolumeOfAFolderNotMadeYet) {
    lumvale::test::TempDir dir;
    const auto space = volume_space(dir.path / "not" / "yet");
    ASSERT_TRUE(space);
    EXPECT_FALSE(space->volume.empty());
    const auto relative = fs::relative(dir.path, space->volume);
    EXPECT_FALSE(relative.empty());
    // A path that has to climb out of the volume's root would begin with "..".
    EXPECT_NE(*relative.begin(), "..");  // the folder lies on that volume
    // No query is passed, so the real volume is asked again; the extra 1 TiB keeps space freed
    // since the first reading from making the need fit.
    EXPECT_THROW(require_free_space({{dir.path, space->available + (1ull << 40)}}), Error);
}

}  // namespace
