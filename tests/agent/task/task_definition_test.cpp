// Task names, the agent's home and launch command, the user id, and the task
// definition byte for byte.
#include <gtest/gtest.h>

#include "../agent_test_util.h"
#include "agent/task.h"
#include "agent/task_text.h"
#include "platform/cmdline.h"
#include "platform/error.h"

#include <algorithm>
#include <map>

namespace fs = std::filesystem;
using namespace lumvale;
using namespace agent_test;

TEST(TaskDefinition, MatchesTheGoldenFileByteForByte) {
    TaskDefinitionValues values{
        make_user_id("DESKTOP-7<R>", "Игрок"),
        R"(C:\Users\Игрок\AppData\Local\Lumvale\lumvale-agent.exe)",
        R"(--watch --install-dir "D:\Games\Tom & Jerry\DELTARUNE 𝔇")",
        R"(D:\Games\Tom & Jerry\DELTARUNE 𝔇)",
    };
    std::string expected = read_file(golden("task_definition.xml"));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(encode_task_definition(task_definition_xml(values)), expected);

    // The file handed to schtasks holds the same bytes and is a new .xml file
    // in the temporary folder.
    TempDir temp;
    ScopedTempFolder temp_folder(temp.path);
    auto first = write_task_definition_file(task_definition_xml(values));
    auto second = write_task_definition_file(task_definition_xml(values));
    EXPECT_NE(first->path(), second->path());
    for (const auto* held : {first.get(), second.get()}) {
        EXPECT_TRUE(fs::equivalent(held->path().parent_path(), temp.path));
        EXPECT_EQ(held->path().extension(), ".xml");
        EXPECT_EQ(read_file(held->path()), expected);
    }
    // And it goes with its holder.
    first.reset();
    second.reset();
    EXPECT_TRUE(fs::is_empty(temp.path));
}

TEST(TaskDefinition, EscapesOnlyAmpersandAndAngleBrackets) {
    TaskDefinitionValues values{"a&b", "<cmd>", R"(--x "q&<>")", "w>&"};
    std::string xml = task_definition_xml(values);
    EXPECT_NE(xml.find("<UserId>a&amp;b</UserId>\n"), std::string::npos);
    EXPECT_NE(xml.find("<Command>&lt;cmd&gt;</Command>\n"), std::string::npos);
    EXPECT_NE(xml.find(R"(<Arguments>--x "q&amp;&lt;&gt;"</Arguments>)"), std::string::npos);
    EXPECT_NE(xml.find("<WorkingDirectory>w&gt;&amp;</WorkingDirectory>\n"), std::string::npos);
    // An empty user id stays a one-line leaf.
    EXPECT_NE(task_definition_xml({"", "c", "a", "w"}).find("      <UserId></UserId>\n"), std::string::npos);
}

TEST(TaskDefinition, UserIdTable) {
    struct Case {
        std::optional<std::string> domain, user;
        std::string expected;
    } cases[] = {
        {"WORKGROUP", "Игрок", "WORKGROUP\\Игрок"},
        {std::nullopt, "alice", "alice"},
        {"", "alice", "alice"},
        {"DOMAIN", std::nullopt, "DOMAIN"},
        {"DOMAIN", "", "DOMAIN"},
        {std::nullopt, std::nullopt, ""},
        {"", "", ""},
        {"\\\\DOMAIN\\", "\\bob\\\\", "DOMAIN\\\\\\bob"},
    };
    for (const auto& c : cases) {
        ScopedEnv domain("USERDOMAIN", c.domain);
        ScopedEnv user("USERNAME", c.user);
        EXPECT_EQ(agent_user_id(), c.expected) << c.domain.value_or("<unset>") << " / " << c.user.value_or("<unset>");
    }
}

TEST(TaskNames, FolderDigestIgnoresLetterCaseInEveryScript) {
    // Expected digests: the first 8 hex digits of SHA-1 of the lower-cased UTF-8 path.
    struct Case {
        std::string path, digest;
    } cases[] = {
        {R"(C:\Games\DELTARUNE)", "0cbedf25"},
        {R"(c:\games\deltarune)", "0cbedf25"},
        {R"(c:\GAMES\DeltaRune)", "0cbedf25"},
        {R"(D:\Игры\DELTARUNE)", "bbe1f8f5"},
        {R"(d:\ИГРЫ\deltarune)", "bbe1f8f5"},
        {R"(D:\ΠΑΙΧΝΊΔΙΑ\Ёлка)", "b3b562aa"},
        {R"(d:\παιχνίδια\ёЛКА)", "b3b562aa"},
        // Names of tasks registered by earlier builds: every one must still be found.
        {R"(E:\SteamLibrary\steamapps\common\DELTARUNE Chapter 1&2 — Полная Версия\Установка)", "81fb7f64"},
        {"F:\\\xC4\xB0stanbul\\Oyunlar\\DELTARUNE", "3d1b603f"},            // İ
        {"G:\\\xF0\x90\x90\x80\xF0\x90\x90\x81\\DELTARUNE", "763d7a87"},    // beyond the BMP
        {"H:\\\xD4\xB1\xD4\xB2 \xEF\xBC\xA1\xEF\xBC\xA2\\DR", "4ed22ffe"},  // Armenian, full-width
        {"/home/player/.local/share/Steam/steamapps/common/DELTARUNE", "34c5e51f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder_digest(path_from_utf8(c.path)), c.digest) << c.path;
        // One task per folder and user; the name of earlier builds still known.
        EXPECT_EQ(agent_task_name(path_from_utf8(c.path), "S-1-5-21-1004336348-1177238915-682003330-1001"),
                  "Lumvale Update Agent " + c.digest + " S-1-5-21-1004336348-1177238915-682003330-1001")
            << c.path;
        EXPECT_EQ(legacy_agent_task_name(path_from_utf8(c.path)), "Lumvale Update Agent " + c.digest) << c.path;
        EXPECT_EQ(agent_task_name(path_from_utf8(c.path), ""), "Lumvale Update Agent " + c.digest) << c.path;
    }
    EXPECT_NE(folder_digest(R"(C:\Games\DELTARUNE2)"), folder_digest(R"(C:\Games\DELTARUNE)"));
    // Two users sharing a folder get two tasks.
    EXPECT_NE(agent_task_name(R"(C:\Games\DELTARUNE)", "S-1-5-21-1-2-3-1001"),
              agent_task_name(R"(C:\Games\DELTARUNE)", "S-1-5-21-1-2-3-1002"));
}

TEST(TaskNames, AgentHomeAndFileNamePerPlatform) {
    TempDir home;
    ScopedEnv home_env("HOME", path_to_utf8(home.path));
    ScopedEnv profile_env("USERPROFILE", path_to_utf8(home.path));
    {
        ScopedEnv local("LOCALAPPDATA", "/data/Local");
        EXPECT_EQ(agent_home(Platform::Windows), fs::path("/data/Local") / "Lumvale");
    }
    for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv local("LOCALAPPDATA", unset);
        EXPECT_EQ(agent_home(Platform::Windows), home.path / "Lumvale");
    }
    EXPECT_EQ(agent_home(Platform::Mac), home.path / "Library" / "Application Support" / "Lumvale");
    EXPECT_EQ(agent_home(Platform::Other), home.path / ".local" / "share" / "Lumvale");
    EXPECT_EQ(agent_exe_name(Platform::Windows), "lumvale-agent.exe");
    EXPECT_EQ(agent_exe_name(Platform::Mac), "lumvale-agent");
    EXPECT_EQ(agent_exe_name(Platform::Other), "lumvale-agent");
}

TEST(TaskNames, LaunchCommandResolvesLinksAndQuotesTheFolder) {
    TempDir temp;
    fs::create_directories(temp.path / "real" / "Lumvale");
    // Through a link where the system lets us make one.
    std::error_code no_link;
    fs::create_directory_symlink(temp.path / "real", temp.path / "link", no_link);
    ScopedEnv local("LOCALAPPDATA", path_to_utf8(temp.path / (no_link ? "real" : "link")));
    struct Case {
        std::string folder, arguments;
    } cases[] = {
        {R"(C:\Games\DELTARUNE)", R"(--watch --install-dir "C:\Games\DELTARUNE")"},
        {R"(D:\)", R"(--watch --install-dir "D:\\")"},
        {R"(E:\Игры\DELTARUNE\)", R"(--watch --install-dir "E:\Игры\DELTARUNE\\")"},
    };
    for (const auto& c : cases) {
        LaunchCommand launch = agent_launch_command(path_from_utf8(c.folder), Platform::Windows);
        EXPECT_EQ(launch.command, fs::canonical(temp.path / "real" / "Lumvale") / "lumvale-agent.exe");
        EXPECT_EQ(launch.arguments, c.arguments);
    }
}

namespace {

// Environment-variable expansion as Task Scheduler applies it to a task's
// command, arguments and working folder: one pass, left to right; %NAME% of
// a defined variable (any letter case) becomes its value, which is not
// looked at again; any other '%' stays.
std::string expand_like_task_scheduler(const std::string& text, const std::map<std::string, std::string>& variables) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('%', at);
        if (open == std::string::npos) break;
        out += text.substr(at, open - at);
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            at = open;
            break;
        }
        const std::string name = utf8_to_lower(text.substr(open + 1, close - open - 1));
        auto found = std::find_if(variables.begin(), variables.end(),
                                  [&](const auto& entry) { return utf8_to_lower(entry.first) == name; });
        if (found != variables.end()) {
            out += found->second;
            at = close + 1;
        } else {
            out += text.substr(open, close - open);
            at = close;  // the closing '%' may open the next name
        }
    }
    return out + text.substr(std::min(at, text.size()));
}

// The text of one leaf of the definition; nullopt when it is left out.
std::optional<std::string> leaf_text(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const std::size_t start = xml.find(open);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = xml.find(close, start);
    return xml.substr(start + open.size(), end - start - open.size());
}

}  // namespace

// Task Scheduler expands %NAME% in a task's command, arguments and working
// folder with no escape: a game folder or an agent home holding a '%' must
// reach the agent as it is, while an ordinary one is written as before.
TEST(TaskDefinition, PercentSignsInFoldersSurviveTheExpansion) {
    TempDir temp;
    const fs::path root = fs::canonical(temp.path);
    const fs::path plain_local = root / "Local";
    const fs::path percent_local = root / "Users" / "a%PATH%b" / "Local";
    for (const fs::path& local : {plain_local, percent_local}) fs::create_directories(local / "Lumvale");
    const std::map<std::string, std::string> base_variables = {
        {"Path", R"(C:\Windows\system32)"}, {"USERNAME", "attacker"}, {"TEMP", R"(C:\Temp)"}};
    const std::string folders[] = {
        R"(C:\Games\DELTARUNE)",        R"(D:\Games\100% DELTARUNE)", R"(D:\%PATH%\DELTARUNE)",
        R"(E:\%username%%TEMP%\Игры\)", R"(F:\%%\%NOPE%\x)",
    };
    for (const fs::path& local : {plain_local, percent_local}) {
        ScopedEnv local_env("LOCALAPPDATA", path_to_utf8(local));
        std::map<std::string, std::string> variables = base_variables;
        variables["LOCALAPPDATA"] = path_to_utf8(local);
        const fs::path executable = fs::canonical(local / "Lumvale") / "lumvale-agent.exe";
        for (const std::string& folder : folders) {
            SCOPED_TRACE(path_to_utf8(local) + " | " + folder);
            const bool percent_folder = folder.find('%') != std::string::npos;
            const TaskDefinitionValues values = agent_task_values(path_from_utf8(folder), Platform::Windows);
            const std::string xml = task_definition_xml(values);
            const auto command = leaf_text(xml, "Command");
            const auto arguments = leaf_text(xml, "Arguments");
            const auto working = leaf_text(xml, "WorkingDirectory");
            ASSERT_TRUE(command && arguments);
            // What the task starts, once expanded, is the agent and its folder.
            EXPECT_EQ(expand_like_task_scheduler(*command, variables), path_to_utf8(executable));
            const std::string expanded_arguments = expand_like_task_scheduler(*arguments, variables);
            const std::string prefix = R"(--watch --install-dir ")";
            ASSERT_EQ(expanded_arguments.compare(0, prefix.size(), prefix), 0) << expanded_arguments;
            ASSERT_EQ(expanded_arguments.back(), '"');
            const std::string value =
                expanded_arguments.substr(prefix.size(), expanded_arguments.size() - prefix.size() - 1);
            EXPECT_EQ(decode_path_argument(value), folder);
            if (percent_folder) {
                EXPECT_EQ(arguments->find('%'), std::string::npos) << *arguments;
                EXPECT_FALSE(working.has_value()) << *working;
            } else {
                // The ordinary task text, unchanged.
                EXPECT_EQ(*arguments, prefix + folder + "\"");
                EXPECT_EQ(working, folder);
            }
            if (local == plain_local) {
                EXPECT_EQ(*command, path_to_utf8(executable));
            } else {
                // The home's '%' reaches the task only through the variable.
                EXPECT_EQ(*command, "%LOCALAPPDATA%" + path_to_utf8(executable).substr(path_to_utf8(local).size()));
            }
        }
    }
    // An agent executable whose '%' lies outside LOCALAPPDATA cannot be
    // written so that it survives: no task is made.
    ScopedEnv local_env("LOCALAPPDATA", path_to_utf8(plain_local));
    fs::create_directories(root / "50%home%");
    set_agent_home(root / "50%home%");
    EXPECT_THROW(agent_task_values(R"(C:\Games\DELTARUNE)", Platform::Windows), Error);
    set_agent_home({});
}
