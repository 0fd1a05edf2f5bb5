#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The breakpoint store: a "BreakPoint" folder in the working directory from
// which an interrupted listing run resumes. Every file has a single writer.
namespace breakpoint {

inline constexpr const char* FOLDER = "./BreakPoint";

// MD5 (32 lowercase hex digits) of the settings that identify a run.
// Throws std::runtime_error naming the key when one of them is missing or
// not a text.
std::string get_conf_md5(const nlohmann::json& conf);

// The marker an interrupted run with the same fingerprint resumes from;
// empty when there is nothing to resume. Throws when the recorded run's
// agent folder is missing or unreadable.
std::string get_start_marker_from_breakpoint(const std::string& fingerprint);

// Writes this run's control file and scheduler marker file and creates its
// agent folder empty: marker files left there by an earlier run whose
// scheduler had the same process id (a container's PID 1) must not count
// as this run's. Throws on failure.
void update_scheduler_breakpoint_file(const std::string& start_marker, int process_nums,
                                      const std::string& fingerprint);

// Removes the whole folder when present. Throws on failure.
void remove_breakpoint_folder();

// Rewrites the marker file of worker `worker_pid` in the run of
// `scheduler_pid` with the last key of the batch it finished. The scheduler
// writes it once the batch's failure records are on disk, so a marker never
// passes keys whose outcome could still be lost. Throws on failure.
void write_agent_marker(pid_t scheduler_pid, pid_t worker_pid, const std::vector<std::string>& keys);

// How far down its key-list files a Files-mode run is done: every file
// before `file` (in the run's order) and the first `keys` keys of `file`,
// the last of them `last_key`.
struct FilesPosition {
  std::string file;
  uint64_t keys = 0;
  std::string last_key;
  std::string keys_digest;  // of every key from the top of the first file up to here (KeyListWalk)
  bool operator==(const FilesPosition&) const = default;
};

// The position an interrupted Files-mode run with the same fingerprint
// reached; nullopt when there is none. Throws when it cannot be read.
std::optional<FilesPosition> get_files_position_from_breakpoint(const std::string& fingerprint);

// Rewrites the position of the run of `scheduler_pid`. The scheduler writes
// it only past batches whose records are on disk. Throws on failure.
void write_files_position(pid_t scheduler_pid, const FilesPosition& position);

}  // namespace breakpoint
