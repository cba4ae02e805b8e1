/*
 * Holds the UI suites' main function and helpers that change something and undo it at scope end,
 * read a layout back as plain entries, or wait on the event loop. The order in main matters: the
 * Qt platform is chosen before any test runs, because Qt reads it when the application object is
 * created.
 */
#include "ui_test_support.h"

#include <QCoreApplication>
#include <QSpacerItem>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/platform.h"
#include "platform/tempdir.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace lumvale {
namespace uitest {

StageObserver::StageObserver(const std::shared_ptr<UpdateRun>& run, std::function<void(std::string_view)> observer)
    : run_(run) {
    // Only this window's run: a run of an earlier test may still be winding
    // down.
    run->set_hooks({[observer = std::move(observer)](Stage stage) { observer(stage_name(stage)); }});
}

// The run is held weakly, so observing does not keep it alive, and one already gone needs no
// cleanup. Empty hooks are set, not those from before this observer.
StageObserver::~StageObserver() {
    if (const auto run = run_.lock()) run->set_hooks({});
}

TempFolder::TempFolder() : path_(create_temp_dir("lumvale_ui_test_")) {}

// The error_code overload keeps a failed removal from throwing out of a destructor, which would
// end the program.
TempFolder::~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// previous_ reads name_, since `name` has been moved from; name_ must therefore stay declared
// first. A variable that was unset is remembered as nullopt and handed back as such.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(get_env(name_)) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

ReleaseSource unreachable_urls() {
    const std::string base = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/builds/";
    return {base + "versions", base, std::nullopt};
}

// Nested layouts yield no entry, so the result can be shorter than layout->count().
std::vector<LayoutEntry> layout_entries(QLayout* layout) {
    std::vector<LayoutEntry> entries;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget()) {
            entries.push_back({LayoutEntry::Widget, widget, 0});
        } else if (QSpacerItem* spacer = item->spacerItem()) {
            const QSizePolicy policy = spacer->sizePolicy();
            // Both directions are tested because the layout may be a row or a column.
            const bool expanding = (policy.verticalPolicy() & QSizePolicy::ExpandFlag) ||
                                   (policy.horizontalPolicy() & QSizePolicy::ExpandFlag);
            const QSize hint = spacer->sizeHint();
            // A spacing is zero across the layout, so the larger side is its length: 0 x 14 gives
            // 14.
            entries.push_back({expanding ? LayoutEntry::Stretch : LayoutEntry::Spacing, nullptr,
                               std::max(hint.width(), hint.height())});
        }
    }
    return entries;
}

// EXPECT_NE records the failure and goes on, so a widget that is no label gives an empty string,
// not a crash. The zero-width spaces are removed from a copy.
QString shown_text(const QWidget* label) {
    auto* as_label = qobject_cast<const QLabel*>(label);
    EXPECT_NE(as_label, nullptr);
    return as_label ? QString(as_label->text()).remove(QChar(0x200B)) : QString();
}

std::vector<QWidget*> layout_widgets(QLayout* layout) {
    std::vector<QWidget*> widgets;
    for (const LayoutEntry& entry : layout_entries(layout))
        if (entry.kind == LayoutEntry::Widget) widgets.push_back(entry.widget);
    return widgets;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) { return QTest::qWaitFor(done, timeout_ms); }

std::string read_file(const fs::path& path) { return test::read_file_or_empty(path); }

void write_file(const fs::path& path, const std::string& content) { test::write_file(path, content); }

}  // namespace uitest
}  // namespace lumvale

int main(int argc, char** argv) {
#ifndef _WIN32
    // The suites need no display; a real one is used only when asked for.
    // (The static Windows build has only the Windows platform: it draws on
    // the display the test script gives it.)
    if (!lumvale::get_env("QT_QPA_PLATFORM")) lumvale::set_env("QT_QPA_PLATFORM", std::string("offscreen"));
#endif
    // Takes GoogleTest's own flags out of argv before the tests run.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
