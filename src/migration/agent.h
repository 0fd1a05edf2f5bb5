#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/destination_backend.h"
#include "backend/http/endpoint_watch.h"
#include "backend/source_backend.h"
#include "migration/agent_settings.h"
#include "migration/batch_result.h"
#include "migration/counter.h"
#include "migration/destination_view.h"
#include "migration/tag_count_trust.h"
#include "migration/transfer_slots.h"
#include "migration/transfer_plan.h"

// Objects larger than this (or than the part size, if larger) are copied in parts.
inline constexpr int64_t SIZE_15M = 15728640;

// How many first bytes of an object the read of its head brings along, when
// the source can answer both with one request: a smaller object arrives
// whole, and a single-request copy of a larger one reads only the rest.
inline constexpr int64_t HEAD_READ_BYTES = 262144;

// Sizes of the sub-batches a batch of `keys` keys is cut into for `threads`
// threads: at least 5 keys each, the remainder spread one by one over the
// first sub-batches.
std::vector<size_t> sub_batch_sizes(size_t keys, size_t threads);

// The state of one copy in parts, shared by the threads that copy its parts.
struct PartRun;

// Carries out one task in a worker process: migrates a batch of keys from
// the source to the destination on a pool of threads.
class Agent {
 public:
  Agent(std::shared_ptr<SourceBackend> src_service, std::shared_ptr<DestinationBackend> dest_service,
        VantuCounter* counter);

  // Re-reads the configuration, sets up the log, connects the clients and
  // migrates `keys`. A batch that fails as a whole returns every key as a
  // failure entry. Once the run's outage breaker has tripped, keys are no
  // longer tried: they are left out of the result and counted in
  // `keys_not_tried`.
  BatchResult process_entries(const std::vector<std::string>& keys, double after_time, double before_time);

  BatchResult process_upload_entries(const std::vector<std::string>& keys, int thread_nums);
  BatchResult process_sub_upload_entries(const std::vector<std::string>& keys);
  void _create_client();

  // The object's tags with state 0, or the failed call's state and error text.
  struct SourceTags {
    int state = 0;
    TagMap tags;
    std::string errmsg;
  };
  // Reads the tags unless the source's tag count proves there are none.
  SourceTags _get_tags(const std::string& key, std::optional<int64_t> tag_count, TagCountTrust::Answer answer);
  std::pair<bool, std::string> _consistency_check(const std::string& key, const std::string& dest_key,
                                                  int64_t src_size, double src_last_modified);

  using Slot = std::pair<int, int>;
  TransferResponse migration(Slot slot, TransferPlan plan);
  std::optional<std::string> read_single_body(TransferPlan& plan, Bytes& body, int& failures);
  std::optional<std::string> read_checked_body(TransferPlan& plan, Bytes& body, std::string& digest, int& failures);
  TransferResponse migration_chunks(Slot slot, const TransferPlan& plan);
  TransferResponse tag_completed_upload(const TransferPlan& plan);
  void read_parts(Slot slot, const TransferPlan& plan, const std::string& upload_id, PartRun& run);
  void stream_parts(Slot slot, const TransferPlan& plan, const std::string& upload_id, PartRun& run);
  TransferResponse migration_part(Slot slot, const TransferPlan& plan, const std::string& upload_id, ByteRange range,
                                  int part_num, PartList& parts);
  // How the bytes of a part were read, for the log.
  struct PartRead {
    double seconds = 0;
    int failures = 0;
  };
  TransferResponse store_part(Slot slot, const TransferPlan& plan, const std::string& upload_id, int part_num,
                              const Bytes& body, PartList& parts, PartRead read);
  void _abort_multipart_upload(const std::string& dest_key, const std::string& upload_id);

  // Keys of the last batch that were never tried because the run stopped.
  std::atomic<uint64_t> keys_not_tried{0};

  // Given at construction.
  std::shared_ptr<SourceBackend> src_service;
  std::shared_ptr<DestinationBackend> dest_service;
  VantuCounter* counter;
  std::string config_path = "migration.conf";
  // A streamed read waits while its own thread uploads a part (when no idle
  // thread can take it). After an upload this long, the read is stopped and
  // sent again from its next byte rather than left waiting until the
  // source's side or our own read timeout gives up on it.
  double longest_read_pause_s = 15;

  // Set at the start of each task.
  std::shared_ptr<SourceBackend> src_client;
  std::shared_ptr<DestinationBackend> dest_client;
  double migration_after_time = 0;
  double migration_before_time = 0;
  AgentSettings settings;

  // What this source has proven about its tag counts (tag_count_trust_of).
  TagCountTrust* tag_count_trust = nullptr;
  // Set once the source answered a read of first bytes ignoring its range.
  std::atomic<bool> range_reads_ignored{false};
  // Set for the run of a batch on its threads; without it parts are copied
  // one after the other.
  std::shared_ptr<TransferSlots> transfer_slots;
  // The destination across the batch's key range, when conflicts are decided
  // and the keys come from a listing; heads answer for keys it does not cover.
  std::optional<DestinationView> dest_view;

 private:
  std::optional<DestinationView::Entry> destination_entry(const std::string& dest_key);
  std::optional<ObjectMetadata> read_source_head(const std::string& key, Bytes& first_bytes, std::string& error,
                                                 TagCountTrust::Answer& answer);
  void migrate_key(const std::string& key, Slot slot, BatchResult& result, int& step_line);
  // Whether the run has stopped taking keys (its outage breaker tripped).
  bool run_stopped() const;
  // Tells the outage breaker how the object watched by `watch` ended.
  void note_reach(const http::EndpointWatch& watch, bool failed);
};
