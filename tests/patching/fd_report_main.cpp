// Stand-in game launcher: writes "fds.txt" into its working folder with its
// argument count, its working folder and every open file descriptor, one
// per line, then lingers briefly so it is still running while it is read.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char**) {
    std::vector<std::string> descriptors;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == ".." || name == std::to_string(own)) continue;
            descriptors.push_back(name);
        }
        ::closedir(dir);
    }
    std::ofstream out("fds.txt.tmp");
    out << "argc " << argc << "\n";
    out << "cwd " << std::filesystem::current_path().string() << "\n";
    for (const auto& fd : descriptors) out << "fd " << fd << "\n";
    out.close();
    std::filesystem::rename("fds.txt.tmp", "fds.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
}
