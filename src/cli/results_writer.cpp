/*
 * Formats a run's closing line and appends it to the results file in the working folder.
 * migration_results sets the start event before it writes, so a failed write cannot hold up a
 * thread that waits for the event; the append's exceptions end as a log entry.
 */
#include "cli/results_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/log.h"
#include "common/failures.h"
#include "common/unique_fd.h"

std::string results_line(const std::optional<std::string>& bucket_name, const std::optional<std::string>& result) {
  const std::string text = result.value_or("None");
  // A text that already names its bucket would otherwise name it twice.
  if (text.rfind("bucket:", 0) == 0) return text + "\n";
  // Bucket "b1" without a result gives "bucket: b1 | None".
  return "bucket: " + bucket_name.value_or("None") + " | " + text + "\n";
}

namespace {

void append_whole(const std::string& path, const std::string& line) {
  // O_APPEND keeps the lines of earlier runs.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) throw std::system_error(errno, std::generic_category());
  const ssize_t n = ::write(fd.get(), line.data(), line.size());
  if (n < 0) throw std::system_error(errno, std::generic_category());
  if (static_cast<size_t>(n) != line.size()) throw std::runtime_error("short write to " + path);
}

}  // namespace

void migration_results(OneShotEvent& start_event, const std::optional<std::string>& bucket_name,
                       const std::optional<std::string>& result) {
  start_event.set();
  try {
    append_whole(RESULTS_FILE, results_line(bucket_name, result));
    LOG_INFO("Migration result record successful");
  } catch (const std::exception& e) {
    LOG_INFO("Migration result record failed, error msg: " + failure_args(e).repr());
  }
}
