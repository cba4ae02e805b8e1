#include "ui/resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void init_lumvale_resources() { Q_INIT_RESOURCE(resources); }

namespace lumvale {

void register_ui_resources() { init_lumvale_resources(); }

}  // namespace lumvale
