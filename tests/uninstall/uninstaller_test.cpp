// The uninstaller role on the offscreen platform: its two message boxes,
// answered by the test, with every property they must have; declining changes
// nothing; accepting restores the game and deletes the program; errors are
// listed in the details; without administrator rights on Windows the role
// only asks for its elevated twin.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <map>

#include "agent/elevation.h"
#include "ui/uninstall_boxes.h"
#include "uninstall/steps.h"
#include "uninstall/uninstaller.h"
#include "uninstall_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using namespace uninstall_test;

namespace {

void ensure_app() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "uninstaller_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// What a box showed.
struct BoxSeen {
    QString title, text, informative, detailed;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<std::pair<QString, QMessageBox::ButtonRole>> buttons;
    QMessageBox::StandardButtons standard;
    bool on_top = false;
    bool has_window_icon = false;
};

enum class Answer { Remove, Cancel, Escape, CloseButton, Ok };

// Watches for modal message boxes and answers them in turn, counting them:
// a box is told from the one before by a mark the answerer leaves on it (the
// confirmation and the result box may be built at the same address). After
// `limit` every box left is rejected and the test fails.
class BoxAnswerer {
public:
    explicit BoxAnswerer(std::vector<Answer> answers, std::chrono::milliseconds limit = std::chrono::seconds(60))
        : answers_(std::move(answers)), deadline_(std::chrono::steady_clock::now() + limit) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    std::vector<BoxSeen> seen;

private:
    static constexpr char ANSWERED[] = "uninstaller_test_answered";

    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (std::chrono::steady_clock::now() > deadline_) {
            if (!timed_out_) ADD_FAILURE() << "the message boxes were not all gone in time";
            timed_out_ = true;
            if (box) box->reject();
            return;
        }
        if (!box || box->property(ANSWERED).toBool() || !box->isVisible()) return;
        box->setProperty(ANSWERED, true);
        BoxSeen s;
        s.title = box->windowTitle();
        s.text = box->text();
        s.informative = box->informativeText();
        s.detailed = box->detailedText();
        s.icon = box->icon();
        for (QAbstractButton* button : box->buttons()) s.buttons.emplace_back(button->text(), box->buttonRole(button));
        s.standard = box->standardButtons();
        s.on_top = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        s.has_window_icon = !box->windowIcon().isNull() && !box->windowIcon().availableSizes().isEmpty();
        seen.push_back(s);
        const Answer answer = seen.size() <= answers_.size() ? answers_[seen.size() - 1] : Answer::Ok;
        QAbstractButton* pressed = nullptr;
        switch (answer) {
            case Answer::Remove:
            case Answer::Cancel: {
                const QString wanted = answer == Answer::Remove ? "Удалить" : "Отмена";
                for (QAbstractButton* button : box->buttons())
                    if (button->text() == wanted) pressed = button;
                break;
            }
            case Answer::Escape: {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(box, &press);
                return;
            }
            case Answer::CloseButton: box->close(); return;
            case Answer::Ok: pressed = box->button(QMessageBox::Ok); break;
        }
        if (pressed) {
            pressed->click();
        } else {
            ADD_FAILURE() << "box " << seen.size() << " has no button for the answer: " << s.text.toStdString();
            box->reject();
        }
    }

    std::vector<Answer> answers_;
    std::chrono::steady_clock::time_point deadline_;
    bool timed_out_ = false;
    QTimer timer_;
};

// Every file below `root` with its content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
    return files;
}

void expect_confirmation(const BoxSeen& box) {
    EXPECT_EQ(box.title, "Удаление перевода Lumvale");
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(box.text, "Удалить русификатор DELTARUNE от Lumvale?");
    EXPECT_EQ(box.informative,
              "Оригинальные файлы игры будут восстановлены, а служба автообновления (если установлена) — удалена.");
    EXPECT_EQ(box.buttons, (std::vector<std::pair<QString, QMessageBox::ButtonRole>>{
                               {"Удалить", QMessageBox::AcceptRole}, {"Отмена", QMessageBox::RejectRole}}));
    EXPECT_TRUE(box.on_top);
    EXPECT_TRUE(box.has_window_icon);
    EXPECT_TRUE(box.detailed.isEmpty());
}

struct Uninstaller {
    UpdatedGame g;
    Recorder recorder;
    ScopedCommandRunner scoped{recorder};
    fs::path program = g.temp.path / "lumvale-uninstaller";
    UninstallHooks hooks;

    Uninstaller() {
        ensure_app();
        write_file(program, "the program");
        hooks.confirm = confirm_uninstall;
        hooks.report = report_uninstall;
        hooks.pause = recorder.pause();
        hooks.executable = program;
    }

    std::vector<BoxSeen> run(std::vector<Answer> answers, Platform platform = Platform::Other) {
        BoxAnswerer answerer(std::move(answers));
        EXPECT_EQ(run_uninstaller(g.game, RunAs::User, hooks, platform), 0);
        return answerer.seen;
    }
};

}  // namespace

TEST(Uninstaller, DeclinedChangesNothing) {
    for (Answer answer : {Answer::Cancel, Answer::Escape, Answer::CloseButton}) {
        SCOPED_TRACE(static_cast<int>(answer));
        Uninstaller u;
        const auto game_before = snapshot(u.g.game);
        const auto home_before = snapshot(u.g.home);
        const std::string settings_before = u.g.settings();

        const std::vector<BoxSeen> seen = u.run({answer});

        ASSERT_EQ(seen.size(), 1u);
        expect_confirmation(seen[0]);
        EXPECT_EQ(snapshot(u.g.game), game_before);
        EXPECT_EQ(snapshot(u.g.home), home_before);
        EXPECT_EQ(u.g.settings(), settings_before);
        EXPECT_TRUE(fs::exists(u.program));
        EXPECT_TRUE(u.recorder.events.empty());
    }
}

TEST(Uninstaller, AcceptedRestoresTheGameReportsAndDeletesItself) {
    Uninstaller u;

    const std::vector<BoxSeen> seen = u.run({Answer::Remove, Answer::Ok});

    ASSERT_EQ(seen.size(), 2u);
    expect_confirmation(seen[0]);
    const BoxSeen& result = seen[1];
    EXPECT_EQ(result.title, "Удаление перевода Lumvale");
    EXPECT_EQ(result.icon, QMessageBox::Information);
    EXPECT_EQ(result.text, "Перевод Lumvale удалён. Оригинальные файлы игры восстановлены.");
    EXPECT_TRUE(result.detailed.isEmpty());
    EXPECT_TRUE(result.informative.isEmpty());
    EXPECT_EQ(result.standard, QMessageBox::StandardButtons(QMessageBox::Ok));
    // Qt's own button text in Russian too.
    EXPECT_EQ(result.buttons,
              (std::vector<std::pair<QString, QMessageBox::ButtonRole>>{{"ОК", QMessageBox::AcceptRole}}));
    EXPECT_TRUE(result.on_top);
    EXPECT_TRUE(result.has_window_icon);

    for (const GameFile& file : game_files()) {
        EXPECT_EQ(read_file(u.g.game / file.target), original_content(file.name)) << file.name;
        EXPECT_FALSE(fs::exists(u.g.game / file.backup)) << file.name;
    }
    EXPECT_EQ(read_file(u.g.game / "DELTARUNE.exe"), u.g.launcher);
    for (const char* gone :
         {"deltarune_original.exe", "update.exe", "ru_data.json", "lumvale_translation_version.json", "lumvale_update"})
        EXPECT_FALSE(fs::exists(u.g.game / gone)) << gone;
    EXPECT_FALSE(fs::exists(u.g.agent_home(Platform::Other)));
    EXPECT_TRUE(u.g.settings_reset()) << u.g.settings();
    EXPECT_FALSE(fs::exists(u.program));
}

TEST(Uninstaller, ErrorsAreListedInTheDetails) {
    Uninstaller u;
    // ch1's backup cannot be renamed over its target: a folder stands in its place.
    fs::remove(u.g.game / "chapter1_windows/data.orig.win");
    write_file(u.g.game / "chapter1_windows/data.orig.win/held", "x");
    fs::remove(u.g.game / "ru_data.json");
    write_file(u.g.game / "ru_data.json/held", "x");

    const std::vector<BoxSeen> seen = u.run({Answer::Remove, Answer::Ok});

    ASSERT_EQ(seen.size(), 2u);
    const BoxSeen& result = seen[1];
    EXPECT_EQ(result.icon, QMessageBox::Warning);
    EXPECT_EQ(result.text, "Перевод удалён, но с замечаниями.");
    EXPECT_EQ(result.standard, QMessageBox::StandardButtons(QMessageBox::Ok));
    // No English on a Russian screen: Qt's own buttons, the details one included.
    std::vector<QString> texts;
    for (const auto& [text, role] : result.buttons) texts.push_back(text);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<QString>{"ОК", "Показать подробности..."}));
    // ... and the context menu of the details.
    EXPECT_EQ(QCoreApplication::translate("QWidgetTextControl", "&Copy"), "&Копировать");
    EXPECT_EQ(QCoreApplication::translate("QWidgetTextControl", "Select All"), "Выделить всё");
    EXPECT_TRUE(result.on_top);
    const QStringList lines = result.detailed.split('\n');
    ASSERT_EQ(lines.size(), 2) << result.detailed.toStdString();
    EXPECT_TRUE(lines[0].startsWith("Восстановление ch1: ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("Удаление ru_data.json: ")) << lines[1].toStdString();
    // The other targets were restored all the same, and the program still goes.
    EXPECT_EQ(read_file(u.g.game / "chapter3_windows/data.win"), original_content("ch3"));
    EXPECT_TRUE(u.g.settings_reset()) << u.g.settings();
    EXPECT_FALSE(fs::exists(u.program));
}

// Started as DELTARUNE.exe in the game folder, the program puts the game's
// launcher back under that name and leaves it there: the self-deletion never
// takes the game's launcher.
TEST(Uninstaller, StartedAsTheLauncherKeepsTheGamesLauncher) {
    Uninstaller u;
    u.hooks.executable = u.g.game / "DELTARUNE.exe";

    const std::vector<BoxSeen> seen = u.run({Answer::Remove, Answer::Ok});

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].icon, QMessageBox::Information);
    EXPECT_EQ(read_file(u.g.game / "DELTARUNE.exe"), u.g.launcher);
    EXPECT_FALSE(fs::exists(u.g.game / "deltarune_original.exe"));
    EXPECT_TRUE(fs::exists(u.program));  // not the running file: untouched
}

// Without administrator rights (as on this host) the Windows role asks for
// its elevated twin only when the game folder refuses the user's writes; the
// twin starts from the program in the game folder, and this instance ends at
// once, showing nothing and changing nothing.
TEST(Uninstaller, WindowsWithoutRightsRestartsElevatedOnlyForAClosedGameFolder) {
    Uninstaller u;
    const auto game_before = snapshot(u.g.game);
    const bool closed = set_immutable(u.g.game, true);
    if (!closed) GTEST_SKIP() << "this file system cannot close a folder to writing";

    const std::vector<BoxSeen> seen = u.run({Answer::Remove, Answer::Ok}, Platform::Windows);
    QApplication::processEvents();
    set_immutable(u.g.game, false);

    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(snapshot(u.g.game), game_before);
    EXPECT_TRUE(fs::exists(u.program));
    // The twin is told this user's settings file and agent home, and waited for.
    EXPECT_EQ(u.recorder.events,
              (std::vector<Argv>{{"runas-wait", (u.g.game / "update.exe").string(),
                                  "--uninstall --install-dir \"" + u.g.game.string() + "\" --ini-path \"" +
                                      u.g.ini.string() + "\" --agent-home \"" + (u.g.local / "Lumvale").string() + "\"",
                                  u.g.game.string()}}));
    // A refused prompt ends the same way.
    Uninstaller refused;
    refused.recorder.elevation = ElevatedStart::Refused;
    ASSERT_TRUE(set_immutable(refused.g.game, true));
    EXPECT_TRUE(refused.run({Answer::Remove, Answer::Ok}, Platform::Windows).empty());
    set_immutable(refused.g.game, false);
    EXPECT_EQ(refused.recorder.events.size(), 1u);
}

// The twin writes nothing in this user's folders: once it has run the
// uninstall, the user's own run resets the settings and removes what the
// updates left in the user's temporary folder (the kept archive, the staging
// of a killed run); a twin that changed nothing (declined, refused its
// folder) or never ran leaves them.
TEST(Uninstaller, TheUsersRunResetsTheSettingsForItsTwin) {
    struct Case {
        const char* name;
        ElevatedStart start;
        int exit_code;
        bool reset;
    };
    const Case cases[] = {
        {"the twin ran the uninstall", ElevatedStart::Started, UNINSTALL_TWIN_RAN, true},
        {"the twin ended otherwise", ElevatedStart::Started, 1, true},
        {"the twin changed nothing", ElevatedStart::Started, 0, false},
        {"the prompt was refused", ElevatedStart::Refused, 0, false},
        {"no twin could start", ElevatedStart::Failed, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Uninstaller u;
        u.recorder.elevation = c.start;
        u.recorder.elevated_exit = c.exit_code;
        // No other game folder's task: the archive is of no more use.
        u.recorder.respond = [](const Argv& argv) { return CommandResult{argv[1] == "/Query" ? 0 : 1, ""}; };
        const fs::path kept = u.g.tmp / "lumvale_download";
        const fs::path staging = u.g.tmp / "lumvale_update_1.1_killed";
        fs::create_directories(kept);
        fs::permissions(kept, fs::perms::owner_all);
        write_file(kept / "patch.zip", "kept from a failed install");
        write_file(staging / "owner.pid", "99999999");  // no such process
        if (!set_immutable(u.g.game, true)) GTEST_SKIP() << "this file system cannot close a folder to writing";
        EXPECT_TRUE(u.run({Answer::Remove, Answer::Ok}, Platform::Windows).empty());
        set_immutable(u.g.game, false);
        ASSERT_FALSE(u.recorder.events.empty());
        EXPECT_EQ(u.recorder.events[0][0], "runas-wait");
        // Beside it only the task list, read to know whether another game folder still relies on the agent.
        for (std::size_t i = 1; i < u.recorder.events.size(); ++i) EXPECT_EQ(u.recorder.events[i][1], "/Query");
        EXPECT_EQ(u.g.settings_reset(), c.reset);
        EXPECT_EQ(fs::exists(kept), !c.reset);
        EXPECT_EQ(fs::exists(staging), !c.reset);
    }
}

// A game folder the user may write needs no administrator: the uninstall runs
// at once with the user's rights, and no consent prompt is asked for.
TEST(Uninstaller, WindowsWithAnOpenGameFolderRunsWithTheUsersRights) {
    Uninstaller u;
    u.recorder.respond = [](const Argv& argv) { return CommandResult{argv[1] == "/Query" ? 0 : 1, ""}; };
    const std::vector<BoxSeen> seen = u.run({Answer::Remove, Answer::Ok}, Platform::Windows);
    ASSERT_EQ(seen.size(), 2u);
    expect_confirmation(seen[0]);
    EXPECT_EQ(seen[1].text, "Перевод Lumvale удалён. Оригинальные файлы игры восстановлены.")
        << seen[1].detailed.toStdString();
    for (const Argv& event : u.recorder.events) EXPECT_NE(event[0], "runas");
    EXPECT_EQ(read_file(u.g.game / "DELTARUNE.exe"), u.g.launcher);
    EXPECT_TRUE(u.g.settings_reset());
}

TEST(Uninstaller, ElevatedParametersQuoteTheFolderByTheWindowsRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Games\\DELTARUNE", "--uninstall --install-dir \"C:\\Games\\DELTARUNE\""},
        {"C:\\Program Files (x86)\\Steam\\steamapps\\common\\DELTARUNE",
         "--uninstall --install-dir \"C:\\Program Files (x86)\\Steam\\steamapps\\common\\DELTARUNE\""},
        // A trailing backslash would otherwise escape the closing quote.
        {"D:\\", "--uninstall --install-dir \"D:\\\\\""},
        {"C:\\Игры\\DELTARUNE", "--uninstall --install-dir \"C:\\Игры\\DELTARUNE\""},
    };
    ScopedEnv ini("LUMVALE_INI_PATH", "/home/игрок/.deltarune/lumvale_updater.ini");
    ScopedEnv local("LOCALAPPDATA", "/home/игрок/Local");
    const std::string paths =
        " --ini-path \"/home/игрок/.deltarune/lumvale_updater.ini\" --agent-home \"/home/игрок/Local/Lumvale\"";
    for (auto [folder, parameters] : cases)
        EXPECT_EQ(elevated_uninstall_parameters(folder, Platform::Windows), parameters + paths) << folder;
}
