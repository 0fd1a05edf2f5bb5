#include "shard/shard_merge.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/config_file.h"
#include "common/settings.h"
#include "common/utils.h"
#include "migration/failure_records.h"
#include "shard/plan_error.h"
#include "shard/shard_plan.h"

namespace fs = std::filesystem;

namespace {

std::string last_line_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string last;
  records::for_each_line(in, [&](const std::string& line) {
    if (!line.empty()) last = line;
  });
  return last;
}

std::optional<uint64_t> planned_keys(const fs::path& dir) {
  std::ifstream in(dir / SHARD_MANIFEST);
  if (!in) return std::nullopt;
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("keys") || !manifest["keys"].is_number_unsigned()) return std::nullopt;
  return manifest["keys"].get<uint64_t>();
}

ShardOutcome read_shard(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / CONFIG_FILE, ec))
    throw PlanError("not a shard working directory (no " + std::string(CONFIG_FILE) + "): " + dir.string());
  ShardOutcome shard;
  shard.dir = dir;
  shard.planned_keys = planned_keys(dir);
  shard.last_line = last_line_of(dir / "migration_results.txt");
  if (shard.last_line.empty()) return shard;
  if (!parse_summary_line(shard.last_line, shard)) shard.state = ShardOutcome::State::FAILED;
  return shard;
}

// Appends every record line of the files in `dir` whose names contain
// `marker` to `out` (the file at `out_path`); returns the number appended. Lines that are not
// records are counted in `unreadable` and left out.
uint64_t gather_records(const fs::path& dir, const std::string& marker, const fs::path& out_path, std::ofstream& out,
                        uint64_t& unreadable) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find(marker) == std::string::npos) continue;
    if (fs::equivalent(entry.path(), out_path, ec)) continue;  // merging in a shard folder
    std::ifstream in(entry.path(), std::ios::binary);
    records::for_each_line(in, [&](const std::string& line) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || !record.contains("Key") || !record["Key"].is_string() ||
          record["Key"].get<std::string>().empty()) {
        ++unreadable;
        return;
      }
      out << line << '\n';
      ++n;
    });
  }
  return n;
}

// Gathers into `out_dir / name`; the file is removed again when nothing was
// gathered, so an all-good merge leaves no empty retry set behind.
uint64_t gather_into(const std::vector<ShardOutcome>& shards, const std::string& marker, const fs::path& path,
                     uint64_t& unreadable) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw PlanError("cannot write " + path.string());
  uint64_t n = 0;
  for (const auto& s : shards) n += gather_records(s.dir, marker, path, out, unreadable);
  out.close();
  if (!out) throw PlanError("cannot write " + path.string());
  if (n == 0) fs::remove(path);
  return n;
}

const char* state_text(ShardOutcome::State state) {
  switch (state) {
    case ShardOutcome::State::COMPLETED: return "completed";
    case ShardOutcome::State::INTERRUPTED: return "interrupted";
    case ShardOutcome::State::FAILED: return "failed";
    case ShardOutcome::State::NOT_RUN: return "not run";
  }
  return "";
}

}  // namespace

bool MergeReport::all_done() const {
  for (const auto& s : shards)
    if (s.state != ShardOutcome::State::COMPLETED || s.failed > 0) return false;
  return retry_keys == 0;
}

bool parse_summary_line(const std::string& line, ShardOutcome& into) {
  static const std::regex re(
      R"(bucket: \[.*\] migration (completed|interrupted) \| migration start time: .* \| migration end time: .* \| )"
      R"(scanned nums: (\d+) \| ignored nums: (\d+) \| failed nums: (\d+) \| finished nums: (\d+) \| )"
      R"(migration size: (\S+))");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return false;
  const auto bytes = parse_size_text(m[6]);
  if (!bytes) return false;
  into.state = m[1] == "completed" ? ShardOutcome::State::COMPLETED : ShardOutcome::State::INTERRUPTED;
  into.scanned = std::stoull(m[2]);
  into.ignored = std::stoull(m[3]);
  into.failed = std::stoull(m[4]);
  into.finished = std::stoull(m[5]);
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
  report.retry_keys = gather_into(report.shards, "_NUV_Migration_Failure_", report.retry_file, report.unreadable_records);
  report.inconsistent_keys =
      gather_into(report.shards, "Possible_Inconsistent_Objects_", report.inconsistent_file, report.unreadable_records);
  return report;
}

std::string merge_report(const MergeReport& report) {
  uint64_t planned = 0, scanned = 0, ignored = 0, failed = 0, finished = 0;
  double bytes = 0;
  int completed = 0;
  for (const auto& s : report.shards) {
    planned += s.planned_keys.value_or(0);
    scanned += s.scanned;
    ignored += s.ignored;
    failed += s.failed;
    finished += s.finished;
    bytes += s.migrated_bytes;
    completed += s.state == ShardOutcome::State::COMPLETED;
  }
  std::string out = "shards: " + std::to_string(report.shards.size()) + " | completed: " + std::to_string(completed) +
                    " | planned nums: " + std::to_string(planned) + " | scanned nums: " + std::to_string(scanned) +
                    " | ignored nums: " + std::to_string(ignored) + " | failed nums: " + std::to_string(failed) +
                    " | finished nums: " + std::to_string(finished) + " | migration size: " + format_size(bytes) + "\n";
  for (const auto& s : report.shards)
    out += s.dir.string() + ": " + state_text(s.state) + (s.last_line.empty() ? "" : " | " + s.last_line) + "\n";
  if (report.retry_keys) out += "retry set: " + report.retry_file + " (" + std::to_string(report.retry_keys) + " keys)\n";
  if (report.inconsistent_keys)
    out += "possibly inconsistent: " + report.inconsistent_file + " (" + std::to_string(report.inconsistent_keys) +
           " keys)\n";
  if (report.unreadable_records)
    out += "unreadable failure records left out: " + std::to_string(report.unreadable_records) + "\n";
  return out;
}
