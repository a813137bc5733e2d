// pellix: the desktop terminal.
#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "app/main_form.h"

int main(int argc, char** argv) {
    // Answered before Qt starts, so they work without a display.
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(pellix::WindowUsage(), stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("pellix " PELLIX_VERSION);
        return 0;
    }
    return pellix::RunPellix(argc, argv);
}
