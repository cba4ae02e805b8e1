#include "ui/uninstall_boxes.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include "ui/qt_texts.h"
#include "ui/resources.h"
#include "ui/updater_window.h"

namespace lumvale {

namespace {

QString qs(const char* text) { return QString::fromUtf8(text); }

// The application, Qt's texts in Russian ("ОК", "Показать подробности...")
// and the program icon, before a box is made (each step is done once,
// however often it is asked for).
QIcon ready_application() {
    ensure_application();
    install_russian_qt_texts();
    register_ui_resources();  // registered at start-up already; repeating is harmless
    QIcon icon(qs(ICON_RESOURCE));
    QApplication::setWindowIcon(icon);
    return icon;
}

void prepare_box(QMessageBox& box, const QIcon& icon) {
    box.setWindowTitle(qs(UNINSTALL_TITLE));
    box.setWindowIcon(icon);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

}  // namespace

bool confirm_uninstall() {
    const QIcon icon = ready_application();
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

void report_uninstall(const std::vector<std::string>& errors) {
    const QIcon icon = ready_application();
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

}  // namespace lumvale
