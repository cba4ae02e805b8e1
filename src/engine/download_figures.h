// What the update screen shows of a download under its progress bar (bytes
// done of the total, speed, time left; a retry while the connection is
// restored), and the free-space check made before the archive's body is
// written.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "release/http.h"

namespace lumvale {

// "123 из 365 МБ · 4,1 МБ/с · осталось около 1 мин"; without a total only
// the bytes done, without a speed neither speed nor time left.
std::string transfer_text(std::uint64_t done, std::uint64_t total, std::optional<double> bytes_per_second);

// "Будет скачано: 4,2 МБ" (whole megabytes from 10 on, kilobytes below one).
std::string download_size_text(std::uint64_t bytes);

// What the next attempt is for, by the cause of the last one's end:
// "Соединение прервано — продолжаю (попытка 2 из 4)…", "Сервер обновлений
// занят — повторю через 5 с (попытка 2 из 4)…", ... `pause` in seconds.
std::string retry_text(int next, int attempts, const RetryReason& reason, double pause);

// Speed over the last few seconds of a transfer. Times in seconds on any
// steady clock.
class TransferMeter {
public:
    // The transfer (re)starts at byte `at`: earlier samples no longer count.
    void restart(std::uint64_t at, double now);
    void add(std::uint64_t done, double now);
    std::optional<double> bytes_per_second() const;
    std::string text(std::uint64_t done, std::uint64_t total, double now);

private:
    std::deque<std::pair<double, std::uint64_t>> samples_;
};

// Bytes that must fit on the volume of `folder`.
struct SpaceNeed {
    std::filesystem::path folder;
    std::uint64_t bytes = 0;
};

// Adds up the needs of each volume and fails with "Недостаточно места на
// диске {volume}: ..." for the first volume where they do not fit. A volume
// the system says nothing about is not judged.
void require_free_space(
    const std::vector<SpaceNeed>& needs,
    const std::function<std::optional<VolumeSpace>(const std::filesystem::path&)>& query = volume_space);

}  // namespace lumvale
