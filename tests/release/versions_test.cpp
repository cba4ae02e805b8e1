// Version keys, the versions list and release file URLs.
#include <gtest/gtest.h>

#include "lumvale/build_config.h"
#include "platform/error.h"
#include "release/versions.h"

using namespace lumvale;

namespace {

// Runs the call and hands back the text of the Error it throws, so a test can compare whole
// messages with EXPECT_EQ. A call that returns normally yields "(no error)", which matches no
// expected message and so fails the comparison. Exceptions of other types pass through.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// A prefix, unlike the two complete messages below: the parser appends the offending entry with
// its outer blanks removed, so " .1 " is reported as ".1".
const std::string INVALID = "Некорректная версия в файле versions: ";
const std::string EMPTY = "Файл versions пуст";
const std::string UNSORTED = "Версии в файле versions должны быть отсортированы от старой к новой";

}  // namespace

// Each run of ASCII digits becomes one key component, kept as text without leading zeros;
// everything else only separates. So "1..02" gives 1 and 2, with no component for the gap, and
// text without digits gives the single component 0 rather than an empty key.
TEST(Versions, NormalizeVersion) {
    // Thirty digits do not fit a 64-bit integer, which holds at most twenty, so this value passes
    // only while components stay strings.
    const std::string thirty = "123456789012345678901234567890";
    const std::vector<std::pair<std::string, VersionKey>> cases = {
        {"1.2.10", {"1", "2", "10"}},
        {"build2-rc3", {"2", "3"}},
        {"1..02", {"1", "2"}},
        {"0", {"0"}},
        {"", {"0"}},
        {"abc", {"0"}},
        {"1.2.3-rc4", {"1", "2", "3", "4"}},
        {"007.000", {"7", "0"}},
        {thirty, {thirty}},
        {"00" + thirty, {thirty}},
        {"v١٢", {"0"}},  // only ASCII digits count
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(normalize_version(text), key) << text;
}

// Key order is the strict one that list sorting relies on: when one key is a prefix of the other,
// the shorter comes first, so 1.0 is below 1.0.0. is_newer treats that same pair as equal.
TEST(Versions, KeyOrderIsUnpaddedAndNeverOverflows) {
    struct Case {
        std::string a, b;
        int expected;
    };
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold; wrapped to
    // 0 it would sort below its neighbour instead of above. The 23-digit value before a 24-digit
    // one fails if components are compared as plain text, since 9 sorts after 1.
    const std::vector<Case> cases = {
        {"1.9", "1.10", -1},
        {"1.0", "1.0.0", -1},
        {"1.0", "1.00", 0},
        {"01.0", "1.0", 0},
        {"2", "1.5", 1},
        {"99999999999999999999999", "100000000000000000000000", -1},
        {"18446744073709551616", "18446744073709551615", 1},
        {"1.2", "1.2", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_version_keys(normalize_version(c.a), normalize_version(c.b)), c.expected)
            << c.a << " " << c.b;
        // The swapped call must give the exact negation, so the result has to be -1, 0 or 1 and
        // not just a value of the right sign.
        EXPECT_EQ(compare_version_keys(normalize_version(c.b), normalize_version(c.a)), -c.expected)
            << c.b << " " << c.a;
    }
}

// The shorter key is filled up with zeros before comparing, so 1.2 and 1.2.0 are the same release
// and neither is newer. Text without digits counts as 0: "abc" is not newer than "0", but "1" is
// newer than "abc".
TEST(Versions, IsNewerPadsWithZeros) {
    struct Case {
        std::string remote, local;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"1.10", "1.9", true},   {"1.9", "1.10", false},
        {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
        {"1.2.1", "1.2", true},  {"1.2", "1.2", false},
        {"abc", "0", false},     {"1", "abc", true},
        {"1.2", "1.3", false},   {"123456789012345678901234567890", "123456789012345678901234567889", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer(c.remote, c.local), c.expected) << c.remote << " vs " << c.local;
}

TEST(Versions, ParseAcceptedLists) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    };
    // Ignored and repeated entries must be dropped before the order is checked: in 1.0, 2.0, 1.0
    // the last entry would otherwise count as descending. Repeats are matched by text, so 1.0 and
    // 1.00 both stay although their keys are equal. The literals are split after \x1c to \x1e
    // because a hex escape would swallow the digit that follows. Those three characters end a
    // line, while \x1f is only a blank.
    const std::vector<Case> cases = {
        {"shorter_key_first", "1.0\n1.0.0\n", {"1.0", "1.0.0"}},
        {"equal_keys_either_order", "1.0\n1.00\n", {"1.0", "1.00"}},
        {"equal_keys_other_order", "1.00\n1.0\n", {"1.00", "1.0"}},
        {"numeric_not_text_order", "1.9\n1.10\n", {"1.9", "1.10"}},
        {"late_repeat_dropped", "1.0\n2.0\n1.0\n", {"1.0", "2.0"}},
        {"ignored_anywhere", "4.5.0\n1.0\n4.5.0\n2.0\n", {"1.0", "2.0"}},
        {"ignored_is_exact", "4.5\n4.5.0.0\n", {"4.5", "4.5.0.0"}},
        {"comments_blanks_and_padding", "# list\n\n \t1.2\t \n", {"1.2"}},
        {"crlf", "1.0\r\n1.1\r\n", {"1.0", "1.1"}},
        {"lone_cr", "1.0\r1.1\r", {"1.0", "1.1"}},
        {"no_final_break", "1.0\n1.1", {"1.0", "1.1"}},
        {"unicode_line_breaks",
         "1.0\v1.1\f1.2\x1c"
         "1.3\x1d"
         "1.4\x1e"
         "1.5\u0085"
         "1.6\u2028"
         "1.7\u2029"
         "1.8",
         {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8"}},
        {"unicode_blanks", "\u00a0\u3000\u2000 1.0 \u200a\u202f\u205f\u1680\x1f\n", {"1.0"}},
        {"long_numbers", "1.99999999999999999999\n2\n", {"1.99999999999999999999", "2"}},
        {"comment_with_leading_blanks", "  # 9.9\n1\n", {"1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_versions(c.text), c.expected);
    }
}

// An invalid entry outranks the other two errors wherever it stands: 2.0, 1.0, x reports x and not
// the wrong order, and 4.5.0, nope reports nope and not an empty list. Among several invalid
// entries the first is named.
TEST(Versions, ParseRejectedLists) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // The order is judged by unpadded keys, so 1.0.0 before 1.0 is refused even though is_newer
    // sees no difference, and 1.10 before 1.9 is refused although it is sorted as text. A list
    // left with nothing but comments and ignored versions counts as empty.
    const std::vector<Case> cases = {
        {"descending", "1.0.0\n1.0\n", UNSORTED},
        {"text_order", "1.10\n1.9\n", UNSORTED},
        {"shorter_but_larger", "2\n1.5\n", UNSORTED},
        {"empty", "", EMPTY},
        {"only_ignored_and_comments", "# c\n\n4.5.0\n  \n", EMPTY},
        {"comment_after_version", "1.2 # note\n", INVALID + "1.2 # note"},
        {"letters", "ver1.2\n", INVALID + "ver1.2"},
        {"trailing_dot", "1.2.\n", INVALID + "1.2."},
        {"leading_dot", " .1 \n", INVALID + ".1"},
        {"double_dot", "1..2\n", INVALID + "1..2"},
        {"minus", "-1\n", INVALID + "-1"},
        {"plus", "+1\n", INVALID + "+1"},
        {"comma", "1,2\n", INVALID + "1,2"},
        {"inner_blank", "1. 2\n", INVALID + "1. 2"},
        {"non_ascii_digits", "١.٢\n", INVALID + "١.٢"},
        {"invalid_after_unsorted", "2.0\n1.0\nx\n", INVALID + "x"},
        {"first_invalid_reported", "1.0\nbad\nworse\n", INVALID + "bad"},
        {"invalid_before_empty", "4.5.0\nnope\n", INVALID + "nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { parse_versions(c.text); }), c.message);
    }
}

// Pins the set itself, because the parser cases above use 4.5.0 as their ignored entry and would
// change meaning with it. version_url refuses such a version instead of building a URL for it.
TEST(Versions, IgnoredVersions) {
    EXPECT_EQ(IGNORED_VERSIONS, (std::set<std::string>{"4.5.0"}));
    EXPECT_EQ(error_of([] { version_url("4.5.0", "patch.zip", "https://h/builds/"); }),
              "Версия 4.5.0 игнорируется и не может быть скачана");
}

TEST(Versions, VersionUrl) {
    struct Case {
        const char* name;
        std::string version, file, base, expected;
    };
    const std::vector<Case> cases = {
        {"plain", "1.2.10", "patch.zip", "https://h.example/builds/", "https://h.example/builds/1.2.10/patch.zip"},
        {"no_trailing_slash", "1.2", "patch.zip", "https://h/builds", "https://h/builds/1.2/patch.zip"},
        {"several_slashes", "1.2", "patch.zip", "https://h/builds///", "https://h/builds/1.2/patch.zip"},
        {"ignored_neighbour", "4.5", "patch.zip", "https://h/builds/", "https://h/builds/4.5/patch.zip"},
        {"escaped_file_name", "1", "a b/c", "https://h/builds/", "https://h/builds/1/a%20b%2Fc"},
        {"escaped_version", "1/../x", "f", "https://h/b/", "https://h/b/1%2F..%2Fx/f"},
        {"unreserved_kept", "A-z_0.~", "f", "https://h/", "https://h/A-z_0.~/f"},
        {"utf8_bytes", "в", "f?#%", "https://h/", "https://h/%D0%B2/f%3F%23%25"},
        {"query_and_fragment_dropped", "1", "f", "https://h/builds/?a=1#frag", "https://h/builds/1/f"},
        {"query_without_slash", "1", "f", "https://h/builds?x", "https://h/1/f"},
        {"empty_segments_in_base", "1", "f", "https://h//a//builds/", "https://h/a/builds/1/f"},
        {"dots_in_base", "1", "f", "https://h/a/./b/../builds/", "https://h/a/builds/1/f"},
        {"dot_version", ".", "patch.zip", "https://h/d/builds/", "https://h/d/builds/patch.zip"},
        {"dotdot_version", "..", "patch.zip", "https://h/d/builds/", "https://h/d/patch.zip"},
        {"dotdot_stops_at_root", "..", "f", "https://h/", "https://h/f"},
        {"dotdot_file", "1", "..", "https://h/b/", "https://h/b/"},
        {"host_only_base", "1", "f", "https://h:8443", "https://h:8443/1/f"},
        {"loopback_port", "1.0", "patch.zip", "http://127.0.0.1:5555/builds/",
         "http://127.0.0.1:5555/builds/1.0/patch.zip"},
        // An empty version must not turn the reference into an absolute path.
        {"empty_version_stays_below_base", "", "patch.zip", "https://h/builds/", "https://h/builds//patch.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(version_url(c.version, c.file, c.base), c.expected);
    }
}

// The expected values are plain concatenations, so they hold only while BUILDS_URL ends in a slash
// and has no query, fragment or other part that version_url would normalise away.
TEST(Versions, BuildDefaults) {
    EXPECT_EQ(builds_url(), build::BUILDS_URL);
    EXPECT_EQ(default_versions_url(), std::string(build::BUILDS_URL) + "versions");
    EXPECT_EQ(version_url("1.0", "patch.zip"), std::string(build::BUILDS_URL) + "1.0/patch.zip");
}

// The list's stamp lines: found among ordinary comments, each at most once,
// a malformed one refused; the versions themselves do not see them.
TEST(Versions, ListStamp) {
    // The two stamp lines differ in blanks around the marker, one ends in CRLF, and both sit among
    // versions, since neither spacing nor position may matter.
    const std::string list = "# releases\n#   list-serial: 42 \r\n1.0\n#list-expires:2027-02-03T04:05:06Z\n1.1\n";
    const ListStamp stamp = parse_list_stamp(list);
    EXPECT_EQ(stamp.serial, 42u);
    EXPECT_EQ(stamp.expires, parse_list_time("2027-02-03T04:05:06Z"));
    EXPECT_EQ(parse_versions(list), (std::vector<std::string>{"1.0", "1.1"}));

    // Near misses are ordinary comments and not malformed stamps: the first lacks the marker, the
    // second has a letter where the colon belongs. Both fields stay unset and nothing is thrown.
    const ListStamp none = parse_list_stamp("# serial 5\n# list-serials are below\n1.0\n");
    EXPECT_FALSE(none.serial);
    EXPECT_FALSE(none.expires);

    const std::string BAD = "Некорректная строка в файле versions: ";
    // Each pair holds a list and the line its error must quote. 12345678901234567890 would fit an
    // unsigned 64-bit integer but is still refused, so the accepted range is smaller than the
    // type. A repeated marker is refused even with the same value, and for the two expiry lines
    // the second one is quoted.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"# list-serial:\n1.0\n", "# list-serial:"},
        {"# list-serial: -1\n1.0\n", "# list-serial: -1"},
        {"# list-serial: 1.5\n1.0\n", "# list-serial: 1.5"},
        {"# list-serial: 12345678901234567890\n", "# list-serial: 12345678901234567890"},
        {"# list-serial: 1\n# list-serial: 1\n", "# list-serial: 1"},
        {"# list-expires: 2027-02-30T00:00:00Z\n", "# list-expires: 2027-02-30T00:00:00Z"},
        {"# list-expires: 2027-02-03 04:05:06\n", "# list-expires: 2027-02-03 04:05:06"},
        {"# list-expires: 2027-02-03T04:05:06Z\n# list-expires: 2027-02-04T04:05:06Z\n",
         "# list-expires: 2027-02-04T04:05:06Z"},
    };
    for (const auto& [text, line] : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_of([&] { parse_list_stamp(text); }), BAD + line);
    }
}

// Mirror lines: in order, each once, those of no usable URL skipped; the
// versions and the stamp do not see them, and the publisher's rewrite drops
// them with the stamp.
TEST(Versions, ListMirrors) {
    // Unlike a malformed stamp line, an unusable mirror line does not reject the list. Skipped
    // here are a foreign scheme, a missing host, a blank inside the URL, an empty value, and a
    // comment that merely mentions the marker after another word.
    const std::string list =
        "# list-serial: 4\n#list-mirror: https://b.example/builds/\n1.0\n"
        "# list-mirror:   http://a.example:8080/x/  \r\n# list-mirror: https://b.example/builds/\n"
        "# list-mirror: ftp://c.example/\n# list-mirror: https://\n# list-mirror: https://d.example/a b\n"
        "# list-mirror:\n# a list-mirror: https://e.example/\n1.1\n";
    // Order of first appearance is kept, not sorted: b.example comes before a.example, and its
    // second mention adds nothing.
    EXPECT_EQ(parse_list_mirrors(list),
              (std::vector<std::string>{"https://b.example/builds/", "http://a.example:8080/x/"}));
    EXPECT_EQ(parse_versions(list), (std::vector<std::string>{"1.0", "1.1"}));
    EXPECT_EQ(parse_list_stamp(list).serial, 4u);
    EXPECT_TRUE(parse_list_mirrors("1.0\n").empty());
    EXPECT_EQ(strip_list_stamp("# list-mirror: https://b.example/\n# team\n1.0\n"), "# team\n1.0\n");
}

TEST(Versions, ListTimes) {
    // Seconds since 1970 in UTC. 2000 is a leap year and 2100 is not, so 2100-03-01 directly
    // follows 28 February; counting a 29th would give 4107628800. That value also lies beyond a
    // signed 32-bit integer.
    const std::vector<std::pair<std::string, std::int64_t>> times = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T12:00:00Z", 951825600},
        {"2027-01-03T18:07:00Z", 1798999620},
        {"2100-03-01T00:00:00Z", 4107542400},
    };
    for (const auto& [text, seconds] : times) {
        EXPECT_EQ(parse_list_time(text), seconds) << text;
        // Formatting must give back the identical text, so the two functions stay exact inverses
        // for valid times.
        EXPECT_EQ(format_list_time(seconds), text);
    }
    // Bad times give an empty result instead of throwing. They cover a month and an hour out of
    // range, a moment before 1970, a month without its leading zero, a leap day that 2100 lacks,
    // and a missing final Z.
    for (const char* bad : {"2027-13-01T00:00:00Z", "2027-01-01T24:00:00Z", "1969-12-31T23:59:59Z",
                            "2027-1-01T00:00:00Z", "2100-02-29T00:00:00Z", "2027-01-01T00:00:00"})
        EXPECT_FALSE(parse_list_time(bad)) << bad;

    // The publisher rewrites the list without its old stamp, every other byte kept.
    EXPECT_EQ(strip_list_stamp("# list-serial: 3\n# team\r\n1.0\n # list-expires: x\n1.1"), "# team\r\n1.0\n1.1");
}
