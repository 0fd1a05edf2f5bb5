#include "migration/breakpoint.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

#include "backend/failures.h"
#include "common/log.h"

namespace breakpoint {

void write_agent_marker(pid_t scheduler_pid, const std::vector<std::string>& keys) {
  try {
    const std::string path =
        std::string(FOLDER) + "/" + std::to_string(scheduler_pid) + "/Agent/" + std::to_string(::getpid());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category());
    if (!keys.empty()) out << keys.back();
    out.close();
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category());
  } catch (const std::system_error& e) {
    LOG_ERROR("Failed to record breakpoint information, error msg: " +
              arg_list_text({Value(e.code().value()), Value(e.code().message())}));
  } catch (const std::exception& e) {
    LOG_ERROR("Failed to record breakpoint information, error msg: " + failure_args(e).repr());
  }
}

}  // namespace breakpoint
