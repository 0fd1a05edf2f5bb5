#include "migration/breakpoint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/failures.h"
#include "common/line_splitter.h"
#include "common/log.h"
#include "common/read_fully.h"
#include "common/unique_fd.h"
#include "common/write_fully.h"

namespace breakpoint {

namespace {

namespace fs = std::filesystem;

// The settings that decide which objects a run copies and where to. A run
// resumes only when none of them changed; tuning settings such as the worker
// count stay out so they may change between an interruption and its resume.
constexpr const char* kFingerprintKeys[] = {
    "srcType", "srcUrl", "srcAccessKey", "srcSecretKey", "srcBucket",
    "srcMigrationType", "destUrl", "destAccessKey", "destSecretKey", "destBucket",
    "objectStorageClass", "objectAcl", "destPrefix", "migrationBeforeModified", "migrationAfterModified",
};

const std::string& text_setting(const nlohmann::json& conf, const char* key) {
  const auto it = conf.is_object() ? conf.find(key) : conf.end();
  if (it == conf.end() || !it->is_string())
    throw std::runtime_error(std::string("The fingerprint key ") + key + " is missing or not a text");
  return it->get_ref<const std::string&>();
}

void append_list_entries(std::string& text, const nlohmann::json& conf, const char* key) {
  const auto it = conf.find(key);
  if (it == conf.end() || !it->is_array())
    throw std::runtime_error(std::string("The fingerprint list ") + key + " is missing or not a list");
  for (const auto& entry : *it) {
    if (!entry.is_string())
      throw std::runtime_error(std::string("The fingerprint list ") + key + " holds an entry that is not a text");
    text += entry.get_ref<const std::string&>();
  }
}

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string rstrip(std::string s) {
  const auto end = s.find_last_not_of(" \t\n\r\v\f");
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// The first `max_lines` lines of a file, fewer when the file has fewer.
// Read with plain read(2) so a folder or an unreadable file fails loudly
// instead of reading as empty.
std::vector<std::string> first_lines(const std::string& path, size_t max_lines) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  std::vector<std::string> lines;
  if (max_lines == 0) return lines;
  LineSplitter splitter;
  const auto keep = [&](const std::string& line) {
    lines.push_back(line);
    return lines.size() < max_lines;
  };
  char buf[4096];
  for (;;) {
    const ssize_t n = read_fully(fd.get(), buf, sizeof buf);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    if (!splitter.feed({buf, static_cast<size_t>(n)}, keep)) return lines;
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  if (!splitter.unended().empty()) lines.push_back(std::move(splitter.unended()));
  return lines;
}

std::string first_line_trimmed(const std::string& path) {
  auto lines = first_lines(path, 1);
  return lines.empty() ? std::string() : rstrip(std::move(lines.front()));
}

bool all_digits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Truncates and rewrites `path` with `content`, nothing added.
void write_file(const std::string& path, const std::string& content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  if (!write_fully(fd.get(), content))
    throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  if (fd.close() != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + path);
}

std::string control_file() { return std::string(FOLDER) + "/Spid"; }

// One failure naming every fingerprint key that is missing or not a text,
// so that a file is mended in one go rather than one key per run.
void require_fingerprint_texts(const nlohmann::json& conf) {
  std::string missing;
  size_t count = 0;
  for (const char* key : kFingerprintKeys) {
    const auto it = conf.is_object() ? conf.find(key) : conf.end();
    if (it != conf.end() && it->is_string()) continue;
    missing += (count++ ? ", " : "") + std::string(key);
  }
  if (count == 1) throw std::runtime_error("The fingerprint key " + missing + " is missing or not a text");
  if (count > 1) throw std::runtime_error("The fingerprint keys " + missing + " are missing or not texts");
}

}  // namespace

std::string get_conf_md5(const nlohmann::json& conf) {
  require_fingerprint_texts(conf);
  std::string text;
  for (const char* key : kFingerprintKeys) {
    text += text_setting(conf, key);
    text += '\n';
  }
  // The listed folders or prefixes go in as written, so editing the list
  // (even only its spelling) starts the listing afresh.
  const std::string& type = text_setting(conf, "srcMigrationType");
  if (type == "Folder")
    append_list_entries(text, conf, "srcMigrateFolder");
  else if (type == "Prefix")
    append_list_entries(text, conf, "srcMigratePrefix");
  return md5_hex(text);
}

namespace {

// The folder of the recorded run when it has the same fingerprint; nullopt
// when there is nothing to resume.
std::optional<std::string> recorded_run_folder(const std::string& fingerprint, std::string* process_count) {
  const std::string control = control_file();
  std::error_code ec;
  if (!fs::is_regular_file(control, ec)) return std::nullopt;

  auto lines = first_lines(control, 3);
  lines.resize(3);
  for (auto& line : lines) line = rstrip(std::move(line));
  const std::string& pid = lines[0];
  const std::string& count = lines[1];
  const std::string& stored_fingerprint = lines[2];
  if (pid.empty() || count.empty() || stored_fingerprint.empty()) return std::nullopt;

  if (!all_digits(pid) || !all_digits(count)) {
    LOG_INFO("break file format is abnormal, No breakpoint continuation.");
    return std::nullopt;
  }
  const std::string pid_folder = std::string(FOLDER) + "/" + pid;
  if (!fs::exists(pid_folder, ec)) {
    LOG_INFO("break folder " + pid_folder + " not found, No breakpoint continuation.");
    return std::nullopt;
  }
  if (fingerprint != stored_fingerprint) {
    LOG_INFO("migration conf has been modified, No breakpoint continuation.");
    return std::nullopt;
  }
  if (process_count) *process_count = count;
  return pid_folder;
}

std::string files_position_file(const std::string& pid_folder) { return pid_folder + "/Files"; }

}  // namespace

std::string get_start_marker_from_breakpoint(const std::string& fingerprint) {
  std::string count;
  const auto recorded = recorded_run_folder(fingerprint, &count);
  if (!recorded) return "";
  const std::string& pid_folder = *recorded;
  const std::string pid = fs::path(pid_folder).filename().string();
  std::error_code ec;

  const std::string agent_folder = pid_folder + "/Agent";
  std::vector<std::string> agent_files;
  for (const auto& entry : fs::directory_iterator(agent_folder)) agent_files.push_back(entry.path().string());

  const std::string scheduler_path = pid_folder + "/" + pid;
  const std::string scheduler_marker =
      fs::exists(scheduler_path, ec) ? first_line_trimmed(scheduler_path) : std::string();

  // Agent markers count only when every worker of the recorded run has
  // finished a batch; otherwise a worker without a file may still have been
  // behind all the others. An empty marker (a worker stopped between
  // truncating and writing its file) makes the minimum empty, which is safe.
  std::string agent_marker;
  if (std::to_string(agent_files.size()) == count && !agent_files.empty()) {
    agent_marker = first_line_trimmed(agent_files.front());
    for (size_t i = 1; i < agent_files.size(); ++i)
      agent_marker = std::min(agent_marker, first_line_trimmed(agent_files[i]));
  }
  // std::string compares bytes, which for UTF-8 is code-point order.
  return std::max(scheduler_marker, agent_marker);
}

void update_scheduler_breakpoint_file(const std::string& start_marker, int process_nums,
                                      const std::string& fingerprint) {
  const std::string pid = std::to_string(::getpid());
  const std::string pid_folder = std::string(FOLDER) + "/" + pid;
  fs::remove_all(pid_folder + "/Agent");
  fs::remove(files_position_file(pid_folder));
  fs::create_directories(pid_folder + "/Agent");
  write_file(pid_folder + "/" + pid, start_marker);
  write_file(control_file(), pid + "\n" + std::to_string(process_nums) + "\n" + fingerprint);
}

void remove_breakpoint_folder() { fs::remove_all(FOLDER); }

void write_agent_marker(pid_t scheduler_pid, pid_t worker_pid, const std::vector<std::string>& keys) {
  write_file(std::string(FOLDER) + "/" + std::to_string(scheduler_pid) + "/Agent/" + std::to_string(worker_pid),
             keys.empty() ? std::string() : keys.back());
}

std::optional<FilesPosition> get_files_position_from_breakpoint(const std::string& fingerprint) {
  const auto recorded = recorded_run_folder(fingerprint, nullptr);
  std::error_code ec;
  if (!recorded || !fs::is_regular_file(files_position_file(*recorded), ec)) return std::nullopt;
  auto lines = first_lines(files_position_file(*recorded), 4);
  if (lines.size() < 2 || lines[0].empty() || lines[1].empty() || !all_digits(lines[1])) {
    LOG_INFO("key-list position file format is abnormal, the key-list files are read from the top.");
    return std::nullopt;
  }
  lines.resize(4);
  return FilesPosition{lines[0], std::stoull(lines[1]), lines[2], lines[3]};
}

void write_files_position(pid_t scheduler_pid, const FilesPosition& position) {
  write_file(files_position_file(std::string(FOLDER) + "/" + std::to_string(scheduler_pid)),
             position.file + "\n" + std::to_string(position.keys) + "\n" + position.last_key + "\n" +
                 position.keys_digest + "\n");
}

}  // namespace breakpoint
