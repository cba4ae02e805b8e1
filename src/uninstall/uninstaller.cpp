#include "uninstall/uninstaller.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <vector>

#include "agent/elevation.h"
#include "agent/self_delete.h"
#include "agent/translation_state.h"
#include "platform/cmdline.h"
#include "platform/desktop.h"
#include "platform/no_follow.h"
#include "platform/utf8.h"
#include "settings/settings.h"
#include "ui/qt_texts.h"
#include "ui/resources.h"
#include "ui/updater_window.h"
#include "uninstall/steps.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

QString qs(const char* text) { return QString::fromUtf8(text); }

void prepare_box(QMessageBox& box, const QIcon& icon) {
    box.setWindowTitle(qs(UNINSTALL_TITLE));
    box.setWindowIcon(icon);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

bool confirmed(const QIcon& icon) {
    QMessageBox box;
    prepare_box(box, icon);
    box.setIcon(QMessageBox::Question);
    box.setText(qs(UNINSTALL_QUESTION));
    box.setInformativeText(qs(UNINSTALL_QUESTION_DETAILS));
    QPushButton* remove = box.addButton(qs(UNINSTALL_CONFIRM_BUTTON), QMessageBox::AcceptRole);
    box.addButton(qs(UNINSTALL_CANCEL_BUTTON), QMessageBox::RejectRole);
    box.exec();
    // "Отмена", Escape and the close button all leave something else here.
    return box.clickedButton() == remove;
}

void report(const std::vector<std::string>& errors, const QIcon& icon) {
    QMessageBox box;
    prepare_box(box, icon);
    if (errors.empty()) {
        box.setIcon(QMessageBox::Information);
        box.setText(qs(UNINSTALL_DONE));
    } else {
        box.setIcon(QMessageBox::Warning);
        box.setText(qs(UNINSTALL_DONE_WITH_ERRORS));
        QStringList lines;
        for (const std::string& error : errors) lines << QString::fromStdString(error);
        box.setDetailedText(lines.join(QLatin1Char('\n')));
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

}  // namespace

namespace {

constexpr unsigned TWIN_REFUSED_STYLE = 0x30;  // MB_ICONWARNING, a single OK button

// What the uninstall resets in the settings file, written by the user's own
// run for its elevated twin.
void reset_settings(const fs::path& game_dir) noexcept {
    try {
        // What another game folder of the player still holds stays named.
        forget_installed_version(game_dir);
    } catch (...) {
        // Nothing shows this run's failures; the next update repairs the versions.
    }
}

}  // namespace

std::string elevated_uninstall_parameters(const fs::path& game_dir, Platform platform) {
    return elevated_parameters("--uninstall", game_dir, platform);
}

int run_uninstaller(const Options& args, const fs::path& game_dir, Platform platform, const UninstallHooks& hooks) {
    if (platform == Platform::Windows && !is_admin_nt() && recovery_needs_elevation(game_dir, platform)) {
        // Only a game folder closed to the user needs administrator rights;
        // any other uninstall runs with the user's own. The elevated twin
        // starts from the program in that folder and comes back here through
        // main; a refusal or a failure to start it is not reported.
        // The twin writes nothing in the user's folders: once it has run the
        // uninstall, this process resets the user's settings and clears what
        // the updates left in the user's temporary folder.
        const ElevatedRun twin = run_elevated_twin("--uninstall", game_dir, platform);
        if (twin.start == ElevatedStart::Started && twin.exit_code && *twin.exit_code != 0) {
            reset_settings(game_dir);
            remove_user_temp_leftovers(agent_home_users(game_dir, platform).in_use());
        }
        return 0;
    }
    // The twin (told the user's files) was started because the game folder
    // refused the user: what it must leave for deletion at restart (its own
    // executable, the launcher it replaced) lies there and nowhere else.
    const bool twin = platform == Platform::Windows && !args.agent_home.empty() && is_admin_nt();
    if (twin) {
        if (!twin_may_work_in(game_dir)) {
            show_message_box(TWIN_REFUSED_FOLDER + path_to_utf8(game_dir), UNINSTALL_TITLE, TWIN_REFUSED_STYLE);
            return 0;
        }
        allow_restart_deletes_in(game_dir);
        change_without_links();
    }

    ensure_application();
    install_russian_qt_texts();  // "ОК", "Показать подробности..." on the boxes
    register_ui_resources();  // registered at start-up already; repeating is harmless
    const QIcon icon(qs(ICON_RESOURCE));
    QApplication::setWindowIcon(icon);

    if (!confirmed(icon)) return 0;
    const std::vector<std::string> errors = do_uninstall(game_dir, true, platform, hooks.pause);
    const int code = twin ? UNINSTALL_TWIN_RAN : 0;
    report(errors, icon);
    // Started as DELTARUNE.exe, the program's file is the game's launcher
    // again by now: it must stay.
    try {
        const fs::path executable = hooks.executable.empty() ? running_executable() : hooks.executable;
        if (!is_game_launcher(game_dir, executable, platform)) schedule_self_delete(platform, executable);
    } catch (...) {
        // Leaving the program behind is harmless.
    }
    return code;
}

}  // namespace lumvale
