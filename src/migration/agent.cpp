#include "migration/agent.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "backend/http/transport.h"
#include "common/config_file.h"
#include "common/failures.h"
#include "common/log.h"
#include "migration/outage_breaker.h"

std::vector<size_t> sub_batch_sizes(size_t keys, size_t threads) {
  size_t base = threads == 0 ? keys : keys / threads;
  size_t remainder = 0;
  if (base < 5) {
    base = 5;
  } else {
    remainder = keys % threads;
  }
  std::vector<size_t> sizes;
  for (size_t left = keys; left > 0;) {
    size_t take = base;
    if (remainder > 0) {
      ++take;
      --remainder;
    }
    take = std::min(take, left);
    sizes.push_back(take);
    left -= take;
  }
  return sizes;
}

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
  const auto sizes = sub_batch_sizes(keys.size(), static_cast<size_t>(threads));
  std::vector<std::vector<std::string>> sub_batches;
  size_t next = 0;
  for (size_t size : sizes) {
    sub_batches.emplace_back(keys.begin() + static_cast<ptrdiff_t>(next),
                             keys.begin() + static_cast<ptrdiff_t>(next + size));
    next += size;
  }
  const std::optional<DestinationView> dest_view = list_destination(keys);
  const BatchContext batch{&settings,
                           migration_after_time,
                           migration_before_time,
                           src_client,
                           dest_client,
                           dest_view ? &*dest_view : nullptr,
                           &tag_count_trust_of(src_client->location()),
                           &range_reads_ignored,
                           counter};
  std::vector<BatchResult> results(sub_batches.size());
  const auto idle_threads =
      std::make_shared<TransferSlots>(std::max(0, threads - static_cast<int>(sub_batches.size())));
  {
    std::vector<std::jthread> pool;
    pool.reserve(sub_batches.size());
    for (size_t i = 0; i < sub_batches.size(); ++i)
      pool.emplace_back([&, i] {
        try {
          results[i] = process_sub_upload_entries(sub_batches[i], batch, idle_threads);
        } catch (const std::exception& e) {
          // Nothing of a single object gets here; keep the sub-batch's keys all the same.
          const std::string text = failure_args(e).repr();
          LOG_ERROR("Sub-batch failed, error msg: " + text);
          results[i] = BatchResult{};
          for (const auto& key : sub_batches[i]) append_error_entries(results[i].migration_failed_objs, key, text);
        }
        idle_threads->give_back();  // its thread is idle from now on
      });
  }
  BatchResult total;
  for (const auto& r : results) total += r;
  LOG_INFO("[End process migration]");
  return total;
}

// One thread's share of the batch: its own counter slot, held until the
// sub-batch is done, and its own transfer.
BatchResult Agent::process_sub_upload_entries(const std::vector<std::string>& keys, const BatchContext& batch,
                                              const std::shared_ptr<TransferSlots>& idle_threads) {
  const CounterSlot slot(*counter);
  Transfer transfer({src_client, dest_client, &slot, idle_threads});
  ObjectPipeline pipeline(batch, transfer, slot);
  BatchResult result = pipeline.process_sub_upload_entries(keys);
  keys_not_tried_ += pipeline.keys_not_tried();
  return result;
}
