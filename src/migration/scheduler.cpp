/*
 * Runs one migration from the scheduler's side: it checks both buckets, reads the settings, lists
 * keys from the source or from key files, and hands them in batches to a pool of worker processes.
 * Replies come back through a callback that adds up the totals, writes failure records and moves
 * the resume positions on. Handing out waits while too many batches are outstanding and stops once
 * the outage breaker trips. Resume data is removed only after a complete run, so whatever cuts a
 * run short must leave it marked as not completed.
 */
#include "migration/scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/failures.h"
#include "common/config.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/value_json.h"
#include "migration/batch_recorder.h"
#include "migration/breakpoint.h"
#include "migration/failure_records.h"
#include "migration/listing_guard.h"
#include "migration/outage_breaker.h"

namespace {

constexpr const char* BLANK_ENTRIES =
    "The migration folder or files or prefix item can not fill in only blank characters.";
constexpr double FULL_POOL_WAIT_S = 3;
constexpr double TEN_YEARS_S = 3650.0 * 86400;

// Thrown by the distribution once the outage breaker has tripped, through
// the enumeration (which catches only std::exception) up to `process`.
struct OutageStop {};

constexpr const char* NUL_KEY_TEXT =
    "The key holds a NUL character, which no request can name; the object was not copied";

// Keys that hold a NUL character: a request names a key up to its first NUL
// at most, so the copy would read or write another object.
bool holds_nul(const std::string& key) { return key.find('\0') != std::string::npos; }

// The key for a log line, each NUL written as \0.
std::string shown_with_nul(const std::string& key) {
  std::string shown;
  for (const char c : key) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return shown;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The cast drops the fraction of a second. The text takes 19 characters for a four-digit year,
// well within the buffer, and localtime_r fills a local struct instead of one shared between
// threads.
std::string local_time_text(double epoch) {
  const time_t t = static_cast<time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A configured date as epoch seconds in the host's zone; `fallback` when
// the key is absent or empty.
double date_setting(const nlohmann::json& conf, const char* key, double fallback) {
  const auto it = conf.find(key);
  // An empty text counts as not set, so a blank field in the configuration is no error. Any other
  // value must be a text that parses as a date, or the run does not start.
  if (it == conf.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) return fallback;
  if (!it->is_string()) throw Failure(std::string("The ") + key + " parameter is not a date text");
  auto tm = config::parse_date(it->get<std::string>());
  if (!tm) throw Failure(std::string("The ") + key + " parameter is not a valid date: " + it->get<std::string>());
  const time_t t = std::mktime(&*tm);
  return static_cast<double>(t);
}

// The texts of a list setting; a lone text counts as a list of one.
std::vector<std::string> list_setting(const nlohmann::json& conf, const char* key) {
  std::vector<std::string> out;
  const auto it = conf.find(key);
  if (it == conf.end() || it->is_null()) return out;
  // Wrapping a lone value in an array lets the loop below treat both forms alike: "a/" is handled
  // as ["a/"].
  const nlohmann::json items = it->is_array() ? *it : nlohmann::json::array({*it});
  for (const auto& item : items) {
    if (item.is_null()) continue;
    // Values that are not texts, such as a number, are turned into their text form rather than
    // refused.
    out.push_back(item.is_string() ? item.get<std::string>() : value_from_json(item).str());
  }
  return out;
}

}  // namespace

const char* mode_text(MigrationMode mode) {
  switch (mode) {
    case MigrationMode::SYNC_OBJS: return "sync_objs";
    case MigrationMode::SYNC_FILES: return "sync_files";
    case MigrationMode::RETRY_MIGRATION_FAILED_OBJS: return "retry_migration_failed_objs";
  }
  return "";
}

Migration::Migration(BackendSpec src_spec, std::shared_ptr<SourceBackend> src_service, BackendSpec dest_spec,
                     std::shared_ptr<DestinationBackend> dest_service, OneShotEvent& start_event)
    : src_spec_(std::move(src_spec)),
      dest_spec_(std::move(dest_spec)),
      src_client(std::move(src_service)),
      dest_client(std::move(dest_service)),
      start_event(start_event) {
  // Both backends must be non-null, as they are used right here. The calls go through the members
  // because the parameters were moved from above and are empty by now.
  src_client->_create_client();
  dest_client->_create_client();
}

Migration::~Migration() = default;

// Works with publish_progress_server so that a server is stopped whichever of the two runs first.
// If the server was published before the end, it is stopped here. If the end came first, the
// publisher finds migration_end set and stops it itself.
void Migration::end_handover() {
  std::shared_ptr<ProgressServer> server;
  {
    std::lock_guard lock(handover_mutex_);
    migration_end = true;
    // Taking the pointer out under the lock and stopping the server after it keeps a slow shutdown
    // from blocking has_ended() and the publisher. It also leaves grpc empty, so a second call has
    // nothing to stop.
    server = std::move(grpc);
  }
  if (server) {
    server->stop_now();
    LOG_DEBUG("RPC service successfully shut down");
  }
}

void Migration::publish_progress_server(std::shared_ptr<ProgressServer> server) {
  {
    std::lock_guard lock(handover_mutex_);
    if (!migration_end) {
      grpc = std::move(server);
      return;
    }
  }
  server->stop_now();
  LOG_DEBUG("RPC service successfully shut down");
}

bool Migration::has_ended() {
  std::lock_guard lock(handover_mutex_);
  return migration_end;
}

// Returns either the reason why the run did not start or the summary line of a run that did. Each
// preparing step returns a text to stop and nullopt to go on, and a later step is skipped once one
// has stopped.
std::string Migration::process(const nlohmann::json& config) {
  start_time = now_seconds();
  std::optional<std::string> stop = check_buckets();
  if (!stop) stop = _config_extraction(config);
  if (!stop) {
    if (is_retry_mode == "True") {
      mode = MigrationMode::RETRY_MIGRATION_FAILED_OBJS;
    } else if (settings::text_or(config, "srcMigrationType", "") == "Files") {
      mode = MigrationMode::SYNC_FILES;
    } else {
      mode = MigrationMode::SYNC_OBJS;
    }
    stop = _get_migration_entry(config);
  }
  if (stop) {
    // Needed on this early way out too, otherwise a progress server published before or after it
    // would never be told to stop.
    end_handover();
    return *stop;
  }
  LOG_DEBUG("Migration starts from marker: " + startMarker + ", migration mode: " + mode_text(mode) +
            ", process nums: " + std::to_string(process_nums) + ", thread nums: " + std::to_string(thread_nums));

  // The recorder and the counter must exist before the pool: the callback given to the pool uses
  // both, and the pool takes the counter's descriptor.
  recorder_ = std::make_unique<BatchRecorder>(BatchRecorder::Settings{
      src_type, file_suffix, record_failed_object == "True", enable_consistency_check == "True",
      is_retry_mode == "False", ::getpid()});
  vantu_counter = VantuCounter::create(process_nums, thread_nums);
  pool_ = std::make_unique<WorkerPool>(
      process_nums, vantu_counter->fd(),
      [this](const TaskMessage& task, const TaskReply& r, pid_t worker) { _callback(task, r, worker); });
  run_config = config;
  // Set only now, so that whoever waits for the event finds the counter, the pool and the
  // configuration in place. A run stopped earlier returns without setting it.
  start_event.set();

  bool completed = false;
  try {
    switch (mode) {
      case MigrationMode::SYNC_OBJS: completed = sync_objs(); break;
      case MigrationMode::SYNC_FILES: completed = sync_files(); break;
      case MigrationMode::RETRY_MIGRATION_FAILED_OBJS: completed = retry_migrate_failed_objs(); break;
    }
  } catch (const OutageStop&) {
    completed = false;
  }
  listing_done = true;

  // The checks and totals below come after the join because a callback of a late batch can still
  // change the counts, lose a failure record or follow a tripped breaker.
  pool_->close_and_join();
  end_handover();
  // Batches cut short by the breaker left keys untried, whenever it tripped.
  if (stopped_by_outage()) completed = false;
  if (recorder_->lost()) {
    LOG_ERROR("Some failure records could not be written; the run is not complete");
    completed = false;
  }
  const double end_time = now_seconds();
  // An interrupted run keeps its breakpoint folder, which the next run needs to resume. A retry
  // run leaves the folder alone, since it records no breakpoint of its own and the folder may
  // belong to an ordinary run.
  if (completed && is_retry_mode == "False") breakpoint::remove_breakpoint_folder();
  const std::string line = summary(completed, end_time);
  LOG_INFO(line);
  const auto tally = vantu_counter->get_migration_info();
  LOG_INFO("Information from the counter, ignored_nums: " + std::to_string(tally.ignored_nums) +
           ", failed_nums: " + std::to_string(tally.failed_nums) + ", finished_nums: " +
           std::to_string(tally.finished_nums) + ", finished_size: " +
           format_size(static_cast<double>(tally.finished_size)));
  return line;
}

std::string Migration::summary(bool completed, double end_time) const {
  return "bucket: [" + dest_bucket + "] migration " + (completed ? "completed" : "interrupted") +
         " | migration start time: " + local_time_text(start_time) + " | migration end time: " +
         local_time_text(end_time) + " | scanned nums: " + std::to_string(scanned_objs_nums.load()) +
         " | ignored nums: " + std::to_string(ignore_objs_nums) + " | failed nums: " +
         std::to_string(failed_objs_nums) + " | finished nums: " + std::to_string(migration_objs_nums) +
         " | migration size: " + format_size(static_cast<double>(migration_size));
}

// Gives nullopt when the run may go on, otherwise the text that process() returns. An exception
// becomes such a text as well.
std::optional<std::string> Migration::check_buckets() {
  try {
    const auto src = src_client->is_bucket_exist();
    if (!src.ok()) {
      const std::string text = "Source bucket error: " + src.errmsg_text();
      LOG_ERROR(text);
      return text;
    }
    const auto dest = dest_client->is_bucket_exist();
    if (!dest.ok()) {
      const std::string text = "Destination bucket error: " + dest.errmsg_text();
      LOG_ERROR(text);
      return text;
    }
    const auto empty = src_client->is_bucket_empty();
    if (!empty.ok()) {
      const std::string text = "Failed to judge whether the source bucket is empty: " + empty.errmsg_text();
      LOG_ERROR(text);
      return text;
    }
    // An empty source is no error, but it ends the run here, before a worker pool is made.
    if (empty.value()) {
      LOG_INFO("Source bucket is empty");
      return std::string("Source bucket is empty");
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return failure_args(e).repr();
  }
}

// Fills the settings and chooses where the run resumes. The order matters: the file suffix, the
// date range and the start marker must be settled before the recorder, the tasks and the listing
// use them.
std::optional<std::string> Migration::_config_extraction(const nlohmann::json& config) {
  try {
    src_type = settings::text_or(config, "srcType", "S3");
    dest_bucket = settings::text_or(config, "destBucket", "");
    is_retry_mode = settings::text_or(config, "failRetryMode", "False");
    record_failed_object = settings::text_or(config, "recordFailedObject", "True");
    enable_consistency_check = settings::text_or(config, "enableConsistencyCheck", "False");
    process_nums = settings::positive_int_or(config, "processNums", gl::DEFAULT_PROCESS_NUMS);
    thread_nums = settings::positive_int_or(config, "threadNums", gl::DEFAULT_THREAD_NUMS);
    // Without a setting, two batches per process may be outstanding: 4 processes give a limit of
    // 8.
    task_nums = settings::positive_integer_or(config, "taskNums", 2 * int64_t{process_nums});
    const auto marker = config.find("startMarker");
    if (marker != config.end() && !marker->is_string() && !marker->is_null())
      throw Failure("The startMarker parameter must be a text");
    // An absent or null marker becomes an empty text, which below means that the breakpoint may
    // supply one.
    startMarker = marker != config.end() && marker->is_string() ? marker->get<std::string>() : "";
    file_suffix = records::file_suffix_now();
    // With no dates configured the range runs from the epoch to ten years from now.
    migration_before_time = date_setting(config, "migrationBeforeModified", std::floor(now_seconds()) + TEN_YEARS_S);
    migration_after_time = date_setting(config, "migrationAfterModified", 0);
    // Equal bounds are refused too, as they leave no time between them.
    if (!(migration_after_time < migration_before_time)) {
      LOG_ERROR("Wrong time interval");
      return std::string("Wrong time interval");
    }
    if (is_retry_mode == "False") {
      const std::string fingerprint = breakpoint::get_conf_md5(config);
      // A marker set in the configuration wins over the recorded one. The choice must be made
      // before the scheduler's breakpoint is written, because the chosen marker is stored in it.
      // The fingerprint ties the recorded state to this configuration.
      if (startMarker.empty()) startMarker = breakpoint::get_start_marker_from_breakpoint(fingerprint);
      const bool files = settings::text_or(config, "srcMigrationType", "") == "Files";
      if (files) files_resume_ = breakpoint::get_files_position_from_breakpoint(fingerprint);
      breakpoint::update_scheduler_breakpoint_file(startMarker, process_nums, fingerprint);
      // Carried over, so that a run killed before its first batch is done
      // still resumes from there.
      if (files_resume_) breakpoint::write_files_position(::getpid(), *files_resume_);
      // Made only for Files mode outside a retry. Elsewhere it stays null, and the code that hands
      // out and finishes batches tests for that.
      if (files) files_progress_ = std::make_unique<FilesProgress>(::getpid());
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    const std::string text = "Configuration extraction failed, error msg: " + failure_args(e).repr();
    LOG_ERROR(text);
    return text;
  }
}

// Builds the list that the enumeration goes through. Its meaning depends on the mode: prefixes for
// an object listing, paths of key-list files in Files mode, and paths of failure records in a
// retry.
std::optional<std::string> Migration::_get_migration_entry(const nlohmann::json& config) {
  try {
    std::vector<std::string> found;
    if (mode == MigrationMode::RETRY_MIGRATION_FAILED_OBJS) {
      auto accepted = records::accept_retry_files(config);
      // The result is either a message saying why the files were not accepted, which ends the run,
      // or the list of files.
      if (auto* message = std::get_if<std::string>(&accepted)) return *message;
      found = std::get<std::vector<std::string>>(accepted);
    } else {
      const std::string type = settings::text_or(config, "srcMigrationType", "");
      const char* list_key = type == "Folder" ? "srcMigrateFolder"
                             : type == "Files" ? "srcMigrateFiles"
                             : type == "Prefix" ? "srcMigratePrefix"
                                                : nullptr;
      if (!list_key) {
        // A single empty prefix matches every key, so the whole bucket is listed.
        found = {""};
      } else {
        for (auto& entry : list_setting(config, list_key)) {
          if (entry.empty()) continue;
          // The slash keeps a folder apart from names that merely begin alike: "logs" becomes
          // "logs/", which does not match "logs-old/a".
          if (type == "Folder" && entry.back() != '/') entry += '/';
          found.push_back(std::move(entry));
        }
        // A list was asked for but holds no usable entry. Going on with nothing would report a
        // complete run that copied nothing.
        if (found.empty()) {
          LOG_ERROR(BLANK_ENTRIES);
          return std::string(BLANK_ENTRIES);
        }
      }
    }
    // One resume marker serves every entry, so entries go in code-point
    // order: a marker taken inside a later entry must never make an earlier
    // entry that was not listed yet start past its keys.
    std::sort(found.begin(), found.end());
    // unique drops only neighbours that are equal, so it relies on the sort above. A prefix or
    // file named twice would otherwise be gone through twice.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    entries = std::move(found);
    return std::nullopt;
  } catch (const std::exception& e) {
    return failure_args(e).repr();
  }
}

// Lists each prefix page by page and hands out every page as one batch. True means that all
// prefixes were listed to their end. A listing error returns false, so the run counts as
// interrupted and can be resumed.
bool Migration::sync_objs() {
  try {
    for (const auto& prefix : entries) {
      // Every prefix starts from the same marker. With "b/5" and the prefixes "a/" and "b/", the
      // listing of "a/" finds nothing after the marker, and "b/" goes on behind "b/5".
      std::optional<std::string> marker = startMarker;
      ListingGuard guard;
      for (;;) {
        const auto page = src_client->list_objects(marker, gl::LIST_MAX_KEYS, prefix);
        // The guard is asked only about a page that arrived, since a failed answer has no value to
        // look at. A cause from it ends the run in the same way as a failed request.
        const auto stop = page.ok() ? guard.stop_cause(page.value(), marker) : std::nullopt;
        if (!page.ok() || stop) {
          // On the first page there may be no marker yet, so the prefix stands in to show where
          // the listing failed.
          const std::string key = marker && !marker->empty() ? *marker : prefix;
          if (stop)
            LOG_ERROR("The listing of the source stops, the migration is interrupted: " + *stop +
                      ", key marker = " + key);
          else
            LOG_ERROR("Fail to list objs in source, key marker = " + key + ", res = " + page.to_string());
          append_error_entries(skipped_entries, key, std::string("Source ") + records::LIST_OBJECTS_ERROR);
          _record_scanned_fail_objs();
          return false;
        }
        const ListingPage& p = page.value();
        LOG_DEBUG("[sync_objs] src_key_marker: " + marker.value_or("None") +
                  ", src_is_truncated: " + (p.is_truncated ? "True" : "False") +
                  ", number of distributed objects: " + std::to_string(p.keys.size()));
        // Handing out comes before the marker moves on, and it may block here until the pool has
        // room, so the listing cannot run far ahead of the copying.
        _distribute_tasks(p.keys);
        if (!p.is_truncated) break;
        marker = p.next_key_marker;
      }
    }
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("[sync_objs], error msg: " + failure_args(e).repr());
    return false;
  }
}

bool Migration::sync_files() { return read_key_files("sync_files", false); }

bool Migration::retry_migrate_failed_objs() { return read_key_files("retry_migrate_failed_objs", true); }

// Reads keys from local files, for Files mode and for retries alike. Both fill batches in the same
// way, but only Files mode tracks a position to resume from.
bool Migration::read_key_files(const char* mode_name, bool failure_files) {
  const std::string tag = std::string("[") + mode_name + "]";
  try {
    // Where this run is in its key-list files; a resumed run starts at the
    // position the interrupted run recorded and passes over the keys above it.
    KeyListWalk walk;
    size_t first_file = 0;
    uint64_t pass_over = 0;
    if (!failure_files) {
      if (auto resumed = walk_to_resume_position()) {
        walk = std::move(resumed->walk);
        first_file = resumed->file;
        // Safe to read only because a resume point was returned: when there is none, files_resume_
        // is empty or has been reset.
        pass_over = files_resume_->keys;
      }
    }
    for (size_t file = first_file; file < entries.size(); ++file) {
      const std::string& path = entries[file];
      // Only the file in which the interrupted run stopped has keys to pass over; later files are
      // read from their first key.
      const uint64_t passing = file == first_file ? pass_over : 0;
      // With keys to pass over, the walk returned for the resume position is carried on, so the
      // file must not be entered a second time.
      if (passing == 0) walk.enter(path);
      uint64_t read = 0;
      std::vector<std::string> batch;
      auto flush = [&] {
        if (batch.empty()) return;
        LOG_DEBUG(tag + " last key: " + batch.back() + ", number of distributed objects: " +
                  std::to_string(batch.size()));
        // The walk stands at the last key of the batch at this point, so its position says how far
        // the files are covered once this batch and those before it are done. A retry passes
        // nullopt and records no position.
        _distribute_tasks(batch, failure_files ? std::nullopt : std::optional(walk.position()));
        batch.clear();
      };
      auto on_key = [&](const std::string& key) {
        // Empty lines are not counted, because the test for them comes first. With 1000 keys to
        // pass over, the 1000th non-empty key is still dropped and the 1001st opens the first
        // batch.
        if (key.empty() || ++read <= passing) return;
        walk.add(key);
        batch.push_back(key);
        if (batch.size() == static_cast<size_t>(gl::LIST_MAX_KEYS)) flush();
      };
      if (failure_files) {
        if (!records::read_failure_keys(path, on_key)) continue;
      } else if (!read_key_list_file(path, on_key)) {
        continue;
      }
      flush();  // batches never span two files
    }
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR(tag + ", error msg: " + failure_args(e).repr());
    return false;
  }
}

// Where this Files-mode run starts: at the position an interrupted run
// recorded, when its key-list files still read as they did up to there;
// otherwise (nullopt) at the top of the first file.
std::optional<Migration::ResumePoint> Migration::walk_to_resume_position() {
  // Without a recorded position there is nothing to check, and the caller starts at the first
  // file.
  if (!files_resume_) return std::nullopt;
  const auto file = std::find(entries.begin(), entries.end(), files_resume_->file);
  std::optional<KeyListWalk> walk;
  // The range ends one past the recorded file, so that file and all those sorted before it are
  // checked. If the file is no longer among the entries, no walk is made and reading starts from
  // the top.
  if (file != entries.end()) walk = walk_to_recorded_position({entries.begin(), file + 1}, *files_resume_);
  if (!walk) {
    LOG_INFO("The key-list files changed since the interrupted run, they are read from the top.");
    files_resume_.reset();
    return std::nullopt;
  }
  LOG_INFO("Resuming the key-list files after key " + std::to_string(files_resume_->keys) + " of " +
           files_resume_->file + ": " + files_resume_->last_key);
  return ResumePoint{static_cast<size_t>(file - entries.begin()), std::move(*walk)};
}

// Only a key-list file that does not exist is skipped; one that exists but
// cannot be read ends the run, which must not pass as complete.
bool Migration::read_key_list_file(const std::string& path, const std::function<void(const std::string&)>& on_key) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // This test must come before the one on ec, because the library may set ec for a missing file
  // too, and the file would then end the run instead of being skipped.
  if (status.type() == fs::file_type::not_found) {
    LOG_ERROR("The file: " + path + " does not exist");
    return false;
  }
  if (ec) throw std::system_error(ec, "cannot read " + path);
  // Opening a directory as a stream can succeed on Linux and fail only when it is read, so it is
  // turned down here with a clear error.
  if (fs::is_directory(status))
    throw std::system_error(std::make_error_code(std::errc::is_a_directory), "cannot read " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  records::for_each_line(in, on_key);
  // Reaching the end of the file does not set bad(), but a read error does. Without this test a
  // list cut short by such an error would pass as fully read.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  return true;
}

bool Migration::stopped_by_outage() {
  auto& breaker = vantu_counter->outage_breaker();
  if (!breaker.tripped()) return false;
  // This is asked around every batch and again at the end of the run, so the flag keeps the
  // message to one line in the log.
  if (!outage_logged_) {
    outage_logged_ = true;
    LOG_ERROR("The endpoint " + breaker.endpoint() + " gave no answer for the last " +
              std::to_string(OUTAGE_OBJECTS) + " objects, the migration is interrupted; once it answers again, "
              "start the migration again with the same configuration to go on from where it stopped");
  }
  return true;
}

// Hands one batch to the pool and returns when there is room for another. It throws to end the
// enumeration when the breaker has tripped or the pool cannot run anything. An empty batch submits
// no task but still goes through the waiting and the checks.
void Migration::_distribute_tasks(const std::vector<std::string>& keys,
                                  const std::optional<breakpoint::FilesPosition>& end) {
  // Listing on would only hand out keys that cannot be copied now.
  if (stopped_by_outage()) throw OutageStop{};
  scanned_objs_nums += static_cast<int64_t>(keys.size());
  if (std::any_of(keys.begin(), keys.end(), holds_nul)) {
    std::vector<std::string> carried;
    ErrorEntries refused;
    for (const auto& key : keys) {
      if (!holds_nul(key)) {
        carried.push_back(key);
        continue;
      }
      LOG_ERROR(std::string(NUL_KEY_TEXT) + ", key: " + shown_with_nul(key));
      refused.push_back({key, NUL_KEY_TEXT});
    }
    // On disk before any later batch can move a marker past these keys.
    recorder_->record({}, refused, {}, -1);
    failed_objs_nums += static_cast<int64_t>(refused.size());
    // The call below counts the carried keys again, so they are taken off first. With 1000 keys of
    // which 3 are refused: 1000 - 997 + 997 = 1000.
    scanned_objs_nums -= static_cast<int64_t>(carried.size());
    // The carried keys hold no NUL, so this goes only one level deep.
    return _distribute_tasks(carried, end);
  }
  if (!keys.empty()) {
    // The position is registered before the task is submitted, because the callback may report the
    // task done at any moment after that. The number given here is the one that the increment
    // below assigns.
    if (end && files_progress_) files_progress_->handed_out(next_task_id_ + 1, *end);
    TaskMessage task{++next_task_id_, ::getpid(), src_spec_, dest_spec_, migration_after_time,
                     migration_before_time, keys};
    pool_->submit(std::move(task));
  }
  // Holds the enumeration back while the limit is reached: with a limit of 8 it goes on at 7
  // outstanding. The count is read anew after each wait, which is given 3 seconds at a time.
  for (size_t waiting; (waiting = pool_->outstanding()) >= static_cast<size_t>(task_nums);) {
    LOG_DEBUG("waiting for cache to clear..., pool cache: " + std::to_string(waiting));
    pool_->wait_for_change(FULL_POOL_WAIT_S);
  }
  // The pool fails what it cannot run; listing on would only fail more keys.
  if (pool_->broken()) throw Failure("No worker process could be started");
  // Asked again because the breaker may have tripped during the wait, and another page would then
  // be listed for nothing.
  if (stopped_by_outage()) throw OutageStop{};
}

// Books the outcome of one batch: the totals first, then the shared counter, then the failure
// records, and the resume position last. An exception is logged and goes no further, and the steps
// after it are skipped, so the position does not move past a batch whose records failed.
void Migration::_callback(const TaskMessage& task, const TaskReply& reply, pid_t worker) {
  const BatchResult& result = reply.result;
  try {
    ignore_objs_nums += result.ignore_nums;
    migration_objs_nums += result.migration_nums;
    migration_size += result.migration_size;
    const auto failed = static_cast<int64_t>(result.migration_failed_objs.size());
    failed_objs_nums += failed;
    // The counter takes the same outcome in place of whatever the worker
    // counted for the task, so both always tell the same totals.
    vantu_counter->settle_task(task.worker_position, task.task_id,
                               MigrationInfo{result.ignore_nums, failed, result.migration_nums, result.migration_size});
    // A batch with keys left untried is not done: its worker's marker stays.
    recorder_->record(task.keys, result.migration_failed_objs, result.inconsistent_objs,
                      reply.keys_not_tried == 0 ? worker : -1);
    // Comes after the records are written, and is held back once any were lost. A resumed run
    // passes over everything up to this position, so a key neither tried nor recorded would never
    // be seen again.
    if (files_progress_ && reply.keys_not_tried == 0 && !recorder_->lost()) files_progress_->done(task.task_id);
    LOG_DEBUG("Callback, The object has been migrated: " + text_list(result.migration_objs_list).repr());
  } catch (const std::exception& e) {
    LOG_ERROR(std::string("Process callback failed, msg: ") + e.what());
  }
}

// Writes the listing failure that ended sync_objs, provided that failures are to be recorded. A
// write error is only logged, as the caller reports the run as interrupted in any case.
void Migration::_record_scanned_fail_objs() {
  try {
    if (record_failed_object == "True" && !skipped_entries.empty())
      records::append_records(records::scan_failure_file(src_type, file_suffix), skipped_entries);
  } catch (const std::exception& e) {
    LOG_ERROR("Record_scanned_fail_objs: " + failure_args(e).repr());
  }
  // Cleared whether or not the write worked, so a later call does not write the same entries
  // twice.
  skipped_entries.clear();
}
