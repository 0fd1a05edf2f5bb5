#include "cli/process_sweep.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

namespace {

// Pids of the processes in /proc, ascending. nullopt when /proc is unreadable
// (errno tells why).
std::optional<std::vector<long>> list_pids() {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<long> pids;
  while (const dirent* ent = readdir(dir)) {
    const char* name = ent->d_name;
    if (*name == '\0') continue;
    bool digits = true;
    for (const char* p = name; *p != '\0'; ++p) digits = digits && *p >= '0' && *p <= '9';
    if (digits) pids.push_back(std::strtol(name, nullptr, 10));
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Name and parent of one process from /proc/<pid>/stat; nullopt when it has
// gone. The name is the text between the first '(' and the last ')': it may
// itself hold blanks and parentheses.
std::optional<ProcessEntry> read_process(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ProcessEntry{pid, stat.substr(open + 1, close - open - 1), ppid};
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> result;
  const auto pids = list_pids();
  if (!pids) return result;
  for (long pid : *pids) {
    if (auto entry = read_process(pid)) result.push_back(std::move(*entry));
  }
  return result;
}

void kill_named(const std::string& process_name, bool orphans_only) {
  const auto pids = list_pids();
  if (!pids) {
    std::cout << "Fail to list processes: " << std::strerror(errno) << std::endl;
    return;
  }
  const long self = static_cast<long>(getpid());
  for (long pid : *pids) {
    if (pid == self) continue;
    const auto entry = read_process(pid);
    if (!entry || entry->name != process_name) continue;
    if (orphans_only && entry->ppid != 1) continue;
    if (kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
      // A process that ended since it was read needs no killing.
      if (errno == ESRCH) continue;
      std::cout << "Fail to kill process " << pid << ": " << std::strerror(errno)
                << std::endl;
      return;
    }
  }
}

void kill_residual(const std::string& process_name) { kill_named(process_name, true); }

void stop_sweep() { kill_named("vantu", false); }
