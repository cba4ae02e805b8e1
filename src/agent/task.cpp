#include "agent/task.h"

#include <algorithm>

#include "agent/task_text.h"
#include "platform/cmdline.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/tempfile.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {
fs::path& explicit_agent_home() {
    static fs::path home;
    return home;
}
}  // namespace

void set_agent_home(const fs::path& home) { explicit_agent_home() = home; }

fs::path agent_home(Platform platform) {
    if (!explicit_agent_home().empty()) return explicit_agent_home();
    switch (platform) {
        case Platform::Windows: {
            auto local = get_env("LOCALAPPDATA");
            fs::path base = (local && !local->empty()) ? path_from_utf8(*local) : home_dir();
            return base / AGENT_HOME_NAME;
        }
        case Platform::Mac: return home_dir() / "Library" / "Application Support" / AGENT_HOME_NAME;
        case Platform::Other: break;
    }
    return home_dir() / ".local" / "share" / AGENT_HOME_NAME;
}

std::string agent_exe_name(Platform platform) {
    return platform == Platform::Windows ? "lumvale-agent.exe" : "lumvale-agent";
}

fs::path agent_executable(Platform platform) { return agent_home(platform) / agent_exe_name(platform); }

std::string folder_digest(const fs::path& game_dir) {
    // Only letter case is levelled here. Another spelling of the same folder, such as a relative
    // path, gives another digest, so creating and removing a task must start from the same path
    // text.
    return sha1_hex(utf8_to_lower(path_to_utf8(game_dir))).substr(0, 8);
}

std::string agent_task_name(const fs::path& game_dir, const std::string& user_sid) {
    const std::string legacy = legacy_agent_task_name(game_dir);
    // Without a SID both names are equal, so code handling the two may meet one task twice.
    return user_sid.empty() ? legacy : legacy + " " + user_sid;
}

std::string legacy_agent_task_name(const fs::path& game_dir) { return AGENT_TASK_PREFIX + folder_digest(game_dir); }

LaunchCommand agent_launch_command(const fs::path& game_dir, Platform platform) {
    LaunchCommand launch;
    launch.command = resolve_path(agent_executable(platform));
    launch.arguments =
        "--watch --install-dir " + quote_windows_argument(task_safe_path_argument(path_to_utf8(game_dir)), true);
    return launch;
}

namespace {

// The executable's path as the task's command, written so that expanding
// environment variables in it gives the path back.
std::string task_command_text(const fs::path& command) {
    const std::string text = path_to_utf8(command);
    if (text.find('%') == std::string::npos) return text;
    const auto fail = [&] {
        return Error("Путь агента " + text + " содержит знак %, который планировщик заданий заменил бы");
    };
    const auto local = get_env("LOCALAPPDATA");
    if (!local || local->empty()) throw fail();
    std::error_code error;
    std::string base = path_to_utf8(resolve_path(path_from_utf8(*local), error));
    if (error) throw fail();
    while (base.size() > 1 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    const std::string rest = text.substr(std::min(base.size(), text.size()));
    const bool inside = text.size() > base.size() &&
                        utf8_to_lower(text.substr(0, base.size())) == utf8_to_lower(base) &&
                        (rest.front() == '\\' || rest.front() == '/');
    if (!inside || rest.find('%') != std::string::npos) throw fail();
    return "%LOCALAPPDATA%" + rest;
}

}  // namespace

TaskDefinitionValues agent_task_values(const fs::path& game_dir, Platform platform) {
    const LaunchCommand launch = agent_launch_command(game_dir, platform);
    const std::string folder = path_to_utf8(game_dir);
    return TaskDefinitionValues{agent_user_id(), task_command_text(launch.command), launch.arguments,
                                folder.find('%') == std::string::npos ? folder : std::string()};
}

std::string make_user_id(const std::string& domain, const std::string& user) {
    std::string id = domain + "\\" + user;
    size_t first = id.find_first_not_of('\\');
    if (first == std::string::npos) return "";
    size_t last = id.find_last_not_of('\\');
    return id.substr(first, last - first + 1);
}

std::string agent_user_id() {
    return make_user_id(get_env("USERDOMAIN").value_or(""), get_env("USERNAME").value_or(""));
}

namespace {

// Enough for element text, where quotes may stand as they are; not for attribute values. Going
// byte by byte is fine in UTF-8, whose multi-byte sequences never contain these ASCII characters.
std::string escape_xml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string task_definition_xml(const TaskDefinitionValues& values) {
    std::string xml;
    auto line = [&](int depth, const std::string& text) {
        xml.append(static_cast<size_t>(depth) * 2, ' ');
        xml += text;
        xml += '\n';
    };
    // Content goes in unescaped, so callers pass variable text through escape_xml first.
    auto leaf = [&](int depth, const std::string& name, const std::string& content) {
        line(depth, "<" + name + ">" + content + "</" + name + ">");
    };
    // Becomes true only after encode_task_definition; the string returned here is still UTF-8.
    line(0, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
    line(0, "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">");
    line(1, "<RegistrationInfo>");
    leaf(2, "Description", AGENT_TASK_DESCRIPTION);
    line(1, "</RegistrationInfo>");
    line(1, "<Triggers>");
    line(2, "<LogonTrigger>");
    leaf(3, "Enabled", "true");
    line(2, "</LogonTrigger>");
    line(1, "</Triggers>");
    line(1, "<Principals>");
    line(2, "<Principal id=\"Author\">");
    leaf(3, "UserId", escape_xml(values.user_id));
    // Runs in the user's logged-on session, which the agent needs to open the recovery window
    // there.
    leaf(3, "LogonType", "InteractiveToken");
    leaf(3, "RunLevel", "LeastPrivilege");
    line(2, "</Principal>");
    line(1, "</Principals>");
    line(1, "<Settings>");
    leaf(2, "MultipleInstancesPolicy", "IgnoreNew");
    // Task Scheduler's default is true for this and the next setting, which would keep the agent
    // off on battery power.
    leaf(2, "DisallowStartIfOnBatteries", "false");
    leaf(2, "StopIfGoingOnBatteries", "false");
    leaf(2, "AllowHardTerminate", "true");
    leaf(2, "StartWhenAvailable", "true");
    leaf(2, "RunOnlyIfNetworkAvailable", "false");
    line(2, "<IdleSettings>");
    leaf(3, "StopOnIdleEnd", "false");
    leaf(3, "RestartOnIdle", "false");
    line(2, "</IdleSettings>");
    leaf(2, "AllowStartOnDemand", "true");
    leaf(2, "Enabled", "true");
    leaf(2, "Hidden", "true");
    // Zero means no limit; the default would end the agent after three days.
    leaf(2, "ExecutionTimeLimit", "PT0S");
    leaf(2, "Priority", "7");
    line(2, "<RestartOnFailure>");
    leaf(3, "Interval", "PT5M");
    leaf(3, "Count", "3");
    line(2, "</RestartOnFailure>");
    line(1, "</Settings>");
    // The context must equal the Principal's id above.
    line(1, "<Actions Context=\"Author\">");
    line(2, "<Exec>");
    leaf(3, "Command", escape_xml(values.command));
    leaf(3, "Arguments", escape_xml(values.arguments));
    if (!values.working_dir.empty()) leaf(3, "WorkingDirectory", escape_xml(values.working_dir));
    line(2, "</Exec>");
    line(1, "</Actions>");
    line(0, "</Task>");
    return xml;
}

std::string encode_task_definition(const std::string& xml) {
    std::string with_crlf;
    with_crlf.reserve(xml.size() + xml.size() / 16);
    for (size_t i = 0; i < xml.size(); ++i) {
        // Only a bare LF gains a CR: "a\nb\r\n" becomes "a\r\nb\r\n".
        if (xml[i] == '\n' && (i == 0 || xml[i - 1] != '\r')) with_crlf += '\r';
        with_crlf += xml[i];
    }
    std::string bytes = "\xFF\xFE";
    // Low byte first whatever the host's byte order: U+0416 is stored as 16 04. ASCII characters
    // yield zero bytes, so the result must be handled by its size, not as a C string.
    for (char16_t unit : utf8_to_utf16(with_crlf)) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

std::unique_ptr<HeldTempFile> write_task_definition_file(const std::string& xml) {
    try {
        return std::make_unique<HeldTempFile>("lumvale-task-", ".xml", encode_task_definition(xml));
    } catch (const Error& error) {
        throw Error(std::string("Не удалось записать определение задачи: ") + error.what());
    }
}

}  // namespace lumvale
