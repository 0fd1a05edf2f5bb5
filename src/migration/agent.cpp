#include "migration/agent.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "backend/http/transport.h"
#include "common/config_file.h"
#include "common/failures.h"
#include "common/log.h"
#include "migration/outage_breaker.h"

Agent::Agent(std::shared_ptr<SourceBackend> src_service, std::shared_ptr<DestinationBackend> dest_service,
             VantuCounter* counter)
    : src_service(std::move(src_service)), dest_service(std::move(dest_service)), counter(counter) {}

void Agent::_create_client() {
  src_service->_create_client();
  dest_service->_create_client();
  src_client = src_service;
  dest_client = dest_service;
}

BatchResult Agent::process_entries(const std::vector<std::string>& keys, double after_time, double before_time) {
  migration_after_time = after_time;
  migration_before_time = before_time;
  keys_not_tried_ = 0;
  int step_line = __LINE__;
  try {
    step_line = __LINE__;
    const nlohmann::json conf = read_config_file("migration.conf");
    step_line = __LINE__;
    const auto level = conf.find("logLevel");
    vlog::create_log_path(level == conf.end() ? nullptr : &*level);
    step_line = __LINE__;
    settings = AgentSettings::from_config(conf);
    return run_batch(keys, step_line);
  } catch (const std::exception& e) {
    return failed_batch(keys, step_line, e);
  }
}

BatchResult Agent::process_entries(const std::vector<std::string>& keys, double after_time, double before_time,
                                   const AgentSettings& given) {
  migration_after_time = after_time;
  migration_before_time = before_time;
  keys_not_tried_ = 0;
  int step_line = __LINE__;
  try {
    settings = given;
    return run_batch(keys, step_line);
  } catch (const std::exception& e) {
    return failed_batch(keys, step_line, e);
  }
}

BatchResult Agent::run_batch(const std::vector<std::string>& keys, int& step_line) {
  // What a batch learns of its source stays with it: the next batch asks the
  // source afresh, as it re-reads its configuration and connects anew.
  range_reads_ignored = false;
  http::set_read_floor(settings.min_read_rate);
  step_line = __LINE__;
  _create_client();
  step_line = __LINE__;
  return process_upload_entries(keys, settings.thread_nums);
}

// A batch that fails as a whole is returned as failures, key by key, so that
// none of its keys is lost and the resume marker cannot pass them.
BatchResult Agent::failed_batch(const std::vector<std::string>& keys, int step_line, const std::exception& e) {
  const Value args = failure_args(e);
  LOG_ERROR("Process upload entries error: " + std::to_string(step_line) + ", " + args.repr() + ", " +
            typeid(e).name() + ": " + e.what());
  BatchResult failed;
  for (const auto& key : keys) append_error_entries(failed.migration_failed_objs, key, args.repr());
  keys_not_tried_ = 0;
  if (counter) counter->update_migration_info(-1, -1, 0, static_cast<int64_t>(keys.size()));
  return failed;
}

bool Agent::run_stopped() const { return counter && counter->outage_breaker().tripped(); }

// The destination across the key range of a batch whose conflicts are
// decided from a listing; nullopt where heads decide them.
std::optional<DestinationView> Agent::list_destination(const std::vector<std::string>& keys) const {
  if (settings.conflict_mode == ConflictMode::OVERWRITE || !settings.keys_from_listing || keys.empty())
    return std::nullopt;
  const auto [first, last] = std::minmax_element(keys.begin(), keys.end());
  // A page per thousand keys and a few more for destination keys between them.
  const int pages = static_cast<int>(keys.size() / 1000) + 3;
  return DestinationView::list(*dest_client, settings.dest_prefix + *first, settings.dest_prefix + *last, pages);
}

BatchResult Agent::process_upload_entries(const std::vector<std::string>& keys, int threads) {
  if (run_stopped()) {
    // Left whole for the run that resumes after the outage.
    LOG_INFO("The run is stopping, the batch is not started: " + text_list(keys).repr());
    keys_not_tried_ = keys.size();
    return {};
  }
  LOG_INFO("[Start process migration] thread nums: " + std::to_string(threads) +
           ", multipart size: " + std::to_string(settings.multipart_size) + ", objs list: " + text_list(keys).repr());
  const size_t workers = std::min(keys.size(), static_cast<size_t>(std::max(threads, 1)));
  const std::optional<DestinationView> dest_view = list_destination(keys);
  const BatchContext batch{&settings,
                           migration_after_time,
                           migration_before_time,
                           src_client,
                           dest_client,
                           dest_view ? &*dest_view : nullptr,
                           &range_reads_ignored,
                           counter};
  // One result per key, added up in key order whichever thread took it.
  std::vector<BatchResult> results(keys.size());
  KeyQueue queue{keys, results};
  const auto idle_threads = std::make_shared<TransferSlots>(std::max(0, threads - static_cast<int>(workers)));
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t i = 0; i < workers; ++i)
      pool.emplace_back([&] {
        try {
          migrate_from_queue(queue, batch, idle_threads);
        } catch (const std::exception& e) {
          // Nothing of a single object gets here: the thread could not start
          // its work, and the other threads take its keys.
          const std::string text = failure_args(e).repr();
          LOG_ERROR("A thread of the batch failed, error msg: " + text);
          std::lock_guard lock(queue.mutex);
          queue.thread_failure = text;
        }
        idle_threads->give_back();  // its thread is idle from now on
      });
  }
  const size_t taken = std::min(queue.next.load(), keys.size());
  if (taken < keys.size()) {
    if (run_stopped()) {
      keys_not_tried_ = keys.size() - taken;
    } else {
      // Every thread failed before the keys ran out: the rest are failures.
      for (size_t i = taken; i < keys.size(); ++i)
        append_error_entries(results[i].migration_failed_objs, keys[i], queue.thread_failure);
    }
  }
  BatchResult total;
  for (const auto& r : results) total += r;
  LOG_INFO("[End process migration]");
  return total;
}

// One thread of the batch: its own counter slot, held until the keys run
// out, its own transfer and side lanes; it takes the next key whenever it is
// done with one.
void Agent::migrate_from_queue(KeyQueue& queue, const BatchContext& batch,
                               const std::shared_ptr<TransferSlots>& idle_threads) {
  const CounterSlot slot(*counter);
  Transfer transfer({src_client, dest_client, &slot, idle_threads});
  SideReadPool side_reads(side_reads_per_object(settings));
  ObjectPipeline pipeline(batch, transfer, slot, side_reads);
  while (!run_stopped()) {
    const size_t i = queue.next++;
    if (i >= queue.keys.size()) return;
    pipeline.migrate_object(queue.keys[i], queue.results[i]);
  }
}
