#pragma once

#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "common/utils.h"

// The JSON-lines files naming objects a run could not list, could not
// migrate, or could not confirm; and the reading of those files and of
// key-list files for later runs.
namespace records {

inline constexpr const char* LIST_OBJECTS_ERROR = "list objs error";

// The local date and time as "%Y%m%d_%H%M%S_%f" (microseconds, 6 digits).
std::string file_suffix_now();

std::string scan_failure_file(const std::string& src_type, const std::string& suffix);
std::string migration_failure_file(const std::string& src_type, const std::string& suffix);
std::string inconsistent_file(const std::string& suffix);

// One record: {"Key": "...", "Errmsg": "..."} in pure ASCII, with "\n".
std::string record_line(const ErrorEntry& entry);

// Appends one line per entry to `path` (created when absent) in one
// open-write-close; an empty list leaves the file system untouched. Throws
// std::system_error, and then leaves the file as it was before: it holds a
// batch's records whole or not at all.
void append_records(const std::string& path, const ErrorEntries& entries);

// The retry files a run may read: the accepted paths, or the message with
// which the run ends.
std::variant<std::vector<std::string>, std::string> accept_retry_files(const nlohmann::json& conf);

// Calls `on_line` for every line of `in`; a line ends at "\n", "\r\n" or a
// lone "\r", which is not part of the line. A last line without an end
// counts; nothing follows a final line end. Returns true when the last line
// had no end.
bool for_each_line(std::istream& in, const std::function<void(const std::string&)>& on_line);

// The same, but stops reading once `on_line` returns false. Returns whether
// it read to the end.
bool for_each_line_while(std::istream& in, const std::function<bool(const std::string&)>& on_line);

// Calls `on_key` with the Key of every record line of a migration-failure
// file, skipping records without a usable Key. Returns false (after logging
// "The file list does not exist") when the file is missing. Throws
// std::runtime_error at the first line that is not a JSON object, except for
// a last line without a line end: that is a record whose writing was cut
// short, skipped with a warning.
bool read_failure_keys(const std::string& path, const std::function<void(const std::string&)>& on_key);

}  // namespace records
