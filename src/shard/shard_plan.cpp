/*
 * Turns one listing of the source into a folder of shard directories. plan_shards checks the
 * request and the output folder, write_plan does the work, and plan_report words the resulting
 * summary. The listing goes into a spool while the balancer notes its weights; the spool is then
 * replayed and each key is written to the shard the balancer picks. Configurations, manifests and
 * the Job follow only once the key files have closed without error.
 */
#include "shard/shard_plan.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>

#include "common/settings.h"
#include "common/utils.h"
#include "migration/failure_records.h"
#include "shard/listing_spool.h"
#include "shard/plan_error.h"
#include "shard/private_files.h"
#include "shard/secret_keys.h"
#include "shard/shard_balancer.h"
#include "shard/shard_config.h"
#include "shard/shards_job.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* LISTING_SPOOL = ".listing.spool";
constexpr const char* UNLISTABLE_KEY = "the key holds a line break, which a key-list file cannot carry";

void prepare_outdir(const fs::path& outdir) {
  std::error_code ec;
  // A plain file at this path is refused like a filled folder. Starting from an empty folder is
  // also what lets plan_shards delete shard folders after a failure without touching earlier
  // content.
  if (fs::exists(outdir, ec) && !(fs::is_directory(outdir, ec) && fs::is_empty(outdir, ec)))
    throw PlanError("the output folder " + outdir.string() + " exists and is not an empty folder");
  fs::create_directories(outdir, ec);
  if (ec) throw PlanError("cannot create the output folder " + outdir.string() + ": " + ec.message());
}

void write_json(const fs::path& path, const nlohmann::json& value) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << value.dump(2) << '\n';
  // Closing flushes the buffer, so a write that fails only then, on a full disk for instance,
  // still shows in the stream's state.
  out.close();
  if (!out) throw PlanError("cannot write " + path.string());
}

// The open key-list files of every shard while the source streams past.
class ShardFiles {
 public:
  ShardFiles(const fs::path& outdir, int shards, std::string src_type) : src_type_(std::move(src_type)) {
    for (int i = 0; i < shards; ++i) {
      const fs::path dir = outdir / shard_dir_name(i);
      create_private_dir(dir);
      tallies_.push_back({dir});
      files_.push_back(std::make_unique<std::ofstream>(dir / SHARD_KEY_FILE, std::ios::binary | std::ios::trunc));
      if (!*files_.back()) throw PlanError("cannot write " + (dir / SHARD_KEY_FILE).string());
    }
  }

  void add(int shard, const std::string& key, uint64_t bytes) {
    ShardTally& t = tallies_[shard];
    // Counted before the line-break test: a shard given 10 keys, one of them with a line break,
    // has 9 lines in its key file but 10 keys in its tally and manifest.
    ++t.keys;
    t.bytes += bytes;
    if (key.find_first_of("\r\n") == std::string::npos) {
      *files_[shard] << key << '\n';
    } else {
      // The suffix "plan" is not a run time, so the merge counts this file as current however many
      // runs came later.
      records::append_records((t.dir / records::migration_failure_file(src_type_, "plan")).string(), {{key, UNLISTABLE_KEY}});
      ++unlistable_;
    }
  }

  std::vector<ShardTally> close() {
    for (size_t i = 0; i < files_.size(); ++i) {
      files_[i]->close();
      if (!*files_[i]) throw PlanError("cannot write " + (tallies_[i].dir / SHARD_KEY_FILE).string());
    }
    return tallies_;
  }

  uint64_t unlistable() const { return unlistable_; }

 private:
  std::string src_type_;
  // Indexed by shard number, in step with files_.
  std::vector<ShardTally> tallies_;
  std::vector<std::unique_ptr<std::ofstream>> files_;
  uint64_t unlistable_ = 0;
};

// A shard's bytes may pass the best any plan could do (the larger of the
// mean and the biggest object) by this much before small objects go
// elsewhere.
constexpr double BYTES_CAP_OVER_BEST = 1.05;

// Unknown, zero and negative sizes all count as 0 bytes.
uint64_t bytes_of(std::optional<int64_t> size) { return size && *size > 0 ? static_cast<uint64_t>(*size) : 0; }

// PER_OBJECT_WEIGHT comes to 224346, so a 1000-byte object weighs 225346 and one of unknown size
// 224346; no object is weightless.
uint64_t weight_of(std::optional<int64_t> size) { return bytes_of(size) + PER_OBJECT_WEIGHT; }

PlanSummary write_plan(const nlohmann::json& planned, int shards, const fs::path& outdir, const ScopeSource& source,
                       SecretKeys secret_keys) {
  ShardFiles files(outdir, shards, settings::text_or(planned, "srcType", "S3"));
  ShardBalancer balancer(shards, HEAVIEST_FIRST_PER_SHARD * static_cast<size_t>(shards));
  PlanSummary plan;
  ListingSpool spool(outdir / LISTING_SPOOL);
  uint64_t listed_bytes = 0, biggest = 0;
  source([&](const std::string& key, std::optional<int64_t> size) {
    // The record count before the append numbers this object from 0. It must agree with `index` in
    // the replay, or assign would look up another object's shard.
    balancer.note(spool.records(), weight_of(size), bytes_of(size));
    listed_bytes += bytes_of(size);
    biggest = std::max(biggest, bytes_of(size));
    spool.append(key, size);
  });
  spool.finish();
  // With 4 shards, 400 bytes listed and a biggest object of 150, the mean is 100, so `fullest` is
  // 150 and the cap 157. When no size is known the cap is 0, which the balancer takes as none.
  const double fullest = std::max(static_cast<double>(listed_bytes) / shards, static_cast<double>(biggest));
  balancer.set_bytes_cap(static_cast<uint64_t>(BYTES_CAP_OVER_BEST * fullest));
  // Needs the cap set first, since these placements obey it too, and must come before the first
  // assign.
  balancer.place_heaviest();
  uint64_t index = 0;
  spool.replay([&](const std::string& key, std::optional<int64_t> size) {
    const uint64_t bytes = bytes_of(size);
    if (!size) ++plan.sizes_unknown;
    files.add(balancer.assign(index++, weight_of(size), bytes), key, bytes);
    ++plan.keys;
    plan.bytes += bytes;
    plan.biggest_object = std::max(plan.biggest_object, bytes);
  });
  plan.shards = files.close();
  plan.unlistable = files.unlistable();

  // The key file is given by its bare name, so one configuration text serves every shard.
  nlohmann::json conf = shard_config(planned, SHARD_KEY_FILE);
  if (secret_keys == SecretKeys::LEFT_OUT) conf = without_secret_keys(std::move(conf));
  const std::string conf_text = conf.dump(2) + "\n";
  for (int i = 0; i < shards; ++i) {
    const ShardTally& t = plan.shards[i];
    write_private_file(t.dir / "migration.conf", conf_text);
    // The merge reads `keys` back from here and ignores it unless it is an unsigned number.
    write_json(t.dir / SHARD_MANIFEST, {{"shard", i}, {"shards", shards}, {"keys", t.keys}, {"bytes", t.bytes}});
  }
  plan.job_file = outdir / SHARDS_JOB_FILE;
  std::ofstream job(plan.job_file, std::ios::binary | std::ios::trunc);
  job << shards_job(shards);
  job.close();
  if (!job) throw PlanError("cannot write " + plan.job_file.string());
  return plan;
}

}  // namespace

std::string shard_dir_name(int index) {
  char name[32];
  // Index 7 gives "shard-0007". Four digits cover every index below MAX_SHARDS, so names sort in
  // shard order.
  std::snprintf(name, sizeof name, "shard-%04d", index);
  return name;
}

PlanSummary plan_shards(const nlohmann::json& planned, int shards, const fs::path& outdir, const ScopeSource& source,
                        SecretKeys secret_keys) {
  if (shards < 1 || shards > MAX_SHARDS)
    throw PlanError("the number of shards must be from 1 to " + std::to_string(MAX_SHARDS));
  // Runs before the output folder is touched, so a refused configuration leaves nothing behind.
  check_plannable(planned);
  prepare_outdir(outdir);
  try {
    return write_plan(planned, shards, outdir, source, secret_keys);
  } catch (...) {
    // A half-written plan must not be run: leave the folder empty again.
    std::error_code ec;
    // Unwinding has already closed the key files. Passing `ec` keeps a failed removal from
    // throwing in place of the original error, which is rethrown below.
    for (int i = 0; i < shards; ++i) fs::remove_all(outdir / shard_dir_name(i), ec);
    fs::remove(outdir / SHARDS_JOB_FILE, ec);
    throw;
  }
}

std::string plan_report(const PlanSummary& plan) {
  // `lightest` starts at the maximum so that the first shard lowers it, and at 0 without shards so
  // that the maximum is never reported.
  uint64_t heaviest = 0, lightest = plan.shards.empty() ? 0 : UINT64_MAX;
  std::vector<uint64_t> shard_bytes;
  for (const auto& t : plan.shards) {
    heaviest = std::max(heaviest, t.bytes);
    lightest = std::min(lightest, t.bytes);
    shard_bytes.push_back(t.bytes);
  }
  const BytesBalance balance = bytes_balance(shard_bytes, plan.biggest_object);
  char spread[96];
  std::snprintf(spread, sizeof spread, " | bytes max/mean: %.3f (lower bound %.3f)", balance.max_over_mean,
                balance.lower_bound);
  std::string line = "shards: " + std::to_string(plan.shards.size()) + " | keys: " + std::to_string(plan.keys) +
                     " | size: " + format_size(static_cast<double>(plan.bytes)) +
                     " | shard sizes from " + format_size(static_cast<double>(lightest)) + " to " +
                     format_size(static_cast<double>(heaviest)) + spread;
  if (plan.sizes_unknown) line += " | keys without size: " + std::to_string(plan.sizes_unknown);
  if (plan.unlistable) line += " | keys with line breaks (in the retry set): " + std::to_string(plan.unlistable);
  // Empty key lists make the merge count these shards as EMPTY without a run.
  if (plan.keys == 0) line += " | nothing in scope: every shard is done as it stands";
  if (!plan.job_file.empty()) line += "\nKubernetes Job for these shards: " + plan.job_file.string();
  return line;
}
