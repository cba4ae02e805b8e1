// The install killed at many moments: every data file is whole (the old or
// the patched one, never torn), and the game's own bytes always survive in
// the target or its backup, so restoring the backups gives the game back.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "patching/layout.h"
#include "patching/translated.h"
#include "support/child_process.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;
using namespace lumvale;
using lumvale::test::read_file;
using lumvale::test::TempDir;
using lumvale::test::write_file;

namespace {

std::string pattern_bytes(std::size_t size, char seed) {
    std::string block(4096, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed + (i * 31) % 97);
    std::string data;
    data.reserve(size);
    for (std::size_t n = 0; data.size() < size; ++n) {
        block[n % block.size()] ^= 0x55;  // every block differs from the one before
        data.append(block, 0, std::min(block.size(), size - data.size()));
    }
    return data;
}

struct Scenario {
    fs::path game, release, outputs;
    std::vector<PatchTarget> targets;
    std::vector<std::string> own, before, patched;  // per target
    std::vector<bool> had_backup;
};

// ch_sel and ch1 have no backup yet (the install saves the current file);
// ch3 and ch4 hold an older translation with the game's own file as backup.
Scenario make_scenario(const fs::path& root) {
    Scenario s{root / "game", root / "release", root / "outputs", {}, {}, {}, {}, {}};
    s.targets = platform_targets(s.game, Platform::Other).targets;
    for (std::size_t i = 0; i < s.targets.size(); ++i) {
        const auto& target = s.targets[i];
        const bool backup = i >= 2;
        s.own.push_back(pattern_bytes((1 << 20) + i * 1000, static_cast<char>('A' + i)));
        s.before.push_back(backup ? pattern_bytes((1 << 20) + 77, static_cast<char>('a' + i)) : s.own.back());
        s.patched.push_back(pattern_bytes((3 << 19) + i * 333, static_cast<char>('0' + i)));
        s.had_backup.push_back(backup);
        write_file(target.target, s.before.back());
        if (backup) write_file(target.backup, s.own.back());
        write_file(s.outputs / (target.name + ".win"), s.patched.back());
    }
    // The older translation of ch3 and ch4 as the install that made it recorded it.
    write_translated_record(s.game, {digest_file("ch3", s.targets[2].target), digest_file("ch4", s.targets[3].target)});
    write_file(s.release / "copy/chapter1/extra.txt", "extra");
    write_file(s.release / "copy/ru_data.json", "{}");
    return s;
}

pid_t start_install(const Scenario& s) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(LUMVALE_INSTALL_HELPER, LUMVALE_INSTALL_HELPER, s.game.c_str(), s.release.c_str(), s.outputs.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

}  // namespace

TEST(InstallCrash, KilledAtAnyMomentLeavesWholeFilesAndTheGamesOwnBytes) {
    // How long an undisturbed install takes here.
    std::chrono::nanoseconds full{};
    {
        TempDir tmp;
        Scenario s = make_scenario(tmp.path);
        auto start = std::chrono::steady_clock::now();
        const int code = test::wait_for_child(start_install(s));
        full = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(code, 0);
        for (std::size_t i = 0; i < s.targets.size(); ++i) {
            EXPECT_EQ(read_file(s.targets[i].target), s.patched[i]);
            EXPECT_EQ(read_file(s.targets[i].backup), s.own[i]);
        }
    }

    std::cout << "undisturbed install: " << std::chrono::duration_cast<std::chrono::milliseconds>(full).count()
              << " ms\n";
    const int trials = 40;
    std::set<int> installed_counts;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        TempDir tmp;
        Scenario s = make_scenario(tmp.path);
        // Moments spread over the whole install, from its very start.
        const auto delay = full * trial / trials;
        pid_t pid = start_install(s);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        test::wait_for_child(pid);

        // The program's own judgement agrees: a target it takes for its
        // translated file has the game's own file as backup, and every other
        // target is the game's own file.
        const std::vector<TargetCheck> checks = check_targets(s.game, Platform::Other);
        for (std::size_t i = 0; i < s.targets.size(); ++i) {
            SCOPED_TRACE(s.targets[i].name);
            if (checks[i].content == TargetContent::Translated) EXPECT_EQ(read_file(s.targets[i].backup), s.own[i]);
            else EXPECT_EQ(read_file(s.targets[i].target), s.own[i]);
        }

        int installed = 0;
        for (std::size_t i = 0; i < s.targets.size(); ++i) {
            const auto& target = s.targets[i];
            SCOPED_TRACE(target.name);
            const std::string now = read_file(target.target);
            const bool is_patched = now == s.patched[i];
            EXPECT_TRUE(is_patched || now == s.before[i]) << "torn target, " << now.size() << " bytes";
            installed += is_patched;
            const bool backup_exists = fs::exists(target.backup);
            if (backup_exists) {
                EXPECT_EQ(read_file(target.backup), s.own[i]) << "torn backup";
            }
            // A target is replaced only after its backup exists.
            if (is_patched) {
                EXPECT_TRUE(backup_exists);
            }
            // Restoring: the backup when there is one, else the target, is the game's own file.
            EXPECT_EQ(backup_exists ? read_file(target.backup) : now, s.own[i]);
        }
        installed_counts.insert(installed);
    }
    // The kills fell at different stages of the install.
    EXPECT_GE(installed_counts.size(), 2u);
}
