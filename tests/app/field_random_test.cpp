// Random field sequences, each from a seed: the game's store replacing all,
// some or none of the data files and the launcher (new bytes, the same size
// as another file, older bytes back, a file removed), one chapter dropped
// alone or brought back (a new build, or the bytes it had), updates and recoveries
// that succeed, fail, are cancelled or are killed at a named point, an
// uninstall (killed at a named point too), the record of translated files
// damaged or removed, a new release, an install by an older build of the
// program that kept no record. After every step the game folder must hold
// what field_world.h calls sound; after a completed uninstall, the game's own
// files alone; after a recovery or an update that had nothing against it,
// the translation. A failing seed prints the steps that reproduce it.
//
// CI runs the fixed seeds below. scripts/soak.sh runs as many as asked,
// through LUMVALE_FIELD_SOAK="FIRST:COUNT[:STEPS]".
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "field_world.h"
#include "release/versions.h"

using namespace lumvale;
using namespace lumvale::field;

namespace {

constexpr int CI_STEPS = 12;

// The same numbers from a seed on every system (the standard distributions
// are not fixed across libraries).
class Dice {
public:
    // The seed is mixed first: neighbouring seeds would otherwise give the
    // same numbers one step apart.
    explicit Dice(std::uint64_t seed) : state_(mix(seed ^ 0x6A09E667F3BCC909ull)) {}
    // splitmix64
    std::uint64_t next() { return mix(state_ += 0x9E3779B97F4A7C15ull); }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(below(static_cast<int>(items.size())))];
    }

private:
    static std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

std::vector<std::string> install_points(bool recovery) {
    std::vector<std::string> points = {"stage:download", "stage:extract", "stage:build"};
    for (const char* name : NAMES)
        for (const char* when : {":backup", ":staged", ":done"})
            points.push_back(std::string("install:") + name + when);
    points.insert(points.end(), {"install:extra", "stage:settings"});
    if (recovery) points.push_back("stage:recovery");
    return points;
}

std::vector<std::string> uninstall_points() {
    std::vector<std::string> points = {"uninstall:reset", "uninstall:launcher"};
    for (const char* name : NAMES)
        for (const char* when : {":staged", ":done"}) points.push_back(std::string("restore:") + name + when);
    return points;
}

// One sequence: its steps as they were taken, and the first thing found wrong.
class Sequence {
public:
    Sequence(std::uint64_t seed, int steps) : seed_(seed), steps_(steps), dice_(seed) {}

    // True when every step left the game sound.
    bool run() {
        // Where the player starts: the program's first update, or a
        // translation an older build installed without a record.
        if (dice_.chance(30)) {
            note("an older build of the program installs 1.0 without a record");
            w_.older_build_install("1.0");
        } else {
            note("the program is installed and updates");
            w_.lay_down_program();
            if (!after_update(w_.update(), "0", "0")) return false;
        }
        if (!look()) return false;
        for (int step = 0; step < steps_; ++step)
            if (!take_step() || !look()) return false;
        return true;
    }

    std::string report() const {
        std::ostringstream out;
        out << "seed " << seed_ << " (" << steps_ << " steps):\n";
        for (std::size_t i = 0; i < log_.size(); ++i) out << "  " << i + 1 << ". " << log_[i] << "\n";
        if (!found_.empty()) {
            out << "found:\n";
            for (const std::string& problem : found_) out << "  - " << problem << "\n";
        }
        out << "again: LUMVALE_FIELD_SOAK=" << seed_ << ":1:" << steps_ << " bash scripts/soak.sh\n";
        return out.str();
    }

private:
    void note(const std::string& text) { log_.push_back(text); }

    bool look() { return expect(w_.problems()); }
    bool expect(const std::vector<std::string>& problems) {
        w_.settle();
        found_ = problems;
        return found_.empty();
    }

    bool take_step() {
        if (uninstalled_) {
            if (dice_.chance(40)) return store_step();
            bool all_present = true;
            for (int b : w_.build) all_present = all_present && b != 0;
            if (all_present && dice_.chance(30)) {
                note("an older build of the program installs 1.0 without a record");
                w_.older_build_install("1.0");
            } else {
                note("the program is installed again and updates");
                w_.lay_down_program();
                const std::string before = w_.setting("lv_version");
                const std::string cached = w_.setting("lv_latest_version");
                if (!after_update(w_.update(), before, cached)) return false;
            }
            uninstalled_ = false;
            return true;
        }
        const int roll = dice_.below(100);
        if (roll < 28) return store_step();
        if (roll < 56) return program_step(true);
        if (roll < 70) return program_step(false);
        if (roll < 86) return uninstall_step();
        if (roll < 95) return damage_record();
        if (w_.newest() != "1.2") {
            note("the team publishes 1.2");
            w_.publish("1.2");
            return true;
        }
        return store_step();
    }

    bool store_step() {
        if (dice_.chance(30)) return chapter_step();
        std::string text = "the store:";
        bool any = false;
        const int scope = dice_.below(3);  // 0: every data file, 1: some, 2: none
        for (int i = 0; i < TARGETS; ++i) {
            if (scope == 2 || (scope == 1 && dice_.chance(50))) continue;
            const int kind = w_.build[i] == 0 ? 0 : dice_.below(10);
            std::string what;
            if (kind < 6) {
                w_.store_new_build(i);
                what = "build " + std::to_string(w_.build[i]);
            } else if (kind < 8) {
                std::vector<int> older(w_.history[i].begin(), w_.history[i].end());
                const int b = dice_.pick(older);
                w_.store_old_build(i, b);
                what = "build " + std::to_string(b) + "'s bytes back";
            } else {
                w_.store_remove(i);
                what = "removed";
            }
            text += std::string(any ? "," : "") + " " + NAMES[i] + " " + what;
            any = true;
        }
        if (dice_.chance(scope == 2 ? 50 : 30)) {
            w_.store_new_launcher();
            text += std::string(any ? "," : "") + " the launcher build " + std::to_string(w_.launcher_build);
            any = true;
        }
        note(any ? text : "the store checks the game and changes nothing");
        return true;
    }

    // The store drops one chapter's data file and changes nothing else, or
    // brings a dropped one back: a new build, or the very bytes it had.
    bool chapter_step() {
        std::vector<int> present, removed;
        for (int i = 1; i < TARGETS; ++i) (w_.build[i] == 0 ? removed : present).push_back(i);
        if (!removed.empty() && (present.empty() || dice_.chance(50))) {
            const int i = dice_.pick(removed);
            if (dice_.chance(50)) {
                w_.store_new_build(i);
                note(std::string("the store brings ") + NAMES[i] + " back as build " + std::to_string(w_.build[i]));
            } else {
                const int b = *w_.history[i].rbegin();
                w_.store_old_build(i, b);
                note(std::string("the store brings ") + NAMES[i] + " back with build " + std::to_string(b) +
                     "'s bytes, as it had them");
            }
            return true;
        }
        const int i = dice_.pick(present);
        w_.store_remove(i);
        note(std::string("the store removes ") + NAMES[i] + " alone");
        return true;
    }

    // A recovery (or an update) with one thing against it, or none.
    bool program_step(bool recovery) {
        Disturbance d;
        std::string how;
        const int roll = dice_.below(100);
        if (roll < 35) {
            how = "runs";
        } else if (roll < 42) {
            d.offline = true;
            how = "fails: the server is down";
        } else if (roll < 49) {
            d.patcher_refuses = true;
            how = "fails: the patcher refuses";
        } else if (roll < 55) {
            d.archive_missing = true;
            how = "fails: no release on the server";
        } else if (roll < 65) {
            d.close_at = dice_.chance(50) ? "download" : "build";
            how = "is cancelled at " + d.close_at;
        } else {
            d.kill_at = dice_.pick(install_points(recovery));
            how = "is killed at " + d.kill_at;
        }
        const std::string before = w_.setting("lv_version");
        const std::string cached = w_.setting("lv_latest_version");
        note(std::string(recovery ? "a recovery " : "an update ") + how);
        const ProgramRun run = recovery ? w_.recover(d) : w_.update(d);
        if (!d.kill_at.empty()) log_.back() += run.died_at_point ? "" : " (never got there: ran to its end)";
        // A kill point the run never reached leaves it undisturbed.
        const bool undisturbed = how == "runs" || (!d.kill_at.empty() && !run.died_at_point);
        if (!undisturbed) return true;
        if (recovery) {
            // A chapter the game removed is absent; only the root is required.
            if (w_.build[0] != 0 && !expect(w_.translated_problems())) {
                found_.insert(found_.begin(), "the recovery had nothing against it, yet:");
                return false;
            }
            return true;
        }
        return after_update(run, before, cached);
    }

    // An update that had nothing against it translates a game whose
    // settings did not name the newest version as installed: to the newest
    // version the settings knew when that is newer than the installed one
    // (the update then asks no server, as an uninstall cut off before its
    // end leaves it), else to the newest the server lists.
    bool after_update(const ProgramRun&, const std::string& before, const std::string& cached) {
        if (w_.build[0] == 0 || before == w_.newest()) return true;
        const std::string version = is_newer(cached, before) ? cached : w_.newest();
        if (!expect(w_.translated_problems(version))) {
            found_.insert(found_.begin(), "the update had nothing against it, yet:");
            return false;
        }
        return true;
    }

    bool uninstall_step() {
        Disturbance d;
        if (dice_.chance(45)) d.kill_at = dice_.pick(uninstall_points());
        note(d.kill_at.empty() ? "the uninstall" : "the uninstall is killed at " + d.kill_at);
        const ProgramRun run = w_.uninstall(d);
        if (!d.kill_at.empty() && !run.died_at_point) log_.back() += " (never got there: ran to its end)";
        if (run.died_at_point) return true;
        if (!expect(w_.uninstalled_problems())) {
            found_.insert(found_.begin(), "after the completed uninstall:");
            return false;
        }
        uninstalled_ = true;
        return true;
    }

    bool damage_record() {
        const fs::path record = translated_record_path(w_.game);
        std::vector<std::string> lines;
        std::istringstream text(test::read_file_or_empty(record));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        const int kind = dice_.below(4);
        std::error_code ignored;
        if (kind == 0) {
            note("the record is deleted");
            fs::remove(record, ignored);
        } else if (kind == 1) {
            note("the record is emptied");
            if (fs::exists(record)) test::write_file(record, "");
        } else if (kind == 2) {
            note("the record is cut to its first line");
            if (!lines.empty()) test::write_file(record, lines.front() + "\n");
        } else {
            note("a line of the record is garbled");
            if (!lines.empty()) {
                std::string& line = lines[static_cast<std::size_t>(dice_.below(static_cast<int>(lines.size())))];
                line = line.substr(0, line.size() / 2) + "#";
                std::string all;
                for (const std::string& l : lines) all += l + "\n";
                test::write_file(record, all);
            }
        }
        return true;
    }

    std::uint64_t seed_;
    int steps_;
    Dice dice_;
    World w_;
    bool uninstalled_ = false;
    std::vector<std::string> log_;
    std::vector<std::string> found_;
};

class FieldRandom : public ::testing::TestWithParam<std::uint64_t> {};

}  // namespace

TEST_P(FieldRandom, TheGameStaysSoundAfterEveryStep) {
    Sequence sequence(GetParam(), CI_STEPS);
    const bool clean = sequence.run();
    EXPECT_TRUE(clean) << sequence.report();
    if (clean) std::cout << sequence.report();
}

// The sanitizer builds run the first few (CMakeLists.txt); the others all.
#ifndef LUMVALE_FIXED_SEEDS
#define LUMVALE_FIXED_SEEDS 6
#endif
INSTANTIATE_TEST_SUITE_P(FixedSeeds, FieldRandom, ::testing::Range<std::uint64_t>(1, 1 + LUMVALE_FIXED_SEEDS));

// As many sequences as LUMVALE_FIELD_SOAK asks for ("FIRST:COUNT[:STEPS]"):
// the seeds FIRST to FIRST + COUNT - 1. Every seed runs, and a summary line
// tells how many ran clean.
TEST(FieldSoak, SeedsFromTheEnvironment) {
    const char* asked = std::getenv("LUMVALE_FIELD_SOAK");
    if (!asked || !*asked) GTEST_SKIP() << "LUMVALE_FIELD_SOAK is not set (scripts/soak.sh sets it)";
    unsigned long long first = 0, count = 0;
    int steps = CI_STEPS;
    char colon = 0, colon2 = 0;
    std::istringstream parse(asked);
    parse >> first >> colon >> count;
    ASSERT_TRUE(parse && colon == ':' && count > 0) << "LUMVALE_FIELD_SOAK=FIRST:COUNT[:STEPS], not " << asked;
    if (parse >> colon2 >> steps) {
        ASSERT_GT(steps, 0);
    }
    unsigned long long clean = 0;
    for (unsigned long long seed = first; seed < first + count; ++seed) {
        Sequence sequence(seed, steps);
        if (sequence.run()) {
            ++clean;
            std::cout << "seed " << seed << ": clean\n" << std::flush;
        } else {
            ADD_FAILURE() << sequence.report();
        }
    }
    std::cout << "soak: " << clean << " of " << count << " sequences of " << steps << " steps ran clean\n";
}
