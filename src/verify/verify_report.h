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
// identical, and the retry set, a migration-failure file holding every key
// missing or different at the destination, which a retry run
// (`failRetryMode` "True", `retryFailFiles`) copies again. Findings arrive
// from several threads.
class VerifyReport {
 public:
  VerifyReport(const std::filesystem::path& dir, const std::string& src_type);
  void record(const Finding& finding);
  void count_outside_window() { ++outside_window_; }
  // Writes what waits; throws PlanError when a file cannot be written.
  void close();

  // Nothing missing, nothing different.
  bool all_arrived() const;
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

  mutable std::mutex mutex_;
  std::array<VerdictTally, 5> tallies_{};
  uint64_t outside_window_ = 0;
  std::filesystem::path report_file_, retry_file_, summary_file_;
  std::ofstream report_;
  ErrorEntries waiting_retries_;
  bool retry_written_ = false;
};
