#include "ui/updater_window.h"

#include <QApplication>
#include <QByteArray>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLayoutItem>
#include <QMimeData>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "agent/failure_log.h"
#include "platform/fs.h"
#include "settings/product.h"
#include "ui/qt_texts.h"

namespace lumvale {

void ensure_application() {
    if (QCoreApplication::instance() != nullptr) return;
    // Qt reads a command line of our own in the local 8-bit encoding (on
    // Windows the ANSI code page, not UTF-8), so the title is handed over in it.
    static QByteArray title = QString::fromUtf8(APP_TITLE).toLocal8Bit();
    static int argc = 1;
    static char* argv[] = {title.data(), nullptr};
#ifdef QT_STATIC
    // Every plugin of the static program is linked in. Qt would still look
    // for more in the folder baked in at build time, the program's folder
    // and the folders the environment names, all of which the player may be
    // able to write; an elevated run shows this window too.
    qunsetenv("QT_PLUGIN_PATH");
    qunsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    QCoreApplication::setLibraryPaths({});
#endif
    new QApplication(argc, argv);
#ifdef QT_STATIC
    // The application object adds its own folder (the platform plugin was
    // looked up there once: an elevated run starts from the game folder,
    // which only administrators can write); nothing later looks anywhere.
    QCoreApplication::setLibraryPaths({});
#endif
    install_russian_qt_texts();
}

namespace {

QFont heading_font() {
    QFont font(QStringLiteral("Segoe UI"), 14);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont label_font() {
    QFont font(QStringLiteral("Segoe UI"), 10);
    font.setWeight(QFont::Normal);
    return font;
}

QString colour_style(const char* colour) { return QStringLiteral("color: %1;").arg(QLatin1String(colour)); }

// Qt wraps text only between words, so a long path in error details would run
// past the content's edge ("...\DELTARUNE\chapter3_" and no more). A zero-width
// space after each path separator lets the line break there.
QString with_path_breaks(QString text) {
    // Each separator stays and gains an invisible follower: "a/b" grows from three characters to
    // four. The result is for display only and no longer works as a path.
    text.replace(QLatin1Char('\\'), QStringLiteral(u"\\\u200B"));
    text.replace(QLatin1Char('/'), QStringLiteral(u"/\u200B"));
    return text;
}

}  // namespace

QPoint window_position(const QRect& area) {
    // A 1920x1040 area at (0, 0) gives (695, 320). In an area 500 wide the margin would be -15, so
    // it becomes 0 and the window overhangs on the right, not the left.
    const int x = area.x() + std::max(0, (area.width() - WINDOW_WIDTH) / 2);
    const int y = area.y() + std::max(0, (area.height() - WINDOW_HEIGHT) / 2);
    return {x, y};
}

QString primary_button_style() {
    return QStringLiteral(
               "QPushButton { color: #10211f; font-weight: 600; background-color: %1; "
               "border: 1px solid #008f82; padding: 2px 12px; }"
               "QPushButton:hover { background-color: #12cdbb; }"
               "QPushButton:pressed { background-color: #00b5a5; }"
               "QPushButton:disabled { color: #777777; background-color: #d8d8d8; border: 1px solid #aaaaaa; }")
        .arg(QLatin1String(ACCENT));
}

QString secondary_button_style() {
    return QStringLiteral(
        "QPushButton { color: #282828; font-weight: normal; background-color: #e1e1e1; "
        "border: 1px solid #8a8a8a; padding: 2px 12px; }"
        "QPushButton:hover { background-color: #d3d3d3; }"
        "QPushButton:pressed { background-color: #c4c4c4; }");
}

QString progress_bar_style() {
    return QStringLiteral(
               "QProgressBar { border: 1px solid #a0a0a0; background-color: #ffffff; }"
               "QProgressBar::chunk { background-color: %1; }")
        .arg(QLatin1String(ACCENT));
}

QString central_style() {
    // The selector names one widget by its object name; a bare background-color rule would also
    // spread to the labels and buttons inside it. The constructor has to set the same name.
    return QStringLiteral("QWidget#updaterCentral { background-color: %1; }").arg(QLatin1String(BACKGROUND));
}

const char* screen_name(Screen screen) {
    switch (screen) {
        case Screen::None: return "";
        case Screen::Checking: return "checking";
        case Screen::Update: return "update";
        case Screen::Updated: return "updated";
        case Screen::UpToDate: return "up_to_date";
        case Screen::Error: return "error";
        case Screen::Recovery: return "recovery";
        case Screen::Repair: return "repair";
    }
    return "";
}

UpdaterWindow::UpdaterWindow(const ReleaseSource& source, const std::filesystem::path& game_dir, WindowMode mode,
                             Platform platform)
    : QMainWindow((ensure_application(), nullptr)),
      run_(std::make_shared<UpdateRun>(RunInputs{source.versions_url, source.base_url, game_dir, false,
                                                 mode == WindowMode::ElevatedTwin, platform, source.offline})),
      mode_(mode),
      game_dir_(game_dir) {
    const QString title = QString::fromUtf8(APP_TITLE);
    const QIcon icon(QString::fromLatin1(ICON_RESOURCE));
    QApplication::setApplicationName(title);
    QApplication::setWindowIcon(icon);
    setWindowTitle(title);
    setWindowIcon(icon);

    setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    central_ = new QWidget(this);
    central_->setObjectName(QStringLiteral("updaterCentral"));
    central_->setStyleSheet(central_style());
    setCentralWidget(central_);

    preview_ = new QLabel(central_);
    preview_->setGeometry(0, 0, 171, 351);
    preview_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    preview_->setPixmap(QPixmap(QString::fromLatin1(PREVIEW_RESOURCE)));

    separator_ = new QFrame(central_);
    separator_->setGeometry(0, 350, 530, 3);
    separator_->setFrameShape(QFrame::HLine);
    separator_->setFrameShadow(QFrame::Sunken);

    content_ = new QWidget(central_);
    content_->setGeometry(184, 12, 329, 326);
    content_layout_ = new QVBoxLayout(content_);
    content_layout_->setContentsMargins(0, 0, 0, 0);
    content_layout_->setSpacing(8);

    button_bar_ = new QWidget(central_);
    button_bar_->setGeometry(19, 360, 494, 32);
    button_layout_ = new QHBoxLayout(button_bar_);
    button_layout_->setContentsMargins(0, 0, 0, 0);
    button_layout_->setSpacing(10);

    // Each post of the run's thread asks for one pass over the queue on the
    // GUI thread; a pass finds every event posted so far.
    run_->set_listener([this] { QMetaObject::invokeMethod(this, &UpdaterWindow::drain_events, Qt::QueuedConnection); });
}

// The run is shared and can outlive the window, so the listener, which holds `this`, must go
// first. Calls to drain_events() still queued are dropped by Qt together with their receiver.
UpdaterWindow::~UpdaterWindow() {
    // Not called from the run's thread again: a call under way ends first.
    run_->set_listener({});
    // A window destroyed without closing still stops its run.
    closed_ = true;
    run_->cancel();
}

void UpdaterWindow::clear() {
    takes_archive_ = false;
    setAcceptDrops(false);
    details_ = nullptr;
    status_ = nullptr;
    progress_ = nullptr;
    percent_ = nullptr;
    transfer_ = nullptr;
    versions_ = nullptr;
    release_info_ = nullptr;
    for (QLayout* layout : {static_cast<QLayout*>(content_layout_), static_cast<QLayout*>(button_layout_)}) {
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                widget->hide();  // out of sight at once, deleted on the next pass
                widget->deleteLater();
            }
            delete item;
        }
    }
}

void UpdaterWindow::heading(const QString& text) {
    auto* widget = new QLabel(text, content_);
    // Headings and labels show outside text too (a server's reason phrase,
    // versions from the settings file): never taken for markup.
    widget->setTextFormat(Qt::PlainText);
    widget->setFont(heading_font());
    widget->setStyleSheet(colour_style(TEXT));
    widget->setWordWrap(true);
    content_layout_->addWidget(widget);
}

QLabel* UpdaterWindow::label(const QString& text, TextTone tone) {
    auto* widget = new QLabel(text, content_);
    widget->setTextFormat(Qt::PlainText);
    widget->setFont(label_font());
    widget->setStyleSheet(colour_style(tone == TextTone::Muted ? MUTED : TEXT));
    widget->setWordWrap(true);
    content_layout_->addWidget(widget);
    return widget;
}

QPushButton* UpdaterWindow::buttons(const QString& primary_text, std::function<void()> primary_action,
                                    const QString& secondary_text, std::function<void()> secondary_action) {
    if (!secondary_text.isEmpty()) {
        auto* secondary = new QPushButton(secondary_text, button_bar_);
        // Enter presses the button that has the focus, as Space does.
        secondary->setAutoDefault(true);
        secondary->setMinimumWidth(80);
        secondary->setFixedHeight(24);
        secondary->setStyleSheet(secondary_button_style());
        if (secondary_action)
            connect(secondary, &QPushButton::clicked, this, [secondary_action] { secondary_action(); });
        button_layout_->addWidget(secondary);
    }
    button_layout_->addStretch();
    auto* primary = new QPushButton(primary_text, button_bar_);
    primary->setMinimumWidth(80);
    primary->setFixedHeight(24);
    primary->setStyleSheet(primary_button_style());
    primary->setDefault(true);
    primary->setAutoDefault(true);
    if (primary_action) connect(primary, &QPushButton::clicked, this, [primary_action] { primary_action(); });
    button_layout_->addWidget(primary);
    // A child added to a shown window appears only on the next pass of the
    // event loop; show it now so that it takes the focus at once.
    primary->show();
    primary->setFocus();
    return primary;
}

void UpdaterWindow::keep_keys_off(QPushButton* button) {
    // A stray Enter or Space must not press it: only a click, or Tab to it first.
    button->setDefault(false);
    button->setAutoDefault(true);
    button->clearFocus();
    central_->setFocus();
}

void UpdaterWindow::show_window() {
    // Without a primary screen the window is not moved and still appears.
    if (QScreen* screen = QGuiApplication::primaryScreen()) move(window_position(screen->availableGeometry()));
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    show();
    raise();
    activateWindow();
}

void UpdaterWindow::show_checking() {
    clear();
    heading(QStringLiteral("Проверка версии перевода"));
    label(QStringLiteral("Получаем список актуальных версий..."), TextTone::Muted);
    content_layout_->addStretch();
    buttons(QStringLiteral("Отмена"), [this] { close(); });
    screen_built(Screen::Checking);
}

void UpdaterWindow::show_updated() {
    updating_ = false;
    clear();
    heading(QStringLiteral("Обновление установлено"));
    label(QStringLiteral("Перевод обновлён до версии %1.").arg(QString::fromStdString(local_version())));
    list_notice_line();
    content_layout_->addStretch();
    buttons(
        QStringLiteral("Запустить игру"), [this] { launch_and_close(); }, QStringLiteral("Закрыть"),
        [this] { close(); });
    screen_built(Screen::Updated);
}

void UpdaterWindow::show_up_to_date() {
    updating_ = false;
    clear();
    heading(QStringLiteral("Установлена последняя версия"));
    label(QStringLiteral("Версия перевода: %1").arg(QString::fromStdString(local_version())), TextTone::Muted);
    list_notice_line();
    content_layout_->addStretch();
    buttons(QStringLiteral("Закрыть"), [this] { close(); });
    screen_built(Screen::UpToDate);
}

void UpdaterWindow::list_notice_line() {
    const std::string notice = run_->list_notice();
    if (!notice.empty()) label(QString::fromStdString(notice), TextTone::Muted);
    const std::string program = run_->program_notice();
    if (!program.empty()) label(QString::fromStdString(program), TextTone::Muted);
}

void UpdaterWindow::show_error(const QString& heading_text, const QString& details) {
    show_failure(heading_text, FailureView{{}, details, {}, {}, {}});
}

void UpdaterWindow::show_failure(const QString& heading_text, const FailureView& failure) {
    updating_ = false;
    clear();
    heading(heading_text);
    if (!failure.reason.isEmpty()) label(failure.reason);
    if (!failure.details.isEmpty()) {
        // However long the details are, they scroll inside the content and
        // can be selected and copied for the team.
        auto* area = new QScrollArea(content_);
        area->setFrameShape(QFrame::NoFrame);
        area->setWidgetResizable(true);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area->setStyleSheet(
            QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
        auto* text = new QLabel(with_path_breaks(failure.details));
        text->setTextFormat(Qt::PlainText);
        text->setFont(label_font());
        text->setStyleSheet(colour_style(MUTED));
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Its width is the area's: the text wraps there instead of running
        // under the scroll bar.
        text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        area->setWidget(text);
        // As tall as the text (the layout would give a scroll area only its
        // small size hint), up to DETAILS_HEIGHT; past that it scrolls.
        text->ensurePolished();
        const int width = content_->width() - area->verticalScrollBar()->sizeHint().width();
        area->setFixedHeight(std::min(text->heightForWidth(width) + text->fontMetrics().lineSpacing(), DETAILS_HEIGHT));
        content_layout_->addWidget(area);
        details_ = text;
    }
    if (!failure.advice.isEmpty()) label(failure.advice, TextTone::Muted);
    QLabel* log = label(QStringLiteral("Журнал ошибок: %1")
                            .arg(with_path_breaks(QString::fromStdString(path_to_utf8(failure_log_path(game_dir_))))),
                        TextTone::Muted);
    log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    content_layout_->addStretch();
    if (failure.retry) {
        const std::function<void()> retry = failure.retry;
        buttons(
            QStringLiteral("Повторить"), [retry] { retry(); }, QStringLiteral("Закрыть"), [this] { close(); });
    } else if (failure.choose_archive) {
        // The choice of a file stands where «Повторить» would.
        const std::function<void()> choose = failure.choose_archive;
        buttons(
            QStringLiteral("Выбрать файл…"), [choose] { choose(); }, QStringLiteral("Закрыть"), [this] { close(); });
    } else {
        buttons(QStringLiteral("Закрыть"), [this] { close(); });
    }
    if (failure.choose_archive) {
        if (failure.retry) {
            // Beside «Закрыть», left of the stretch: «Повторить» keeps the right end and the focus.
            auto* choose = new QPushButton(QStringLiteral("Выбрать файл…"), button_bar_);
            choose->setMinimumWidth(80);
            choose->setFixedHeight(24);
            choose->setStyleSheet(secondary_button_style());
            const std::function<void()> action = failure.choose_archive;
            connect(choose, &QPushButton::clicked, this, [action] { action(); });
            button_layout_->insertWidget(1, choose);
        }
        takes_archive_ = true;
        setAcceptDrops(true);
    }
    screen_built(Screen::Error);
}

void UpdaterWindow::show_recovery_intro() {
    clear();
    heading(QStringLiteral("Перевод слетел после обновления"));
    label(
        QStringLiteral("После обновления DELTARUNE русификатор Lumvale был сброшен, и игра запустилась без "
                       "перевода. Чтобы вернуть перевод, игра была закрыта."));
    label(with_path_breaks(QStringLiteral("Папка игры: %1").arg(QString::fromStdString(path_to_utf8(game_dir_)))),
          TextTone::Muted);
    label(QStringLiteral("Установить перевод заново?"), TextTone::Muted);
    label(QStringLiteral("«Отмена» оставит эту версию игры без перевода: её больше не будут закрывать, пока игра "
                         "не обновится снова или пока вы не установите перевод заново в программе обновления."),
          TextTone::Muted);
    content_layout_->addStretch();
    buttons(
        QStringLiteral("Установить заново"), [this] { start_recovery(); }, QStringLiteral("Отмена"),
        [this] { close(); });
    screen_built(Screen::Recovery);
}

void UpdaterWindow::show_repair() {
    clear();
    const TranslationCheck found = run_->translation();
    if (found.state == TranslationState::Gone) {
        heading(QStringLiteral("Перевод слетел после обновления игры"));
        label(
            QStringLiteral("Игра обновилась и заменила файлы перевода Lumvale: сейчас она запускается без "
                           "перевода."));
    } else if (found.replaced.empty()) {
        heading(QStringLiteral("Перевод установлен не полностью"));
        label(
            QStringLiteral("Игра обновилась и вернула на место DELTARUNE.exe свой лаунчер: перевод больше не "
                           "проверяется и не обновляется при её запуске."));
    } else {
        heading(QStringLiteral("Перевод установлен не полностью"));
        label(
            QStringLiteral("Игра обновилась и заменила часть файлов перевода Lumvale: некоторые главы "
                           "запускаются без перевода."));
    }
    label(with_path_breaks(QStringLiteral("Папка игры: %1").arg(QString::fromStdString(path_to_utf8(game_dir_)))),
          TextTone::Muted);
    label(QStringLiteral("Установить перевод заново?"), TextTone::Muted);
    content_layout_->addStretch();
    buttons(
        QStringLiteral("Установить заново"), [this] { start_recovery(); }, QStringLiteral("Закрыть"),
        [this] { close(); });
    screen_built(Screen::Repair);
}

QString UpdaterWindow::version_lines(const std::string& installed, const std::string& installing) const {
    QString text = installed.empty() || installed == "0"
                       ? QStringLiteral("Перевод ещё не установлен")
                       : QStringLiteral("Ваша версия: %1").arg(QString::fromStdString(installed));
    text += installing.empty() ? QStringLiteral("\nУстанавливается версия: уточняется...")
                               : QStringLiteral("\nУстанавливается версия: %1").arg(QString::fromStdString(installing));
    text += QStringLiteral("\nПапка игры: %1").arg(QString::fromStdString(path_to_utf8(game_dir_)));
    return with_path_breaks(text);
}

// Called last, once the widgets are in place. screen_ is set before the signal, so a directly
// connected slot already reads the new value from screen().
void UpdaterWindow::screen_built(Screen screen) {
    screen_ = screen;
    emit screen_shown(screen);
}

void UpdaterWindow::keyPressEvent(QKeyEvent* event) {
    // Esc does what closing the window does, on every screen; every other
    // key no widget took does nothing.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

namespace {

// The one local file a drag carries; empty for anything else.
QString dragged_file(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().size() != 1 || !data->urls().front().isLocalFile()) return {};
    return data->urls().front().toLocalFile();
}

}  // namespace

void UpdaterWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (takes_archive_ && !dragged_file(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    event->ignore();
}

void UpdaterWindow::dropEvent(QDropEvent* event) {
    const QString file = takes_archive_ ? dragged_file(event->mimeData()) : QString();
    if (file.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    install_archive(path_from_utf8(file.toStdString()));
}

void UpdaterWindow::closeEvent(QCloseEvent* event) {
    // An install that has begun is never cut off, nor left to run on unseen.
    if (!closed_ && updating_ && run_->committing()) {
        event->ignore();
        run_->cancel();  // still stops an install that has not begun its work
        finish_install_then_close();
        return;
    }
    closed_ = true;
    run_->cancel();
    event->accept();
}

}  // namespace lumvale
