/*
 * Gathers findings into tallies per verdict and into output files as they arrive, with a summary
 * at the end. record() takes the mutex, counts the finding and, unless it is identical, writes a
 * report line; missing and different keys also go to the key list, and those plus unchecked ones
 * to a batched retry set. close() must follow the last record(): it flushes the batch, closes the
 * files and writes the summary from the final counts.
 */
#include "verify/verify_report.h"

#include "migration/failure_records.h"
#include "shard/plan_error.h"

namespace fs = std::filesystem;

namespace {

bool is_work_left(Verdict verdict) { return verdict == Verdict::MISSING || verdict == Verdict::DIFFERENT; }

bool goes_to_retry_set(Verdict verdict) { return is_work_left(verdict) || verdict == Verdict::UNCHECKED; }

// An extra key counts by its destination size, the others by their source size; the -1 of an
// absent object adds 0 bytes.
uint64_t size_of(const Finding& finding) {
  const int64_t size = finding.verdict == Verdict::EXTRA ? finding.destination_size : finding.source_size;
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

nlohmann::json size_or_null(int64_t size) { return size < 0 ? nlohmann::json(nullptr) : nlohmann::json(size); }

}  // namespace

// The suffix is taken once and reused, so that the files of a run match by name. The report is
// opened here, so an unwritable folder fails before checking starts; the retry file and the key
// list wait until there are keys for them.
VerifyReport::VerifyReport(const fs::path& dir, const std::string& src_type) {
  const std::string suffix = records::file_suffix_now();
  report_file_ = dir / ("verify_report_" + suffix + ".jsonl");
  summary_file_ = dir / ("verify_summary_" + suffix + ".json");
  retry_file_ = dir / records::migration_failure_file(src_type, "verify_" + suffix);
  key_list_file_ = dir / ("verify_keys_" + suffix + ".txt");
  report_.open(report_file_, std::ios::binary | std::ios::trunc);
  if (!report_) throw PlanError("cannot write " + report_file_.string());
}

void VerifyReport::record(const Finding& finding) {
  std::lock_guard lock(mutex_);
  VerdictTally& tally = tallies_[static_cast<size_t>(finding.verdict)];
  ++tally.keys;
  tally.bytes += size_of(finding);
  // Identical keys leave nothing but the count.
  if (finding.verdict == Verdict::IDENTICAL) return;
  const nlohmann::json line{{"key", finding.key},
                            {"class", verdict_name(finding.verdict)},
                            {"reason", finding.reason},
                            {"source_size", size_or_null(finding.source_size)},
                            {"destination_size", size_or_null(finding.destination_size)}};
  // A key that is not valid UTF-8 would make dump() throw by default; the replace handler writes
  // U+FFFD in place of the bad bytes.
  report_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  if (is_work_left(finding.verdict)) add_to_key_list(finding.key);
  if (!goes_to_retry_set(finding.verdict)) return;
  waiting_retries_.push_back({finding.key, std::string(verdict_name(finding.verdict)) + ": " + finding.reason});
  // With 2500 such keys, 1000 are appended twice from here and the last 500 by close().
  if (waiting_retries_.size() >= RETRY_BATCH) flush_retry_set();
}

// Expects the caller to hold the mutex, as record() and close() do. The batch is cleared after a
// successful append, and retry_written_ then lets the summaries name the file.
void VerifyReport::flush_retry_set() {
  if (waiting_retries_.empty()) return;
  try {
    records::append_records(retry_file_.string(), waiting_retries_);
  } catch (const std::exception& e) {
    throw PlanError("cannot write " + retry_file_.string() + ": " + e.what());
  }
  waiting_retries_.clear();
  retry_written_ = true;
}

// A key-list file holds one key per line, so a key with a line break cannot
// be in it; the retry set, which quotes its keys, still holds it.
void VerifyReport::add_to_key_list(const std::string& key) {
  if (key.find_first_of("\r\n") != std::string::npos) {
    ++left_out_of_key_list_;
    return;
  }
  // Opened at the first key, so a run with nothing missing or different makes no empty list.
  if (!key_list_.is_open()) {
    key_list_.open(key_list_file_, std::ios::binary | std::ios::trunc);
    if (!key_list_) throw PlanError("cannot write " + key_list_file_.string());
    key_list_started_ = true;
  }
  key_list_ << key << '\n';
}

void VerifyReport::close() {
  std::lock_guard lock(mutex_);
  // Comes before the summary, which names the retry file only once retry_written_ is set.
  flush_retry_set();
  report_.close();
  // A stream keeps its error state, so a write that failed in record() shows up here as well.
  if (!report_) throw PlanError("cannot write " + report_file_.string());
  if (key_list_.is_open()) {
    key_list_.close();
    if (!key_list_) throw PlanError("cannot write " + key_list_file_.string());
  }
  std::ofstream out(summary_file_, std::ios::binary | std::ios::trunc);
  out << summary().dump(2) << '\n';
  out.close();
  if (!out) throw PlanError("cannot write " + summary_file_.string());
}

bool VerifyReport::work_left() const {
  return tally(Verdict::MISSING).keys != 0 || tally(Verdict::DIFFERENT).keys != 0;
}

uint64_t VerifyReport::checked() const {
  std::lock_guard lock(mutex_);
  uint64_t keys = 0;
  for (const auto& t : tallies_) keys += t.keys;
  return keys;
}

// Takes no lock: close() calls it while holding the mutex, which one thread cannot lock twice.
nlohmann::json VerifyReport::summary() const {
  nlohmann::json classes = nlohmann::json::object();
  for (const Verdict v : ALL_VERDICTS) classes[verdict_name(v)] = {{"keys", tally(v).keys}, {"bytes", tally(v).bytes}};
  return {{"classes", classes},
          {"outside_time_window", outside_window_},
          {"all_arrived", all_arrived()},
          {"all_checked", all_checked()},
          {"report", report_file_.string()},
          {"retry_set", retry_written_ ? nlohmann::json(retry_file_.string()) : nlohmann::json(nullptr)},
          {"key_list", key_list_written() ? nlohmann::json(key_list_file_.string()) : nlohmann::json(nullptr)},
          {"left_out_of_key_list", left_out_of_key_list_}};
}

std::string VerifyReport::console_summary() const {
  std::string text;
  for (const Verdict v : ALL_VERDICTS)
    text += std::string(verdict_name(v)) + ": " + std::to_string(tally(v).keys) + " keys, " +
            format_size(static_cast<double>(tally(v).bytes)) + "\n";
  if (outside_window_) text += "outside the time window: " + std::to_string(outside_window_) + " keys\n";
  text += "report: " + report_file_.string() + "\nsummary: " + summary_file_.string() + "\n";
  if (retry_written_)
    text += "retry set: " + retry_file_.string() +
            " (a run with failRetryMode \"True\" and this file in retryFailFiles copies its keys again where the "
            "destination copy is older; a verification of that configuration checks them again)\n";
  if (key_list_written())
    text += "key list: " + key_list_file_.string() +
            " (the missing and different keys: a run with srcMigrationType \"Files\", this file in srcMigrateFiles "
            "and conflictMode \"OVERWRITE\" copies them again, also over destination copies newer than the "
            "source)\n";
  if (left_out_of_key_list_)
    text += "keys with a line break, left out of the key list (the retry set holds them): " +
            std::to_string(left_out_of_key_list_) + "\n";
  // Missing or different keys decide the closing line before unchecked ones: 1 missing and 3
  // unchecked give the sentence on missing objects.
  if (work_left()) return text + "objects are missing or different at the destination\n";
  if (!all_checked())
    return text + std::to_string(tally(Verdict::UNCHECKED).keys) +
           " keys could not be checked (the report says why): whether they are at the destination is not known\n";
  return text + "every object in scope is at the destination\n";
}
