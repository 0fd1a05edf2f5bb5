#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/vantu_cli.h"
#include "migration/worker_pool.h"

int main(int argc, char** argv) {
  // Pool workers are this same program started afresh; they never see the
  // command line parser.
  if (argc == 4 && std::strcmp(argv[1], WORKER_MODE_ARG) == 0)
    return run_worker(std::atoi(argv[2]), std::atoi(argv[3]));
  std::vector<std::string> args(argv + 1, argv + argc);
  VantuCLI cli;
  cli.run(argc > 0 ? argv[0] : "vantu", args);
  return 0;
}
