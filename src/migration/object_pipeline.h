#pragma once

#include <atomic>
#include <chrono>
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
#include "migration/side_reads.h"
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
  // Set once the source answered a read of first bytes ignoring its range.
  std::atomic<bool>* range_reads_ignored = nullptr;
  // The run's counter: its outage breaker and traffic counts.
  VantuCounter* counter = nullptr;
};

// The reads of one object that side lanes make while its own thread reads
// its head: the tags, the ACL unless one is set, the destination's head
// where conflicts are decided.
size_t side_reads_per_object(const AgentSettings& settings);

// What is to become of one object, decided from its reads before anything
// is written.
struct ObjectDecision {
  enum class Action { Ignore, CopyWhole, CopyInParts, Fail };
  Action action = Action::Fail;
  std::string failure = {};  // Fail: the text of the object's failure record
  TransferPlan plan = {};    // a copy: what to copy and how to write it
  double source_last_modified = 0;  // a copy: checked again after it when asked
};

// Decides whether an object is ignored, copied (by the thread's Transfer) or
// failed, carries it out, and counts the outcome in the object's result and
// in the thread's counter slot. No failure of a single object leaves it.
//
// The reads of an object that do not depend on each other (its head with its
// first bytes, its tags, its ACL, the destination's head) are in flight
// together, the head on the calling thread and the others on its side
// lanes; the decision takes their answers in a fixed order, so an
// object fails or is ignored for the same reason whichever answer came first.
class ObjectPipeline {
 public:
  using Clock = std::chrono::steady_clock;

  // `side_reads` has the lanes of the calling thread (side_reads_per_object).
  ObjectPipeline(const BatchContext& batch, Transfer& transfer, const CounterSlot& slot, SideReadPool& side_reads)
      : batch_(batch), settings_(*batch.settings), transfer_(transfer), slot_(slot), side_reads_(side_reads) {}

  // Migrates one key; its outcome goes to `result`.
  void migrate_object(const std::string& key, BatchResult& result);

  std::pair<bool, std::string> _consistency_check(const std::string& key, const std::string& dest_key,
                                                  int64_t src_size, double src_last_modified);

 private:
  struct ObjectReads;

  ObjectDecision decide(const std::string& key, int& step_line);
  // `begin` is when the object's first read went out.
  void carry_out(const std::string& key, ObjectDecision decision, Clock::time_point begin, BatchResult& result,
                 int& step_line);
  void start_side_reads(const std::string& key, const std::string& dest_key, ObjectReads& reads);
  std::optional<DestinationView::Entry> destination_entry(const std::string& dest_key, ObjectReads& reads);
  std::optional<ObjectMetadata> read_source_head(const std::string& key, Bytes& first_bytes, std::string& error);
  // Tells the outage breaker how the object watched by `watch` ended.
  void note_reach(const http::EndpointWatch& watch, bool failed);

  const BatchContext& batch_;
  const AgentSettings& settings_;
  Transfer& transfer_;
  const CounterSlot& slot_;
  SideReadPool& side_reads_;
};
