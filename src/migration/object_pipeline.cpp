#include "migration/object_pipeline.h"

#include <chrono>

#include "common/config.h"
#include "common/failures.h"
#include "common/log.h"
#include "common/utils.h"
#include "migration/outage_breaker.h"
#include "migration/run_traffic.h"

namespace {

using Clock = ObjectPipeline::Clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string num(double v) { return shortest_double_text(v); }

}  // namespace

size_t side_reads_per_object(const AgentSettings& settings) {
  return 1 + (settings.object_acl ? 0 : 1) + (settings.conflict_mode == ConflictMode::OVERWRITE ? 0 : 1);
}

// The reads of one object that need nothing of each other, started
// together; each is made only where the object might need it.
struct ObjectPipeline::ObjectReads {
  SideRead<OperationResult<TagMap>> tags;
  SideRead<OperationResult<std::string>> acl;
  SideRead<OperationResult<ObjectMetadata>> dest_head;
};

std::pair<bool, std::string> ObjectPipeline::_consistency_check(const std::string& key, const std::string& dest_key,
                                                                int64_t src_size, double src_last_modified) {
  try {
    const auto dest = batch_.destination->get_obj_metadata(dest_key);
    if (!dest.ok()) {
      LOG_ERROR("Fail to get obj last modified in dest, key: " + dest_key);
      return {false, "Fail to get obj last modified in dest"};
    }
    const auto& d = dest.value();
    if (!(d.last_modified > src_last_modified)) {
      LOG_ERROR("The time of object does not meet the migration consistency condition, key: " + key +
                ", src last modified: " + num(src_last_modified) + ", dest last modified: " + num(d.last_modified));
      return {false, "The time of object does not meet the migration consistency condition"};
    }
    if (d.content_length != src_size) {
      LOG_ERROR("Inconsistent data size, key: " + key + ", src size: " + std::to_string(src_size) +
                ", dest size: " + std::to_string(d.content_length));
      return {false, "The size of object does not meet the migration consistency condition"};
    }
    LOG_DEBUG("Data consistency verification passed, key: " + key);
    return {true, ""};
  } catch (const std::exception& e) {
    const std::string text = failure_args(e).repr();
    LOG_ERROR("Consistency verification failed, key: " + key + ", error msg: " + text);
    return {false, text};
  }
}

// The tags are read whatever the head will say: only an explicit tag count
// of zero proves that an object has none (a missing count proves nothing, as
// S3 itself leaves it out for a caller that may not read the tags), and the
// count comes with the head. The destination's head is asked where no
// listing of it answers for the key.
void ObjectPipeline::start_side_reads(const std::string& key, const std::string& dest_key, ObjectReads& reads) {
  SideReadPool& pool = side_reads_;
  const auto& source = batch_.source;
  reads.tags.start(pool, [&source, &key] { return source->get_object_tagging(key); });
  if (!settings_.object_acl) reads.acl.start(pool, [&source, &key] { return source->get_object_acl(key); });
  if (settings_.conflict_mode != ConflictMode::OVERWRITE && !(batch_.dest_view && batch_.dest_view->covers(dest_key)))
    reads.dest_head.start(pool, [this, &dest_key] { return batch_.destination->get_obj_metadata(dest_key); });
}

// The destination's size and time of `dest_key`, nullopt when it has no such
// object (or its head fails, which counts the same).
std::optional<DestinationView::Entry> ObjectPipeline::destination_entry(const std::string& dest_key,
                                                                        ObjectReads& reads) {
  if (!reads.dest_head.started()) return batch_.dest_view->find(dest_key);
  const auto& dest = reads.dest_head.get();
  if (!dest.ok()) return std::nullopt;
  return DestinationView::Entry{dest.value().content_length, dest.value().last_modified};
}

// The source's head of `key`. When the source can, in OVERWRITE mode (where
// no object is ignored for what the destination holds, so first bytes are
// rarely read in vain), one read brings the head with the first bytes
// (`first_bytes`); a failure of that read is asked again as a plain head, so
// that failures are reported as a head reports them. A
// source that ignores the range of such a read gets plain heads from then on.
std::optional<ObjectMetadata> ObjectPipeline::read_source_head(const std::string& key, Bytes& first_bytes,
                                                               std::string& error) {
  if (settings_.conflict_mode == ConflictMode::OVERWRITE && batch_.source->reads_head_and_body() &&
      !*batch_.range_reads_ignored) {
    auto read = batch_.source->read_head_and_body(key, HEAD_READ_BYTES);
    if (read.ok()) {
      first_bytes = std::move(read.value().body);
      return std::move(read.value().meta);
    }
    if (read.error_code == RANGE_IGNORED && !batch_.range_reads_ignored->exchange(true))
      LOG_ERROR("The source ignored the range of a read of first bytes, key: " + key + ", error msg: " +
                read.errmsg_text() + "; object heads are read with HEAD from now on");
  }
  const auto src = batch_.source->get_obj_metadata(key);
  if (!src.ok()) {
    LOG_ERROR("Get obj metadata failed from source, key: " + key + ", error msg: " + src.errmsg_text());
    error = src.errmsg_text();
    return std::nullopt;
  }
  return src.value();
}

void ObjectPipeline::note_reach(const http::EndpointWatch& watch, bool failed) {
  if (batch_.counter) batch_.counter->outage_breaker().note(failed ? watch.unanswering_endpoint() : std::nullopt);
}

void ObjectPipeline::migrate_object(const std::string& key, BatchResult& result) {
  const http::EndpointWatch watch;
  const ObjectInFlight in_flight(batch_.counter->traffic());
  const size_t failures = result.migration_failed_objs.size();
  const auto begin = Clock::now();
  int step_line = __LINE__;
  try {
    carry_out(key, decide(key, step_line), begin, result, step_line);
  } catch (const std::exception& e) {
    const std::string text = failure_args(e).repr();
    LOG_ERROR("key: " + key + ", error lineno: " + std::to_string(step_line) + ", error msg: " + text);
    append_error_entries(result.migration_failed_objs, key, text);
    slot_.update_migration_info(0, 1);
  }
  note_reach(watch, result.migration_failed_objs.size() > failures);
}

ObjectDecision ObjectPipeline::decide(const std::string& key, int& step_line) {
  using Action = ObjectDecision::Action;
  auto fail = [](std::string text) { return ObjectDecision{Action::Fail, std::move(text)}; };
  const ObjectDecision ignore{Action::Ignore};

  step_line = __LINE__;
  const std::string dest_key = settings_.dest_prefix + key;
  if (config::char_count(dest_key) > static_cast<size_t>(gl::MAX_KEY_LENGTH)) {
    const std::string text = "The dest key length is too long, key: " + key + ", dest prefix length: " +
                             std::to_string(config::char_count(settings_.dest_prefix)) +
                             ", key length: " + std::to_string(config::char_count(key));
    LOG_ERROR(text);
    return fail(text);
  }

  step_line = __LINE__;
  // In IGNORE mode a key that the destination listing shows is ignored
  // whatever its source head says (outside the time window it is ignored
  // too), so nothing is read.
  if (settings_.conflict_mode == ConflictMode::IGNORE && batch_.dest_view && batch_.dest_view->covers(dest_key) &&
      batch_.dest_view->find(dest_key)) {
    LOG_DEBUG("Ignore the object: " + key + ", conflict mode: " + conflict_mode_text(settings_.conflict_mode));
    return ignore;
  }

  step_line = __LINE__;
  ObjectReads reads;
  start_side_reads(key, dest_key, reads);
  const auto begin = Clock::now();
  Bytes first_bytes;
  std::string error;
  const auto head = read_source_head(key, first_bytes, error);
  if (!head) return fail(error);
  const auto after_metadata = Clock::now();
  const ObjectMetadata& meta = *head;

  step_line = __LINE__;
  if (!(meta.last_modified > batch_.after_time) || !(meta.last_modified < batch_.before_time)) {
    LOG_DEBUG("Ignore the object: " + key + ", the time interval condition is not met");
    return ignore;
  }

  step_line = __LINE__;
  if (settings_.conflict_mode != ConflictMode::OVERWRITE) {
    const std::string mode_text = conflict_mode_text(settings_.conflict_mode);
    const auto dest = destination_entry(dest_key, reads);
    if (!dest) {
      LOG_DEBUG("Object [" + key + "] exists only in the source bucket");
    } else if (settings_.conflict_mode == ConflictMode::IGNORE) {
      LOG_DEBUG("Ignore the object: " + key + ", conflict mode: " + mode_text);
      return ignore;
    } else {
      const double s = meta.last_modified;
      const double d = dest->last_modified;
      const bool newer_source = s > d || (s == d && meta.content_length != dest->size);
      if (!newer_source) {
        LOG_DEBUG("Ignore the object: " + key + ", conflict mode: " + mode_text);
        return ignore;
      }
      LOG_DEBUG("Migrating the object: " + key + ", conflict mode: " + mode_text);
    }
  }
  const auto after_conflict = Clock::now();

  step_line = __LINE__;
  TagMap tags;
  if (meta.tag_count != 0) {
    auto& got = reads.tags.get();
    if (!got.ok()) {
      LOG_ERROR("Get object tagging failed from source, key: " + key + ", error msg: " + got.errmsg_text());
      return fail(got.errmsg_text());
    }
    tags = std::move(got.value());
  }
  const auto after_tags = Clock::now();

  step_line = __LINE__;
  std::string acl;
  if (settings_.object_acl) {
    acl = *settings_.object_acl;
  } else {
    auto& got = reads.acl.get();
    if (!got.ok()) {
      LOG_ERROR("Get object acl failed from source, key: " + key + ", error msg: " + got.errmsg_text());
      return fail(got.errmsg_text());
    }
    acl = std::move(got.value());
  }
  const auto after_acl = Clock::now();

  step_line = __LINE__;
  const int64_t size = meta.content_length;
  // size / part size > MAX_MULTIPART_NUMS, exactly, without rounding.
  if (size > settings_.multipart_size * gl::MAX_MULTIPART_NUMS) {
    const std::string text = "The number of fragments exceeds the upper limit of 10000, key: " + key +
                             ", size: " + std::to_string(size) +
                             ", multipart size: " + std::to_string(settings_.multipart_size);
    LOG_ERROR(text);
    return fail(text);
  }

  // The times are the waits for each answer, all of them sent at the start.
  LOG_DEBUG("Start data migration, key: " + key + ", src_get_metadata_times: " +
            round_text(seconds_between(begin, after_metadata), 3) + "s, dest_get_metadata_times: " +
            round_text(seconds_between(after_metadata, after_conflict), 3) + "s, src_get_tag_times: " +
            round_text(seconds_between(after_conflict, after_tags), 3) + "s, src_get_acl_times: " +
            round_text(seconds_between(after_tags, after_acl), 3) + "s, obj_size: " + std::to_string(size) +
            ", content_type: " + meta.content_type.value_or("None"));

  const bool in_parts = size > std::max(SIZE_15M, settings_.multipart_size);
  ObjectDecision decision{in_parts ? Action::CopyInParts : Action::CopyWhole};
  decision.source_last_modified = meta.last_modified;
  TransferPlan& plan = decision.plan;
  plan = {key, dest_key, size, {}, settings_.multipart_size};
  plan.write.metadata = meta.metadata.value_or(StringMap{});
  plan.write.storage_class = settings_.object_storage_class ? settings_.object_storage_class : meta.storage_class;
  plan.write.tagging = std::move(tags);
  plan.write.acl = std::move(acl);
  plan.write.content_type = meta.content_type;
  plan.write.standard_headers = meta.standard_headers;
  plan.etag = meta.etag.value_or("");
  plan.entity_tag = meta.entity_tag.value_or("");
  // A copy in parts reports the source's tag beside its own.
  if (in_parts) plan.write.source_etag = plan.etag;
  plan.first_bytes = std::move(first_bytes);
  return decision;
}

void ObjectPipeline::carry_out(const std::string& key, ObjectDecision decision, Clock::time_point begin,
                               BatchResult& result, int& step_line) {
  using Action = ObjectDecision::Action;
  switch (decision.action) {
    case Action::Ignore:
      ++result.ignore_nums;
      slot_.update_migration_info(1);
      return;
    case Action::Fail:
      append_error_entries(result.migration_failed_objs, key, decision.failure);
      slot_.update_migration_info(0, 1);
      return;
    case Action::CopyWhole:
    case Action::CopyInParts:
      break;
  }

  step_line = __LINE__;
  const int64_t size = decision.plan.size;
  const std::string dest_key = decision.plan.dest_key;
  const TransferResponse response = decision.action == Action::CopyInParts
                                        ? transfer_.migration_chunks(decision.plan)
                                        : transfer_.migration(std::move(decision.plan));
  if (!response.status) {
    LOG_ERROR("Data migration failed, key: " + key + ", size: " + std::to_string(size) +
              ", error msg: " + response.msg);
    append_error_entries(result.migration_failed_objs, key, response.msg);
    slot_.update_migration_info(0, 1);
    return;
  }

  step_line = __LINE__;
  if (settings_.consistency_check) {
    const auto [consistent, message] = _consistency_check(key, dest_key, size, decision.source_last_modified);
    if (!consistent) append_error_entries(result.inconsistent_objs, key, message);
  }
  ++result.migration_nums;
  result.migration_size += size;
  result.migration_objs_list.push_back(key);
  slot_.update_migration_info(0, 0, 1, size);
  LOG_INFO("Data migration successful, key: " + key + ", migration time: " +
           round_text(seconds_between(begin, Clock::now()), 4) + "s");
}
