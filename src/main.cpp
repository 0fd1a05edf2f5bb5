#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/vantu_cli.h"
#include "migration/worker_pool.h"

int main(int argc, char** argv) {
  // A closed pipe (a worker that died mid-message, `vantu start | head`) is
  // an error to handle where it happens, not a reason to end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Pool workers are this same program started afresh; they never see the
  // command line parser.
  if (argc == 4 && std::strcmp(argv[1], WORKER_MODE_ARG) == 0)
    return run_worker(std::atoi(argv[2]), std::atoi(argv[3]));
  std::vector<std::string> args(argv + 1, argv + argc);
  VantuCLI cli;
  cli.run(argc > 0 ? argv[0] : "vantu", args);
  return 0;
}
