#include "app/app.h"

int main(int argc, char** argv) { return lumvale::run_main(argc, argv); }
