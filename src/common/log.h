#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Per-process logging: one rotating file per process, named by its pid,
// "/var/log/vantu/migration.<pid>.log". The first set-up in a process fixes
// its file and level for the life of the process.
namespace vlog {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

inline constexpr const char* LOG_DIR = "/var/log/vantu/";
inline constexpr long long MAX_BYTES = 20971520;
inline constexpr int BACKUP_COUNT = 5;
inline constexpr const char* DEFAULT_FORMAT =
    "%(asctime)s [%(levelname)s] process:%(process)d thread:%(thread)d, %(filename)s:%(lineno)d %(message)s";

// Level for an upper-cased name; ERROR for a name not in the table.
Level level_from_name(std::string_view upper_name);
const char* level_name(Level level);

// Prepares this process's log folder and file and attaches the writer to the
// logger named by the pid. `level` is the raw `logLevel` value of the
// configuration (absent, null, empty or any JSON value). Throws
// std::system_error when the folder or the file cannot be created.
void create_log_path(const nlohmann::json* level);

// Attaches a rotating writer for `file_path` at `level` to the logger called
// `name`, unless that logger already has one (then nothing changes).
void set_logger(Level level, const std::string& file_path, const std::string& name,
                const std::string& format_string = DEFAULT_FORMAT);

// Path of the log file of process `pid`.
std::string log_file_path(long pid);

// Writes one record through the logger of the current process; dropped when
// below the logger's level or when no writer is attached yet. Never throws.
void write(Level level, const char* source_file, int line, std::string_view message);

bool enabled(Level level);

// Level for the raw `logLevel` configuration value: ERROR when it is not set
// (absent, null, false, 0, "", [] or {}), otherwise its upper-cased text
// looked up in the table; a value that is not text names no level (ERROR).
Level level_from_config(const nlohmann::json* level);

namespace detail {

// set_logger with a chosen rollover size instead of MAX_BYTES, so rotation can
// be exercised without 20 MiB files. An empty format means DEFAULT_FORMAT.
// Throws std::invalid_argument for a format with an unknown or malformed field.
void set_logger_with_limit(Level level, const std::string& file_path, const std::string& name,
                           const std::string& format_string, long long max_bytes);

// Writes one record through the logger called `name`, which need not be the
// current process's. Never throws.
void write_to(const std::string& name, Level level, const char* source_file, int line,
              std::string_view message);

}  // namespace detail

}  // namespace vlog

#define VLOG_AT(lvl, msg)                                                  \
  do {                                                                     \
    if (::vlog::enabled(lvl)) ::vlog::write(lvl, __FILE__, __LINE__, msg); \
  } while (0)
#define LOG_DEBUG(msg) VLOG_AT(::vlog::Level::DEBUG, msg)
#define LOG_INFO(msg) VLOG_AT(::vlog::Level::INFO, msg)
#define LOG_ERROR(msg) VLOG_AT(::vlog::Level::ERROR, msg)
