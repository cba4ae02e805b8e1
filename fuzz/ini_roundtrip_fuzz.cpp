// The writer's round trip: whatever the reader took in is written so that
// the next read sees exactly the same, a further rewrite changes nothing,
// and a value set by the system is seen after the write.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"

using namespace lumvale;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void same_content(const IniContent& a, const IniContent& b) {
    require(a.defaults == b.defaults);
    require(a.sections == b.sections);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Platform platform = (data[0] & 1) ? Platform::Windows : Platform::Other;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    IniContent first = parse_ini(text);
    // These are never rewritten (the write refuses them).
    if (first.state == IniReadState::InvalidText || first.state == IniReadState::NoSectionHeader) return 0;

    std::string written = format_ini(first, platform);
    IniContent second = parse_ini(written);
    same_content(first, second);
    require(second.state == first.state);
    require(format_ini(second, platform) == written);

    // What the system writes lands in LUMVALE and is read back as written.
    IniContent changed = first;
    set_ini_value(changed, REQUEST_PATCH_KEY, "0");
    set_ini_value(changed, LATEST_VERSION_KEY, "1.2.3");
    IniContent reread = parse_ini(format_ini(changed, platform));
    same_content(changed, reread);
    require(lookup_ini_value(reread, LATEST_VERSION_KEY) == std::optional<std::string>("1.2.3"));
    return 0;
}
