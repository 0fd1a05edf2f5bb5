#pragma once

#include <atomic>
#include <cstdint>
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
#include "migration/transfer.h"

// Objects larger than this (or than the part size, if larger) are copied in parts.
inline constexpr int64_t SIZE_15M = 15728640;

// How many first bytes of an object the read of its head brings along, when
// the source can answer both with one request: a smaller object arrives
// whole, and a single-request copy of a larger one reads only the rest.
inline constexpr int64_t HEAD_READ_BYTES = 262144;

// What every key of one batch is decided with, shared by the batch's
// threads. Only the learned states change while the batch runs.
struct BatchContext {
  const AgentSettings* settings = nullptr;
  double after_time = 0;   // objects modified strictly after it ...
  double before_time = 0;  // ... and strictly before it are copied
  std::shared_ptr<SourceBackend> source;            // connected
  std::shared_ptr<DestinationBackend> destination;  // connected
  // The destination across the batch's key range, when conflicts are decided
  // and the keys come from a listing; heads answer for keys it does not cover.
  const DestinationView* dest_view = nullptr;
  // What this source has proven about its tag counts (tag_count_trust_of).
  TagCountTrust* tag_count_trust = nullptr;
  // Set once the source answered a read of first bytes ignoring its range.
  std::atomic<bool>* range_reads_ignored = nullptr;
  // The run's counter: its outage breaker and traffic counts.
  VantuCounter* counter = nullptr;
};

// Decides, for each key of a sub-batch in turn, whether its object is
// ignored, copied (by the thread's Transfer) or failed, and counts every
// outcome in the sub-batch's result and in the thread's counter slot. No
// failure of a single object leaves it.
class ObjectPipeline {
 public:
  ObjectPipeline(const BatchContext& batch, Transfer& transfer, const CounterSlot& slot)
      : batch_(batch), settings_(*batch.settings), transfer_(transfer), slot_(slot) {}

  // Runs every key of `keys` in order, until the run stops taking keys.
  BatchResult process_sub_upload_entries(const std::vector<std::string>& keys);
  // Keys of the last sub-batch that were never tried because the run stopped.
  uint64_t keys_not_tried() const { return keys_not_tried_; }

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

 private:
  void migrate_key(const std::string& key, BatchResult& result, int& step_line);
  std::optional<DestinationView::Entry> destination_entry(const std::string& dest_key);
  std::optional<ObjectMetadata> read_source_head(const std::string& key, Bytes& first_bytes, std::string& error,
                                                 TagCountTrust::Answer& answer);
  // Whether the run has stopped taking keys (its outage breaker tripped).
  bool run_stopped() const;
  // Tells the outage breaker how the object watched by `watch` ended.
  void note_reach(const http::EndpointWatch& watch, bool failed);

  const BatchContext& batch_;
  const AgentSettings& settings_;
  Transfer& transfer_;
  const CounterSlot& slot_;
  uint64_t keys_not_tried_ = 0;
};
