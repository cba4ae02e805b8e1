#include "platform/tempdir.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace lumvale {

fs::path create_temp_dir(std::string_view prefix) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp creates the folder with mode 0700 and never reuses a name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw Error(system_error_text("Не удалось создать временную папку в", dir, errno));
    return fs::absolute(fs::path(pattern));
}

}  // namespace lumvale
