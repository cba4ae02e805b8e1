// The INI dialect: reading rules, byte-exact writing, the round trip and
// % interpolation.
#include <gtest/gtest.h>

#include "platform/error.h"
#include "settings/settings.h"

using namespace lumvale;

namespace {

// Puts a newline in a value as the two characters \n, so a multi-line value fits on one line of
// the expected text: a, newline, b comes out as a\nb.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Compact picture of what a read took in: D{k=v} for DEFAULT, then each
// section as name{k=v,...} in order.
std::string dump(const IniContent& c) {
    std::string out;
    // The comma goes in front of an entry unless it is the first one, so no trailing comma needs
    // trimming. An entry with an empty key shows as =v, which keeps it visible in the picture.
    auto entries = [&](const std::vector<IniEntry>& list) {
        std::string s;
        for (std::size_t i = 0; i < list.size(); ++i)
            s += (i ? "," : "") + list[i].first + "=" + escape(list[i].second);
        return s;
    };
    // An empty DEFAULT leaves no trace here, while an empty section still shows as A{}. So a text
    // with a bare [DEFAULT] and one without it give the same picture.
    if (!c.defaults.empty()) out += "D{" + entries(c.defaults) + "};";
    for (const auto& section : c.sections) out += section.name + "{" + entries(section.entries) + "};";
    return out;
}

// One input text with the picture and read state it should give. The state defaults to Complete,
// so a row names it just when the read ends some other way.
struct ParseCase {
    const char* name;
    std::string text;
    std::string expected;
    IniReadState state = IniReadState::Complete;
};

// The table feeds both the read test and the round trip test, so a new row is checked for reading
// and rewriting alike. Expected pictures end in LUMVALE{} where the text has no such section,
// because the parser adds an empty one after the others.
const std::vector<ParseCase>& parse_cases() {
    // Continuation depends on the indent of the entry itself. After "  k = 1", a line with three
    // blanks joins the value, but "  j = 2" with two starts a new entry. Blank lines inside a
    // value are kept and those at its end are dropped: a, b, an empty line, c, then two blank
    // lines before j gives a\nb\n\nc. Directly after a header there is no entry to continue, so
    // any indent starts an entry.
    static const std::vector<ParseCase> cases = {
        {"bom_and_crlf", "\xEF\xBB\xBF[LUMVALE]\r\nlv_version = 1.2\r\n", "LUMVALE{lv_version=1.2};"},
        {"lone_cr_and_no_final_break", "[A]\rk=v\rj : w", "A{k=v,j=w};LUMVALE{};"},
        {"comments_and_blank_lines", "# c\n; c\n\n[A]\n  # c\n\t; c\nk = v ; not # comment\n",
         "A{k=v ; not # comment};LUMVALE{};"},
        {"header_name_up_to_last_bracket", "[ A ]tail\n[a]b]c\n  [LUMVALE]  \n", " A {};a]b{};LUMVALE{};"},
        {"empty_header_name", "[]\nk=1\n", "{k=1};LUMVALE{};"},
        {"section_names_case_sensitive", "[lumvale]\nlv_version=1\n", "lumvale{lv_version=1};LUMVALE{};"},
        {"bracket_without_close_is_entry", "[A]\n[k = 1\n", "A{[k=1};LUMVALE{};"},
        {"entry_forms", "[A]\nk:v\nK=v2\na b  =  c = d \ne:\nf=\"q\" % x\n",
         "A{k=v,K=v2,a b=c = d,e=,f=\"q\" % x};LUMVALE{};"},
        {"first_delimiter_splits", "[A]\nk : v=w\nj=x:y\n", "A{k=v=w,j=x:y};LUMVALE{};"},
        {"unicode_blanks_trimmed", "[A]\n\u3000k\u00a0=\u2003v\u3000\u0085\n", "A{k=v};LUMVALE{};"},
        {"continuation_lines", "[A]\nk = a\n  b\n\n  c\n\n\nj = 2\n", "A{k=a\\nb\\n\\nc,j=2};LUMVALE{};"},
        {"comment_inside_continuation", "[A]\nk = a\n  # x\n  b\n", "A{k=a\\nb};LUMVALE{};"},
        {"continuation_of_indented_entry", "[A]\n  k = 1\n   more\n  j = 2\n", "A{k=1\\nmore,j=2};LUMVALE{};"},
        {"continuation_of_empty_value", "[A]\nk =\n  x\n", "A{k=\\nx};LUMVALE{};"},
        {"indent_after_header_is_entry", "[A]\n    k = 1\n  j = 2\n", "A{k=1,j=2};LUMVALE{};"},
        {"unicode_indent_counts_code_points", "[A]\n\u3000k = 1\n  x\n", "A{k=1\\nx};LUMVALE{};"},
        {"header_indented_deeper_continues", "[A]\nk = 1\n  [B]\n", "A{k=1\\n[B]};LUMVALE{};"},
        {"skipped_line", "[A]\njunk\nk = 1\n", "A{k=1};LUMVALE{};"},
        {"default_kept_apart", "[DEFAULT]\nd = 1\n[A]\n", "D{d=1};A{};LUMVALE{};"},
        {"repeated_section_stops", "[A]\nk=1\n[B]\n[A]\nk=2\n[C]\n", "A{k=1};B{};LUMVALE{};",
         IniReadState::StoppedEarly},
        {"repeated_key_stops", "[LUMVALE]\nk=1\nk=2\nz=3\n", "LUMVALE{k=1};", IniReadState::StoppedEarly},
        {"same_key_other_section_is_fine", "[A]\nk=1\n[B]\nk=2\n", "A{k=1};B{k=2};LUMVALE{};"},
        {"entry_before_header_reads_nothing", "k=1\n[LUMVALE]\nlv_version=2\n", "LUMVALE{};",
         IniReadState::NoSectionHeader},
        {"junk_before_header_reads_nothing", "\n# c\njunk\n[LUMVALE]\nlv_version=2\n", "LUMVALE{};",
         IniReadState::NoSectionHeader},
        {"invalid_utf8_reads_nothing", "[LUMVALE]\nlv_version=\xff\n", "LUMVALE{};", IniReadState::InvalidText},
        {"overlong_utf8_reads_nothing", "[LUMVALE]\nlv_version=\xc0\xaf\n", "LUMVALE{};", IniReadState::InvalidText},
        {"empty_key_takes_no_continuation", "[A]\n= v\n  w = 2\n", "A{=v,w=2};LUMVALE{};"},
        {"empty_key_after_entry", "[A]\nk=1\n=\n", "A{k=1,=};LUMVALE{};"},
        {"empty_text", "", "LUMVALE{};"},
    };
    return cases;
}

}  // namespace

TEST(IniRead, FollowsTheDialect) {
    for (const auto& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        IniContent content = parse_ini(c.text);
        EXPECT_EQ(dump(content), c.expected);
        // The picture alone can't tell the outcomes apart: LUMVALE{} is what empty text, invalid
        // UTF-8 and an entry before the first header all give. The state is what separates them.
        EXPECT_EQ(content.state, c.state);
    }
}

// On a repeated section or key the parser hands back the rest of the text as it stood, starting at
// the repeated line and with its line ends untouched. It also says which header, if any, must
// precede that text when it is written again.
TEST(IniRead, EarlyStopKeepsTheUnreadTextAndItsSection) {
    struct Case {
        const char* name;
        std::string text;
        std::string tail;
        // Holds nullopt when the tail opens with a header that can stand on its own.
        std::optional<std::string> header;
    };
    // In the first row the second k stops the read inside A, so the tail "k=2\r\nz=3" needs the
    // header A to stay in that section. In the second the tail begins with [A] itself and needs
    // nothing in front.
    const std::vector<Case> cases = {
        {"repeated_key", "[A]\r\nk=1\r\nk=2\r\nz=3", "k=2\r\nz=3", "A"},
        {"repeated_section", "[A]\n[B]\nx=1\n[A]\nk=2\n", "[A]\nk=2\n", std::nullopt},
        // An empty DEFAULT is not written back; its header must be.
        {"repeated_empty_default", "[DEFAULT]\n[DEFAULT]\nd=1\n", "[DEFAULT]\nd=1\n", "DEFAULT"},
        {"repeated_default_with_entries", "[DEFAULT]\nd=1\n[DEFAULT]\nd=2\n", "[DEFAULT]\nd=2\n", std::nullopt},
        // Indented, the repeat would continue the last entry written before it.
        {"indented_repeated_section", "[A]\n  [A]\nk=1\n", "  [A]\nk=1\n", "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IniContent content = parse_ini(c.text);
        EXPECT_EQ(content.state, IniReadState::StoppedEarly);
        EXPECT_EQ(content.unread_tail, c.tail);
        EXPECT_EQ(content.tail_header, c.header);
    }
}

// A section ends with one blank line, the last one included, and its entries are written as key, "
// = ", value. Mac and Other share the bare newline.
TEST(IniWrite, ByteForByteWithThePlatformLineEnd) {
    IniContent content;
    content.sections.push_back({"LUMVALE", {{"lv_latest_version", "1.4.2"}, {"lv_version", "1.4.2"}}});
    EXPECT_EQ(format_ini(content, Platform::Windows),
              "[LUMVALE]\r\nlv_latest_version = 1.4.2\r\nlv_version = 1.4.2\r\n\r\n");
    EXPECT_EQ(format_ini(content, Platform::Mac), "[LUMVALE]\nlv_latest_version = 1.4.2\nlv_version = 1.4.2\n\n");
    EXPECT_EQ(format_ini(content, Platform::Other), format_ini(content, Platform::Mac));

    // Covers the awkward values. An empty one still gets the blank after its equals sign, and
    // quotes and a percent sign go out untouched.
    IniContent full;
    full.defaults = {{"d", "1"}};
    full.sections.push_back({"A", {{"empty", ""}, {"multi", "a\nb\n\nc"}, {"q", "\"x\" %"}}});
    full.sections.push_back({"LUMVALE", {}});
    // Follow-on lines of a value start with a tab, which makes the reader take them as
    // continuations. The empty line inside multi becomes a lone tab, so a, b, empty, c is written
    // as four lines.
    EXPECT_EQ(format_ini(full, Platform::Windows),
              "[DEFAULT]\r\nd = 1\r\n\r\n"
              "[A]\r\nempty = \r\nmulti = a\r\n\tb\r\n\t\r\n\tc\r\nq = \"x\" %\r\n\r\n"
              "[LUMVALE]\r\n\r\n");
}

TEST(IniWrite, NormalisesEntriesAndDropsCommentsAndSkippedLines) {
    // The byte order mark, the comment and the junk line aren't part of what the parser returns,
    // so the writer can't bring them back. Quotes are part of the value and do survive.
    IniContent content =
        parse_ini("\xEF\xBB\xBF; game settings\n[A]\nk:v\nj=\"1\"\n\njunk\n[LUMVALE]\nlv_request_patch=1\n");
    EXPECT_EQ(format_ini(content, Platform::Other), "[A]\nk = v\nj = \"1\"\n\n[LUMVALE]\nlv_request_patch = 1\n\n");
    // A key-less entry is written without a leading blank, which would make
    // it a continuation of the entry above.
    EXPECT_EQ(format_ini(parse_ini("[A]\nk=1\n=x\n"), Platform::Other), "[A]\nk = 1\n= x\n\n[LUMVALE]\n\n");
}

TEST(IniWrite, UnreadTailFollowsWithAHeaderThatKeepsItsSection) {
    // Parsing stops at the second k, leaving "k=2\ngame=3\n" as the tail and A as its header.
    IniContent content = parse_ini("[A]\nk=1\nk=2\ngame=3\n");
    // The new value lands in the LUMVALE section that the parser added, which is written before
    // the tail. Without a second [A] in between, k=2 and game=3 would then belong to LUMVALE.
    set_ini_value(content, "lv_request_patch", "0");
    std::string written = format_ini(content, Platform::Other);
    EXPECT_EQ(written, "[A]\nk = 1\n\n[LUMVALE]\nlv_request_patch = 0\n\n[A]\nk=2\ngame=3\n");
    // The next read sees what this one saw plus the new key, and stops at the
    // same unread text, so a further rewrite changes nothing.
    IniContent again = parse_ini(written);
    // The second [A] now is the repeated section that ends the read, so the added key is seen and
    // the tail stays unread.
    EXPECT_EQ(dump(again), "A{k=1};LUMVALE{lv_request_patch=0};");
    EXPECT_EQ(format_ini(again, Platform::Other), written);
}

TEST(IniWrite, KeptTextNeverJoinsAWrittenValue) {
    // The indented header repeats A and stops the read. Placed right below a written entry, its
    // two blanks would make it a continuation, turning the version into 1.2.3 plus a second line.
    // The plain [A] in front prevents that.
    IniContent content = parse_ini("[A]\n  [A]\nx=1\n");
    set_ini_value(content, "lv_latest_version", "1.2.3");
    std::string written = format_ini(content, Platform::Windows);
    // The written part uses Windows line ends while the kept tail retains its own bare newlines,
    // so one file can hold both.
    EXPECT_EQ(written, "[A]\r\n\r\n[LUMVALE]\r\nlv_latest_version = 1.2.3\r\n\r\n[A]\r\n  [A]\nx=1\n");
    IniContent again = parse_ini(written);
    EXPECT_EQ(lookup_ini_value(again, "lv_latest_version"), "1.2.3");
    EXPECT_EQ(format_ini(again, Platform::Windows), written);
}

TEST(IniWrite, RoundTripIsStable) {
    for (const auto& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        IniContent first = parse_ini(c.text);
        // These two reads take in none of the text, so there are no entries whose round trip could
        // be compared.
        if (first.state == IniReadState::InvalidText || first.state == IniReadState::NoSectionHeader) continue;
        for (Platform platform : {Platform::Windows, Platform::Other}) {
            std::string written = format_ini(first, platform);
            IniContent second = parse_ini(written);
            // Compares the entries themselves, not their pictures, for both line ends. Reads that
            // stopped early take part too: their second read has to stop again at the same tail
            // for the last check to hold.
            EXPECT_EQ(second.defaults, first.defaults);
            EXPECT_EQ(second.sections, first.sections);
            EXPECT_EQ(format_ini(second, platform), written);
        }
    }
}

TEST(IniValues, SetKeepsPlaceOrAppends) {
    // The key to change sits between two others, which shows that setting it does not move it to
    // the end. The key that is absent goes after b.
    IniContent content = parse_ini("[LUMVALE]\na=1\nlv_version=1\nb=2\n");
    set_ini_value(content, "lv_version", "2");
    set_ini_value(content, "lv_request_patch", "0");
    EXPECT_EQ(dump(content), "LUMVALE{a=1,lv_version=2,b=2,lv_request_patch=0};");
}

TEST(IniValues, Interpolation) {
    struct Case {
        const char* name;
        std::string text;                     // appended to "[LUMVALE]\n"
        std::optional<std::string> expected;  // nullopt: unreadable
    };
    std::string chain10, chain11;
    // Builds k1=%(k2)s up to k10=%(k11)s, which is ten references in a row.
    for (int i = 1; i <= 10; ++i) chain10 += "k" + std::to_string(i) + "=%(k" + std::to_string(i + 1) + ")s\n";
    // Copies the chain before its end is added. This copy gets an eleventh reference, k11 to k12,
    // and so goes one past the depth that still resolves, while chain10 ends at k11 below.
    chain11 = chain10 + "k11=%(k12)s\nk12=end\n";
    chain10 += "k11=end\n";
    // Doubled percent signs are undone inside referenced values too: with a=x and b=%%y, the value
    // %(a)s-%(b)s becomes x-%y.
    const std::vector<Case> cases = {
        {"plain", "k=abc\n", "abc"},
        {"double_percent", "k=100%%\n", "100%"},
        {"reference", "k=%(a)s-%(b)s\na=x\nb=%%y\n", "x-%y"},
        {"reference_to_default", "k=%(d)s\n[DEFAULT]\nd=dv\n", "dv"},
        {"section_wins_over_default", "k=%(d)s\nd=mine\n[DEFAULT]\nd=dv\n", "mine"},
        {"ten_deep", chain10, "end"},
        {"eleven_deep", chain11, std::nullopt},
        {"loop", "k1=%(k2)s\nk2=%(k1)s\n", std::nullopt},
        {"missing_key", "k1=%(nope)s\n", std::nullopt},
        {"lone_percent", "k1=50%\n", std::nullopt},
        {"percent_letter", "k1=%d\n", std::nullopt},
        {"unfinished_reference", "k1=%(a)\na=1\n", std::nullopt},
        {"empty_reference", "k1=%()s\n", std::nullopt},
        {"key_names_case_sensitive", "k1=%(A)s\na=1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IniContent content = parse_ini("[LUMVALE]\n" + c.text);
        // The key under test is the first entry of LUMVALE, so a row has to put it first. Helper
        // keys and a [DEFAULT] section come after it.
        std::string key = content.find_section("LUMVALE")->entries.front().first;
        if (c.expected) {
            EXPECT_EQ(lookup_ini_value(content, key), c.expected);
        } else {
            // A value that is there but can't be resolved is an error, unlike a key that is
            // absent, for which the lookup returns nullopt.
            EXPECT_THROW(lookup_ini_value(content, key), Error);
        }
    }
}

TEST(IniValues, LookupFallsBackToDefault) {
    // LUMVALE is present but empty, so the 3 can come from DEFAULT alone. The second key is in
    // neither place and yields nullopt without an error.
    IniContent content = parse_ini("[DEFAULT]\nlv_version=3\n[LUMVALE]\n");
    EXPECT_EQ(lookup_ini_value(content, "lv_version"), "3");
    EXPECT_EQ(lookup_ini_value(content, "lv_latest_version"), std::nullopt);
}

TEST(IniValues, CleaningAndEnabledValues) {
    // Blanks outside the quotes go first, Unicode ones included, then the double quotes at both
    // ends. Blanks inside the quotes stay, so " 1 " in quotes keeps them. Three quotes in a row
    // clean to nothing, a quote in the middle remains, and single quotes are ordinary characters.
    const std::vector<std::pair<std::string, std::string>> cleaned = {
        {"  1.2 ", "1.2"},  {"\"1.2\"", "1.2"},         {"\"\"\"", ""}, {" \"a\"b\" ", "a\"b"}, {"'x'", "'x'"},
        {"\" 1 \"", " 1 "}, {"\u3000\"1\"\u00a0", "1"},
    };
    for (const auto& [in, out] : cleaned) EXPECT_EQ(clean_ini_value(in), out) << in;

    // A number counts when it isn't zero, which takes in negatives, infinities, nan and 1e999, too
    // large for a double. The words true, yes and on count in any case.
    const std::vector<std::string> enabled = {
        "1",   "2",        "-1",   "1.000000", "1e3", "TRUE", "Yes", "on", "\"1\"", "\"1.000000\"", "\"-1\"", "\"1e3\"",
        "inf", "Infinity", "-inf", "nan",      "NaN", "+5",   ".5",  "5.", "1e999", " true ",       "\" 1 \""};
    for (const auto& value : enabled) EXPECT_TRUE(is_enabled_value(value)) << value;

    // The whole value has to be a number or a known word, so 1,5, 1e, 0x10 and truely do not
    // count. 1e-999 is too small for a double and counts as zero.
    const std::vector<std::string> disabled = {"0",   "0.000000", "-0",   "",    "no",     "off",    "y",
                                               "1,5", "\"0\"",    "\"\"", "0e5", "1e-999", ".",      "e1",
                                               "1e",  "infinit",  "0x10", "1 0", "truely", "\"0.0\""};
    for (const auto& value : disabled) EXPECT_FALSE(is_enabled_value(value)) << value;
}
