// The path rules of the extraction, for both platforms, without touching
// the file system (except the host link reader).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "release/extract_paths.h"

#if !defined(_WIN32)
#include <iconv.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace lumvale;

namespace {

// The platform is an argument of the functions under test, so both rule sets run on whichever
// system builds this test.
const Platform WIN = Platform::Windows;
const Platform POSIX = Platform::Other;

using Parts = std::vector<std::string>;

}  // namespace

TEST(ExtractNames, DecodesUtf8WhenFlaggedAndCodePage437Otherwise) {
    // The six bytes before the dot are three two-byte UTF-8 sequences, one for each Cyrillic
    // letter.
    EXPECT_EQ(decode_member_name("\xd0\x9f\xd1\x80\xd0\xb8.txt", true, POSIX), "При.txt");
    // The same bytes without the flag are code page 437 characters.
    EXPECT_EQ(decode_member_name("\xd0\x9f", false, POSIX), "╨ƒ");
    // Four bytes must give four characters, from both ends of the upper half: 0x80 is Ç, 0x9e is
    // ₧, 0xe1 is ß and 0xff is the no-break space, U+00A0.
    EXPECT_EQ(decode_member_name("\x80\x9e\xe1\xff", false, POSIX), "Ç₧ß\u00a0");
    // 0xff cannot occur in UTF-8. A flagged name with a bad byte is refused, not read as code page
    // 437 instead.
    EXPECT_THROW(decode_member_name("bad\xff.txt", true, POSIX), Error);
    EXPECT_THROW(decode_member_name("\xc0\xaf", true, POSIX), Error);      // overlong "/"
    EXPECT_THROW(decode_member_name("\xed\xa0\x80", true, POSIX), Error);  // surrogate
}

#if !defined(_WIN32)
// Compares the project's own table with iconv one byte at a time, so that a single wrong entry is
// reported by its number. The loop starts at 1, leaving out the NUL byte.
TEST(ExtractNames, CodePage437TableMatchesTheSystemConverter) {
    iconv_t cd = iconv_open("UTF-8", "IBM437");
    // iconv_open returns -1 cast to its handle type when the conversion is not available; the test
    // is then skipped, not failed.
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 converter";
    for (int byte = 1; byte < 256; ++byte) {
        char in[1] = {static_cast<char>(byte)};
        // Eight bytes are ample, since a code page 437 character takes at most three bytes in
        // UTF-8.
        char out[8] = {};
        // iconv moves the pointers it is given, so it gets copies. Afterwards out_ptr stands just
        // past the last byte written, which marks the end of the expected string.
        char* in_ptr = in;
        char* out_ptr = out;
        size_t in_left = 1, out_left = sizeof out;
        ASSERT_NE(iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left), static_cast<size_t>(-1)) << byte;
        EXPECT_EQ(cp437_to_utf8(std::string(1, static_cast<char>(byte))), std::string(out, out_ptr)) << byte;
    }
    iconv_close(cd);
}
#endif

TEST(ExtractNames, CutsAtTheFirstNulAndReadsBackslashesOnWindowsOnly) {
    // The length of 19 (8 for "good.txt", 1 for the NUL, 10 for the rest) is needed: without it
    // the string would already end at the NUL and the test would prove nothing.
    EXPECT_EQ(decode_member_name(std::string("good.txt\0../../evil", 19), false, POSIX), "good.txt");
    EXPECT_EQ(decode_member_name(std::string("\0x", 2), true, POSIX), "");
    EXPECT_EQ(decode_member_name("a\\b\\c.txt", false, POSIX), "a\\b\\c.txt");
    // The backslashes become "/" during decoding, so code that works on a decoded Windows name
    // meets one separator only.
    EXPECT_EQ(decode_member_name("a\\b\\c.txt", false, WIN), "a/b/c.txt");
}

TEST(ExtractContainment, PosixRules) {
    const RootedPath dest = split_absolute("/stage/extracted", POSIX);
    // Maps a member name to whether it stays inside. "a/../../x" goes into a, back to the
    // destination, then up to /stage, and ends at /stage/x. "../extracted2/x" shares its leading
    // text with the destination but is another folder, so the comparison must go by whole
    // components. The empty name is the destination itself and counts as inside.
    const std::map<std::string, bool> cases = {
        {"a.txt", true},
        {"sub/dir/a.txt", true},
        {"a/../b.txt", true},
        {"./a", true},
        {"", true},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"../extracted2/x", false},
        {"../extracted/x", true},
        {"/etc/passwd", false},
        {"/stage/extracted/deep/a", true},
        {"//stage/extracted/a", true},
        {"/stage/extracted2/a", false},
        {"a\\..\\..\\x", true},  // one odd file name on POSIX
        {"C:/x", true},
    };
    for (const auto& [name, inside] : cases) EXPECT_EQ(member_is_inside(dest, name, POSIX), inside) << name;
}

TEST(ExtractContainment, WindowsRules) {
    const RootedPath dest = split_absolute("C:\\Users\\Иван\\stage\\extracted", WIN);
    // The root of a drive path is the drive alone, without the separator.
    EXPECT_EQ(dest.root, "C:");
    // The names go in undecoded, so the containment test has to read backslashes itself. A drive
    // letter with no separator is relative only on the destination's own drive: "C:x" is inside,
    // "D:x" is not. The lower-case "иван" must match "Иван", so ignoring letter case has to reach
    // beyond ASCII.
    const std::map<std::string, bool> cases = {
        {"a.txt", true},
        {"a/../b.txt", true},
        {"..\\x", false},
        {"a\\..\\..\\x", false},
        {"../extracted2/x", false},
        {"..\\EXTRACTED\\x", true},  // letter case does not matter
        {"\\x", false},              // root of the destination's drive
        {"/x", false},
        {"\\Users\\Иван\\stage\\extracted\\a", true},
        {"D:\\x", false},
        {"D:x", false},
        {"d:/Users/Иван/stage/extracted/a", false},
        {"C:x", true},  // own drive without a separator: relative
        {"c:x", true},
        {"C:..\\x", false},
        {"C:\\x", false},
        {"C:\\Users\\Иван\\stage\\extracted\\a", true},
        {"c:/users/иван/STAGE/Extracted/a", true},
        {"\\\\server\\share\\x", false},
        {"//server/share/x", false},
        {"\\\\?\\C:\\Users\\Иван\\stage\\extracted\\a", false},
    };
    for (const auto& [name, inside] : cases) EXPECT_EQ(member_is_inside(dest, name, WIN), inside) << name;
}

TEST(ExtractContainment, WindowsDestinationOnANetworkShare) {
    const RootedPath dest = split_absolute("\\\\srv\\share\\stage", WIN);
    // On a network share the root is server and share together, written with forward slashes.
    EXPECT_EQ(dest.root, "//srv/share");
    EXPECT_TRUE(member_is_inside(dest, "//SRV/share/stage/a", WIN));
    EXPECT_TRUE(member_is_inside(dest, "a/b", WIN));
    // A leading single backslash starts at the destination's root, here //srv/share, so this is
    // //srv/share/x, beside "stage" and not below it.
    EXPECT_FALSE(member_is_inside(dest, "\\x", WIN));
    EXPECT_FALSE(member_is_inside(dest, "C:\\x", WIN));
    // A share has no drive letter, so "C:x" cannot be relative to the destination as it is when
    // the destination lies on C:.
    EXPECT_FALSE(member_is_inside(dest, "C:x", WIN));
    EXPECT_FALSE(member_is_inside(dest, "//srv/other/stage/a", WIN));
}

TEST(ExtractContainment, FollowsLinksFromLeftToRight) {
    const RootedPath dest = split_absolute("/d", POSIX);
    // A relative target is read from the folder that holds the link: /d/up with ".." leads to "/",
    // and /d/in leads to /d/sub/deeper.
    const std::map<std::string, std::string> link_table = {
        {"/d/out", "/elsewhere"}, {"/d/up", ".."},       {"/d/in", "sub/deeper"},
        {"/d/loop1", "loop2"},    {"/d/loop2", "loop1"},
    };
    // Stands in for the file system: it returns the target when the path is a link and nullopt
    // otherwise. The lookup compares joined text exactly, so it matches only if the resolver asks
    // for normalized paths.
    LinkReader links = [&](const RootedPath& path) -> std::optional<std::string> {
        auto it = link_table.find(join_rooted(path, POSIX));
        if (it == link_table.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_FALSE(member_is_inside(dest, "out/x", POSIX, links));
    EXPECT_FALSE(member_is_inside(dest, "up/x", POSIX, links));
    EXPECT_TRUE(member_is_inside(dest, "in/x", POSIX, links));
    EXPECT_TRUE(member_is_inside(dest, "in/../x", POSIX, links));  // /d/sub/x
    // ".." after a link climbs from the link's target, as the system does.
    EXPECT_EQ(join_rooted(resolve_member(dest, "out/../x", POSIX, links), POSIX), "/x");
    // Without a reader "out" counts as a plain folder, so ".." cancels it and the path stays at
    // /d/x.
    EXPECT_EQ(join_rooted(resolve_member(dest, "out/../x", POSIX), POSIX), "/d/x");
    EXPECT_EQ(join_rooted(resolve_member(dest, "in/../x", POSIX, links), POSIX), "/d/sub/x");
    EXPECT_TRUE(member_is_inside(dest, "loop1/x", POSIX, links));  // a loop ends, stays put
    EXPECT_TRUE(member_is_inside(dest, "out/x", POSIX));           // no reader: no links known
    EXPECT_TRUE(member_is_inside(dest, "up/x", POSIX));
}

// The name test sees the name as typed; the written path can differ (".."
// dropped, characters replaced or trimmed on Windows) and must pass as well.
TEST(ExtractContainment, TheWrittenPathIsTestedToo) {
    struct Case {
        Platform platform;
        std::string destination;
        std::string name;
        std::map<std::string, std::string> links;  // link -> target
        // What member_is_inside says of the name, and what target_is_inside says of the parts that
        // will be written; the cases exist to show where the two differ.
        bool name_inside;
        bool target_inside;
    };
    // For "a|b/x.txt" the name test looks up "a|b", which is no link, and passes; the written
    // folder is "a_b", a link to another drive, so the second test fails. "..\OUT\x.txt" climbs
    // out and returns, because OUT equals out without letter case, but it is written as OUT/x.txt
    // below the destination, where OUT is a link.
    const std::vector<Case> cases = {
        // Destination "out" holding a link "out": ".." is applied by the test, dropped when written.
        {POSIX, "/s/out", "../out/x.txt", {{"/s/out/out", "/elsewhere"}}, true, false},
        {POSIX, "/s/out", "../out/x.txt", {}, true, true},
        {POSIX, "/s/out", "in/x.txt", {{"/s/out/in", "sub"}}, true, true},
        {WIN, "C:/s/out", "a|b/x.txt", {{"C:/s/out/a_b", "D:/elsewhere"}}, true, false},
        {WIN, "C:/s/out", "dir /x.txt", {{"C:/s/out/dir", "C:/elsewhere"}}, true, false},
        {WIN, "C:/s/out", "dir./x.txt", {{"C:/s/out/dir", "C:/s/out/inner"}}, true, true},
        {WIN, "C:/s/out", "..\\OUT\\x.txt", {{"C:/s/out/OUT", "C:/elsewhere"}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup respects letter case, so the Windows case with OUT is caught only if the path
        // keeps the spelling of the member name.
        LinkReader links = [&](const RootedPath& path) -> std::optional<std::string> {
            auto it = c.links.find(join_rooted(path, c.platform));
            if (it == c.links.end()) return std::nullopt;
            return it->second;
        };
        const RootedPath dest = split_absolute(c.destination, c.platform);
        const std::string name = decode_member_name(c.name, false, c.platform);
        EXPECT_EQ(member_is_inside(dest, name, c.platform, links), c.name_inside);
        EXPECT_EQ(target_is_inside(dest, member_parts(name, c.platform), c.platform, links), c.target_inside);
    }
}

#if !defined(_WIN32)
TEST(ExtractContainment, HostLinkReaderSeesRealLinks) {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
    // holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "lumvale-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary folder may itself be reached through links. With its real path used for both
    // the destination and the link target, the two compare equal component by component.
    const fs::path root = fs::canonical(pattern);
    fs::create_directories(root / "dest");
    // The link leads to the parent of the destination: "escape/x" ends beside "dest", while
    // "escape/dest/x" comes back into it.
    fs::create_symlink(root, root / "dest" / "escape");
    const RootedPath dest = split_absolute((root / "dest").string(), POSIX);
    EXPECT_FALSE(member_is_inside(dest, "escape/x", POSIX, host_link_reader()));
    EXPECT_TRUE(member_is_inside(dest, "escape/dest/x", POSIX, host_link_reader()));
    // "plain" does not exist, and the reader must treat a missing path as no link.
    EXPECT_TRUE(member_is_inside(dest, "plain/x", POSIX, host_link_reader()));
    fs::remove_all(root);
}
#endif

TEST(ExtractLanding, PartsBelowTheDestination) {
    struct Case {
        Platform platform;
        std::string name;
        Parts parts;
    };
    // member_parts makes a landing path and does not judge containment: ".." is dropped, not
    // applied, so "a/../b.txt" gives a and b.txt, and "../../x" gives x. On Windows a forbidden
    // character becomes one underscore, and trailing dots and spaces are cut. A part with nothing
    // left disappears, so "..." gives no parts at all.
    const std::vector<Case> cases = {
        {POSIX, "a/../b.txt", {"a", "b.txt"}},
        {POSIX, "/abs/x.txt", {"abs", "x.txt"}},
        {POSIX, "../../x", {"x"}},
        {POSIX, "./a//b/", {"a", "b"}},
        {POSIX, "a\\b.txt", {"a\\b.txt"}},
        {POSIX, "a<b>.txt", {"a<b>.txt"}},
        {POSIX, "dir./x.txt", {"dir.", "x.txt"}},
        {WIN, "a<b>.txt", {"a_b_.txt"}},
        {WIN, "dir./x.txt", {"dir", "x.txt"}},
        {WIN, "x/a:b|c\"d?e*f", {"x", "a_b_c_d_e_f"}},
        {WIN, "a:b.txt", {"b.txt"}},  // a leading drive letter goes
        {WIN, "C:x.txt", {"x.txt"}},
        {WIN, "C:\\a\\b.txt", {"a", "b.txt"}},
        {WIN, "\\\\server\\share\\a\\b.txt", {"a", "b.txt"}},
        {WIN, "a\\..\\b.txt", {"a", "b.txt"}},
        {WIN, ".../a. ./b ", {"a", "b"}},
        {WIN, "...", {}},
        {POSIX, "..", {}},
        {POSIX, "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(member_parts(c.name, c.platform), c.parts) << c.name << (c.platform == WIN ? " (Windows)" : "");
}

TEST(ExtractLanding, DirectoryEntriesEndWithASlash) {
    EXPECT_TRUE(is_directory_member("a/"));
    EXPECT_TRUE(is_directory_member("/"));
    EXPECT_FALSE(is_directory_member("a"));
    EXPECT_FALSE(is_directory_member("a\\"));  // on Windows the name was already read with "/"
    // Decoding for Windows turns the final backslash into "/", which is why the check itself needs
    // to know only the slash.
    EXPECT_TRUE(is_directory_member(decode_member_name("a\\", false, WIN)));
}
