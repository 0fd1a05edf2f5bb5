#pragma once

#include <string>
#include <vector>

#include "cli/vantu.h"

// The argparse-style front end: parses the command line and dispatches to
// `Vantu`. Every outcome, parse errors included, ends with exit status 0.
class VantuCLI {
 public:
  VantuCLI();
  // Parses `args` (argv without the program path; `prog_path` is argv[0])
  // and runs the named command. Never exits the process itself.
  void run(const std::string& prog_path, const std::vector<std::string>& args);

  void start() { vantu_.start(); }
  void stop() { vantu_.stop(); }
  void info() { vantu_.info(); }
  void version() { vantu_.version(); }

 private:
  Vantu vantu_;
};
