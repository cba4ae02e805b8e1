// The INI dialect of the settings file: reader, writer and % interpolation.
#include "platform/error.h"
#include "settings/settings.h"
#include "settings/text.h"

#include <algorithm>
#include <set>

namespace lumvale {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr int MAX_INTERPOLATION_DEPTH = 10;

struct Line {
    std::string_view text;  // without its line end
    std::size_t start;      // byte offset in the parsed text
};

// Lines end at CR LF, LF or CR; a final line without an end still counts.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\n' && c != '\r') continue;
        lines.push_back({text.substr(start, i - start), start});
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back({text.substr(start), start});
    return lines;
}

// An entry while it is being read: its value may still grow by
// continuation lines.
struct RawEntry {
    std::string key;
    std::vector<std::string> lines;
};

struct RawSection {
    std::string name;
    std::vector<RawEntry> entries;
};

bool has_key(const std::vector<RawEntry>& entries, std::string_view key) {
    return std::any_of(entries.begin(), entries.end(), [&](const RawEntry& e) { return e.key == key; });
}

std::vector<IniEntry> join_entries(std::vector<RawEntry>& raw) {
    std::vector<IniEntry> out;
    out.reserve(raw.size());
    for (auto& entry : raw) {
        std::string value;
        for (std::size_t i = 0; i < entry.lines.size(); ++i) {
            if (i) value += '\n';
            value += entry.lines[i];
        }
        // Empty lines at the end of a value are dropped.
        value.resize(text::trimmed_end(value));
        out.emplace_back(std::move(entry.key), std::move(value));
    }
    return out;
}

void ensure_main_section(IniContent& content) {
    if (!content.find_section(INI_SECTION)) content.sections.push_back({INI_SECTION, {}});
}

const std::string* find_value(const std::vector<IniEntry>& entries, std::string_view key) {
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

class Interpolator {
public:
    Interpolator(const IniSection* section, const std::vector<IniEntry>& defaults)
        : section_(section), defaults_(defaults) {}

    std::string expand(const std::string& key, const std::string& raw) {
        std::string out;
        expand_into(out, key, raw, 1);
        return out;
    }

private:
    const std::string* lookup(std::string_view key) const {
        if (section_)
            if (const std::string* v = find_value(section_->entries, key)) return v;
        return find_value(defaults_, key);
    }

    [[noreturn]] static void fail(const std::string& key, const std::string& why) {
        throw Error("Не удалось прочитать значение " + key + " в файле настроек: " + why);
    }

    void expand_into(std::string& out, const std::string& key, std::string_view rest, int depth) {
        if (depth > MAX_INTERPOLATION_DEPTH) fail(key, "подстановки % вложены слишком глубоко");
        while (!rest.empty()) {
            std::size_t p = rest.find('%');
            if (p == std::string_view::npos) {
                out += rest;
                return;
            }
            out += rest.substr(0, p);
            rest.remove_prefix(p);
            if (rest.size() >= 2 && rest[1] == '%') {
                out += '%';
                rest.remove_prefix(2);
            } else if (rest.size() >= 2 && rest[1] == '(') {
                std::size_t close = rest.find(')', 2);
                if (close == 2 || close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != 's')
                    fail(key, "некорректная подстановка %");
                std::string name(rest.substr(2, close - 2));
                rest.remove_prefix(close + 2);
                const std::string* value = lookup(name);
                if (!value) fail(key, "нет ключа " + name + " для подстановки");
                if (value->find('%') != std::string::npos) expand_into(out, name, *value, depth + 1);
                else out += *value;
            } else {
                fail(key, "символ % без подстановки");
            }
        }
    }

    const IniSection* section_;
    const std::vector<IniEntry>& defaults_;
};

void append_entry(std::string& out, const IniEntry& entry, const char* sep) {
    // An empty key gets no blank in front of its "=": an indented line would
    // be read back as a continuation of the entry above it.
    out += entry.first;
    out += entry.first.empty() ? "= " : " = ";
    // A value with line breaks goes on over several lines, each further
    // line indented by a tab so the reader takes it as a continuation.
    const std::string& value = entry.second;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
            out += sep;
            out += '\t';
        } else {
            out += c;
        }
    }
    out += sep;
}

}  // namespace

const IniSection* IniContent::find_section(std::string_view name) const {
    for (const auto& section : sections)
        if (section.name == name) return &section;
    return nullptr;
}

IniSection* IniContent::find_section(std::string_view name) {
    for (auto& section : sections)
        if (section.name == name) return &section;
    return nullptr;
}

IniContent parse_ini(std::string_view text) {
    IniContent content;
    if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
    if (!text::is_valid_utf8(text)) {
        content.state = IniReadState::InvalidText;
        ensure_main_section(content);
        return content;
    }

    std::vector<RawEntry> defaults;
    std::vector<RawSection> sections;
    std::set<std::string, std::less<>> seen_sections;
    std::vector<RawEntry>* current = nullptr;  // entries of the open section
    std::string current_name;
    RawEntry* entry = nullptr;  // entry that may take continuation lines
    std::size_t entry_indent = 0;

    for (const Line& line : split_lines(text)) {
        std::string_view stripped = text::trim(line.text);
        if (stripped.empty()) {
            if (entry) entry->lines.emplace_back();
            continue;
        }
        if (stripped.front() == '#' || stripped.front() == ';') continue;

        std::size_t indent = text::leading_space_count(line.text);
        if (entry && indent > entry_indent) {
            entry->lines.emplace_back(stripped);
            continue;
        }

        std::size_t close = stripped.rfind(']');
        if (stripped.front() == '[' && close != std::string_view::npos && close > 0) {
            std::string name(stripped.substr(1, close - 1));
            if (seen_sections.count(name)) {
                content.state = IniReadState::StoppedEarly;
                content.unread_tail = std::string(text.substr(line.start));
                // A header goes in front of the kept text when the repeat alone
                // would no longer stop the next read: when it is indented (after
                // a written entry it would read as a continuation line), or when
                // it repeats an empty DEFAULT, which is not written back.
                bool indented = text::leading_space_count(line.text) > 0;
                if (indented || (name == INI_DEFAULT_SECTION && defaults.empty())) content.tail_header = name;
                break;
            }
            seen_sections.insert(name);
            if (name == INI_DEFAULT_SECTION) {
                current = &defaults;
            } else {
                sections.push_back({name, {}});
                current = &sections.back().entries;
            }
            current_name = std::move(name);
            entry = nullptr;
            continue;
        }

        if (!current) {
            // Text before the first section header: nothing is read.
            content.state = IniReadState::NoSectionHeader;
            defaults.clear();
            sections.clear();
            break;
        }

        std::size_t delim = stripped.find_first_of("=:");
        if (delim == std::string_view::npos) continue;  // neither entry nor header: skipped
        std::string key(stripped.substr(0, text::trimmed_end(stripped.substr(0, delim))));
        if (has_key(*current, key)) {
            content.state = IniReadState::StoppedEarly;
            content.unread_tail = std::string(text.substr(line.start));
            content.tail_header = current_name;
            break;
        }
        current->push_back({key, {std::string(text::trim(stripped.substr(delim + 1)))}});
        // An entry with an empty key takes no continuation lines: written back
        // as " = value" it would read with a deeper indent than its tab lines.
        entry = key.empty() ? nullptr : &current->back();
        entry_indent = indent;
    }

    content.defaults = join_entries(defaults);
    for (auto& section : sections) content.sections.push_back({section.name, join_entries(section.entries)});
    ensure_main_section(content);
    return content;
}

std::string format_ini(const IniContent& content, Platform platform) {
    const char* sep = line_separator(platform);
    std::string out;
    if (!content.defaults.empty()) {
        out += "[";
        out += INI_DEFAULT_SECTION;
        out += "]";
        out += sep;
        for (const auto& entry : content.defaults) append_entry(out, entry, sep);
        out += sep;
    }
    for (const auto& section : content.sections) {
        out += "[" + section.name + "]" + sep;
        for (const auto& entry : section.entries) append_entry(out, entry, sep);
        out += sep;
    }
    if (!content.unread_tail.empty()) {
        if (content.tail_header) out += "[" + *content.tail_header + "]" + sep;
        out += content.unread_tail;
    }
    return out;
}

void set_ini_value(IniContent& content, const std::string& key, const std::string& value) {
    IniSection* section = content.find_section(INI_SECTION);
    if (!section) {
        content.sections.push_back({INI_SECTION, {}});
        section = &content.sections.back();
    }
    for (auto& [k, v] : section->entries) {
        if (k == key) {
            v = value;
            return;
        }
    }
    section->entries.emplace_back(key, value);
}

std::optional<std::string> lookup_ini_value(const IniContent& content, const std::string& key) {
    const IniSection* section = content.find_section(INI_SECTION);
    const std::string* raw = section ? find_value(section->entries, key) : nullptr;
    if (!raw) raw = find_value(content.defaults, key);
    if (!raw) return std::nullopt;
    return Interpolator(section, content.defaults).expand(key, *raw);
}

std::string clean_ini_value(std::string_view value) {
    std::string_view s = text::trim(value);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace lumvale
