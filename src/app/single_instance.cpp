#include "app/app.h"
#include "platform/mutex.h"
#include "settings/product.h"

namespace lumvale {

SingleInstance::SingleInstance(Platform platform) {
    if (platform != Platform::Windows) return;  // no guard elsewhere: every instance proceeds
    // A failed creation counts as not running: the role goes on unguarded.
    NamedMutexResult result = create_named_mutex(SINGLE_INSTANCE_MUTEX_NAME);
    handle = result.handle;
    already_running = result.already_exists;
}

SingleInstance::~SingleInstance() { close(); }

void SingleInstance::close() {
    if (handle == 0) return;
    close_named_mutex(handle);
    handle = 0;
}

}  // namespace lumvale
