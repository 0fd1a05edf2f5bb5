#include "common/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "common/write_fully.h"

namespace vlog {
namespace {

struct LevelEntry {
  const char* name;
  Level level;
};

constexpr LevelEntry kLevels[] = {
    {"DEBUG", Level::DEBUG}, {"INFO", Level::INFO},         {"WARNING", Level::WARNING},
    {"ERROR", Level::ERROR}, {"CRITICAL", Level::CRITICAL},
};

// ---------------------------------------------------------------------------
// Line format: parsed once when a writer is attached, so formatting a record
// is a walk over a short token list.

enum class Field { Literal, AscTime, LevelName, Process, Thread, FileName, LineNo, Message };

struct Token {
  Field field;
  std::string text;  // only for Literal
};

Field field_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"asctime", Field::AscTime},   {"levelname", Field::LevelName}, {"process", Field::Process},
      {"thread", Field::Thread},     {"filename", Field::FileName},   {"lineno", Field::LineNo},
      {"message", Field::Message},
  };
  for (const auto& [n, f] : kFields)
    if (n == name) return f;
  throw std::invalid_argument("log format: unknown field '" + std::string(name) + "'");
}

// Python-logging style: "%(name)s" or "%(name)d" for a field, "%%" for a
// literal percent sign, anything else literal.
std::vector<Token> parse_format(const std::string& format) {
  std::vector<Token> tokens;
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) tokens.push_back({Field::Literal, std::exchange(literal, {})});
  };
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      literal += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    if (i + 1 >= format.size() || format[i + 1] != '(')
      throw std::invalid_argument("log format: '%' at offset " + std::to_string(i) +
                                  " does not start a field");
    const size_t close = format.find(')', i + 2);
    if (close == std::string::npos || close + 1 >= format.size() ||
        (format[close + 1] != 's' && format[close + 1] != 'd'))
      throw std::invalid_argument("log format: malformed field at offset " + std::to_string(i));
    const Field field = field_named(std::string_view(format).substr(i + 2, close - i - 2));
    flush_literal();
    tokens.push_back({field, {}});
    i = close + 1;
  }
  flush_literal();
  return tokens;
}

const char* base_name(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void append_asctime(std::string& out, const timespec& ts) {
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  out.append(buf, n);
  const int len = std::snprintf(buf, sizeof buf, ",%03ld", static_cast<long>(ts.tv_nsec / 1000000));
  out.append(buf, static_cast<size_t>(len));
}

// The whole line, line break included.
std::string format_record(const std::vector<Token>& tokens, Level level, const char* source_file,
                          int line, std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string out;
  out.reserve(160 + message.size());
  for (const Token& t : tokens) {
    switch (t.field) {
      case Field::Literal: out += t.text; break;
      case Field::AscTime: append_asctime(out, now); break;
      case Field::LevelName: out += level_name(level); break;
      case Field::Process: out += std::to_string(getpid()); break;
      case Field::Thread: out += std::to_string(gettid()); break;
      case Field::FileName: out += base_name(source_file); break;
      case Field::LineNo: out += std::to_string(line); break;
      case Field::Message: out += message; break;
    }
  }
  out += '\n';
  return out;
}

// ---------------------------------------------------------------------------
// Size-rotating file writer. Records go out with plain write(2) on an
// O_APPEND descriptor: nothing is buffered in the process, so a line is never
// split between two writes and nothing is lost when the process ends.

class RotatingWriter {
 public:
  RotatingWriter(std::string path, long long max_bytes, int backup_count, std::vector<Token> tokens)
      : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count),
        tokens_(std::move(tokens)) {
    open_file();
  }

  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  void emit(Level level, const char* source_file, int line, std::string_view message) noexcept {
    try {
      const std::string record = format_record(tokens_, level, source_file, line, message);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fd_) open_file();  // an earlier rollover could not reopen the file
      if (should_roll_over(record.size())) roll_over();
      write_all(record);
    } catch (...) {
      // Logging must never disturb the code that logs; the record is lost.
    }
  }

 private:
  void open_file() {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) throw std::system_error(errno, std::system_category(), "cannot open log file " + path_);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      throw std::system_error(errno, std::system_category(), "cannot stat log file " + path_);
    fd_ = std::move(fd);
    size_ = st.st_size;
    regular_ = S_ISREG(st.st_mode);
  }

  bool should_roll_over(size_t record_size) const {
    // Only regular files are renamed (a log pointed at a device stays put),
    // and an empty file is never rolled: that would only shift the backups to
    // make room for an empty one when a single record is over the limit.
    return regular_ && size_ > 0 && size_ + static_cast<long long>(record_size) >= max_bytes_;
  }

  // ".1" is the newest backup; rename(2) replaces the target, so the oldest
  // backup falls off the end.
  void roll_over() {
    fd_.reset();
    for (int i = backup_count_ - 1; i >= 1; --i) {
      const std::string from = path_ + "." + std::to_string(i);
      const std::string to = path_ + "." + std::to_string(i + 1);
      ::rename(from.c_str(), to.c_str());  // a missing backup is simply skipped
    }
    if (backup_count_ > 0) {
      ::rename(path_.c_str(), (path_ + ".1").c_str());
    } else {
      ::truncate(path_.c_str(), 0);
    }
    open_file();
  }

  void write_all(const std::string& record) {
    if (write_fully(fd_.get(), record)) size_ += static_cast<long long>(record.size());
  }

  const std::string path_;
  const long long max_bytes_;
  const int backup_count_;
  const std::vector<Token> tokens_;

  std::mutex mutex_;  // guards everything below
  UniqueFd fd_;
  long long size_ = 0;
  bool regular_ = true;
};

// ---------------------------------------------------------------------------
// Registry of loggers by name. Loggers and their writers are never destroyed:
// threads may still log while the process exits, and the descriptors go away
// with the process.

constexpr int kNoWriter = INT_MAX;  // level that no record reaches

struct Logger {
  std::atomic<int> level{kNoWriter};
  std::atomic<RotatingWriter*> writer{nullptr};
  pid_t bound_pid = 0;  // the process this logger belongs to, when named by a pid
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

// The current process's own logger and its level, kept apart from the
// registry so that enabled() is one atomic load and write() takes no lock.
std::atomic<Logger*> g_process_logger{nullptr};
std::atomic<int> g_process_level{kNoWriter};

Registry& registry();

// A forked worker inherits its parent's memory, including the parent's
// process logger; it must not write into the parent's file, so the child
// starts with no logger until it sets up its own. The registry lock is held
// across fork() so the child never inherits it locked by a vanished thread.
void before_fork() { registry().mutex.lock(); }
void after_fork_in_parent() { registry().mutex.unlock(); }
void after_fork_in_child() {
  g_process_logger.store(nullptr, std::memory_order_release);
  g_process_level.store(kNoWriter, std::memory_order_relaxed);
  registry().mutex.unlock();
}

Registry& registry() {
  static Registry* const instance = [] {
    auto* r = new Registry;
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return r;
  }();
  return *instance;
}

void emit_through(Logger& logger, Level level, const char* source_file, int line,
                  std::string_view message) {
  if (static_cast<int>(level) < logger.level.load(std::memory_order_relaxed)) return;
  RotatingWriter* writer = logger.writer.load(std::memory_order_acquire);
  if (writer != nullptr) writer->emit(level, source_file, line, message);
}

bool is_set(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return false;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<long long>() != 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0.0;
    default: return !value.empty();  // string, array, object, binary
  }
}

}  // namespace

Level level_from_name(std::string_view upper_name) {
  for (const auto& e : kLevels)
    if (upper_name == e.name) return e.level;
  return Level::ERROR;
}

const char* level_name(Level level) {
  for (const auto& e : kLevels)
    if (e.level == level) return e.name;
  return "UNKNOWN";
}

Level level_from_config(const nlohmann::json* level) {
  if (level == nullptr || !is_set(*level) || !level->is_string()) return Level::ERROR;
  std::string name = level->get<std::string>();
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return level_from_name(name);
}

std::string log_file_path(long pid) {
  return std::string(LOG_DIR) + "migration." + std::to_string(pid) + ".log";
}

void create_log_path(const nlohmann::json* level) {
  const Level lvl = level_from_config(level);
  const pid_t pid = getpid();

  std::error_code ec;
  std::filesystem::create_directories(LOG_DIR, ec);
  if (ec) throw std::system_error(ec, std::string("cannot create log folder ") + LOG_DIR);

  // Create the file only when missing; an existing one (an earlier batch of
  // this process, or an old process with the same id) is appended to.
  const std::string path = log_file_path(pid);
  const UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!created && errno != EEXIST)
    throw std::system_error(errno, std::system_category(), "cannot create log file " + path);

  set_logger(lvl, path, std::to_string(pid));
}

void set_logger(Level level, const std::string& file_path, const std::string& name,
                const std::string& format_string) {
  detail::set_logger_with_limit(level, file_path, name, format_string, MAX_BYTES);
}

void write(Level level, const char* source_file, int line, std::string_view message) {
  try {
    Logger* logger = g_process_logger.load(std::memory_order_acquire);
    // The pid check covers a child made without the fork handlers (raw clone).
    if (logger == nullptr || logger->bound_pid != getpid()) return;
    emit_through(*logger, level, source_file, line, message);
  } catch (...) {
  }
}

bool enabled(Level level) {
  return static_cast<int>(level) >= g_process_level.load(std::memory_order_relaxed);
}

namespace detail {

void set_logger_with_limit(Level level, const std::string& file_path, const std::string& name,
                           const std::string& format_string, long long max_bytes) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  std::unique_ptr<Logger>& slot = reg.loggers[name];
  if (!slot) slot = std::make_unique<Logger>();
  Logger& logger = *slot;
  if (logger.writer.load(std::memory_order_relaxed) != nullptr) return;  // first set-up wins

  auto writer = std::make_unique<RotatingWriter>(
      file_path, max_bytes, BACKUP_COUNT,
      parse_format(format_string.empty() ? std::string(DEFAULT_FORMAT) : format_string));
  logger.level.store(static_cast<int>(level), std::memory_order_relaxed);
  const pid_t pid = getpid();
  const bool is_process_logger = name == std::to_string(pid);
  if (is_process_logger) logger.bound_pid = pid;
  logger.writer.store(writer.release(), std::memory_order_release);
  if (is_process_logger) {
    g_process_level.store(static_cast<int>(level), std::memory_order_relaxed);
    g_process_logger.store(&logger, std::memory_order_release);
  }
}

void write_to(const std::string& name, Level level, const char* source_file, int line,
              std::string_view message) {
  try {
    Logger* logger = nullptr;
    {
      Registry& reg = registry();
      std::lock_guard<std::mutex> lock(reg.mutex);
      const auto it = reg.loggers.find(name);
      if (it != reg.loggers.end()) logger = it->second.get();
    }
    if (logger != nullptr) emit_through(*logger, level, source_file, line, message);
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace vlog
