// The running program's own image on POSIX systems, opened once.
#include "platform/error.h"
#include "platform/platform.h"
#include "platform/posix_util.h"
#include "platform/self_image.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// The running image, opened once (see open_self_image).
struct SelfImage {
    std::mutex mutex;
    int fd = -1;
    int error = 0;
    bool opened = false;
};

SelfImage& self_image() {
    static SelfImage image;
    return image;
}

void open_self_image_locked(SelfImage& image) {
    if (image.opened) return;
    image.opened = true;
#if defined(__APPLE__)
    try {
        image.fd = ::open(running_executable().c_str(), O_RDONLY | O_CLOEXEC);
    } catch (...) {
        image.fd = -1;
        errno = ENOENT;
    }
#else
    // The kernel's link to the image this process runs, whatever its path
    // names now.
    image.fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
#endif
    if (image.fd < 0) image.error = errno;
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
    const fs::path shown = "/proc/self/exe";
    if (image.fd < 0) throw Error(system_error_text("Не удалось открыть", shown, image.error));
    if (::lseek(image.fd, 0, SEEK_SET) != 0) posix::fail_errno("Не удалось прочитать", shown);
    posix::copy_from_fd(image.fd, shown, target, hooks);
}

}  // namespace lumvale
