/*
 * Gives the shared child helpers their Linux system word and build-time program path.
 */
#include "child_test_util.h"

namespace pellix::cli::testing {

const char* const kSystemWord = "linux";

std::string CliProgram() { return PELLIX_FILES_EXE; }

}  // namespace pellix::cli::testing
