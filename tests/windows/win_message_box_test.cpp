// The launcher's missing-game message box: a real MessageBoxW, found on the
// screen by its caption, read, and closed with its OK button.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "platform/win_util.h"

using namespace lumvale;

namespace {

// Shows a real message box on the test's thread, which blocks there, while a second thread looks
// for it, collects its texts and presses OK. The two share a Seen, which the test reads only after
// join(), and an atomic flag that ends the search if the box returns by itself.
struct Seen {
    std::wstring caption, text;
    bool found = false;
};

BOOL CALLBACK collect_text(HWND child, LPARAM param) {
    auto* seen = reinterpret_cast<Seen*>(param);
    wchar_t buffer[512];
    int length = ::GetWindowTextW(child, buffer, 512);
    if (length > 0) seen->text += std::wstring(buffer, length) + L"\n";
    // TRUE keeps the enumeration going to the next child window.
    return TRUE;
}

}  // namespace

TEST(MessageBoxes, ShowsCyrillicTextAndCaptionAndReturnsTheAnswer) {
    const std::string caption = "Обновление перевода от Lumvale";
    const std::string text = "Не найден файл игры deltarune_original.exe";
    Seen seen;
    std::atomic<bool> done{false};
    std::thread closer([&] {
        std::wstring wide_caption = win::widen(caption);
        // Tries for about 20 seconds, 400 times 50 ms.
        for (int i = 0; i < 400 && !done; ++i) {
            // #32770 is the system's window class for dialogs, message boxes included.
            HWND box = ::FindWindowW(L"#32770", wide_caption.c_str());
            if (box) {
                seen.found = true;
                ::EnumChildWindows(box, collect_text, reinterpret_cast<LPARAM>(&seen));
                ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                return;
            }
            ::Sleep(50);
        }
    });
    int answer = show_message_box(text, caption, MB_OK | MB_ICONERROR);
    done = true;
    closer.join();
    // Wine without a display answers at once and shows nothing.
    if (!seen.found) GTEST_SKIP() << "no message box could be shown here (answer " << answer << ")";
    EXPECT_EQ(answer, IDOK);
    // A search, not an equality, because the button's label is collected too.
    EXPECT_NE(seen.text.find(win::widen(text)), std::wstring::npos) << win::narrow(seen.text);
}
