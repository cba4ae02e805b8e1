// The window, its look and its screens, on the offscreen platform.
#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/failure_log.h"
#include "agent/translation_state.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "settings/product.h"
#include "settings/settings.h"
#include "ui/resources.h"
#include "ui/updater_window.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;
using namespace lumvale;
using namespace lumvale::uitest;

namespace {

// Titles, resource paths and Russian texts come as UTF-8 `char` strings, so they are decoded
// explicitly and not by the local encoding.
QString q(const char* text) { return QString::fromUtf8(text); }

class WindowTest : public ::testing::Test {
protected:
    // Comes before any window is built; the tests also open the icon and the preview picture by
    // their resource paths.
    void SetUp() override { register_ui_resources(); }

    std::unique_ptr<UpdaterWindow> make_window(bool wrapper = false) {
        return std::make_unique<UpdaterWindow>(unreachable_urls(), game,
                                               wrapper ? WindowMode::Wrapper : WindowMode::Player);
    }

    // The versions as the settings file and the game folder's own record give them.
    void write_versions(const std::string& installed, const std::string& latest) {
        write_file(temp.path() / "lumvale_updater.ini",
                   "[LUMVALE]\nlv_version = " + installed + "\nlv_latest_version = " + latest + "\n");
        write_folder_version(game, installed);
    }

    // The button bar runs secondary, stretch, primary, so the primary button is the last widget,
    // also when it stands alone. Gives nullptr for an empty bar.
    QPushButton* primary(UpdaterWindow& window) {
        auto widgets = layout_widgets(window.button_layout());
        return widgets.empty() ? nullptr : qobject_cast<QPushButton*>(widgets.back());
    }

    // Declared first because the two members below build their paths from it. Destruction runs the
    // other way: the environment variable is restored before the folder is deleted.
    TempFolder temp;
    ScopedEnv ini{"LUMVALE_INI_PATH", path_to_utf8(temp.path() / "lumvale_updater.ini")};
    // A path only; the folder does not exist until a test creates it or writes into it.
    fs::path game = temp.path() / "game";
};

// The static program searches no folder for plugins: nothing planted where
// the player can write (the environment's folders, the program's own, the
// one baked in at build time) is ever loaded, not even by an elevated run.
TEST_F(WindowTest, StaticProgramSearchesNoFolderForPlugins) {
#ifdef QT_STATIC
    if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "needs the program's first application object";
    TempFolder planted;
    ScopedEnv plugins{"QT_PLUGIN_PATH", path_to_utf8(planted.path())};
    ScopedEnv platform_plugins{"QT_QPA_PLATFORM_PLUGIN_PATH", path_to_utf8(planted.path())};
    auto window = make_window();
    EXPECT_EQ(QCoreApplication::libraryPaths().join(QLatin1Char(';')).toStdString(), "");
    EXPECT_FALSE(get_env("QT_PLUGIN_PATH").has_value()) << "gone before the platform plugin was looked up";
    EXPECT_FALSE(get_env("QT_QPA_PLATFORM_PLUGIN_PATH").has_value());
    EXPECT_FALSE(window->windowIcon().isNull()) << "the linked-in plugins still serve";
#else
    GTEST_SKIP() << "a shared Qt loads its plugins from its own folders";
#endif
}

TEST_F(WindowTest, ApplicationAndWindowAreSetUp) {
    const bool fresh_application = QCoreApplication::instance() == nullptr;
    auto window = make_window();
    ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    if (fresh_application) {
        // The program's own command line never reaches Qt; the title does,
        // as far as the local 8-bit encoding holds it (all of it on Linux).
        const QString title = QString::fromLocal8Bit(q(APP_TITLE).toLocal8Bit());
        EXPECT_EQ(QCoreApplication::arguments(), QStringList{title});
#ifndef _WIN32
        EXPECT_EQ(title, q(APP_TITLE));
#endif
    }
    EXPECT_EQ(QCoreApplication::applicationName(), q(APP_TITLE));
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_EQ(window->windowTitle(), q(APP_TITLE));
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_EQ(window->minimumSize(), QSize(530, 400));
    EXPECT_EQ(window->maximumSize(), QSize(530, 400));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(window->isVisible());          // built hidden
    EXPECT_EQ(window->screen(), Screen::None);  // no screen before the run shows one
}

TEST_F(WindowTest, ChildrenStandAtTheirFixedGeometry) {
    auto window = make_window();
    window->show_window();
    EXPECT_EQ(window->centralWidget(), window->centralWidget());
    EXPECT_EQ(window->centralWidget()->objectName(), QStringLiteral("updaterCentral"));
    EXPECT_EQ(window->centralWidget()->geometry(), QRect(0, 0, 530, 400));

    std::vector<QWidget*> children;
    // children() also returns objects that are not widgets, such as layouts, so they are filtered
    // out. The order is checked because later siblings are painted over earlier ones.
    for (QObject* child : window->centralWidget()->children())
        if (auto* widget = qobject_cast<QWidget*>(child)) children.push_back(widget);
    const std::vector<QWidget*> expected_order = {window->preview(), window->separator(), window->content(),
                                                  window->button_bar()};
    EXPECT_EQ(children, expected_order);

    // The preview covers rows 0 to 350 and the separator starts at row 350, so they share one row,
    // where the separator, the later sibling, lies on top. Content and button bar end at the same
    // column: 184 + 329 = 19 + 494 = 513.
    EXPECT_EQ(window->preview()->geometry(), QRect(0, 0, 171, 351));
    EXPECT_EQ(window->separator()->geometry(), QRect(0, 350, 530, 3));
    EXPECT_EQ(window->content()->geometry(), QRect(184, 12, 329, 326));
    EXPECT_EQ(window->button_bar()->geometry(), QRect(19, 360, 494, 32));

    EXPECT_EQ(window->separator()->frameShape(), QFrame::HLine);
    EXPECT_EQ(window->separator()->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(window->content()->layout(), window->content_layout());
    EXPECT_EQ(window->content_layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(window->content_layout()->spacing(), 8);
    EXPECT_EQ(window->button_bar()->layout(), window->button_layout());
    EXPECT_EQ(window->button_layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(window->button_layout()->spacing(), 10);
    window->close();
}

TEST_F(WindowTest, PaintsBackgroundAndUnscaledPreviewCutOnTheRight) {
    auto window = make_window();
    window->show_window();
    // Renders the window with its children into an image, so the coordinates below are window
    // coordinates.
    const QImage shot = window->grab().toImage();
    const QImage picture(q(PREVIEW_RESOURCE));
    // Checked first, so that the pixel positions used below are known to lie inside the picture.
    ASSERT_EQ(picture.size(), QSize(177, 351));
    // Between the picture and the content area the background shows.
    EXPECT_EQ(shot.pixelColor(177, 5), QColor(BACKGROUND));
    // Right of the content area, which ends at column 513, and above the separator at row 350.
    EXPECT_EQ(shot.pixelColor(520, 340), QColor(BACKGROUND));
    // The picture is drawn from its left edge at its own scale; its last six
    // columns fall outside the 171-pixel label.
    for (QPoint point : {QPoint(0, 0), QPoint(85, 170), QPoint(170, 200), QPoint(170, 340)})
        EXPECT_EQ(shot.pixelColor(point), picture.pixelColor(point)) << point.x() << "," << point.y();
    // Column 173 exists in the 177-pixel picture but lies beyond the label. A picture drawn in
    // full would match here; a cut one leaves the background.
    EXPECT_NE(shot.pixelColor(173, 200), picture.pixelColor(173, 200));
    window->close();
}

TEST_F(WindowTest, IconHoldsSixImagesAndPreviewHasItsSize) {
    auto window = make_window();  // the application object
    QFile file(q(ICON_RESOURCE));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray ico = file.readAll();
    // ICO numbers are little-endian. The bytes go through uchar first, since a plain char of 0x80
    // or more could turn negative and spoil the upper bits.
    auto u16 = [&](int at) { return quint16(uchar(ico[at]) | uchar(ico[at + 1]) << 8); };
    auto u32 = [&](int at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
    // The header takes 6 bytes: a reserved zero, the type, and the number of images.
    ASSERT_GE(ico.size(), 6);
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);  // icon
    ASSERT_EQ(u16(4), 6);
    const int sizes[] = {16, 32, 48, 64, 128, 256};
    for (int i = 0; i < 6; ++i) {
        // Directory entries of 16 bytes follow the header, so image 0 is described at byte 6 and
        // image 5 at byte 86.
        const int entry = 6 + 16 * i;
        // Width and height are one byte each, and 256 does not fit, so the format writes it as 0.
        const int dimension = uchar(ico[entry]) == 0 ? 256 : uchar(ico[entry]);
        EXPECT_EQ(dimension, sizes[i]);
        EXPECT_EQ(uchar(ico[entry + 1]) == 0 ? 256 : uchar(ico[entry + 1]), sizes[i]);
        EXPECT_EQ(u16(entry + 6), 32) << "bits per pixel of image " << i;
        // The entry holds the image's length at +8 and its position in the file at +12.
        const QByteArray data = ico.mid(int(u32(entry + 12)), int(u32(entry + 8)));
        if (sizes[i] == 256) {
            // The largest image is stored as a whole PNG file; this is its 8-byte signature. The
            // smaller ones are bitmaps without a file header.
            ASSERT_TRUE(data.startsWith("\x89PNG\r\n\x1a\n"));
            EXPECT_EQ(QImage::fromData(data, "PNG").size(), QSize(256, 256));
        } else {
            ASSERT_GE(data.size(), 40);
            // The header's first field is its own size, 40; the low byte is enough to tell. The
            // bits per pixel stand at offset 14.
            EXPECT_EQ(quint32(uchar(data[0])), 40u);  // BITMAPINFOHEADER
            EXPECT_EQ(quint16(uchar(data[14]) | uchar(data[15]) << 8), 32);
        }
    }
    // After the raw bytes, Qt's own reader has to find the same six sizes.
    const QList<QSize> available = QIcon(q(ICON_RESOURCE)).availableSizes();
    for (int size : sizes) EXPECT_TRUE(available.contains(QSize(size, size))) << size;
    EXPECT_EQ(QImage(q(PREVIEW_RESOURCE)).size(), QSize(177, 351));
}

TEST_F(WindowTest, TextStyles) {
    auto window = make_window();
    window->heading(QStringLiteral("Заголовок"));
    QLabel* normal = window->label(QStringLiteral("обычный"));
    QLabel* muted = window->label(QStringLiteral("приглушённый"), TextTone::Muted);
    auto* heading = qobject_cast<QLabel*>(layout_widgets(window->content_layout()).front());
    ASSERT_NE(heading, nullptr);
    for (QLabel* label : {heading, normal, muted}) {
        label->ensurePolished();
        EXPECT_TRUE(label->wordWrap());
        EXPECT_EQ(label->parentWidget(), window->content());
        EXPECT_EQ(label->font().family(), QStringLiteral("Segoe UI"));
    }
    EXPECT_EQ(heading->font().pointSize(), 14);
    EXPECT_EQ(heading->font().weight(), QFont::DemiBold);
    EXPECT_EQ(normal->font().pointSize(), 10);
    EXPECT_EQ(normal->font().weight(), QFont::Normal);
    EXPECT_EQ(muted->font().pointSize(), 10);
    EXPECT_EQ(heading->palette().color(QPalette::WindowText), QColor(TEXT));
    EXPECT_EQ(normal->palette().color(QPalette::WindowText), QColor(TEXT));
    EXPECT_EQ(muted->palette().color(QPalette::WindowText), QColor(MUTED));
}

// Colours of a rendered button: background in the middle of its left inset,
// border on its edge.
struct ButtonLook {
    const char* name;
    bool primary;
    // Brings the button into the state under test. It runs after the layout pass and just before
    // the button is drawn.
    std::function<void(QPushButton&)> state;
    QColor background;
    QColor border;
};

TEST_F(WindowTest, ButtonsLookRightInEveryState) {
    auto window = make_window();
    window->show_window();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));  // hover shows in the active window only
    auto hover = [](QPushButton& button) {
        // On a real display the pointer and the active window are shared
        // with the suites running beside this one, whose windows stay on top
        // as ours does and may lie over it for a moment: moved and activated
        // again until the button is hovered in the active window, within a bound.
        QWidget* window = button.window();
        auto hovered = [&] { return button.underMouse() && window->isActiveWindow(); };
        for (int attempt = 0; attempt < 20 && !hovered(); ++attempt) {
            window->raise();
            window->activateWindow();
            QTest::mouseMove(&button, QPoint(10, 10));
            if (QTest::qWaitFor(hovered, 500)) break;
        }
        EXPECT_TRUE(hovered()) << "the pointer never came over the button in the active window";
        QApplication::processEvents();
    };
    const std::vector<ButtonLook> looks = {
        {"primary normal", true, [](QPushButton&) {}, QColor("#00dfc8"), QColor("#008f82")},
        {"primary hover", true, hover, QColor("#12cdbb"), QColor("#008f82")},
        {"primary pressed", true, [](QPushButton& b) { b.setDown(true); }, QColor("#00b5a5"), QColor("#008f82")},
        {"primary disabled", true, [](QPushButton& b) { b.setEnabled(false); }, QColor("#d8d8d8"), QColor("#aaaaaa")},
        {"secondary normal", false, [](QPushButton&) {}, QColor("#e1e1e1"), QColor("#8a8a8a")},
        {"secondary hover", false, hover, QColor("#d3d3d3"), QColor("#8a8a8a")},
        {"secondary pressed", false, [](QPushButton& b) { b.setDown(true); }, QColor("#c4c4c4"), QColor("#8a8a8a")},
    };
    for (const ButtonLook& look : looks) {
        SCOPED_TRACE(look.name);
        window->clear();
        window->buttons(
            QStringLiteral("Основная"), [] {}, QStringLiteral("Вторая"), [] {});
        auto widgets = layout_widgets(window->button_layout());
        ASSERT_EQ(widgets.size(), 2u);
        auto* button = qobject_cast<QPushButton*>(look.primary ? widgets[1] : widgets[0]);
        ASSERT_NE(button, nullptr);
        QApplication::processEvents();
        EXPECT_GE(button->width(), 80);
        EXPECT_EQ(button->height(), 24);
        EXPECT_EQ(button->minimumWidth(), 80);
        EXPECT_EQ(button->minimumHeight(), 24);
        EXPECT_EQ(button->maximumHeight(), 24);
        look.state(*button);
        const QImage image = button->grab().toImage();
        EXPECT_EQ(image.pixelColor(5, 12), look.background);
        EXPECT_EQ(image.pixelColor(0, 12), look.border);
        EXPECT_EQ(image.pixelColor(button->width() / 2, 0), look.border);
    }
    window->close();
}

TEST_F(WindowTest, ProgressBarLook) {
    write_versions("1.0", "1.1");
    auto window = make_window();
    window->show_window();
    // The worker waits at its first stage until the bar has been looked at:
    // its failure (nobody listens) would otherwise replace the screen.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    const auto hold = std::make_shared<Hold>();
    StageObserver observer(window->update_run(), [hold](std::string_view stage) {
        if (stage != "staging") return;
        std::unique_lock lock(hold->mutex);
        if (!hold->changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold->released; }))
            ADD_FAILURE() << "the worker was held for a minute";
    });
    struct Release {
        std::shared_ptr<Hold> hold;
        ~Release() { hold->release(); }
    } release_at_end{hold};
    window->start_update();
    QApplication::processEvents();
    QProgressBar* bar = window->progress();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(bar->isTextVisible());
    EXPECT_EQ(bar->height(), 20);
    EXPECT_EQ(bar->minimumHeight(), 20);
    EXPECT_EQ(bar->maximumHeight(), 20);
    bar->setValue(50);
    const QImage image = bar->grab().toImage();
    EXPECT_EQ(image.pixelColor(0, 10), QColor("#a0a0a0"));
    EXPECT_EQ(image.pixelColor(bar->width() / 4, 10), QColor(ACCENT));
    EXPECT_EQ(image.pixelColor(bar->width() * 3 / 4, 10), QColor(Qt::white));
    hold->release();
    window->close();
    EXPECT_TRUE(window->wait_for_workers(std::chrono::seconds(30)));
}

TEST_F(WindowTest, ButtonBarOrderDefaultAndFocus) {
    auto window = make_window();
    window->show_window();
    int primary_clicks = 0, secondary_clicks = 0;
    window->buttons(
        QStringLiteral("Да"), [&] { ++primary_clicks; }, QStringLiteral("Нет"), [&] { ++secondary_clicks; });
    auto entries = layout_entries(window->button_layout());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kind, LayoutEntry::Widget);
    EXPECT_EQ(entries[1].kind, LayoutEntry::Stretch);
    EXPECT_EQ(entries[2].kind, LayoutEntry::Widget);
    auto* secondary = qobject_cast<QPushButton*>(entries[0].widget);
    auto* primary_button = qobject_cast<QPushButton*>(entries[2].widget);
    ASSERT_TRUE(secondary && primary_button);
    EXPECT_EQ(secondary->text(), QStringLiteral("Нет"));
    EXPECT_EQ(primary_button->text(), QStringLiteral("Да"));
    EXPECT_TRUE(primary_button->isDefault());
    EXPECT_FALSE(secondary->isDefault());
    EXPECT_EQ(window->focusWidget(), primary_button);
    QApplication::processEvents();
    EXPECT_LT(secondary->geometry().right(), primary_button->geometry().left());
    EXPECT_EQ(primary_button->geometry().right(), window->button_bar()->width() - 1);
    EXPECT_EQ(secondary->geometry().left(), 0);

    QTest::keyClick(primary_button, Qt::Key_Return);
    QTest::keyClick(primary_button, Qt::Key_Enter);
    QTest::keyClick(primary_button, Qt::Key_Space);
    EXPECT_EQ(primary_clicks, 3);
    QTest::mouseClick(secondary, Qt::LeftButton);
    EXPECT_EQ(secondary_clicks, 1);

    // Alone, the primary button stands at the right end.
    window->clear();
    window->buttons(QStringLiteral("Закрыть"), [] {});
    entries = layout_entries(window->button_layout());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, LayoutEntry::Stretch);
    QApplication::processEvents();
    EXPECT_EQ(entries[1].widget->geometry().right(), window->button_bar()->width() - 1);
    window->close();
}

// A row of the table: `build` shows the screen and the other fields say what must be found there.
// `name` is also compared with the window's own name for the screen, and it decides whether the
// updating flag is checked.
struct ScreenCase {
    const char* name;
    std::function<void(UpdaterWindow&)> build;
    const char* heading;
    std::vector<std::pair<QString, bool>> labels;  // text, muted
    const char* primary;
    const char* secondary;  // nullptr: none
};

TEST_F(WindowTest, EveryScreenShowsItsTextsAndButtons) {
    write_versions("1.2", "1.3");
    const std::vector<ScreenCase> cases = {
        {"checking",
         [](UpdaterWindow& w) { w.show_checking(); },
         "Проверка версии перевода",
         {{QStringLiteral("Получаем список актуальных версий..."), true}},
         "Отмена",
         nullptr},
        {"updated",
         [](UpdaterWindow& w) { w.show_updated(); },
         "Обновление установлено",
         {{QStringLiteral("Перевод обновлён до версии 1.2."), false}},
         "Запустить игру",
         "Закрыть"},
        {"up_to_date",
         [](UpdaterWindow& w) { w.show_up_to_date(); },
         "Установлена последняя версия",
         {{QStringLiteral("Версия перевода: 1.2"), true}},
         "Закрыть",
         nullptr},
        {"recovery",
         [](UpdaterWindow& w) { w.show_recovery_intro(); },
         "Перевод слетел после обновления",
         {{QStringLiteral("После обновления DELTARUNE русификатор Lumvale был сброшен, и игра запустилась без "
                          "перевода. Чтобы вернуть перевод, игра была закрыта."),
           false},
          {QStringLiteral("Папка игры: ") + QString::fromStdString(path_to_utf8(game)), true},
          {QStringLiteral("Установить перевод заново?"), true},
          {QStringLiteral("«Отмена» оставит эту версию игры без перевода: её больше не будут закрывать, пока "
                          "игра не обновится снова или пока вы не установите перевод заново в программе "
                          "обновления."),
           true}},
         "Установить заново",
         "Отмена"},
    };
    auto window = make_window();
    window->show_window();
    for (const ScreenCase& screen : cases) {
        SCOPED_TRACE(screen.name);
        // Updating, as the update screen makes the window (its run against the
        // unreachable server ends unseen: its events are taken here).
        window->start_update();
        ASSERT_TRUE(window->updating());
        ASSERT_TRUE(window->wait_for_workers(std::chrono::seconds(30)));
        while (window->update_run()->events().try_take()) {
        }
        screen.build(*window);
        EXPECT_EQ(screen_name(window->screen()), std::string(screen.name));
        if (std::string(screen.name) != "checking" && std::string(screen.name) != "recovery") {
            EXPECT_FALSE(window->updating());
        }

        auto entries = layout_entries(window->content_layout());
        ASSERT_EQ(entries.size(), screen.labels.size() + 2);
        auto* heading = qobject_cast<QLabel*>(entries[0].widget);
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->text(), q(screen.heading));
        EXPECT_EQ(heading->font().pointSize(), 14);
        for (size_t i = 0; i < screen.labels.size(); ++i) {
            auto* label = qobject_cast<QLabel*>(entries[i + 1].widget);
            ASSERT_NE(label, nullptr);
            label->ensurePolished();
            EXPECT_EQ(shown_text(label), screen.labels[i].first);
            EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(screen.labels[i].second ? MUTED : TEXT));
        }
        EXPECT_EQ(entries.back().kind, LayoutEntry::Stretch);

        auto buttons = layout_entries(window->button_layout());
        const size_t expected = screen.secondary ? 3 : 2;
        ASSERT_EQ(buttons.size(), expected);
        if (screen.secondary) {
            EXPECT_EQ(qobject_cast<QPushButton*>(buttons[0].widget)->text(), q(screen.secondary));
            EXPECT_EQ(buttons[1].kind, LayoutEntry::Stretch);
        } else {
            EXPECT_EQ(buttons[0].kind, LayoutEntry::Stretch);
        }
        auto* primary_button = qobject_cast<QPushButton*>(buttons.back().widget);
        ASSERT_NE(primary_button, nullptr);
        EXPECT_EQ(primary_button->text(), q(screen.primary));
        EXPECT_TRUE(primary_button->isDefault());
        EXPECT_EQ(window->focusWidget(), primary_button);
    }
    window->close();
}

// Text from outside (versions from the settings file, a server's reason
// phrase in the details) reads as written on every screen, never as markup.
TEST_F(WindowTest, OutsideTextIsNeverMarkup) {
    write_versions("<b>1.2</b>", "<img src=\"x\">1.3");
    // An older build's install: the folder keeps no version, the settings
    // file's (hand-edited) one is shown.
    fs::remove(folder_version_path(game));
    write_file(game / "data.win", "GAME lumvale_translation_version");
    const QString reason =
        QStringLiteral("HTTP 503 <a href=\"https://example.invalid/\">Service</a> <i>Unavailable</i>");
    auto window = make_window();
    window->show_window();
    const std::vector<std::pair<const char*, std::function<void()>>> screens = {
        {"update", [&] { window->start_update(); }},
        {"updated", [&] { window->show_updated(); }},
        {"up_to_date", [&] { window->show_up_to_date(); }},
        {"error", [&] { window->show_error(QStringLiteral("<h1>Заголовок</h1>"), reason); }},
    };
    for (const auto& [name, build] : screens) {
        SCOPED_TRACE(name);
        build();
        ASSERT_TRUE(window->wait_for_workers(std::chrono::seconds(30)));
        while (window->update_run()->events().try_take()) {
        }
        bool markup_seen = false;
        for (QWidget* widget : layout_widgets(window->content_layout())) {
            auto* label = qobject_cast<QLabel*>(widget);
            if (label == nullptr) continue;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            markup_seen |= label->text().contains(QLatin1Char('<'));
        }
        EXPECT_TRUE(markup_seen);
    }
    // The figures of a transfer are outside text as well.
    window->start_update();
    ASSERT_TRUE(window->wait_for_workers(std::chrono::seconds(30)));
    while (window->update_run()->events().try_take()) {
    }
    window->update_run()->post(event::Transfer{"<b>1</b> из 2 МБ"});
    QCoreApplication::processEvents();
    ASSERT_NE(window->transfer(), nullptr);
    EXPECT_EQ(window->transfer()->text(), QStringLiteral("<b>1</b> из 2 МБ"));
    EXPECT_EQ(window->transfer()->textFormat(), Qt::PlainText);
    window->close();
}

// Long details wrap inside the content area, also where no space breaks them
// (paths): nothing needs more than the content's width, every line fits, and
// the text reads as given (the break opportunities are zero-width spaces).
TEST_F(WindowTest, LongDetailsWrapInsideTheContent) {
    const QString cases[] = {
        QStringLiteral("Очень длинное сообщение об ошибке, ").repeated(6),
        QStringLiteral("Не найден файл игры: C:\\Program Files (x86)\\Steam\\steamapps\\common\\DELTARUNE\\"
                       "chapter3_windows\\data.win"),
        QStringLiteral("Не удалось открыть файл /home/player/.local/share/Steam/steamapps/common/DELTARUNE/"
                       "chapter3_windows/data.win"),
    };
    auto window = make_window();
    window->show_window();
    for (const QString& text : cases) {
        SCOPED_TRACE(text.toStdString());
        window->show_error(QStringLiteral("Ошибка"), text);
        QApplication::processEvents();
        QLabel* details = window->details();
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(shown_text(details), text);
        EXPECT_LE(details->minimumSizeHint().width(), window->content()->width());
        EXPECT_LE(details->width(), window->content()->width());
        EXPECT_GE(details->width(), window->content()->width() - 30);  // beside a scroll bar at most
        EXPECT_GE(details->height(), details->heightForWidth(details->width()));
        EXPECT_GE(details->height(), 2 * details->fontMetrics().height());
    }
    window->close();
}

// The error screen says what happened, shows the technical details in a
// scroll area whatever their length (selectable, to copy for the team), says
// what to do and where the log is, and offers «Повторить» when it can help.
TEST_F(WindowTest, ErrorScreenSaysWhatToDoAndLetsTheDetailsScroll) {
    auto window = make_window();
    window->show_window();
    int retries = 0;
    const QString long_details =
        QStringLiteral("Не удалось загрузить http://127.0.0.1:9/builds/1.1/patch.zip: ")
            .append(QStringLiteral("transfer closed with 476 bytes remaining to read; ").repeated(14));
    ASSERT_GE(long_details.size(), 700);
    window->show_failure(QStringLiteral("Не удалось установить обновление"),
                         UpdaterWindow::FailureView{QStringLiteral("Соединение с сервером обновлений прервалось."),
                                                    long_details,
                                                    QStringLiteral("Нажмите «Повторить»."),
                                                    [&] { ++retries; },
                                                    {}});
    QApplication::processEvents();
    auto entries = layout_entries(window->content_layout());
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(qobject_cast<QLabel*>(entries[1].widget)->text(),
              QStringLiteral("Соединение с сервером обновлений прервалось."));
    auto* area = qobject_cast<QScrollArea*>(entries[2].widget);
    ASSERT_NE(area, nullptr);
    ASSERT_FALSE(window->details().isNull());
    EXPECT_EQ(area->widget(), window->details().data());
    EXPECT_EQ(shown_text(window->details()), long_details);
    EXPECT_TRUE(window->details()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_TRUE(window->details()->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0);  // it scrolls rather than being cut
    EXPECT_EQ(shown_text(entries[3].widget), QStringLiteral("Нажмите «Повторить»."));
    EXPECT_EQ(shown_text(entries[4].widget),
              QStringLiteral("Журнал ошибок: ") + QString::fromStdString(path_to_utf8(failure_log_path(game))));
    EXPECT_EQ(entries[5].kind, LayoutEntry::Stretch);
    // Every part stands inside the content area, none cut off at its foot.
    for (int i = 0; i < 5; ++i) EXPECT_LE(entries[i].widget->geometry().bottom(), window->content()->height()) << i;
    auto buttons = layout_widgets(window->button_layout());
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(qobject_cast<QPushButton*>(buttons[0])->text(), QStringLiteral("Закрыть"));
    EXPECT_EQ(primary(*window)->text(), QStringLiteral("Повторить"));
    QTest::mouseClick(primary(*window), Qt::LeftButton);
    EXPECT_EQ(retries, 1);

    // Without a retry, «Закрыть» alone; short details need no scrolling.
    window->show_error(QStringLiteral("Не удалось запустить игру"),
                       QStringLiteral("В папке /tmp/wcap/game нет игры DELTARUNE: не найден её файл data.win.\n"
                                      "Запустите программу обновления из папки игры или укажите папку игры "
                                      "параметром --install-dir."));
    QApplication::processEvents();
    ASSERT_EQ(layout_widgets(window->button_layout()).size(), 1u);
    EXPECT_EQ(primary(*window)->text(), QStringLiteral("Закрыть"));
    auto* short_area = qobject_cast<QScrollArea*>(layout_widgets(window->content_layout()).at(1));
    ASSERT_NE(short_area, nullptr);
    EXPECT_EQ(short_area->verticalScrollBar()->maximum(), 0);
    window->close();
}

// Esc acts as closing the window on every screen; Enter presses the button
// that has the focus, as Space does; no stray key cancels a download.
TEST_F(WindowTest, KeyboardClosesWithEscAndPressesTheFocusedButton) {
    write_versions("1.0", "1.0");
    struct Case {
        const char* name;
        std::function<void(UpdaterWindow&)> build;
    };
    const std::vector<Case> screens = {
        {"checking", [](UpdaterWindow& w) { w.show_checking(); }},
        {"up_to_date", [](UpdaterWindow& w) { w.show_up_to_date(); }},
        {"updated", [](UpdaterWindow& w) { w.show_updated(); }},
        {"error", [](UpdaterWindow& w) { w.show_error(QStringLiteral("Ошибка"), QStringLiteral("x")); }},
        {"recovery", [](UpdaterWindow& w) { w.show_recovery_intro(); }},
        {"update", [](UpdaterWindow& w) { w.start_update(); }},
    };
    for (const Case& c : screens) {
        SCOPED_TRACE(c.name);
        auto window = make_window();
        window->show_window();
        c.build(*window);
        QWidget* focus = window->focusWidget() ? window->focusWidget() : window.get();
        QTest::keyClick(focus, Qt::Key_Escape);
        EXPECT_TRUE(window->closed());
        ASSERT_TRUE(window->wait_for_workers(std::chrono::seconds(30)));
    }

    // Enter on the focused secondary button presses it, not the default one.
    auto window = make_window(true);
    window->show_window();
    window->show_updated();
    auto buttons = layout_widgets(window->button_layout());
    ASSERT_EQ(buttons.size(), 2u);
    buttons[0]->setFocus();
    QTest::keyClick(buttons[0], Qt::Key_Return);
    EXPECT_TRUE(window->closed());
    EXPECT_FALSE(window->outcome().start_game);
    // And on the primary one, that one.
    window = make_window(true);
    window->show_window();
    window->show_updated();
    QTest::keyClick(window->focusWidget(), Qt::Key_Enter);
    EXPECT_TRUE(window->outcome().start_game);

    // The download screen: Enter, Space and any letter go nowhere.
    write_versions("1.0", "1.1");
    window = make_window();
    window->show_window();
    window->start_update();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_A}) {
        QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.get(), key);
        EXPECT_FALSE(window->closed()) << key;
    }
    window->close();
    ASSERT_TRUE(window->wait_for_workers(std::chrono::seconds(30)));
}

TEST_F(WindowTest, UpdateScreenLayout) {
    write_versions("1.0", "1.1");
    auto window = make_window();
    window->show_window();
    window->start_update();
    EXPECT_TRUE(window->updating());
    EXPECT_EQ(window->screen(), Screen::Update);
    auto entries = layout_entries(window->content_layout());
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(qobject_cast<QLabel*>(entries[0].widget)->text(), QStringLiteral("Установка обновления"));
    auto* versions = qobject_cast<QLabel*>(entries[1].widget);
    versions->ensurePolished();
    // The version being installed, and the folder it goes to.
    EXPECT_EQ(shown_text(versions), QStringLiteral("Ваша версия: 1.0\nУстанавливается версия: 1.1\nПапка игры: ") +
                                        QString::fromStdString(path_to_utf8(game)));
    EXPECT_EQ(versions->palette().color(QPalette::WindowText), QColor(MUTED));
    EXPECT_EQ(entries[2].kind, LayoutEntry::Spacing);
    EXPECT_EQ(entries[2].size, 14);
    EXPECT_EQ(entries[3].widget, window->status().data());
    window->status()->ensurePolished();
    EXPECT_EQ(window->status()->text(), QStringLiteral("Подготовка обновления..."));
    EXPECT_EQ(window->status()->palette().color(QPalette::WindowText), QColor(TEXT));
    EXPECT_EQ(entries[4].widget, window->progress().data());
    EXPECT_EQ(entries[5].widget, window->percent().data());
    window->percent()->ensurePolished();
    EXPECT_EQ(window->percent()->text(), QStringLiteral("0%"));
    EXPECT_EQ(window->percent()->palette().color(QPalette::WindowText), QColor(MUTED));
    EXPECT_TRUE(window->percent()->alignment().testFlag(Qt::AlignRight));
    // Under the bar, the download's figures; empty until the download runs.
    EXPECT_EQ(entries[6].widget, window->transfer().data());
    window->transfer()->ensurePolished();
    EXPECT_EQ(window->transfer()->text(), QString());
    EXPECT_EQ(window->transfer()->palette().color(QPalette::WindowText), QColor(MUTED));
    EXPECT_EQ(entries[7].kind, LayoutEntry::Stretch);
    auto buttons = layout_entries(window->button_layout());
    ASSERT_EQ(buttons.size(), 2u);
    auto* cancel = qobject_cast<QPushButton*>(buttons[1].widget);
    EXPECT_EQ(cancel->text(), QStringLiteral("Отмена"));
    // A stray Enter or Space never cancels the download: «Отмена» has
    // neither the focus nor the default.
    EXPECT_NE(window->focusWidget(), cancel);
    EXPECT_FALSE(cancel->isDefault());

    // A second request while updating starts nothing and keeps the screen.
    QLabel* status = window->status();
    window->start_update();
    EXPECT_EQ(window->status().data(), status);
    EXPECT_EQ(layout_entries(window->content_layout()).size(), 8u);
    EXPECT_LE(window->update_run()->running_jobs(), 1);

    // Once the run knows the version it installs, the lines say it (a first
    // install has no version of its own).
    const QString folder = QStringLiteral("\nПапка игры: ") + QString::fromStdString(path_to_utf8(game));
    window->handle_event(event::Installing{"0", "2.0"});
    EXPECT_EQ(shown_text(window->versions()),
              QStringLiteral("Перевод ещё не установлен\nУстанавливается версия: 2.0") + folder);

    // The release's index tells what will really be fetched and its notes,
    // shown as plain text right below the versions, cut to what fits.
    EXPECT_TRUE(window->release_info().isNull());
    window->handle_event(event::ReleaseInfo{4404019, "Исправлены <b>опечатки</b>.\n"});
    ASSERT_FALSE(window->release_info().isNull());
    EXPECT_EQ(window->release_info()->text(),
              QStringLiteral("Будет скачано: 4,2 МБ\n\nЧто нового:\nИсправлены <b>опечатки</b>."));
    EXPECT_EQ(window->release_info()->textFormat(), Qt::PlainText);
    EXPECT_EQ(window->content_layout()->indexOf(window->release_info().data()),
              window->content_layout()->indexOf(window->versions().data()) + 1);
    window->handle_event(event::ReleaseInfo{300u << 20, std::string(5000, 'x')});
    EXPECT_EQ(window->release_info()->text(),
              QStringLiteral("Будет скачано: 300 МБ\n\nЧто нового:\n") + QString(1200, 'x') + QStringLiteral("…"));
    window->handle_event(event::ReleaseInfo{1048576, ""});
    EXPECT_EQ(window->release_info()->text(), QStringLiteral("Будет скачано: 1,0 МБ"));

    // "Отмена" closes the window and sets the cancel flag.
    QTest::keyClick(buttons[1].widget, Qt::Key_Return);
    EXPECT_TRUE(window->closed());
    EXPECT_TRUE(window->update_run()->cancelled());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->wait_for_workers(std::chrono::seconds(30)));

    // A recovery asks the server first: not known yet.
    auto recovery = make_window();
    recovery->show_window();
    recovery->start_recovery();
    EXPECT_EQ(shown_text(recovery->versions()),
              QStringLiteral("Ваша версия: 1.0\nУстанавливается версия: уточняется...") + folder);
    recovery->close();
    EXPECT_TRUE(recovery->wait_for_workers(std::chrono::seconds(30)));
}

TEST_F(WindowTest, SetProgressMeasuredAndUnmeasured) {
    write_versions("1.0", "1.1");
    auto window = make_window();
    window->start_update();
    struct Case {
        std::optional<int> value;
        int minimum, maximum, shown;
        const char* percent;
    };
    const Case cases[] = {
        {42, 0, 100, 42, "42%"},    {std::nullopt, 0, 0, -1, ""}, {57, 0, 100, 57, "57%"},
        {150, 0, 100, 100, "100%"}, {-5, 0, 100, 0, "0%"},
    };
    for (const Case& c : cases) {
        window->set_progress(c.value, QStringLiteral("Шаг"));
        EXPECT_EQ(window->status()->text(), QStringLiteral("Шаг"));
        EXPECT_EQ(window->progress()->minimum(), c.minimum);
        EXPECT_EQ(window->progress()->maximum(), c.maximum);
        if (c.shown >= 0) {
            EXPECT_EQ(window->progress()->value(), c.shown);
        }
        EXPECT_EQ(window->percent()->text(), q(c.percent));
    }
    window->close();
    window->wait_for_workers(std::chrono::seconds(30));
}

TEST_F(WindowTest, EventTable) {
    write_versions("1.0", "1.0");
    auto window = make_window();
    window->show_window();
    window->show_checking();
    // Posted as the run posts, handled on the event loop.
    auto deliver = [&](EngineEvent event) {
        window->update_run()->post(std::move(event));
        QCoreApplication::processEvents();
    };

    // Stages, progress and figures without the update screen change nothing.
    deliver(event::StageReached{Stage::Download});
    deliver(event::Progress{5, "x"});
    deliver(event::Transfer{"1 из 2 МБ"});
    EXPECT_TRUE(window->update_run()->events().empty());
    EXPECT_EQ(window->screen(), Screen::Checking);

    // The check done with nothing newer: up to date.
    deliver(event::Done{RunResult::Checked});
    EXPECT_EQ(window->screen(), Screen::UpToDate);

    deliver(event::Error{"Заголовок", "Подробности"});
    EXPECT_EQ(window->screen(), Screen::Error);
    auto labels = layout_widgets(window->content_layout());
    EXPECT_EQ(qobject_cast<QLabel*>(labels[0])->text(), QStringLiteral("Заголовок"));
    ASSERT_FALSE(window->details().isNull());
    EXPECT_EQ(window->details()->text(), QStringLiteral("Подробности"));
    // A failed job's Done follows its Error and changes nothing.
    deliver(event::Done{RunResult::Failed});
    EXPECT_EQ(window->screen(), Screen::Error);

    // The check done with a newer version: the update screen.
    window->update_run()->set_latest_version("1.1");
    window->handle_event(event::Done{RunResult::Checked});
    EXPECT_EQ(window->screen(), Screen::Update);
    EXPECT_TRUE(window->updating());
    ASSERT_TRUE(window->wait_for_workers(std::chrono::seconds(30)));
    while (window->update_run()->events().try_take()) {
    }  // the run's own verdict on the unreachable server, taken before the loop sees it

    window->update_run()->post(event::Progress{30, "Скачивание патча перевода..."});
    window->update_run()->post(event::Progress{std::nullopt, "Дальше"});
    window->update_run()->post(event::Transfer{"1,0 из 3,0 МБ"});
    QCoreApplication::processEvents();
    EXPECT_EQ(window->status()->text(), QStringLiteral("Дальше"));
    EXPECT_EQ(window->progress()->maximum(), 0);
    EXPECT_EQ(window->transfer()->text(), QStringLiteral("1,0 из 3,0 МБ"));

    deliver(event::Progress{60, "Распаковка патча..."});
    EXPECT_EQ(window->progress()->value(), 60);

    QPointer<QProgressBar> bar = window->progress();
    deliver(event::Done{RunResult::Updated});
    EXPECT_EQ(window->screen(), Screen::Updated);
    EXPECT_FALSE(window->updating());
    EXPECT_EQ(window->local_version(), "1.1");
    ASSERT_FALSE(bar.isNull());
    EXPECT_EQ(bar->value(), 100);
    EXPECT_EQ(qobject_cast<QLabel*>(layout_widgets(window->content_layout())[1])->text(),
              QStringLiteral("Перевод обновлён до версии 1.1."));

    deliver(event::Done{RunResult::UpToDate});
    EXPECT_EQ(window->screen(), Screen::UpToDate);

    window->update_run()->post(event::Done{RunResult::Cancelled});
    window->update_run()->post(event::Error{"После", "закрытия"});
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->closed());
    EXPECT_FALSE(window->isVisible());
    // Nothing after the closing event is handled.
    EXPECT_EQ(window->screen(), Screen::UpToDate);
    EXPECT_FALSE(window->update_run()->events().empty());
}

// While the patchers run, a clock under the bar shows they are at work; it
// stops, and its line empties, at the next stage.
TEST_F(WindowTest, PatchBuildShowsAClockUnderTheBar) {
    write_versions("1.0", "1.1");
    auto window = make_window();
    window->show_window();
    window->start_update();
    ASSERT_TRUE(window->wait_for_workers(std::chrono::seconds(30)));
    while (window->update_run()->events().try_take()) {
    }  // the run's own end against the unreachable server, taken unseen
    window->handle_event(event::StageReached{Stage::Build});
    ASSERT_FALSE(window->transfer().isNull());
    EXPECT_TRUE(wait_until([&] { return window->transfer()->text().startsWith(QStringLiteral("Прошло 0:0")); }))
        << window->transfer()->text().toStdString();
    EXPECT_TRUE(window->transfer()->text().endsWith(QStringLiteral("большие главы переводятся до нескольких минут")));
    window->handle_event(event::StageReached{Stage::Install});
    EXPECT_EQ(window->transfer()->text(), QString());
    // Stopped: nothing writes the line again.
    EXPECT_FALSE(wait_until([&] { return !window->transfer()->text().isEmpty(); }, 1500));
    window->close();
}

// «Повторить» starts the job that failed again: the check, or the update.
TEST_F(WindowTest, RetryStartsTheFailedJobAgain) {
    write_versions("1.0", "1.1");
    for (const auto& [heading, screen] :
         {std::pair{CHECK_FAILED_HEADING, Screen::Checking}, std::pair{UPDATE_FAILED_HEADING, Screen::Update}}) {
        SCOPED_TRACE(heading);
        auto window = make_window();
        window->show_window();
        window->handle_event(event::Error{heading, "Не удалось загрузить ...", "Нет соединения с сервером обновлений.",
                                          "Проверьте подключение к интернету и нажмите «Повторить».", true});
        ASSERT_EQ(primary(*window)->text(), QStringLiteral("Повторить"));
        QTest::mouseClick(primary(*window), Qt::LeftButton);
        EXPECT_EQ(window->screen(), screen);
        // Against the unreachable server it fails once more, and says so.
        EXPECT_TRUE(wait_until([&] { return window->screen() == Screen::Error; }));
        EXPECT_EQ(primary(*window)->text(), QStringLiteral("Повторить"));
        window->close();
        ASSERT_TRUE(window->wait_for_workers(std::chrono::seconds(30)));
    }
}

TEST_F(WindowTest, EventsAfterCloseAreNeverHandled) {
    auto window = make_window();
    window->show_window();
    window->show_checking();
    // Closing comes before the posts, so both events arrive for a window that no longer listens.
    window->close();
    EXPECT_TRUE(window->closed());
    EXPECT_TRUE(window->update_run()->cancelled());
    window->update_run()->post(event::Error{"Поздно", "никто не покажет"});
    window->update_run()->post(event::Done{RunResult::UpToDate});
    QCoreApplication::processEvents();
    // Some extra time, so that a delayed wake-up would show itself before the checks.
    QTest::qWait(120);
    EXPECT_EQ(window->screen(), Screen::Checking);
    // Still queued, which shows that the window did not even take the events.
    EXPECT_FALSE(window->update_run()->events().empty());
}

// A post from another thread reaches the screen through the event loop, with
// no timer of the window's own.
TEST_F(WindowTest, APostFromTheRunsThreadIsHandledOnTheEventLoop) {
    auto window = make_window();
    window->show_window();
    window->show_checking();
    // The thread holds its own shared pointer to the run and does not touch the window.
    std::thread poster([run = window->update_run()] { run->post(event::Done{RunResult::UpToDate}); });
    // After the join the post is complete, so the next check is no race: the event is there, but
    // this thread has not run its event loop yet.
    poster.join();
    EXPECT_EQ(window->screen(), Screen::Checking);  // not on the posting thread
    EXPECT_TRUE(wait_until([&] { return window->screen() == Screen::UpToDate; }, 5000));
    window->close();
}

// A window destroyed while its run still posts: the run's later posts reach
// nobody, and nothing touches the window that is gone.
TEST_F(WindowTest, ARunOutlivesItsWindow) {
    // This second owner keeps the run alive when the inner block destroys the window, which is
    // left without being closed first.
    std::shared_ptr<UpdateRun> run;
    {
        auto window = make_window();
        window->show_window();
        window->show_checking();
        run = window->update_run();
    }
    // Destroying the window cancels its run, just as closing does.
    EXPECT_TRUE(run->cancelled());
    run->post(event::Done{RunResult::UpToDate});
    // A wake-up still addressed to the destroyed window would be delivered here.
    QCoreApplication::processEvents();
    EXPECT_FALSE(run->events().empty());
}

TEST_F(WindowTest, WindowPositionInTheAvailableArea) {
    struct Case {
        QRect area;
        QPoint expected;
    };
    const Case cases[] = {
        {QRect(0, 0, 1920, 1080), QPoint(695, 340)},
        {QRect(0, 40, 1920, 1040), QPoint(695, 360)},  // task bar at the top
        {QRect(0, 0, 1920, 1040), QPoint(695, 320)},   // task bar at the bottom
        {QRect(0, 0, 400, 300), QPoint(0, 0)},         // smaller than the window
        {QRect(-1280, 100, 1280, 300), QPoint(-905, 100)},
        {QRect(10, 20, 531, 401), QPoint(10, 20)},  // rounding down
        {QRect(10, 20, 533, 403), QPoint(11, 21)},
    };
    for (const Case& c : cases) EXPECT_EQ(window_position(c.area), c.expected) << c.area.x() << "," << c.area.y();

    auto window = make_window();
    window->setWindowState(Qt::WindowMinimized);
    window->show_window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_FALSE(window->isMaximized());
    EXPECT_EQ(window->pos(), window_position(QGuiApplication::primaryScreen()->availableGeometry()));
    window->close();
}

TEST_F(WindowTest, ClearEmptiesBothLayoutsAndDeletesLater) {
    auto window = make_window();
    window->show_recovery_intro();
    // QPointer turns null when its widget is deleted, so these two can tell removal from the
    // layout apart from deletion.
    QPointer<QWidget> old_label = layout_widgets(window->content_layout())[0];
    QPointer<QWidget> old_button = layout_widgets(window->button_layout())[0];
    // The widgets leave the layouts at once but are deleted later. A button's own click can
    // replace the screen it stands on, as the failed game start does, and the button must outlive
    // that click.
    window->clear();
    EXPECT_EQ(window->content_layout()->count(), 0);
    EXPECT_EQ(window->button_layout()->count(), 0);
    EXPECT_FALSE(old_label.isNull());  // goes with the next pass of the event loop
    // Deferred deletions are asked for by type, because an ordinary processEvents call from here
    // would not carry them out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old_label.isNull());
    EXPECT_TRUE(old_button.isNull());
}

TEST_F(WindowTest, ScreenButtonsCloseTheWindow) {
    const std::vector<std::pair<const char*, std::function<void(UpdaterWindow&)>>> screens = {
        {"checking", [](UpdaterWindow& w) { w.show_checking(); }},
        {"up_to_date", [](UpdaterWindow& w) { w.show_up_to_date(); }},
        {"error", [](UpdaterWindow& w) { w.show_error(QStringLiteral("a"), QStringLiteral("b")); }},
    };
    // A new window per screen, since each one ends closed.
    for (const auto& [name, build] : screens) {
        SCOPED_TRACE(name);
        auto window = make_window();
        window->show_window();
        build(*window);
        // The focused widget is the screen's primary button, so this presses what a player gets by
        // just hitting Return.
        QTest::keyClick(window->focusWidget(), Qt::Key_Return);
        EXPECT_TRUE(window->closed());
        EXPECT_FALSE(window->isVisible());
    }
    // The secondary buttons of the updated and recovery screens.
    for (auto build : {std::function<void(UpdaterWindow&)>([](UpdaterWindow& w) { w.show_updated(); }),
                       std::function<void(UpdaterWindow&)>([](UpdaterWindow& w) { w.show_recovery_intro(); })}) {
        auto window = make_window(true);
        window->show_window();
        build(*window);
        // The secondary button stands first in the bar. Closing through it must request neither a
        // game start nor a recovery.
        QTest::mouseClick(layout_widgets(window->button_layout()).front(), Qt::LeftButton);
        EXPECT_TRUE(window->closed());
        EXPECT_FALSE(window->outcome().start_game);
        EXPECT_FALSE(window->outcome().recovery);
    }
}

// The folder holds no launcher here, and still no error screen appears: in wrapper mode the window
// sets the flag and closes without looking for the game.
TEST_F(WindowTest, LaunchGameInWrapperModeOnlyAsksTheCaller) {
    auto window = make_window(true);
    window->show_window();
    window->show_updated();
    QTest::mouseClick(primary(*window), Qt::LeftButton);
    EXPECT_TRUE(window->outcome().start_game);
    EXPECT_TRUE(window->closed());
    EXPECT_FALSE(fs::exists(game / "started"));
}

// An elevated recovery never starts the game itself (it would run with
// administrator rights): it hands the start back to its caller, as the
// wrapper mode does, even with a launcher in place.
TEST_F(WindowTest, ElevatedRecoveryHandsTheGamesStartBack) {
    write_file(game / "DELTARUNE.exe", "#!/bin/sh\necho started > \"$PWD/started\"\n");
    fs::permissions(game / "DELTARUNE.exe", fs::perms::owner_all);
    auto window = std::make_unique<UpdaterWindow>(unreachable_urls(), game, WindowMode::ElevatedTwin);
    window->show_window();
    window->show_updated();
    QTest::mouseClick(primary(*window), Qt::LeftButton);
    EXPECT_TRUE(window->outcome().start_game);
    EXPECT_TRUE(window->closed());
    // Given time to appear, no start of the game shows up.
    EXPECT_FALSE(wait_until([&] { return fs::exists(game / "started"); }, 1000));
}

TEST_F(WindowTest, LaunchGameOutsideWrapperMode) {
    // A missing launcher turns the screen into the error screen; the window stays.
    fs::create_directories(game);
    auto window = make_window(false);
    window->show_window();
    window->show_updated();
    QTest::mouseClick(primary(*window), Qt::LeftButton);
    EXPECT_FALSE(window->closed());
    EXPECT_FALSE(window->outcome().start_game);
    EXPECT_EQ(window->outcome().result, RunResult::Failed);  // a recovery that ends here failed
    EXPECT_EQ(window->screen(), Screen::Error);
    auto labels = layout_widgets(window->content_layout());
    EXPECT_EQ(qobject_cast<QLabel*>(labels[0])->text(), QStringLiteral("Не удалось запустить игру"));
    EXPECT_EQ(qobject_cast<QLabel*>(labels[1])->text(), QStringLiteral("Игра не запустилась."));
    const QString missing =
        QStringLiteral("Не найден файл игры: ") + QString::fromStdString(path_to_utf8(game / "DELTARUNE.exe"));
    ASSERT_FALSE(window->details().isNull());
    EXPECT_EQ(shown_text(window->details()), missing);
    EXPECT_NE(read_file(failure_log_path(game)).find(missing.toStdString()), std::string::npos);
    EXPECT_EQ(primary(*window)->text(), QStringLiteral("Повторить"));

    // With the launcher present the game starts and the window closes.
#ifdef _WIN32
    fs::copy_file(LUMVALE_GAME_STAND_IN, game / "DELTARUNE.exe");  // writes game-started.txt beside itself
    const fs::path started = game / "game-started.txt";
#else
    write_file(game / "DELTARUNE.exe", "#!/bin/sh\necho started > \"$PWD/started\"\n");
    fs::permissions(game / "DELTARUNE.exe", fs::perms::owner_all);
    const fs::path started = game / "started";
#endif
    // «Повторить» tries the start again.
    QTest::mouseClick(primary(*window), Qt::LeftButton);
    EXPECT_TRUE(window->closed());
    EXPECT_FALSE(window->outcome().start_game);
    EXPECT_TRUE(wait_until([&] { return fs::exists(started); }, 10000));
}

// The recovery deletes no backup up front: the update decides per target.
TEST_F(WindowTest, RecoveryButtonKeepsTheBackupsAndStartsTheUpdate) {
    write_versions("1.0", "1.0");
    for (const char* backup : {"data.orig.win", "chapter1_windows/data.orig.win", "chapter3_windows/data.orig.win"})
        write_file(game / backup, "old");
    // Stands for the current game file, which has to come through unchanged as well.
    write_file(game / "data.win", "game");
    auto window = make_window();
    window->show_window();
    window->show_recovery_intro();
    // Space presses the focused primary button, the one that installs again.
    QTest::keyClick(window->focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(window->outcome().recovery);
    EXPECT_TRUE(window->updating());
    EXPECT_EQ(window->screen(), Screen::Update);
    window->close();
    // The files are read only after the job has ended, so a late change by the run could not slip
    // past the checks.
    window->wait_for_workers(std::chrono::seconds(30));
    for (const char* backup : {"data.orig.win", "chapter1_windows/data.orig.win", "chapter3_windows/data.orig.win"})
        EXPECT_EQ(read_file(game / backup), "old") << backup;
    // The update could not download anything, so the game file must be as it was.
    EXPECT_EQ(read_file(game / "data.win"), "game");
}

}  // namespace
