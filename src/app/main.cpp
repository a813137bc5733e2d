// pellix: the desktop terminal.
#include "app/main_form.h"

int main(int argc, char** argv) { return pellix::RunPellix(argc, argv); }
