#include "ui/resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void init_lumvale_resources() { Q_INIT_RESOURCE(resources); }

namespace lumvale {

void register_ui_resources() { init_lumvale_resources(); }

}  // namespace lumvale

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, which Qt uses to find fonts, keeps allocations that it never
// frees; the leak checker of the sanitizer builds is told so. Weak, so that
// another definition in the same program takes precedence.
extern "C" __attribute__((weak, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
