/*
 * Creates an empty file under a unique name and returns its absolute path; the descriptor is
 * closed at once.
 */
#include "platform/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace lumvale {

fs::path create_temp_file(std::string_view prefix, std::string_view suffix) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    // mkstemps writes the random characters over the X's in this very string, and the suffix
    // length tells it where they end.
    std::string pattern = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    // mkstemps creates the file with O_EXCL and mode 0600.
    int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw Error(system_error_text("Не удалось создать временный файл в", dir, errno));
    ::close(fd);
    return fs::absolute(fs::path(pattern));
}

}  // namespace lumvale
