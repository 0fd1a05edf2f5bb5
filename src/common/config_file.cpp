#include "common/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/read_fully.h"
#include "common/unique_fd.h"

namespace {

[[noreturn]] void fail_errno(int err) { throw ConfigReadError({Value(err), Value(std::strerror(err))}); }

std::string read_whole(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail_errno(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read_fully(fd.get(), buf, sizeof buf);
    if (n < 0) fail_errno(errno);
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) return text;
  }
}

// The parser's description of `e` without the library's "[json.exception...] "
// tag and without its excerpt of the text: that may be a secret key, and this
// text goes to the console, the log and every failure record of a batch. A
// syntax error reads "parse error at line L, column C: " and fixed wording up
// to "; last read: '<excerpt>'"; a number too large for a double reads
// "number overflow parsing '<excerpt>'".
std::string parser_error_text(const nlohmann::json::exception& e) {
  std::string message = e.what();
  if (const auto tag_end = message.find("] "); message.rfind("[json.", 0) == 0 && tag_end != std::string::npos)
    message.erase(0, tag_end + 2);
  const bool syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr;
  if (const auto excerpt = message.find(syntax ? "; last read: '" : " '"); excerpt != std::string::npos)
    message.erase(excerpt);
  return message;
}

}  // namespace

nlohmann::json parse_config_text(const std::string& text) {
  // Nothing in a valid file nests deeper than an array in the top-level
  // object, but the values are later walked recursively (conversion to
  // Value, its text form), so refuse absurd nesting while parsing, before
  // anything recurses over it.
  const auto bounded_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= MAX_CONFIG_NESTING)
      throw ConfigReadError({Value("the configuration nests arrays or objects deeper than " +
                                   std::to_string(MAX_CONFIG_NESTING) + " levels")});
    return true;
  };
  nlohmann::json conf;
  try {
    conf = nlohmann::json::parse(text, bounded_depth);
  } catch (const nlohmann::json::exception& e) {
    throw ConfigReadError({Value(parser_error_text(e))});
  }
  if (!conf.is_object()) throw ConfigReadError({Value("the configuration must be a JSON object")});
  return conf;
}

nlohmann::json read_config_file(const std::string& path) { return parse_config_text(read_whole(path)); }
