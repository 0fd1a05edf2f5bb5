#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/destination_backend.h"
#include "backend/source_backend.h"
#include "migration/agent_settings.h"
#include "migration/batch_result.h"
#include "migration/counter.h"
#include "migration/object_pipeline.h"

// Carries out the tasks of a worker process, one at a time: migrates a batch
// of keys from the source to the destination on up to threadNums threads,
// each taking the batch's next key whenever it is done with one, so that no
// thread idles while keys remain. Nothing a batch learns carries over to the
// next one.
class Agent {
 public:
  Agent(std::shared_ptr<SourceBackend> src_service, std::shared_ptr<DestinationBackend> dest_service,
        VantuCounter* counter);

  // Re-reads the configuration (`migration.conf` in the working folder),
  // sets up the log and migrates `keys` with the settings read. A batch that
  // fails as a whole returns every key as a failure entry. Once the run's
  // outage breaker has tripped, keys are no longer tried: they are left out
  // of the result and counted in `keys_not_tried`.
  BatchResult process_entries(const std::vector<std::string>& keys, double after_time, double before_time);
  // The same with settings given: no file is read and the log is left as it is.
  BatchResult process_entries(const std::vector<std::string>& keys, double after_time, double before_time,
                              const AgentSettings& settings);

  // Keys of the last batch that were never tried because the run stopped.
  uint64_t keys_not_tried() const { return keys_not_tried_; }

 private:
  // Connects the clients and migrates `keys`; a failure that escapes it
  // fails the batch as a whole. `step_line` names the step that failed.
  BatchResult run_batch(const std::vector<std::string>& keys, int& step_line);
  BatchResult failed_batch(const std::vector<std::string>& keys, int step_line, const std::exception& e);
  void _create_client();
  BatchResult process_upload_entries(const std::vector<std::string>& keys, int thread_nums);
  // The keys of a batch, taken in order by its threads, and their results.
  struct KeyQueue {
    const std::vector<std::string>& keys;
    std::vector<BatchResult>& results;  // one per key
    std::atomic<size_t> next{0};        // the next key to take
    std::mutex mutex = {};
    std::string thread_failure = {};  // why a thread could not work, if one could not
  };
  void migrate_from_queue(KeyQueue& queue, const BatchContext& batch,
                          const std::shared_ptr<TransferSlots>& idle_threads);
  std::optional<DestinationView> list_destination(const std::vector<std::string>& keys) const;
  // Whether the run has stopped taking keys (its outage breaker tripped).
  bool run_stopped() const;

  // Given at construction.
  std::shared_ptr<SourceBackend> src_service;
  std::shared_ptr<DestinationBackend> dest_service;
  VantuCounter* counter;

  // Set at the start of each batch.
  std::shared_ptr<SourceBackend> src_client;
  std::shared_ptr<DestinationBackend> dest_client;
  double migration_after_time = 0;
  double migration_before_time = 0;
  AgentSettings settings;

  std::atomic<uint64_t> keys_not_tried_{0};
  // Set once the source answered a read of first bytes of this batch
  // ignoring its range.
  std::atomic<bool> range_reads_ignored{false};
};
