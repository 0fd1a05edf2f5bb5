/*
 * Runs one verification from configuration file to report. verify_run() checks the configuration,
 * connects both buckets, opens the report and then finds the keys in one of two ways: keys named
 * by retry files or a key list go to the check pool, while other runs list both buckets and join
 * them by key. The joining thread settles what the listings alone can decide and submits the rest
 * to the pool. Findings from both ways end in the shared VerifyReport, which must be closed after
 * the pool has finished its tasks.
 */
#include "verify/verify_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <random>
#include <thread>

#include "backend/backend_factory.h"
#include "common/failures.h"
#include "common/config.h"
#include "common/config_file.h"
#include "common/gl.h"
#include "common/settings.h"
#include "migration/failure_records.h"
#include "shard/plan_error.h"
#include "verify/bucket_lister.h"
#include "verify/check_pool.h"
#include "verify/key_join.h"
#include "verify/listing_stream.h"
#include "verify/object_checker.h"
#include "verify/split_lister.h"

namespace fs = std::filesystem;

namespace {

constexpr int MOST_CHECK_THREADS = 256;

// Makes the client and turns a failure into a PlanError that names the side, which stops the run
// before the output folder is made.
std::shared_ptr<SourceBackend> connected(std::shared_ptr<SourceBackend> bucket, const char* side) {
  try {
    bucket->_create_client();
  } catch (const std::exception& e) {
    throw PlanError(std::string("cannot connect to the ") + side + ": " + failure_args(e).repr());
  }
  return bucket;
}

// Both buckets of the run, ready to read. The destination is read as an S3
// source reads: listings with entity tags, heads with user metadata, tags
// and ACL.
std::pair<std::shared_ptr<SourceBackend>, std::shared_ptr<SourceBackend>> buckets_of(const nlohmann::json& conf) {
  const std::string type = settings::text_or(conf, "srcType", "S3");
  if (!is_available_source_type(type)) throw PlanError("the source type does not support now, src type: " + type);
  const auto text = [&](const char* key) { return settings::text_or(conf, key, ""); };
  auto source = make_source_backend(type, text("srcAccessKey"), text("srcSecretKey"), text("srcBucket"), text("srcUrl"));
  auto destination = make_source_backend("S3", text("destAccessKey"), text("destSecretKey"), text("destBucket"),
                                         text("destUrl"));
  return {connected(source, "source"), connected(destination, "destination")};
}

// The product of both settings, capped: 10 processes of 5 threads give 50, while 32 of 16 would be
// 512 and give 256. The minimum is taken in 64 bits, before the value is narrowed to int.
int check_threads(const nlohmann::json& conf) {
  try {
    const int64_t processes = settings::positive_int_or(conf, "processNums", gl::DEFAULT_PROCESS_NUMS);
    const int64_t threads = settings::positive_int_or(conf, "threadNums", gl::DEFAULT_THREAD_NUMS);
    return static_cast<int>(std::min<int64_t>(processes * threads, MOST_CHECK_THREADS));
  } catch (const std::exception& e) {
    throw PlanError(e.what());
  }
}

// Where the scope is cut into ranges for `threads` threads to list side by
// side: keys of the source, split under each prefix after `start_after`.
// None when one thread lists each side, or the scope is too small to cut.
std::vector<std::string> range_bounds(SourceBackend& source, const std::vector<std::string>& prefixes,
                                      const std::string& start_after, int threads) {
  std::vector<std::string> bounds;
  if (threads <= 1) return bounds;
  try {
    // The last key of a range becomes a bound; an open-ended range has none to add.
    for (const auto& prefix : prefixes)
      for (const auto& r : split_key_ranges(source, prefix, start_after, RANGES_PER_THREAD * threads))
        if (r.last) bounds.push_back(*r.last);
  } catch (const ListingFailed& e) {
    throw PlanError(std::string(e.what()) + " (" + source.location() + ")");
  }
  return bounds;
}

// A line on standard error, rewritten every second while the work goes on.
class ProgressLine {
 public:
  ProgressLine(bool shown, std::function<std::string()> text) : text_(std::move(text)) {
    if (shown) thread_ = std::thread([this] { run(); });
  }
  // Sets done_ under the lock, so that the thread cannot miss it between testing the flag and
  // going to sleep, then joins before printing the final counts, which keeps two threads from
  // writing the line at once.
  ~ProgressLine() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
      std::cerr << "\r" << text_() << std::endl;
    }
  }

 private:
  // wait_for gives false after a second without done_, which prints a line, and true once done_ is
  // set, which ends the loop.
  void run() {
    std::unique_lock lock(mutex_);
    while (!changed_.wait_for(lock, std::chrono::seconds(1), [&] { return done_; }))
      std::cerr << "\r" << text_() << std::flush;
  }

  std::function<std::string()> text_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

// What the ways of finding keys share. It holds references, so conf, options, checker, report and
// pool must outlive it, and pool tasks keep a pointer to it.
struct Verification {
  const nlohmann::json& conf;
  const VerifyOptions& options;
  ObjectChecker& checker;
  VerifyReport& report;
  CheckPool& pool;
  TimeWindow window;
  std::mt19937_64 random{std::random_device{}()};
  std::bernoulli_distribution sample{0};

  // Draws whether a key is read on both sides: a fraction of 0.25 picks about one in four, and 0
  // draws nothing. It is called before a task is submitted, so the pool's threads do not share the
  // generator.
  bool sampled() { return options.sample_fraction > 0 && sample(random); }

  // Listing runs: both buckets listed side by side and joined.
  void join_listings(const std::shared_ptr<SourceBackend>& source, const std::shared_ptr<SourceBackend>& destination,
                     std::atomic<uint64_t>& src_listed, std::atomic<uint64_t>& dst_listed) {
    const auto prefixes = scope_prefixes(conf);
    const KeySpan range{settings::non_empty_text(conf, "startMarker"), std::nullopt};
    const auto bounds = range_bounds(*source, prefixes, range.start_after.value_or(""), options.listing_threads);
    const std::string dest_prefix = settings::text_or(conf, "destPrefix", "");
    const auto side = [&](const std::shared_ptr<SourceBackend>& bucket, const std::string& name,
                          const std::string& key_prefix) -> std::shared_ptr<RangeLister> {
      auto whole = std::make_shared<BucketLister>(bucket, prefixes, name, key_prefix);
      if (bounds.empty()) return whole;
      return std::make_shared<SplitLister>(std::move(whole), bounds, options.listing_threads, options.out_dir,
                                           spool_stem(name));
    };
    ListingStream src(side(source, "source", ""), range);
    ListingStream dst(side(destination, "destination", dest_prefix), range);
    // Passes the next object on and copies the stream's count into an atomic, which the progress
    // thread reads while the join goes on.
    const auto count = [](ListingStream& stream, std::atomic<uint64_t>& listed) {
      return [&] {
        auto next = stream.next();
        listed = stream.listed();
        return next;
      };
    };
    join_by_key(count(src, src_listed), count(dst, dst_listed), [&](const ListedObject* s, const ListedObject* d) {
      // The window is tested first and on the source object, so a key outside it is counted there
      // whether or not the destination has it, and is reported neither missing nor extra.
      if (s && !window.holds(s->last_modified)) return report.count_outside_window();
      if (!d) return report.record({s->key, Verdict::MISSING, "not at the destination", s->size, -1});
      // Named as the destination names it, so that acting on the report
      // touches that object.
      if (!s) return report.record({dest_prefix + d->key, Verdict::EXTRA, "only at the destination", -1, d->size});
      const bool read_both = sampled();
      // Pairs that the listings can settle are recorded on this thread. The others go to the pool
      // with copies of both objects, since s and d are pointers lent to this callback and the task
      // runs later.
      if (!checker.needs_calls(*s, *d, read_both)) return report.record(checker.check(*s, *d, false));
      pool.submit([this, s = *s, d = *d, read_both] { report.record(checker.check(s, d, read_both)); });
    });
  }

  // Key-list and retry runs: each named key read by heads on both sides.
  void check_named(const std::string& key) {
    // Drawn on the submitting thread; the task gets its own copy of the key, because the caller's
    // may be gone when it runs.
    const bool read_both = sampled();
    pool.submit([this, key, read_both] {
      if (const auto finding = checker.check_named(key, window, read_both)) report.record(*finding);
      else report.count_outside_window();
    });
  }

  void check_retry_files() {
    const auto accepted = records::accept_retry_files(conf);
    if (const auto* refusal = std::get_if<std::string>(&accepted)) throw PlanError(*refusal);
    // Relative paths name files beside the configuration, as key-list files do.
    for (const auto& name : std::get<std::vector<std::string>>(accepted)) {
      // An absolute name replaces the parent path, so it is used as it is.
      const std::string path = (options.conf_path.parent_path() / name).string();
      if (!records::read_failure_keys(path, [&](const std::string& key) { check_named(key); }))
        throw PlanError("the retry file " + path + " does not exist");
    }
  }
};

constexpr const char* SPOOL_MARK = ".verify-";

// For process 4711 this is .verify-4711- and the closing dash keeps process 47 from matching the
// files of 4711.
std::string own_spool_mark() { return SPOOL_MARK + std::to_string(::getpid()) + "-"; }

void make_output_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw PlanError("cannot make the output folder " + dir.string() + ": " + ec.message());
}

}  // namespace

std::string spool_stem(const std::string& side) { return own_spool_mark() + side + "-range-"; }

void remove_spools(const fs::path& out_dir) {
  const std::string mark = own_spool_mark();
  std::error_code ec;
  // A folder that cannot be read ends the loop; a file that cannot be removed has its own error
  // code, and the loop goes on.
  for (fs::directory_iterator it(out_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code remove_ec;
    if (it->path().filename().string().starts_with(mark)) fs::remove(it->path(), remove_ec);
  }
}

VerifyOutcome verify_run(const VerifyOptions& options) {
  nlohmann::json conf;
  try {
    conf = read_config_file(options.conf_path.string());
  } catch (const std::exception& e) {
    throw PlanError("cannot read " + options.conf_path.string() + ": " + failure_args(e).repr());
  }
  const auto [valid, message] = config::check_param_in_config(conf);
  if (!valid) throw PlanError(message);
  const TimeWindow window = time_window_of(conf);
  const auto [source, destination] = buckets_of(conf);
  CheckOptions check_options{options.properties, options.deep, settings::non_empty_text(conf, "objectAcl")};
  ObjectChecker checker(source, destination, settings::text_or(conf, "destPrefix", ""), check_options);
  // Comes after the configuration checks and the connections, so a run refused there makes no
  // folder or report.
  make_output_folder(options.out_dir);
  VerifyReport report(options.out_dir, settings::text_or(conf, "srcType", "S3"));
  std::atomic<uint64_t> src_listed{0}, dst_listed{0};
  {
    // Declared before the pool, so it is destroyed after it and its last line is printed once the
    // pool is gone.
    ProgressLine progress(options.progress, [&] {
      return "listed: source " + std::to_string(src_listed) + ", destination " + std::to_string(dst_listed) +
             " | checked " + std::to_string(report.checked());
    });
    CheckPool pool(check_threads(conf));
    Verification v{conf, options, checker, report, pool, window};
    v.sample = std::bernoulli_distribution(std::clamp(options.sample_fraction, 0.0, 1.0));
    const std::string type = settings::text_or(conf, "srcMigrationType", "");
    // Retry mode is tested first and so wins over the migration type.
    if (settings::text_or(conf, "failRetryMode", "False") == "True") {
      v.check_retry_files();
    } else if (type == "Files") {
      scope_source(conf, options.conf_path.parent_path())(
          [&](const std::string& key, std::optional<int64_t>) { v.check_named(key); });
    } else {
      v.join_listings(source, destination, src_listed, dst_listed);
    }
    // Tasks point to v and record into report, so they have to finish before v goes and close()
    // takes the final counts.
    pool.drain();
  }
  report.close();
  return {report.summary(), report.console_summary(), report.work_left(), report.all_checked()};
}
