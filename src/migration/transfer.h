#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend/destination_backend.h"
#include "backend/source_backend.h"
#include "migration/batch_result.h"
#include "migration/counter.h"
#include "migration/transfer_plan.h"
#include "migration/transfer_slots.h"

// What copying an object needs from the thread that copies it.
struct TransferContext {
  std::shared_ptr<SourceBackend> source;            // connected
  std::shared_ptr<DestinationBackend> destination;  // connected
  const CounterSlot* slot = nullptr;                // the copying thread's: counts the bytes moved
  // The idle threads of the worker, which take parts of a copy in parts;
  // without them parts are copied one after the other.
  std::shared_ptr<TransferSlots> idle_threads;
  // A streamed read waits while its own thread uploads a part (when no idle
  // thread can take it). After an upload this long, the read is stopped and
  // sent again from its next byte rather than left waiting until the
  // source's side or our own read timeout gives up on it.
  double longest_read_pause_s = 15;
};

// The state of one copy in parts, shared by the threads that copy its parts.
struct PartRun;

// Copies the data of one object, as its plan says: in one request, or part
// by part as a multipart upload that is aborted on any failure after it was
// started. A Transfer serves the objects of one thread, one at a time; the
// idle threads it borrows work on the parts of its current object.
class Transfer {
 public:
  explicit Transfer(TransferContext context) : ctx_(std::move(context)) {}

  // In one request: reads the whole body, checks it against the source's
  // MD5 where the entity tag is one, and writes it.
  TransferResponse migration(TransferPlan plan);
  // As a multipart upload of `plan.part_size` parts, tagged once complete.
  TransferResponse migration_chunks(const TransferPlan& plan);

 private:
  // How the bytes of a part were read, for the log.
  struct PartRead {
    double seconds = 0;
    int failures = 0;
  };

  std::optional<std::string> read_single_body(TransferPlan& plan, Bytes& body, int& failures);
  std::optional<std::string> read_checked_body(TransferPlan& plan, Bytes& body, std::string& digest, int& failures);
  TransferResponse tag_completed_upload(const TransferPlan& plan);
  void read_parts(const TransferPlan& plan, const std::string& upload_id, PartRun& run);
  void stream_parts(const TransferPlan& plan, const std::string& upload_id, PartRun& run);
  TransferResponse migration_part(const TransferPlan& plan, const std::string& upload_id, ByteRange range,
                                  int part_num, PartList& parts);
  TransferResponse store_part(const TransferPlan& plan, const std::string& upload_id, int part_num,
                              const Bytes& body, PartList& parts, PartRead read);
  void _abort_multipart_upload(const std::string& dest_key, const std::string& upload_id);

  TransferContext ctx_;
};
