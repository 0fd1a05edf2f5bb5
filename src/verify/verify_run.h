#pragma once

#include <filesystem>
#include <optional>

#include "shard/scope_source.h"
#include "verify/verify_report.h"

struct VerifyOptions {
  std::filesystem::path conf_path;  // a migration.conf
  bool properties = false;
  bool deep = false;
  double sample_fraction = 0;  // of the keys on both sides, read on both sides
  std::filesystem::path out_dir = ".";
  bool progress = false;  // a progress line on standard error
  // Threads listing each side in key ranges side by side; 1: one listing
  // per side.
  int listing_threads = DEFAULT_LISTING_THREADS;
};

struct VerifyOutcome {
  nlohmann::json summary;
  std::string console_summary;
  bool work_left = false;    // something missing or different
  bool all_checked = false;  // no key unchecked
};

// The names this process's spool files begin with in the output folder, for
// the listing of `side`: ranges listed ahead of their turn wait there.
std::string spool_stem(const std::string& side);
// Removes this process's spool files from `out_dir`, for a verification
// stopped midway; safe from any thread.
void remove_spools(const std::filesystem::path& out_dir);

// Checks the destination of the run that `options.conf_path` configures
// against its source, within the run's scope: the listings of both buckets
// joined key by key (key-list and retry runs: each named key read by heads).
// Leaves the report files in `options.out_dir` (made when it does not
// exist) and prints nothing. Throws
// PlanError for bad configuration, a failed listing or an unwritable file.
VerifyOutcome verify_run(const VerifyOptions& options);
