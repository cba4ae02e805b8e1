// Desktop services on POSIX systems: the write probe and the working folder.
#include "platform/desktop.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace lumvale {

bool write_access_denied(const fs::path& folder) {
    std::random_device random;
    const fs::path probe =
        folder / (".lumvale-write-probe-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EACCES || errno == EPERM;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
}

void leave_working_folder() {
    int ignored = ::chdir("/");
    (void)ignored;
}

// The Windows shell's services: nothing to do elsewhere.
int show_message_box(const std::string&, const std::string&, unsigned) { return 0; }
void set_app_user_model_id(const std::string&) {}
bool is_user_admin() { return false; }
ElevatedStart shell_execute_elevated(const fs::path&, const std::string&, const fs::path&) {
    return ElevatedStart::Failed;
}
ElevatedRun shell_execute_elevated_and_wait(const fs::path&, const std::string&, const fs::path&) { return {}; }
bool delete_at_restart(const fs::path&) { return false; }
void allow_restart_deletes_in(const fs::path&) {}
void restrict_dll_search() noexcept {}

}  // namespace lumvale
