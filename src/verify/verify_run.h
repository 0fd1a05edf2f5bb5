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
  bool all_arrived = false;  // nothing missing, nothing different
};

// Checks the destination of the run that `options.conf_path` configures
// against its source, within the run's scope: the listings of both buckets
// joined key by key (key-list and retry runs: each named key read by heads).
// Leaves the report files in `options.out_dir` and prints nothing. Throws
// PlanError for bad configuration, a failed listing or an unwritable file.
VerifyOutcome verify_run(const VerifyOptions& options);
