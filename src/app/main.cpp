#include "app/app.h"
#include "ui/resources.h"

int main(int argc, char** argv) {
    // The compiled-in icon and pictures, for every role that shows a window.
    lumvale::register_ui_resources();
    return lumvale::run_main(argc, argv);
}
