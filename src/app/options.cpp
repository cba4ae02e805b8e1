// Hand-written parser of the command line: long options only plus -h/--help,
// unambiguous prefixes, values after "=" or as the next argument, one
// exclusive group of role flags, no positional arguments.
#include "app/options.h"
#include "platform/interactive.h"

#include "platform/args.h"
#include "platform/cmdline.h"
#include "platform/utf8.h"
#include "release/versions.h"
#include "settings/product.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

namespace lumvale {

namespace {

// The parser's description; the same text is the window title.

enum class Kind { Help, GroupFlag, Flag, Text, Integer };

// One row of the table that the parser, the usage line and the help text all read. The kind
// decides which pointer is set: `flag` for Flag and GroupFlag, `text` for Text, neither for Help
// and Integer. parse_args goes through these pointers without testing them, so a row whose pointer
// doesn't fit its kind would crash it.
struct OptionSpec {
    const char* name;  // without the leading "--"
    Kind kind;
    bool Options::*flag;
    std::string Options::*text;
    // Null for options that take no value; otherwise printed after the name in usage and help.
    const char* metavar;
    const char* help;
};

// The order of the rows is the order in usage and help. The table is built once and stays put,
// because parse_args keeps pointers to its rows and tells options apart by comparing them.
const std::vector<OptionSpec>& option_specs() {
    static const std::vector<OptionSpec> specs = {
        {"help", Kind::Help, nullptr, nullptr, nullptr, "показать эту справку и выйти"},
        {"check", Kind::GroupFlag, &Options::check, nullptr, nullptr,
         "проверить, есть ли новая версия перевода, и записать её в файл настроек"},
        {"patch", Kind::GroupFlag, &Options::patch, nullptr, nullptr,
         "открыть окно, сбросить запрос игры и сразу начать обновление"},
        {"consume-request", Kind::GroupFlag, &Options::consume_request, nullptr, nullptr,
         "сообщить о запросе обновления от игры (код 10) и сбросить его"},
        {"watch", Kind::GroupFlag, &Options::watch, nullptr, nullptr, "запустить фоновый агент наблюдения"},
        {"install-agent", Kind::GroupFlag, &Options::install_agent, nullptr, nullptr,
         "установить и запустить задачу агента"},
        {"remove-agent", Kind::GroupFlag, &Options::remove_agent, nullptr, nullptr,
         "остановить и удалить задачу агента"},
        {"uninstall", Kind::GroupFlag, &Options::uninstall, nullptr, nullptr, "удалить перевод и программу"},
        {"recover", Kind::GroupFlag, &Options::recover, nullptr, nullptr, "восстановить перевод после обновления игры"},
        {"selftest", Kind::GroupFlag, &Options::selftest, nullptr, nullptr, "проверить подпись самопроверки"},
        {"install-dir", Kind::Text, nullptr, &Options::install_dir, "ПАПКА",
         "папка игры (по умолчанию папка программы)"},
        {"wrapper", Kind::Flag, &Options::wrapper, nullptr, nullptr,
         "режим запускателя: не запускать игру самой, а вернуть код 10"},
        {"interval", Kind::Integer, nullptr, nullptr, "СЕКУНДЫ", "пауза между шагами агента (по умолчанию 5)"},
        {"versions-url", Kind::Text, nullptr, &Options::versions_url, "URL", "адрес подписанного списка версий"},
        {"base-url", Kind::Text, nullptr, &Options::base_url, "URL", "базовый адрес файлов версий"},
        {"offline-archive", Kind::Text, nullptr, &Options::offline_archive, "ФАЙЛ",
         "установить перевод из архива patch.zip на диске (рядом с ним — его подпись patch.zip.sig)"},
        {"offline-version", Kind::Text, nullptr, &Options::offline_version, "ВЕРСИЯ",
         "версия перевода в архиве --offline-archive"},
        {"ini-path", Kind::Text, nullptr, &Options::ini_path, "ФАЙЛ",
         "файл настроек (для запуска с правами администратора)"},
        {"agent-home", Kind::Text, nullptr, &Options::agent_home, "ПАПКА",
         "папка агента (для запуска с правами администратора)"},
    };
    return specs;
}

// Two passes over the table, so that the group flags share one bracket, "[--check | --patch |
// ...]", and every other option gets its own, as in "[--install-dir ПАПКА]". Help is skipped in
// both because "[-h]" is already in the opening text.
std::string usage_line(const std::string& program) {
    std::string line = "использование: " + program + " [-h] [";
    bool first = true;
    for (const auto& spec : option_specs()) {
        if (spec.kind != Kind::GroupFlag) continue;
        line += first ? "" : " | ";
        line += std::string("--") + spec.name;
        first = false;
    }
    line += "]";
    for (const auto& spec : option_specs()) {
        if (spec.kind == Kind::GroupFlag || spec.kind == Kind::Help) continue;
        line += std::string(" [--") + spec.name;
        if (spec.metavar) line += std::string(" ") + spec.metavar;
        line += "]";
    }
    return line + "\n";
}

// Builds a new result, so options read before the error don't travel with it. Nothing is printed
// here: the argc/argv overload writes `err` and ends the process with code 2.
ParseResult rejected(const std::string& program, const std::string& reason) {
    ParseResult result;
    result.exit_code = 2;
    result.err = usage_line(program) + program + ": ошибка: " + reason + "\n";
    return result;
}

// "-5" and "-.5" are values, not options.
bool looks_like_negative_number(const std::string& arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    bool dot = false, digit = false;
    for (std::size_t i = 1; i < arg.size(); ++i) {
        char c = arg[i];
        if (c >= '0' && c <= '9') digit = true;
        else if (c == '.' && !dot) dot = true;
        else return false;
    }
    // At least one digit, and no dot at the end: "-5" and "-.5" pass, "-." and "-5." don't. A
    // second dot has already failed in the loop.
    return digit && !(dot && arg.back() == '.');
}

// Decides whether the next argument may serve as a value. A lone "-" is no option here, so
// "--install-dir -" takes it as the folder.
bool looks_like_option(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && !looks_like_negative_number(arg);
}

// A whole number in int range: optional sign and ASCII digits, nothing else.
bool parse_integer(const std::string& text, int& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Catches the empty text and a sign with no digits after it.
    if (i == text.size()) return false;
    long long value = 0;
    // The negative side reaches one further: with a 32-bit int, "-2147483648" is accepted but
    // "2147483648" is not. The minimum is widened before it is negated, since its positive
    // counterpart doesn't fit in an int.
    const long long limit =
        negative ? -static_cast<long long>(std::numeric_limits<int>::min()) : std::numeric_limits<int>::max();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Tested after each digit, so `value` never grows past about ten times the limit and can't
        // overflow, however long the text is.
        if (value > limit) return false;
    }
    // `out` is written only on success; after a false return it holds what the caller put there.
    out = static_cast<int>(negative ? -value : value);
    return true;
}

// The settings file under its own name (letter case aside, as on Windows).
// Either separator ends a folder, so a Windows path reads the same anywhere.
bool names_settings_file(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    // Only the given path is lowered, so INI_FILE itself has to be in lower case for anything to
    // match.
    return ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1)) == INI_FILE;
}

}  // namespace

std::string help_text(const std::string& program) {
    std::string text = usage_line(program) + "\n" + APP_TITLE + "\n\nпараметры:\n";
    for (const auto& spec : option_specs()) {
        std::string left = spec.kind == Kind::Help ? "  -h, --help" : std::string("  --") + spec.name;
        if (spec.metavar) left += std::string(" ") + spec.metavar;
        // Pad by characters, not bytes: metavars are Cyrillic.
        std::size_t width = 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted. "
        // --install-dir ПАПКА" is 26 bytes but 21 characters, so 7 spaces follow.
        for (unsigned char c : left) width += (c & 0xC0) != 0x80;
        // The help starts in column 28. A left part that wide or wider keeps its line, and the
        // help goes on the next one, indented to the same column.
        if (width < 28) left += std::string(28 - width, ' ');
        else left += "\n" + std::string(28, ' ');
        text += left + spec.help + "\n";
    }
    // The sentence names the first and last group flags of the table, so these rows must stay
    // together, with --check first and --selftest last.
    text += "\nЗа раз можно указать только один из параметров от --check до --selftest.\n";
    return text;
}

// Reads the arguments from left to right and stops at the first error or at a help option; rules
// that involve several options are checked after the loop. Help therefore wins over mistakes that
// come after it, but not over those before it.
ParseResult parse_args(const std::vector<std::string>& args, const std::string& program) {
    ParseResult result;
    Options& options = result.options;
    const OptionSpec* group_choice = nullptr;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // Everything after "--" is positional, and none is accepted.
            if (i + 1 < args.size()) return rejected(program, "лишний аргумент: " + args[i + 1]);
            // A closing "--" with nothing behind it is accepted, and the checks after the loop
            // still run.
            break;
        }
        if (arg == "-h") {
            result.exit_code = 0;
            result.out = help_text(program);
            return result;
        }
        // The empty argument, a lone "-", plain words and negative numbers all count as positional
        // when no option before them took them as its value.
        if (arg.size() < 2 || arg[0] != '-' || looks_like_negative_number(arg))
            return rejected(program, "лишний аргумент: " + arg);
        // One dash is valid only for "-h", handled above; short flags can't be joined and "-check"
        // is unknown.
        if (arg[1] != '-') return rejected(program, "неизвестный параметр: " + arg);

        std::size_t eq = arg.find('=');
        // Split at the first "=", so a value may hold more of them: "--base-url=a=b" gives the
        // name "base-url" and the value "a=b".
        std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> joined;
        // "--name=" sets `joined` to an empty string, which differs from no "=" at all: the next
        // argument is then not taken as the value.
        if (eq != std::string::npos) joined = arg.substr(eq + 1);

        // An exact name wins; otherwise the name must be the prefix of exactly one option.
        const OptionSpec* spec = nullptr;
        std::vector<const OptionSpec*> candidates;
        for (const auto& candidate : option_specs()) {
            std::string full = candidate.name;
            if (full == name) {
                spec = &candidate;
                break;
            }
            // "--pat" finds only --patch, while "--install" fits both --install-agent and
            // --install-dir and is refused as ambiguous. The empty name, as in "--=x", would be a
            // prefix of everything and is kept out, so it ends as unknown. A new option can make a
            // short form that works today ambiguous.
            if (!name.empty() && full.compare(0, name.size(), name) == 0) candidates.push_back(&candidate);
        }
        if (!spec) {
            if (candidates.empty()) return rejected(program, "неизвестный параметр: " + arg);
            if (candidates.size() > 1) {
                std::string list;
                for (const auto* c : candidates) list += std::string(list.empty() ? "" : ", ") + "--" + c->name;
                return rejected(program, "неоднозначный параметр: --" + name + " (подходят " + list + ")");
            }
            spec = candidates.front();
        }
        const std::string long_name = std::string("--") + spec->name;

        if (spec->kind == Kind::Help || spec->kind == Kind::GroupFlag || spec->kind == Kind::Flag) {
            // Even an empty value is refused, so "--check=" fails.
            if (joined) return rejected(program, "параметр " + long_name + " не принимает значения");
            if (spec->kind == Kind::Help) {
                result.exit_code = 0;
                result.out = help_text(program);
                return result;
            }
            if (spec->kind == Kind::GroupFlag) {
                // Repeating the same role flag is harmless; only two different ones exclude each
                // other.
                if (group_choice && group_choice != spec)
                    return rejected(program,
                                    "параметр " + long_name + " нельзя указывать вместе с --" + group_choice->name);
                group_choice = spec;
            }
            options.*(spec->flag) = true;
            continue;
        }

        std::string value;
        if (joined) {
            // A joined value is taken as it is, even if it looks like an option:
            // "--install-dir=--check" works, "--install-dir --check" doesn't.
            value = *joined;
        } else if (i + 1 < args.size() && !looks_like_option(args[i + 1]) && args[i + 1] != "--") {
            // Moves the loop's own index, so the value isn't read again as an argument.
            value = args[++i];
        } else {
            return rejected(program, "параметру " + long_name + " нужно значение");
        }
        if (spec->kind == Kind::Integer) {
            int number = 0;
            if (!parse_integer(value, number))
                return rejected(program, "значение " + long_name + " должно быть целым числом: " + value);
            // The Integer kind has no pointer in the table and writes straight to `interval`; a
            // second option of this kind would need a target of its own. Range is not checked here
            // beyond that of int.
            options.interval = number;
        } else {
            // When an option is given twice, the last value stays.
            options.*(spec->text) = value;
        }
    }
    // A task writes a folder holding a '%' in a form Task Scheduler leaves alone.
    options.install_dir = decode_path_argument(options.install_dir);
    // Another user's files are named only to the roles an elevated twin
    // plays; anywhere else they would let any caller point a role at any folder.
    if ((!options.ini_path.empty() || !options.agent_home.empty()) && !options.recover && !options.uninstall)
        return rejected(program,
                        "параметры --ini-path и --agent-home допустимы только вместе с --recover или --uninstall");
    // Emptiness stands for "not given", so "--offline-version=" beside an archive is refused as
    // well.
    if (options.offline_archive.empty() != options.offline_version.empty())
        return rejected(program, "параметры --offline-archive и --offline-version указываются только вместе");
    if (!options.offline_archive.empty()) {
        // Only the window installs; a recovery twin is handed the archive too.
        if (group_choice && group_choice->flag != &Options::patch && group_choice->flag != &Options::recover)
            return rejected(
                program, std::string("параметр --offline-archive нельзя указывать вместе с --") + group_choice->name);
        if (!is_valid_version(options.offline_version))
            return rejected(program, "значение --offline-version должно быть номером версии, например 1.2.10: " +
                                         options.offline_version);
    }
    // Only the last part of the path is compared; the folder is free. run_main later puts this
    // path into the environment as the settings file.
    if (!options.ini_path.empty() && !names_settings_file(options.ini_path))
        return rejected(program, std::string("параметр --ini-path должен указывать файл ") + INI_FILE);
    // Set only here, after every check. Help and rejected arguments return earlier, which is how
    // the overload below knows it has to print and exit.
    result.run = true;
    return result;
}

// argv[0] only lends its file name to the messages. It may be absent, null or empty, or end in a
// separator and so have no file name; the default name stays then.
Options parse_args(int argc, char** argv) {
    std::string program = "lumvale-updater";
    if (argc > 0 && argv[0] && *argv[0]) {
        std::string name = std::filesystem::path(argv[0]).filename().string();
        if (!name.empty()) program = name;
    }
    // The list must not contain the program's own name, which would be refused as a positional
    // argument.
    ParseResult result = parse_args(process_arguments(argc, argv), program);
    if (!result.run) {
        // A window program started from a console prints to it.
        attach_parent_console();
        std::fputs(result.out.c_str(), stdout);
        std::fputs(result.err.c_str(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        // Ends the process here, so callers only get options that passed every check. Locals up
        // the stack aren't destroyed by std::exit; run_main calls this before it creates its
        // roles, so no guard is held yet.
        std::exit(result.exit_code);
    }
    return result.options;
}

}  // namespace lumvale
