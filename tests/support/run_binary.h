#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"

// What a program run in a working folder printed, and how it ended.
struct RunOutput {
  std::string out;
  std::string err;
  int status = -1;
  pid_t pid = -1;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `argv` (a program path and its arguments) in `workdir`.
inline RunOutput run_program(const std::vector<std::string>& argv_in, const std::filesystem::path& workdir) {
  const auto out_path = workdir / ".stdout";
  const auto err_path = workdir / ".stderr";
  RunOutput r;
  r.pid = ::fork();
  if (r.pid == 0) {
    if (::chdir(workdir.c_str()) != 0) _exit(127);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<std::string> copy = argv_in;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  ::waitpid(r.pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

// Runs the built `vantu` binary in `workdir` with `args`.
inline RunOutput run_vantu(const std::vector<std::string>& args, const std::filesystem::path& workdir) {
  std::vector<std::string> argv = {VANTU_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, workdir);
}

// Starts `vantu start` in `workdir` without waiting for it; its standard
// output goes to /dev/null.
inline pid_t start_vantu_in_background(const std::filesystem::path& workdir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(workdir.c_str()) != 0) _exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(VANTU_BINARY, VANTU_BINARY, "start", nullptr);
    _exit(127);
  }
  return pid;
}

// A fresh empty folder under the system's temporary folder.
inline std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantu-test-XXXXXX").string();
  return std::filesystem::path(::mkdtemp(tmpl.data()));
}

// vantu's log folder as it stood before a run. Log files outlive their runs,
// and each PID namespace hands out the same pids again, so a run's log may
// already hold an earlier process's lines: only what changed since this
// snapshot was written by the run.
class LogFolderBefore {
 public:
  LogFolderBefore() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(vlog::LOG_DIR, ec), end; !ec && it != end; it.increment(ec))
      if (const auto state = state_of(it->path())) seen_[it->path().filename()] = *state;
  }

  // Whether the run of `pid` created or changed its log.
  bool written_by(pid_t pid) const {
    const auto path = vlog::log_file_path(pid);
    const auto now = state_of(path);
    const auto old = seen_.find(std::filesystem::path(path).filename());
    return now && (old == seen_.end() || old->second != *now);
  }

  // The lines the run of `pid` added to its log.
  std::string text_of(pid_t pid) const {
    const auto path = vlog::log_file_path(pid);
    const std::string all = read_file(path);
    const auto old = seen_.find(std::filesystem::path(path).filename());
    if (old == seen_.end() || old->second.size > all.size()) return all;
    return all.substr(old->second.size);
  }

 private:
  struct State {
    std::size_t size;
    timespec modified;
    bool operator!=(const State& o) const {
      return size != o.size || modified.tv_sec != o.modified.tv_sec || modified.tv_nsec != o.modified.tv_nsec;
    }
  };

  static std::optional<State> state_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return State{static_cast<std::size_t>(st.st_size), st.st_mtim};
  }

  std::map<std::filesystem::path, State> seen_;  // by file name
};
