// The command-line parser, called directly.
#include <gtest/gtest.h>

#include "app/options.h"
#include "lumvale/build_config.h"

using namespace lumvale;

namespace {

using Args = std::vector<std::string>;

// Renders the options as one comparable string: the flags that are on come first, then the values
// that differ from their defaults, each item followed by a space. The order is that of the
// statements here, not of the command line, so "--watch --install-dir /g --interval 1 --wrapper"
// gives "watch wrapper dir=/g interval=1 ". An expected string in the tables has to follow this
// order and keep its trailing space; an option added here shifts every string that holds it
// together with a later one.
std::string fields(const Options& o) {
    std::string s;
    auto flag = [&](const char* name, bool on) {
        if (on) s += std::string(name) + " ";
    };
    flag("check", o.check);
    flag("patch", o.patch);
    flag("consume_request", o.consume_request);
    flag("watch", o.watch);
    flag("install_agent", o.install_agent);
    flag("remove_agent", o.remove_agent);
    flag("uninstall", o.uninstall);
    flag("recover", o.recover);
    flag("selftest", o.selftest);
    flag("wrapper", o.wrapper);
    // An empty string counts as not given, so "--install-dir=" and "--install-dir" with an empty
    // argument both leave no trace in the result.
    if (!o.install_dir.empty()) s += "dir=" + o.install_dir + " ";
    // An interval equal to the default prints nothing, whether it was given or not; a table row
    // that is to show the option was read needs another number, such as 0 or 7.
    if (o.interval != AGENT_DEFAULT_INTERVAL) s += "interval=" + std::to_string(o.interval) + " ";
    // The list address has a default of its own and does not follow --base-url: the row that gives
    // only --base-url expects "base=..." and no "versions=" item.
    if (o.versions_url != std::string(build::BUILDS_URL) + "versions") s += "versions=" + o.versions_url + " ";
    if (o.base_url != build::BUILDS_URL) s += "base=" + o.base_url + " ";
    if (!o.ini_path.empty()) s += "ini=" + o.ini_path + " ";
    if (!o.agent_home.empty()) s += "home=" + o.agent_home + " ";
    if (!o.offline_archive.empty()) s += "archive=" + o.offline_archive + " ";
    if (!o.offline_version.empty()) s += "archive_version=" + o.offline_version + " ";
    return s;
}

}  // namespace

// An empty string from fields() covers the flags and paths. The literal 5 is needed besides it,
// because fields() compares with the constant itself and would stay silent if that constant
// changed.
TEST(Options, Defaults) {
    ParseResult result = parse_args({});
    ASSERT_TRUE(result.run);
    EXPECT_EQ(fields(result.options), "");
    EXPECT_EQ(result.options.interval, 5);
    EXPECT_EQ(result.options.versions_url, std::string(build::BUILDS_URL) + "versions");
    EXPECT_EQ(result.options.base_url, build::BUILDS_URL);
}

// Each row pairs the arguments with the full fields() string. The rows fix these rules: a
// shortened name works when it fits one option only ("--u", but "--wa" and "--wr"); a repeated
// value option keeps the last value (a, then b, gives b); a value that looks like an option must
// be joined with "=", while "-" and negative numbers may stand apart; the interval spans the whole
// signed 32-bit range, ends included. In the "?hex:" row two digits make one character: 44 is D,
// 3a the colon, 25 the percent sign.
TEST(Options, AcceptedCommandLines) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--check"}, "check "},
        {{"--offline-archive", "D:\\disk\\patch.zip", "--offline-version=1.2.10"},
         "archive=D:\\disk\\patch.zip archive_version=1.2.10 "},
        {{"--patch", "--offline-a", "p.zip", "--offline-v", "2"}, "patch archive=p.zip archive_version=2 "},
        {{"--recover", "--offline-archive", "p.zip", "--offline-version", "1.0"},
         "recover archive=p.zip archive_version=1.0 "},
        {{"--cons"}, "consume_request "},
        {{"--consume-request"}, "consume_request "},
        {{"--sel"}, "selftest "},
        {{"--u"}, "uninstall "},
        {{"--wa"}, "watch "},
        {{"--wr"}, "wrapper "},
        {{"--install-a"}, "install_agent "},
        {{"--rem"}, "remove_agent "},
        {{"--rec"}, "recover "},
        {{"--pa"}, "patch "},
        {{"--patch", "--wrapper"}, "patch wrapper "},
        {{"--check", "--check"}, "check "},
        {{"--install-dir", "/g"}, "dir=/g "},
        {{"--install-dir=/g"}, "dir=/g "},
        {{"--install-d", "rel dir"}, "dir=rel dir "},
        {{"--install-dir="}, ""},
        {{"--install-dir", ""}, ""},
        {{"--install-dir", "-"}, "dir=- "},
        {{"--install-dir=--check"}, "dir=--check "},
        {{"--install-dir", "a", "--install-dir", "b"}, "dir=b "},
        {{"--interval", "-3"}, "interval=-3 "},
        {{"--interval=0"}, "interval=0 "},
        {{"--int", "+7"}, "interval=7 "},
        {{"--interval", "2147483647"}, "interval=2147483647 "},
        {{"--interval", "-2147483648"}, "interval=-2147483648 "},
        {{"--interval", "007"}, "interval=7 "},
        {{"--base-url", "http://127.0.0.1:1/b/"}, "base=http://127.0.0.1:1/b/ "},
        {{"--versions-url=http://127.0.0.1:1/v"}, "versions=http://127.0.0.1:1/v "},
        {{"--uninstall", "--ini-path", "C:\\Users\\p\\lumvale_updater.ini", "--agent-home=C:\\Users\\p\\Lumvale"},
         "uninstall ini=C:\\Users\\p\\lumvale_updater.ini home=C:\\Users\\p\\Lumvale "},
        {{"--rec", "--ini", "/p/LUMVALE_UPDATER.INI", "--a", "h"}, "recover ini=/p/LUMVALE_UPDATER.INI home=h "},
        {{"--recover", "--agent-home", "h"}, "recover home=h "},
        {{"--uninstall", "--ini-path="}, "uninstall "},
        {{"--v", "x", "--b", "y"}, "versions=x base=y "},
        {{"--watch", "--install-dir", "/g", "--interval", "1", "--wrapper"}, "watch wrapper dir=/g interval=1 "},
        {{"--"}, ""},
        // A task's form of a folder holding a '%' is read back; anything
        // that is not exactly that form stays as it was given.
        {{"--watch", "--install-dir", "?hex:443a5c2550415448255c47"}, "watch dir=D:\\%PATH%\\G "},
        {{"--install-dir=?HEX:41"}, "dir=?HEX:41 "},
        {{"--install-dir", "?hex:4"}, "dir=?hex:4 "},
        {{"--install-dir", "?hex:zz"}, "dir=?hex:zz "},
        {{"--install-dir", "?hex:"}, "dir=?hex: "},
        {{"--install-dir", "D:\\100%\\G"}, "dir=D:\\100%\\G "},
    };
    for (const auto& [args, expected] : cases) {
        std::string joined;
        // The brackets keep empty arguments and spaces visible: "--install-dir" followed by an
        // empty argument reads "[--install-dir][]".
        for (const auto& a : args) joined += "[" + a + "]";
        // The trace lasts until the end of this pass of the loop, so every failure below names the
        // row it belongs to.
        SCOPED_TRACE(joined);
        ParseResult result = parse_args(args);
        // A refused row ends the whole test here, printing the parser's own message; the rows
        // after it are not tried. The mismatches below only mark the row as failed and go on.
        ASSERT_TRUE(result.run) << result.err;
        // Comparing the whole string also catches an option that was set without being asked for.
        EXPECT_EQ(fields(result.options), expected);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
}

// Each row pairs the arguments with a piece of the expected error, so a reason may be shortened
// where another row already holds the full wording. When two modes clash, the message names the
// later one first: "--cons --sel" complains of --selftest together with --consume-request, with
// the short forms written out. The interval rows start one step outside the accepted range, at
// 2147483648 and -2147483649.
TEST(Options, RejectedCommandLines) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--bogus"}, "неизвестный параметр: --bogus"},
        // An archive on disk only with its version, only for the window.
        {{"--offline-archive", "p.zip"}, "параметры --offline-archive и --offline-version указываются только вместе"},
        {{"--offline-version", "1.0"}, "указываются только вместе"},
        {{"--check", "--offline-archive", "p.zip", "--offline-version", "1.0"},
         "параметр --offline-archive нельзя указывать вместе с --check"},
        {{"--uninstall", "--offline-archive", "p.zip", "--offline-version", "1.0"},
         "нельзя указывать вместе с --uninstall"},
        {{"--offline-archive", "p.zip", "--offline-version", "1.x"},
         "значение --offline-version должно быть номером версии, например 1.2.10: 1.x"},
        {{"--offline-archive", "p.zip", "--offline-version", "1..2"}, "номером версии"},
        {{"--o", "p.zip"}, "неоднозначный параметр: --o (подходят --offline-archive, --offline-version)"},
        // Another user's files only for the roles an elevated twin plays, and
        // the settings file only under its own name.
        {{"--ini-path", "/p/lumvale_updater.ini"}, "допустимы только вместе с --recover или --uninstall"},
        {{"--consume-request", "--ini-path", "/p/lumvale_updater.ini"}, "допустимы только вместе"},
        {{"--watch", "--agent-home", "/p/Documents"}, "допустимы только вместе"},
        {{"--install-agent", "--agent-home=/p/Documents"}, "допустимы только вместе"},
        {{"--patch", "--wrapper", "--ini-path", "/p/lumvale_updater.ini"}, "допустимы только вместе"},
        {{"--recover", "--ini-path", "C:\\Windows\\win.ini"}, "должен указывать файл lumvale_updater.ini"},
        {{"--uninstall", "--ini-path", "/p/lumvale_updater.ini/"}, "должен указывать файл lumvale_updater.ini"},
        {{"--uninstall", "--ini-path", "/p/lumvale_updater.ini.bak"}, "должен указывать файл"},
        {{"--checks"}, "неизвестный параметр: --checks"},
        {{"--in"}, "неоднозначный параметр: --in (подходят --install-agent, --install-dir, --interval, --ini-path)"},
        {{"--in=5"}, "неоднозначный параметр: --in"},
        {{"--re"}, "неоднозначный параметр: --re (подходят --remove-agent, --recover)"},
        {{"--w"}, "неоднозначный параметр: --w (подходят --watch, --wrapper)"},
        {{"--=x"}, "неизвестный параметр: --=x"},
        {{"--check", "--patch"}, "параметр --patch нельзя указывать вместе с --check"},
        {{"--cons", "--sel"}, "параметр --selftest нельзя указывать вместе с --consume-request"},
        {{"--uninstall", "--recover"}, "нельзя указывать вместе"},
        {{"--watch", "--install-agent"}, "нельзя указывать вместе"},
        {{"game"}, "лишний аргумент: game"},
        {{"--check", "extra"}, "лишний аргумент: extra"},
        {{"-"}, "лишний аргумент: -"},
        {{"-5"}, "лишний аргумент: -5"},
        {{""}, "лишний аргумент: "},
        {{"--", "--check"}, "лишний аргумент: --check"},
        {{"-x"}, "неизвестный параметр: -x"},
        {{"-help"}, "неизвестный параметр: -help"},
        {{"--install-dir"}, "параметру --install-dir нужно значение"},
        {{"--install-dir", "--check"}, "параметру --install-dir нужно значение"},
        {{"--base-url"}, "параметру --base-url нужно значение"},
        {{"--interval"}, "параметру --interval нужно значение"},
        {{"--interval", "abc"}, "значение --interval должно быть целым числом: abc"},
        {{"--interval", "1.5"}, "целым числом: 1.5"},
        {{"--interval", "-0.5"}, "целым числом: -0.5"},
        {{"--interval", "2147483648"}, "целым числом: 2147483648"},
        {{"--interval", "-2147483649"}, "целым числом: -2147483649"},
        {{"--interval", "99999999999999999999999"}, "целым числом"},
        {{"--interval="}, "целым числом: "},
        {{"--interval", " 5"}, "целым числом:  5"},
        {{"--interval", "5s"}, "целым числом: 5s"},
        {{"--interval", "-"}, "целым числом: -"},
        {{"--check=1"}, "параметр --check не принимает значения"},
        {{"--wrapper="}, "параметр --wrapper не принимает значения"},
        {{"--help=x"}, "параметр --help не принимает значения"},
    };
    for (const auto& [args, reason] : cases) {
        std::string joined;
        for (const auto& a : args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        // The second argument is the program name that the usage text and the error line must
        // carry.
        ParseResult result = parse_args(args, "prog");
        EXPECT_FALSE(result.run);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        // rfind with position 0 can match only at the very start, so this checks that the usage
        // comes first in the message.
        EXPECT_EQ(result.err.rfind("использование: prog [-h]", 0), 0u) << result.err;
        // The leading line break demands that the error begins a line of its own after the usage.
        std::size_t error_line = result.err.find("\nprog: ошибка: ");
        ASSERT_NE(error_line, std::string::npos) << result.err;
        // The search starts at the error line, so an option name that merely stands in the usage
        // text above cannot satisfy the check.
        EXPECT_NE(result.err.find(reason, error_line), std::string::npos) << result.err;
    }
}

// Help is a success: code 0, the text in out and nothing in err, whereas a refusal gives code 2
// and fills err. Still, run is false in both cases, so a caller has to look at exit_code to tell
// them apart.
TEST(Options, HelpShowsTheDescriptionAndEveryOption) {
    // Arguments are taken from left to right and the help request ends the reading: in "-h
    // --bogus" the unknown option after it is not reported. "--he" shows that help can be
    // shortened like the other options.
    for (const Args& args : std::vector<Args>{{"-h"}, {"--help"}, {"--he"}, {"--check", "-h"}, {"-h", "--bogus"}}) {
        ParseResult result = parse_args(args, "prog");
        EXPECT_FALSE(result.run);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find("Обновление перевода от Lumvale"), std::string::npos);
        for (const char* option : {"-h, --help", "--check", "--patch", "--consume-request", "--watch",
                                   "--install-agent", "--remove-agent", "--uninstall", "--recover", "--selftest",
                                   "--install-dir", "--wrapper", "--interval", "--versions-url", "--base-url"})
            EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
    // Anything wrong before the help request is reported first.
    EXPECT_EQ(parse_args({"--check", "--patch", "--help"}).exit_code, 2);
}
