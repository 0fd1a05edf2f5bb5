#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What one shard's working directory says about its work: the last line of
// its `migration_results.txt` (the latest run) and its failure files.
struct ShardOutcome {
  std::filesystem::path dir;
  // EMPTY: nothing to copy (the shard's key list is empty, or its run found
  // the source bucket empty), which is as done as COMPLETED.
  enum class State { COMPLETED, EMPTY, INTERRUPTED, FAILED, NOT_RUN } state = State::NOT_RUN;
  std::string last_line;                // empty when no run has written one
  // Start time ("YYYY-MM-DD HH:MM:SS") of the latest run that wrote a
  // summary line; empty when none did.
  std::string last_run_start;
  std::optional<uint64_t> planned_keys;  // from the plan's manifest
  uint64_t scanned = 0, ignored = 0, failed = 0, finished = 0;
  double migrated_bytes = 0;  // read back from the summary's size text
  // Keys at the top of the key list that the latest run, completed, resumed
  // past: earlier runs had done them.
  uint64_t resumed_past = 0;
};

struct MergeReport {
  std::vector<ShardOutcome> shards;
  uint64_t retry_keys = 0;         // keys gathered into the retry set
  uint64_t inconsistent_keys = 0;  // records gathered into the inconsistency file
  uint64_t unreadable_records = 0;
  std::string retry_file;          // written only when it has records
  std::string inconsistent_file;

  bool all_done() const;  // every shard completed or empty, and nothing to retry
};

// Reads each shard directory (it must hold a `migration.conf`), and writes
// into `out_dir` one migration-failure file (the retry set a retry run
// takes in `retryFailFiles`) and one inconsistency file, gathered from the
// shards' files with each key once (its latest record). The retry set
// takes the failures of the shard's latest run that wrote a summary line
// and of any run after it (and the keys the plan could not put in a key
// list): a key an earlier run failed and a later one copied is not retried.
// A run that resumed down its key list tried only the keys after its
// starting point (a completed one scanned exactly those), so the failures
// earlier runs left among the keys before that point are kept too. Throws
// PlanError for a folder that is not a shard's working directory.
MergeReport merge_shards(const std::vector<std::filesystem::path>& dirs, const std::filesystem::path& out_dir);

// Parses a scheduler summary line; false when `line` is not one.
bool parse_summary_line(const std::string& line, ShardOutcome& into);

// Bytes named by a size text of the form format_size writes ("1.5GB").
std::optional<double> parse_size_text(const std::string& text);

// The report: one line of totals, then one line per shard.
std::string merge_report(const MergeReport& report);
