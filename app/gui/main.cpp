// recorder-app: the Vantor Recorder window program.
#include "app/gui/app_main.h"

int main(int argc, char** argv) { return vantor::app::gui::run_main(argc, argv); }
