// The running program's own image on Windows, opened once.
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/self_image.h"
#include "platform/win_util.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace fs = std::filesystem;

namespace lumvale {

using win::fail_last_error;

namespace {

// The running image, opened once (see open_self_image).
struct SelfImage {
    std::mutex mutex;
    HANDLE handle = INVALID_HANDLE_VALUE;
    fs::path path;
    DWORD error = 0;
    bool opened = false;
};

SelfImage& self_image() {
    static SelfImage image;
    return image;
}

void open_self_image_locked(SelfImage& image) {
    if (image.opened) return;
    image.opened = true;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            image.error = ::GetLastError();
            return;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    image.path = fs::path(buffer);
    // No write sharing: nobody changes the bytes while the handle is held.
    // Delete sharing, so the program can still set a running copy of itself
    // aside; a rename changes nothing that is read through the handle.
    image.handle = ::CreateFileW(buffer.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (image.handle == INVALID_HANDLE_VALUE) image.error = ::GetLastError();
}

}  // namespace

void open_self_image() noexcept {
    SelfImage& image = self_image();
    const std::lock_guard lock(image.mutex);
    open_self_image_locked(image);
}

void copy_self_image(const fs::path& target, const CopyHooks& hooks) {
    SelfImage& image = self_image();
    const std::lock_guard lock(image.mutex);
    open_self_image_locked(image);
    if (image.handle == INVALID_HANDLE_VALUE)
        throw Error("Не удалось открыть файл программы " + path_to_utf8(image.path) + ": " +
                    win::error_message(image.error));
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(image.handle, start, nullptr, FILE_BEGIN))
        fail_last_error("Не удалось прочитать", image.path);
    win::copy_from_handle(image.handle, image.path, target, hooks);
}

}  // namespace lumvale
