#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/utils.h"
#include "verify/verdict.h"

struct VerdictTally {
  uint64_t keys = 0;
  uint64_t bytes = 0;
};

// What a verification leaves in its output folder, all named with one suffix
// of the run's date and time: the JSON-lines report of every key that is not
// identical; the retry set, a migration-failure file holding every key
// missing, different or unchecked, which a retry run (`failRetryMode`
// "True", `retryFailFiles`) copies again where its destination copy is older
// and a verification of that configuration checks again; and the key list
// of the missing and different keys, which a Files run in conflict mode
// OVERWRITE copies again whatever the destination holds. Findings arrive
// from several threads.
class VerifyReport {
 public:
  VerifyReport(const std::filesystem::path& dir, const std::string& src_type);
  void record(const Finding& finding);
  void count_outside_window() { ++outside_window_; }
  // Writes what waits; throws PlanError when a file cannot be written.
  void close();

  // Something is missing or different: keys remain to be migrated.
  bool work_left() const;
  // No key is left unchecked.
  bool all_checked() const { return tally(Verdict::UNCHECKED).keys == 0; }
  // Every key checked, none missing or different.
  bool all_arrived() const { return !work_left() && all_checked(); }
  // Keys with a verdict so far.
  uint64_t checked() const;
  const VerdictTally& tally(Verdict verdict) const { return tallies_[static_cast<size_t>(verdict)]; }
  // The counts and bytes per verdict, and where the files are.
  nlohmann::json summary() const;
  std::string console_summary() const;
  std::filesystem::path summary_file() const { return summary_file_; }

 private:
  static constexpr size_t RETRY_BATCH = 1000;
  void flush_retry_set();
  void add_to_key_list(const std::string& key);
  bool key_list_written() const { return key_list_started_; }

  mutable std::mutex mutex_;
  std::array<VerdictTally, ALL_VERDICTS.size()> tallies_{};
  uint64_t outside_window_ = 0;
  uint64_t left_out_of_key_list_ = 0;  // keys with a line break
  std::filesystem::path report_file_, retry_file_, key_list_file_, summary_file_;
  std::ofstream report_;
  std::ofstream key_list_;
  ErrorEntries waiting_retries_;
  bool retry_written_ = false;
  bool key_list_started_ = false;
};
