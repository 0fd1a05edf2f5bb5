#include "common/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

[[noreturn]] void fail_errno(int err) { throw ConfigReadError({Value(err), Value(std::strerror(err))}); }

std::string read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail_errno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

nlohmann::json read_config_file(const std::string& path) {
  const std::string text = read_whole(path);
  nlohmann::json conf;
  try {
    conf = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception...] " tag; keep its description.
    std::string text = e.what();
    if (const auto tag_end = text.find("] "); text.rfind("[json.", 0) == 0 && tag_end != std::string::npos)
      text.erase(0, tag_end + 2);
    throw ConfigReadError({Value(text)});
  }
  if (!conf.is_object()) throw ConfigReadError({Value("the configuration must be a JSON object")});
  return conf;
}
