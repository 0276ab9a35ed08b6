/*
 * Copies argv unchanged into owned strings, program name first, in order.
 */
#include "common/platform/command_line.h"

namespace vantor::common::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace vantor::common::platform
