// The failure log: whole entries, bounded, the oldest dropped first.
#include "agent/failure_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/agent_files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace lumvale {
namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FailureLog, KeepsTheNewestWholeEntriesWithinItsLimit) {
    struct Case {
        std::string log, entry;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"", "[1] a\n", 100, "[1] a\n"},
        {"[1] a\n", "[2] b\n", 100, "[1] a\n[2] b\n"},
        {"[1] a\n[2] b\n", "[3] c\n", 12, "[2] b\n[3] c\n"},
        {"[1] a\nmore\n[2] b\n", "[3] c\n", 13, "[2] b\n[3] c\n"},  // a line break inside an entry is no entry's start
        {"[1] a\n", "[2] " + std::string(20, 'x') + "\n", 10, "[2] xxxxxx"},
        {"[1] a\n", "[2] ж\n", 5, "[2] "},  // never half a letter
    };
    for (const Case& c : cases) EXPECT_EQ(append_bounded(c.log, c.entry, c.limit), c.expected) << c.log << c.entry;
}

TEST(FailureLog, WritesBesideTheAgentLogAndStaysBounded) {
    test::TempDir dir;
    const fs::path game = dir.path / "game";
    // No game folder: nothing is made.
    log_failure(game, "lost");
    EXPECT_FALSE(fs::exists(game));
    fs::create_directories(game);
    const std::string line(1000, 'x');
    for (int i = 0; i < 400; ++i) log_failure(game, std::to_string(i) + " " + line);
    const fs::path path = failure_log_path(game);
    EXPECT_EQ(path, agent_dir(game) / "errors.log");
    const std::string log = read_all(path);
    EXPECT_LE(log.size(), FAILURE_LOG_LIMIT);
    EXPECT_GT(log.size(), FAILURE_LOG_LIMIT / 2);
    EXPECT_EQ(log.front(), '[');
    EXPECT_NE(log.find("] 399 " + line), std::string::npos);
    EXPECT_EQ(log.find("] 0 " + line), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(path) += ".tmp"));
}

}  // namespace
}  // namespace lumvale
