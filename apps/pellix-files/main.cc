// pellix-files: the console program.
#include "cli.h"
#include "platform.h"

// prepareConsole runs first, before the arguments are fetched or Main starts.
int main(int argc, char** argv) {
  pellix::cli::prepareConsole();
  return pellix::cli::Main(pellix::cli::commandLineArgs(argc, argv), pellix::cli::getEnv);
}
