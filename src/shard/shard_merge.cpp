#include "shard/shard_merge.h"

#include <cmath>
#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string_view>

#include "common/config_file.h"
#include "common/settings.h"
#include "common/utils.h"
#include "migration/failure_records.h"
#include "shard/plan_error.h"
#include "shard/shard_plan.h"

namespace fs = std::filesystem;

namespace {

std::optional<uint64_t> planned_keys(const fs::path& dir) {
  std::ifstream in(dir / SHARD_MANIFEST);
  if (!in) return std::nullopt;
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("keys") || !manifest["keys"].is_number_unsigned()) return std::nullopt;
  return manifest["keys"].get<uint64_t>();
}

// How a run's results line ends when the source bucket holds no object.
constexpr std::string_view EMPTY_BUCKET = "| Source bucket is empty";

bool ends_with(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Where the shard's latest run began in its key list: a completed run that
// resumed past the top scanned only the keys after that point.
uint64_t resumed_at(const ShardOutcome& shard) {
  if (shard.state != ShardOutcome::State::COMPLETED) return 0;
  std::ifstream in(shard.dir / SHARD_KEY_FILE, std::ios::binary);
  uint64_t keys = 0;
  records::for_each_line(in, [&](const std::string& key) { keys += !key.empty(); });
  return keys > shard.scanned ? keys - shard.scanned : 0;
}

ShardOutcome read_shard(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / CONFIG_FILE, ec))
    throw PlanError("not a shard working directory (no " + std::string(CONFIG_FILE) + "): " + dir.string());
  ShardOutcome shard;
  shard.dir = dir;
  shard.planned_keys = planned_keys(dir);
  std::ifstream results(dir / "migration_results.txt", std::ios::binary);
  records::for_each_line(results, [&](const std::string& line) {
    if (line.empty()) return;
    shard.last_line = line;
    ShardOutcome run;
    if (parse_summary_line(line, run)) shard.last_run_start = run.last_run_start;
  });
  if (shard.last_line.empty()) {
    // Nothing for a run to do (run-shard skips it); a key the plan could not
    // put in the list is in the retry set.
    std::error_code none;
    if (fs::file_size(dir / SHARD_KEY_FILE, none) == 0 && !none) shard.state = ShardOutcome::State::EMPTY;
    return shard;
  }
  if (parse_summary_line(shard.last_line, shard)) {
    shard.resumed_past = resumed_at(shard);
    return shard;
  }
  shard.state = ends_with(shard.last_line, EMPTY_BUCKET) ? ShardOutcome::State::EMPTY : ShardOutcome::State::FAILED;
  return shard;
}

// The time part of a run's record file names ("20260101_000000") for a
// results line's start time ("2026-01-01 00:00:00").
std::string file_time_of(const std::string& start_time) {
  std::string out;
  for (const char c : start_time)
    if (c == ' ') out += '_';
    else if (c != '-' && c != ':') out += c;
  return out;
}

// Which runs' record files to read: every one, only those of runs that
// started at or after a time (and the plan's), or only those before it.
enum class Runs { ALL, SINCE, BEFORE };

// Whether the record file `name` was written by a run that started at or
// after `since` (a file time); files not named by a run's time (the plan's)
// always count. A run's file time is never earlier than its start time.
bool written_since(const std::string& name, const std::string& marker, const std::string& since) {
  static const std::regex run_time(R"(\d{8}_\d{6}_\d{6}\.txt)");
  const std::string suffix = name.substr(name.find(marker) + marker.size());
  if (since.empty() || !std::regex_match(suffix, run_time)) return true;
  return suffix.substr(0, since.size()) >= since;
}

// The files of `dir` whose names contain `marker`, oldest run first, leaving
// out `out_path` (a merge into a shard folder) and keeping the runs `runs`
// names relative to the start of the shard's latest summary line.
std::vector<fs::path> record_files(const ShardOutcome& shard, const std::string& marker, const fs::path& out_path,
                                   Runs runs) {
  const std::string since = runs == Runs::ALL ? "" : file_time_of(shard.last_run_start);
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(shard.dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find(marker) == std::string::npos) continue;
    if (fs::equivalent(entry.path(), out_path, ec)) continue;
    if (written_since(name, marker, since) == (runs != Runs::BEFORE)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

using LatestRecords = std::map<std::string, std::string>;  // key -> record line

// Each key of `files` with its latest record. Lines that are not records are
// counted in `unreadable` and left out.
LatestRecords latest_records(const std::vector<fs::path>& files, uint64_t& unreadable) {
  LatestRecords latest;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    records::for_each_line(in, [&](const std::string& line) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || !record.contains("Key") || !record["Key"].is_string() ||
          record["Key"].get<std::string>().empty()) {
        ++unreadable;
        return;
      }
      latest[record["Key"].get<std::string>()] = line;
    });
  }
  return latest;
}

// Keeps the keys of `earlier` that stand within the first `count` keys of
// the shard's key list.
LatestRecords within_first_keys(const ShardOutcome& shard, uint64_t count, LatestRecords earlier) {
  LatestRecords kept;
  std::ifstream in(shard.dir / SHARD_KEY_FILE, std::ios::binary);
  uint64_t seen = 0;
  records::for_each_line(in, [&](const std::string& key) {
    if (key.empty() || seen >= count) return;
    ++seen;
    const auto it = earlier.find(key);
    if (it != earlier.end()) kept.insert(earlier.extract(it));
  });
  return kept;
}

// The failures a shard still has: those of its latest run with a summary
// line and of any run after it, and, when that run resumed down its key
// list, the latest failures of earlier runs among the keys it resumed past
// (no later run tried those again).
LatestRecords retry_records(const ShardOutcome& shard, const std::string& marker, const fs::path& out_path,
                            uint64_t& unreadable) {
  LatestRecords latest = latest_records(record_files(shard, marker, out_path, Runs::SINCE), unreadable);
  if (const uint64_t skipped = shard.resumed_past) {
    LatestRecords earlier = latest_records(record_files(shard, marker, out_path, Runs::BEFORE), unreadable);
    latest.merge(within_first_keys(shard, skipped, std::move(earlier)));
  }
  return latest;
}

// Gathers into `path`, each shard's keys once with their latest record; the
// file is removed again when nothing was gathered, so an all-good merge
// leaves no empty retry set behind.
uint64_t gather_into(const std::vector<ShardOutcome>& shards, const std::string& marker, const fs::path& path,
                     bool retry_set, uint64_t& unreadable) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw PlanError("cannot write " + path.string());
  uint64_t n = 0;
  for (const auto& s : shards) {
    const LatestRecords records = retry_set ? retry_records(s, marker, path, unreadable)
                                            : latest_records(record_files(s, marker, path, Runs::ALL), unreadable);
    for (const auto& [key, line] : records) out << line << '\n';
    n += records.size();
  }
  out.close();
  if (!out) throw PlanError("cannot write " + path.string());
  if (n == 0) fs::remove(path);
  return n;
}

const char* state_text(ShardOutcome::State state) {
  switch (state) {
    case ShardOutcome::State::COMPLETED: return "completed";
    case ShardOutcome::State::EMPTY: return "completed (nothing to copy)";
    case ShardOutcome::State::INTERRUPTED: return "interrupted";
    case ShardOutcome::State::FAILED: return "failed";
    case ShardOutcome::State::NOT_RUN: return "not run";
  }
  return "";
}

}  // namespace

bool MergeReport::all_done() const {
  for (const auto& s : shards)
    if ((s.state != ShardOutcome::State::COMPLETED && s.state != ShardOutcome::State::EMPTY) || s.failed > 0)
      return false;
  return retry_keys == 0;
}

bool parse_summary_line(const std::string& line, ShardOutcome& into) {
  static const std::regex re(
      R"(bucket: \[.*\] migration (completed|interrupted) \| migration start time: (.*) \| migration end time: .* \| )"
      R"(scanned nums: (\d+) \| ignored nums: (\d+) \| failed nums: (\d+) \| finished nums: (\d+) \| )"
      R"(migration size: (\S+))");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return false;
  const auto bytes = parse_size_text(m[7]);
  if (!bytes) return false;
  into.state = m[1] == "completed" ? ShardOutcome::State::COMPLETED : ShardOutcome::State::INTERRUPTED;
  into.last_run_start = m[2];
  into.scanned = std::stoull(m[3]);
  into.ignored = std::stoull(m[4]);
  into.failed = std::stoull(m[5]);
  into.finished = std::stoull(m[6]);
  into.migrated_bytes = *bytes;
  return true;
}

std::optional<double> parse_size_text(const std::string& text) {
  static const std::regex re(R"((\d+(?:\.\d+)?)(B|KB|MB|GB|TB|PB))");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  static const std::string units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  int power = 0;
  while (units[power] != m[2]) ++power;
  return std::stod(m[1]) * std::pow(1024.0, power);
}

MergeReport merge_shards(const std::vector<fs::path>& dirs, const fs::path& out_dir) {
  if (dirs.empty()) throw PlanError("no shard directories given");
  MergeReport report;
  for (const auto& dir : dirs) report.shards.push_back(read_shard(dir));

  const fs::path conf_path = dirs.front() / CONFIG_FILE;
  nlohmann::json conf;
  try {
    conf = read_config_file(conf_path.string());
  } catch (const std::exception& e) {
    throw PlanError("cannot read " + conf_path.string() + ": " + e.what());
  }
  const std::string suffix = "merged_" + records::file_suffix_now();
  report.retry_file =
      (out_dir / records::migration_failure_file(settings::text_or(conf, "srcType", "S3"), suffix)).string();
  report.inconsistent_file = (out_dir / records::inconsistent_file(suffix)).string();
  report.retry_keys =
      gather_into(report.shards, "_NUV_Migration_Failure_", report.retry_file, true, report.unreadable_records);
  report.inconsistent_keys = gather_into(report.shards, "Possible_Inconsistent_Objects_", report.inconsistent_file,
                                         false, report.unreadable_records);
  return report;
}

std::string merge_report(const MergeReport& report) {
  uint64_t planned = 0, scanned = 0, ignored = 0, failed = 0, finished = 0, resumed_past = 0;
  double bytes = 0;
  int completed = 0;
  for (const auto& s : report.shards) {
    planned += s.planned_keys.value_or(0);
    scanned += s.scanned;
    ignored += s.ignored;
    failed += s.failed;
    finished += s.finished;
    resumed_past += s.resumed_past;
    bytes += s.migrated_bytes;
    completed += s.state == ShardOutcome::State::COMPLETED || s.state == ShardOutcome::State::EMPTY;
  }
  std::string out = "shards: " + std::to_string(report.shards.size()) + " | completed: " + std::to_string(completed) +
                    " | planned nums: " + std::to_string(planned) + " | scanned nums: " + std::to_string(scanned) +
                    " | ignored nums: " + std::to_string(ignored) + " | failed nums: " + std::to_string(failed) +
                    " | finished nums: " + std::to_string(finished) + " | migration size: " + format_size(bytes) +
                    (resumed_past ? " | resumed past nums: " + std::to_string(resumed_past) : "") + "\n";
  for (const auto& s : report.shards)
    out += s.dir.string() + ": " + state_text(s.state) +
           (s.resumed_past ? " (resumed past " + std::to_string(s.resumed_past) + " keys)" : "") +
           (s.last_line.empty() ? "" : " | " + s.last_line) + "\n";
  if (report.retry_keys) out += "retry set: " + report.retry_file + " (" + std::to_string(report.retry_keys) + " keys)\n";
  if (report.inconsistent_keys)
    out += "possibly inconsistent: " + report.inconsistent_file + " (" + std::to_string(report.inconsistent_keys) +
           " keys)\n";
  if (report.unreadable_records)
    out += "unreadable failure records left out: " + std::to_string(report.unreadable_records) + "\n";
  return out;
}
