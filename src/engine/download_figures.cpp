/*
 * Turns raw byte counts, times and failure causes into the Russian text shown for a download, and
 * refuses an update that the disks have no room for. The meter keeps a short run of (time, bytes)
 * samples: a restart sets the baseline, each text request adds a sample, and the speed between the
 * oldest and newest kept samples goes into the progress line. Except for that meter the functions
 * hold no state. Times are plain seconds, and the caller must take them from one clock that does
 * not run backwards.
 */
#include "engine/download_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "platform/error.h"
#include "platform/platform.h"

namespace lumvale {
namespace {

constexpr double MEBIBYTE = 1048576.0;
constexpr double SPEED_WINDOW = 5.0;      // seconds of samples the speed is taken over
constexpr double SHORTEST_MEASURE = 0.5;  // seconds; less says nothing yet

// One decimal with a comma, as Russian writes it.
std::string one_decimal(double value) {
    // Rounding comes before the split, so a carry reaches the whole part: 1.96 gives 20 tenths and
    // reads "2,0". Values are expected to be non-negative.
    const long long tenths = std::llround(value * 10);
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

// Whole mebibytes, or one decimal below 10.
std::string megabytes_number(std::uint64_t bytes, bool decimal) {
    const double value = static_cast<double>(bytes) / MEBIBYTE;
    return decimal ? one_decimal(value) : std::to_string(std::llround(value));
}

std::string speed_text(double bytes_per_second) {
    if (bytes_per_second >= MEBIBYTE) return one_decimal(bytes_per_second / MEBIBYTE) + " МБ/с";
    return std::to_string(std::llround(bytes_per_second / 1024)) + " КБ/с";
}

std::string time_left_text(double seconds) {
    if (seconds < 45) return "осталось меньше минуты";
    // Rounded to whole minutes before hours are split off, so the minutes part stays below 60:
    // 3570 s is 59.5, becomes 60 and reads "1 ч 0 мин".
    const long long minutes = std::max(1LL, std::llround(seconds / 60));
    if (minutes < 60) return "осталось около " + std::to_string(minutes) + " мин";
    return "осталось около " + std::to_string(minutes / 60) + " ч " + std::to_string(minutes % 60) + " мин";
}

}  // namespace

std::string transfer_text(std::uint64_t done, std::uint64_t total, std::optional<double> bytes_per_second) {
    // The total, when known, picks the format for both figures, so they match: "3,0 из 8,0 МБ",
    // but "3 из 50 МБ". A total of 0 means the size is unknown.
    const bool decimal = (total != 0 ? total : done) < 10 * 1048576ull;
    std::string text = megabytes_number(done, decimal);
    if (total != 0) text += " из " + megabytes_number(total, decimal);
    text += " МБ";
    // A missing or zero speed drops the time left too, which would otherwise divide by zero.
    if (bytes_per_second && *bytes_per_second > 0) {
        text += " · " + speed_text(*bytes_per_second);
        // The comparison also keeps the unsigned subtraction from wrapping when more has arrived
        // than was announced.
        if (total > done) text += " · " + time_left_text(static_cast<double>(total - done) / *bytes_per_second);
    }
    return text;
}

std::string download_size_text(std::uint64_t bytes) {
    // Under a mebibyte in whole kibibytes, rounded up: a small release is
    // never announced as "0,0 МБ".
    if (bytes < 1048576ull) return "Будет скачано: " + std::to_string((bytes + 1023) / 1024) + " КБ";
    return "Будет скачано: " + megabytes_number(bytes, bytes < 10 * 1048576ull) + " МБ";
}

std::string retry_text(int next, int attempts, const RetryReason& reason, double pause) {
    const std::string attempt = "(попытка " + std::to_string(next) + " из " + std::to_string(attempts) + ")…";
    const std::string proxy = reason.proxy.empty() ? "Прокси-сервер" : "Прокси-сервер " + reason.proxy;
    // Rounded up, so a pause of 0.2 s is announced as 1 s and only a pause of zero or less reads
    // as an immediate retry.
    const long long wait = std::llround(std::ceil(pause));
    const std::string when = wait > 0 ? "повторю через " + std::to_string(wait) + " с " : "пробую снова ";
    switch (reason.cause) {
        case TransferCause::ServerBusy: return "Сервер обновлений занят — " + when + attempt;
        case TransferCause::Timeout: return "Сервер обновлений не отвечает — переподключаюсь " + attempt;
        case TransferCause::NoConnection: return "Нет соединения с сервером обновлений — " + when + attempt;
        case TransferCause::ProxyUnreachable: return proxy + " недоступен — " + when + attempt;
        case TransferCause::ProxyRefused: return proxy + " не пропустил запрос — " + when + attempt;
        case TransferCause::Certificate: return "Защищённое соединение не установлено — " + when + attempt;
        case TransferCause::Disk: return "Не удалось записать файл загрузки — " + when + attempt;
        case TransferCause::ConnectionCut: return "Соединение прервано — продолжаю " + attempt;
        // These causes share the general text below, which, like the timeout and the cut
        // connection, does not mention the pause.
        case TransferCause::NotFound:
        case TransferCause::HttpStatus:
        case TransferCause::Other: break;
    }
    return "Сервер прислал не то, что ожидалось — загружаю снова " + attempt;
}

// The starting count is the baseline: bytes already there when a transfer resumes at `at` do not
// count as speed.
void TransferMeter::restart(std::uint64_t at, double now) {
    samples_.clear();
    samples_.emplace_back(now, at);
}

// The oldest sample goes only once the one after it is itself 5 s old, so the span still covers
// the window. With samples at 0, 2, 4 and 7 s, the one at 0 goes and the speed is taken from 2 to
// 7. Two samples always stay, so after a long stall the average covers the whole gap.
void TransferMeter::add(std::uint64_t done, double now) {
    samples_.emplace_back(now, done);
    while (samples_.size() > 2 && now - samples_[1].first >= SPEED_WINDOW) samples_.pop_front();
}

std::optional<double> TransferMeter::bytes_per_second() const {
    if (samples_.size() < 2) return std::nullopt;
    const auto& [first_time, first_bytes] = samples_.front();
    const auto& [last_time, last_bytes] = samples_.back();
    // A count that went back gives no speed, as the unsigned difference would wrap.
    if (last_time - first_time < SHORTEST_MEASURE || last_bytes < first_bytes) return std::nullopt;
    return static_cast<double>(last_bytes - first_bytes) / (last_time - first_time);
}

std::string TransferMeter::text(std::uint64_t done, std::uint64_t total, double now) {
    add(done, now);
    return transfer_text(done, total, bytes_per_second());
}

// Needs are summed per volume before any is judged, since two folders on one disk draw on the same
// free space. Throws for the first volume that falls short; exactly enough passes.
void require_free_space(const std::vector<SpaceNeed>& needs,
                        const std::function<std::optional<VolumeSpace>(const std::filesystem::path&)>& query) {
    std::vector<std::pair<VolumeSpace, std::uint64_t>> volumes;  // in the order first named
    for (const SpaceNeed& need : needs) {
        if (need.bytes == 0) continue;
        const auto space = query(need.folder);
        // A folder whose volume cannot be queried is left out of the check and does not block the
        // update.
        if (!space) continue;
        auto found = std::find_if(volumes.begin(), volumes.end(),
                                  [&](const auto& entry) { return entry.first.volume == space->volume; });
        if (found == volumes.end()) {
            volumes.emplace_back(*space, need.bytes);
        } else {
            // Declared sizes come from the archive: the sum saturates.
            found->second = need.bytes > UINT64_MAX - found->second ? UINT64_MAX : found->second + need.bytes;
        }
    }
    for (const auto& [space, bytes] : volumes) {
        if (bytes <= space.available) continue;
        const auto round_up = [](std::uint64_t value) {
            return std::to_string(value / 1048576 + (value % 1048576 != 0 ? 1 : 0));
        };
        // The need is rounded up and the free space down, so a shortage of one byte still shows
        // two different numbers, such as 101 and 100.
        throw Error("Недостаточно места на диске " + path_to_utf8(space.volume) + ": для обновления нужно " +
                    round_up(bytes) + " МБ, свободно " + std::to_string(space.available / 1048576) +
                    " МБ. Освободите место и запустите обновление снова");
    }
}

}  // namespace lumvale
