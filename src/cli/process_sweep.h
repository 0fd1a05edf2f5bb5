#pragma once

#include <string>
#include <vector>

// Process-table sweeps over /proc, in ascending pid order.
struct ProcessEntry {
  long pid;
  std::string name;  // the kernel's comm name (at most 15 characters)
  long ppid;
};

// Every process visible in /proc, ascending pid order. Processes that end
// while the table is read are left out.
std::vector<ProcessEntry> list_processes();

// SIGKILLs every process named `process_name` (and, when `orphans_only`,
// whose parent is pid 1), never the calling process. Each process is read
// when the sweep reaches it; one that has vanished by then is skipped. The
// first failure ends the sweep and its description is printed on standard
// output. The two sweeps below are this with fixed arguments.
void kill_named(const std::string& process_name, bool orphans_only);

// Kills (SIGKILL) every process named `process_name` whose parent is pid 1,
// never the calling process. The first failure ends the sweep and its
// description is printed on standard output.
void kill_residual(const std::string& process_name);

// Kills every process named "vantu" except the calling process; the first
// failure ends the sweep and is printed on standard output.
void stop_sweep();
