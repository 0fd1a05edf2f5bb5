#include "migration/failure_records.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "common/line_splitter.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "common/write_fully.h"
#include "migration/record_key_reader.h"

namespace records {

std::string file_suffix_now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  const time_t secs = tv.tv_sec;
  tm local{};
  ::localtime_r(&secs, &local);
  char date[32];
  const size_t n = std::strftime(date, sizeof date, "%Y%m%d_%H%M%S", &local);
  char micros[16];
  std::snprintf(micros, sizeof micros, "_%06ld", static_cast<long>(tv.tv_usec));
  return std::string(date, n) + micros;
}

std::string scan_failure_file(const std::string& src_type, const std::string& suffix) {
  return src_type + "_NUV_Scan_Failure_" + suffix + ".txt";
}

std::string migration_failure_file(const std::string& src_type, const std::string& suffix) {
  return src_type + "_NUV_Migration_Failure_" + suffix + ".txt";
}

std::string inconsistent_file(const std::string& suffix) {
  return "Possible_Inconsistent_Objects_" + suffix + ".txt";
}

namespace {

void append_u_escape(std::string& out, unsigned unit) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Length of the well-formed UTF-8 sequence starting at text[i] and its code
// point, or 0 when the bytes there are not one (overlong forms, encoded
// surrogates and values past U+10FFFF included).
size_t decode_utf8(std::string_view text, size_t i, unsigned& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned b0 = byte(i);
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// `text` as a JSON string in pure ASCII. A byte that is not part of valid
// UTF-8 is written as the lone surrogate escape \udc80..\udcff (Python's
// surrogateescape form), which `record_key` turns back into that byte, so a
// retry run asks for exactly the key that failed.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            append_u_escape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      append_u_escape(out, 0xDC00 + c);
      ++i;
      continue;
    }
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out += '"';
}

void write_all(int fd, const std::string& data, const std::string& path) {
  if (!write_fully(fd, data)) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

// Appends `data` whole or not at all. A full disk takes part of a write and
// fails the rest; the file is then cut back to its length before, so that it
// never ends in a torn record that the next batch would bury mid-file, where
// it stops every retry run that reads the file.
void append_whole(int fd, const std::string& data, const std::string& path) {
  const off_t before = ::lseek(fd, 0, SEEK_END);
  if (before < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  try {
    write_all(fd, data, path);
    // The scheduler's marker moves past these keys next: they must be on disk.
    if (::fdatasync(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot sync " + path);
  } catch (const std::system_error&) {
    if (::ftruncate(fd, before) != 0)
      LOG_ERROR("Cannot remove the unfinished records at the end of " + path + ": " + std::strerror(errno));
    throw;
  }
}

}  // namespace

std::string record_line(const ErrorEntry& entry) {
  std::string line = "{\"Key\": ";
  append_json_string(line, entry.Key);
  line += ", \"Errmsg\": ";
  append_json_string(line, entry.Errmsg);
  line += "}\n";
  return line;
}

void append_records(const std::string& path, const ErrorEntries& entries) {
  // A run that has nothing to record leaves no file behind.
  if (entries.empty()) return;
  std::string data;
  for (const auto& entry : entries) data += record_line(entry);

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  append_whole(fd.get(), data, path);
  if (fd.close() != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + path);
}

std::variant<std::vector<std::string>, std::string> accept_retry_files(const nlohmann::json& conf) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  const auto it = conf.is_object() ? conf.find("retryFailFiles") : conf.end();
  if (it != conf.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_string()) continue;
      const auto& path = entry.get_ref<const std::string&>();
      if (path.empty() || !seen.insert(path).second) continue;
      paths.push_back(path);
    }
  }

  if (paths.empty()) {
    const std::string msg = "retryFailFiles can not be empty.";
    LOG_ERROR(msg);
    return msg;
  }
  for (const auto& path : paths) {
    if (path.find("Migration_Failure") != std::string::npos) continue;
    const std::string msg = path.find("Scan_Failure") != std::string::npos
                                ? "Cannot use retry mode to resolve list errors as Scan Failure file " + path
                                : "The failed file is not supported: " + path;
    LOG_ERROR(msg);
    return msg;
  }
  return paths;
}

namespace {

// Reads lines until `on_line` returns false. `last_unended` tells whether a
// last line without an end was read.
bool read_lines(std::istream& in, const LineSplitter::OnLine& on_line, bool& last_unended) {
  last_unended = false;
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return true;
  LineSplitter splitter;
  char block[16384];
  for (;;) {
    const std::streamsize n = buf->sgetn(block, sizeof block);
    if (n <= 0) break;
    if (!splitter.feed({block, static_cast<size_t>(n)}, on_line)) return false;
  }
  in.setstate(std::ios::eofbit);
  if (splitter.unended().empty()) return true;
  last_unended = true;
  on_line(splitter.unended());
  return true;
}

}  // namespace

bool for_each_line(std::istream& in, const std::function<void(const std::string&)>& on_line) {
  bool last_unended = false;
  read_lines(
      in,
      [&](const std::string& line) {
        on_line(line);
        return true;
      },
      last_unended);
  return last_unended;
}

bool for_each_line_while(std::istream& in, const std::function<bool(const std::string&)>& on_line) {
  bool last_unended = false;
  return read_lines(in, on_line, last_unended);
}

bool read_failure_keys(const std::string& path, const std::function<void(const std::string&)>& on_key) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    LOG_ERROR("The file list does not exist");
    return false;
  }
  if (std::filesystem::is_directory(status))
    throw std::system_error(std::make_error_code(std::errc::is_a_directory), "cannot read " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path);

  size_t line_no = 0;
  // A line that is no record ends the reading once a line end follows it.
  std::optional<std::runtime_error> refused;
  const bool last_line_unended = for_each_line(in, [&](const std::string& line) {
    if (refused) throw *refused;
    ++line_no;
    std::optional<std::string> key;
    try {
      key = record_key(line);
    } catch (const std::runtime_error& e) {
      refused.emplace("line " + std::to_string(line_no) + " of " + path + " is not a JSON object: " + e.what());
      return;
    }
    // Records without a usable key name nothing to migrate again.
    if (key && !key->empty()) on_key(*key);
  });
  if (refused && !last_line_unended) throw *refused;
  // Every record is written with its line end, so an unended last line is
  // one whose writing was cut short (a full disk, a killed run).
  if (refused) LOG_ERROR(std::string("Skipped an unfinished last record: ") + refused->what());
  return true;
}

}  // namespace records
