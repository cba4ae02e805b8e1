// The settings reader on arbitrary bytes: never crashes, and every query
// either answers or fails with Error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/error.h"
#include "settings/settings.h"

using namespace lumvale;

namespace {

// Aborts in every build, where assert would vanish under NDEBUG; the fuzzer records the abort as a
// crash.
void require(bool condition) {
    if (!condition) std::abort();
}

// Needs a content that has the INI_SECTION section, since main is dereferenced unchecked; the
// entry point requires that before calling.
void query_all(const IniContent& content, const std::vector<IniEntry>& entries) {
    const IniSection* main = content.find_section(INI_SECTION);
    for (const auto& [key, own_raw] : entries) {
        // A key of LUMVALE hides the same key of DEFAULT.
        std::string raw = own_raw;
        // There is no break, so the last entry with this key wins. The text found serves only to
        // judge an Error below.
        for (const auto& [k, v] : main->entries)
            if (k == key) raw = v;
        try {
            std::optional<std::string> value = lookup_ini_value(content, key);
            require(value.has_value());
            is_enabled_value(clean_ini_value(*value));
        } catch (const Error&) {
            require(raw.find('%') != std::string::npos);  // only interpolation can fail
        }
        require(key.find_first_of("\r\n") == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    IniContent content = parse_ini(text);
    require(content.find_section(INI_SECTION) != nullptr);
    if (content.state == IniReadState::InvalidText || content.state == IniReadState::NoSectionHeader) {
        // The one section left must be INI_SECTION, since the check above found it.
        require(content.defaults.empty() && content.sections.size() == 1 && content.sections[0].entries.empty());
    }
    // Holds in both directions: a tail is kept exactly when reading stopped early.
    require(content.unread_tail.empty() == (content.state != IniReadState::StoppedEarly));
    for (const auto& section : content.sections) {
        require(section.name.find_first_of("\r\n") == std::string::npos);
        // Other sections get only the name check, because lookup_ini_value takes no section name.
        if (section.name == INI_SECTION) query_all(content, section.entries);
    }
    query_all(content, content.defaults);
    // Also tries raw bytes that never went through parse_ini or clean_ini_value.
    is_enabled_value(std::string(text.substr(0, 64)));
    return 0;
}
