#include "shard/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "common/write_fully.h"
#include "shard/plan_error.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw PlanError("cannot " + what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void create_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) fail("create", dir);
  // mkdir's mode is cut by the umask only, but say it outright.
  if (::chmod(dir.c_str(), 0700) != 0) fail("set the mode of", dir);
}

void write_private_file(const fs::path& path, const std::string& text) {
  const fs::path temp = path.string() + ".new";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) fail("write", temp);
  // A file left by an earlier attempt keeps its mode through O_CREAT.
  const bool ok = ::fchmod(fd.get(), 0600) == 0 && write_fully(fd.get(), text) && ::fsync(fd.get()) == 0 &&
                  fd.close() == 0;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int why = errno;
    ::unlink(temp.c_str());
    errno = why;
    fail("write", path);
  }
}
