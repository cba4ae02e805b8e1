// The executable's resources, compiled here from the same resource script as
// lumvale-updater.exe: the program icon and a manifest that keeps Windows from
// asking for elevation because of the program's name.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

TEST(Resources, ManifestRunsAsInvokerAndIconIsThere) {
    HRSRC manifest = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
    ASSERT_NE(manifest, nullptr);
    HGLOBAL loaded = ::LoadResource(nullptr, manifest);
    ASSERT_NE(loaded, nullptr);
    std::string text(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, manifest));
    EXPECT_NE(text.find(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"), std::string::npos);
    EXPECT_NE(text.find("Microsoft.Windows.Common-Controls"), std::string::npos);

    HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    EXPECT_NE(icon, nullptr);
    // The icon file holds several sizes; a small one is picked for 16x16.
    HICON small =
        static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0));
    EXPECT_NE(small, nullptr);
    if (small) ::DestroyIcon(small);
}
