// Shared helpers of the window and workflow suites.
#pragma once

#include <QLabel>
#include <QLayout>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/update_run.h"
#include "ui/updater_window.h"

namespace lumvale::uitest {

// A fresh folder below the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Addresses on a loopback port where nobody listens.
ReleaseSource unreachable_urls();

// What a layout holds, front to back.
struct LayoutEntry {
    enum Kind { Widget, Spacing, Stretch } kind;
    QWidget* widget = nullptr;
    int size = 0;  // Spacing: its height or width
};
std::vector<LayoutEntry> layout_entries(QLayout* layout);
std::vector<QWidget*> layout_widgets(QLayout* layout);

// A label's text as it reads: without the zero-width spaces that let paths
// wrap.
QString shown_text(const QWidget* label);

// While it lives, every stage that `run` reaches is passed to `observer`, by
// name, on the run's thread (the run's hooks).
class StageObserver {
public:
    StageObserver(const std::shared_ptr<UpdateRun>& run, std::function<void(std::string_view)> observer);
    ~StageObserver();
    StageObserver(const StageObserver&) = delete;
    StageObserver& operator=(const StageObserver&) = delete;

private:
    std::weak_ptr<UpdateRun> run_;
};

// Processes events until `done` or the time-out (milliseconds) passes.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace lumvale::uitest
