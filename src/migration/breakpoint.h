#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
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

// Writes this run's control file and scheduler marker file (and creates its
// agent folder). Throws on failure.
void update_scheduler_breakpoint_file(const std::string& start_marker, int process_nums,
                                      const std::string& fingerprint);

// Removes the whole folder when present. Throws on failure.
void remove_breakpoint_folder();

// Rewrites this worker's marker file in the run of `scheduler_pid` with the
// batch's last key; failures are logged, never raised.
void write_agent_marker(pid_t scheduler_pid, const std::vector<std::string>& keys);

}  // namespace breakpoint
