/*
 * Finds a free name in the user's temporary folder by letting the caller's create function claim
 * it. Each attempt builds a new candidate and passes it to create, whose code decides: success
 * returns the path, a taken name goes round again, anything else ends in an Error. No name is
 * looked up beforehand, so there is no gap between a check and the creation.
 */
#include "platform/temp_name_win.h"

#include <windows.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace lumvale::win {

fs::path create_in_temp_folder(std::string_view prefix, std::string_view suffix,
                               const std::function<unsigned long(const fs::path&)>& create,
                               const std::string& failure) {
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) throw Error("Не удалось определить временную папку");
    fs::path dir(std::wstring(buffer, length));
    // Names from a counter mixed with the clock and our process id; creating
    // refuses a name that exists, so a clash only costs another try.
    static LONG counter = 0;
    DWORD last_error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long seed = ::GetTickCount64() * 6364136223846793005ULL +
                                  (static_cast<unsigned long long>(::GetCurrentProcessId()) << 20) +
                                  static_cast<unsigned long long>(::InterlockedIncrement(&counter));
        // Folds the high bits into the low ones: the eight digits below use only the seed's
        // remainder modulo 36^8.
        seed ^= seed >> 29;
        seed *= 0xbf58476d1ce4e5b9ULL;
        seed ^= seed >> 32;
        static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::string random;
        for (int i = 0; i < 8; ++i) {
            random += digits[seed % 36];
            seed /= 36;
        }
        fs::path candidate = dir / path_from_utf8(std::string(prefix) + random + std::string(suffix));
        last_error = create(candidate);
        if (last_error == ERROR_SUCCESS) return candidate;
        if (last_error != ERROR_ALREADY_EXISTS && last_error != ERROR_FILE_EXISTS) break;
    }
    // After 100 taken names this still reports the last "exists" code.
    throw Error(system_error_text(failure, dir, static_cast<int>(last_error)));
}

}  // namespace lumvale::win
