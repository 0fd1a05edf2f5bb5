#include <string>
#include <vector>

#include "cli/vantu_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  VantuCLI cli;
  cli.run(argc > 0 ? argv[0] : "vantu", args);
  return 0;
}
