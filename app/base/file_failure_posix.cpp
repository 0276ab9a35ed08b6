#include "app/base/file_failure.h"

namespace vantor::app {

// Linux has no mandatory sharing modes: a file another program has open can
// still be opened.
bool held_by_another_program(const std::filesystem::path&) { return false; }

}  // namespace vantor::app
