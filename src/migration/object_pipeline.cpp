#include "migration/object_pipeline.h"

#include <chrono>

#include "common/config.h"
#include "common/failures.h"
#include "common/log.h"
#include "common/utils.h"
#include "migration/outage_breaker.h"
#include "migration/run_traffic.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string num(double v) { return shortest_double_text(v); }

}  // namespace

ObjectPipeline::SourceTags ObjectPipeline::_get_tags(const std::string& key, std::optional<int64_t> tag_count,
                                                     TagCountTrust::Answer answer) {
  const bool counted = batch_.source->reports_tag_count();
  TagCountTrust& trust =
      batch_.tag_count_trust ? *batch_.tag_count_trust : tag_count_trust_of(batch_.source->location());
  if (counted && !trust.must_read(tag_count, answer)) return {};
  const auto tags = batch_.source->get_object_tagging(key);
  if (counted) {
    const bool found = tags.ok() && !tags.value().empty();
    if (found && !tag_count && trust.trusted(answer))
      LOG_INFO("The source sent no tag count for a tagged object, key: " + key +
               "; the tags of every object are read from now on");
    trust.learn(tag_count, answer, tags.ok(), found);
  }
  if (!tags.ok()) {
    LOG_ERROR("Get object tagging failed from source, key: " + key + ", error msg: " + tags.errmsg_text());
    return {tags.state, {}, tags.errmsg_text()};
  }
  return {0, tags.value(), ""};
}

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

// The destination's size and time of `dest_key`, nullopt when it has no such
// object (or its head fails, which counts the same).
std::optional<DestinationView::Entry> ObjectPipeline::destination_entry(const std::string& dest_key) {
  if (batch_.dest_view && batch_.dest_view->covers(dest_key)) return batch_.dest_view->find(dest_key);
  const auto dest = batch_.destination->get_obj_metadata(dest_key);
  if (!dest.ok()) return std::nullopt;
  return DestinationView::Entry{dest.value().content_length, dest.value().last_modified};
}

// The source's head of `key`. When the source can, and no destination head
// has to be asked first, one read brings the head with the first bytes
// (`first_bytes`, `answer` Get); a failure of that read is asked again as a
// plain head, so that failures are reported as a head reports them. A
// source that ignores the range of such a read gets plain heads from then on.
std::optional<ObjectMetadata> ObjectPipeline::read_source_head(const std::string& key, Bytes& first_bytes,
                                                               std::string& error, TagCountTrust::Answer& answer) {
  if (settings_.conflict_mode == ConflictMode::OVERWRITE && batch_.source->reads_head_and_body() &&
      !*batch_.range_reads_ignored) {
    auto read = batch_.source->read_head_and_body(key, HEAD_READ_BYTES);
    if (read.ok()) {
      first_bytes = std::move(read.value().body);
      answer = read.value().meta_from_get ? TagCountTrust::Answer::Get : TagCountTrust::Answer::Head;
      return std::move(read.value().meta);
    }
    if (read.error_code == RANGE_IGNORED && !batch_.range_reads_ignored->exchange(true))
      LOG_ERROR("The source ignored the range of a read of first bytes, key: " + key + ", error msg: " +
                read.errmsg_text() + "; object heads are read with HEAD from now on");
  }
  answer = TagCountTrust::Answer::Head;
  const auto src = batch_.source->get_obj_metadata(key);
  if (!src.ok()) {
    LOG_ERROR("Get obj metadata failed from source, key: " + key + ", error msg: " + src.errmsg_text());
    error = src.errmsg_text();
    return std::nullopt;
  }
  return src.value();
}

bool ObjectPipeline::run_stopped() const { return batch_.counter && batch_.counter->outage_breaker().tripped(); }

void ObjectPipeline::note_reach(const http::EndpointWatch& watch, bool failed) {
  if (batch_.counter) batch_.counter->outage_breaker().note(failed ? watch.unanswering_endpoint() : std::nullopt);
}

BatchResult ObjectPipeline::process_sub_upload_entries(const std::vector<std::string>& keys) {
  BatchResult result;
  keys_not_tried_ = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (run_stopped()) {
      keys_not_tried_ = keys.size() - i;
      break;
    }
    const std::string& key = keys[i];
    const http::EndpointWatch watch;
    const ObjectInFlight in_flight(batch_.counter->traffic());
    const size_t failures = result.migration_failed_objs.size();
    int step_line = __LINE__;
    try {
      migrate_key(key, result, step_line);
    } catch (const std::exception& e) {
      const std::string text = failure_args(e).repr();
      LOG_ERROR("key: " + key + ", error lineno: " + std::to_string(step_line) + ", error msg: " + text);
      append_error_entries(result.migration_failed_objs, key, text);
      slot_.update_migration_info(0, 1);
    }
    note_reach(watch, result.migration_failed_objs.size() > failures);
  }
  return result;
}

void ObjectPipeline::migrate_key(const std::string& key, BatchResult& result, int& step_line) {
  auto fail = [&](const std::string& text) {
    append_error_entries(result.migration_failed_objs, key, text);
    slot_.update_migration_info(0, 1);
  };
  auto ignore = [&] {
    ++result.ignore_nums;
    slot_.update_migration_info(1);
  };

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
  // too), so the head is not asked.
  if (settings_.conflict_mode == ConflictMode::IGNORE && batch_.dest_view && batch_.dest_view->covers(dest_key) &&
      batch_.dest_view->find(dest_key)) {
    LOG_DEBUG("Ignore the object: " + key + ", conflict mode: " + conflict_mode_text(settings_.conflict_mode));
    return ignore();
  }

  step_line = __LINE__;
  const auto begin = Clock::now();
  Bytes first_bytes;
  std::string error;
  TagCountTrust::Answer head_answer = TagCountTrust::Answer::Head;
  const auto head = read_source_head(key, first_bytes, error, head_answer);
  if (!head) return fail(error);
  const auto after_metadata = Clock::now();
  const ObjectMetadata& meta = *head;

  step_line = __LINE__;
  if (!(meta.last_modified > batch_.after_time) || !(meta.last_modified < batch_.before_time)) {
    LOG_DEBUG("Ignore the object: " + key + ", the time interval condition is not met");
    return ignore();
  }

  step_line = __LINE__;
  if (settings_.conflict_mode != ConflictMode::OVERWRITE) {
    const std::string mode_text = conflict_mode_text(settings_.conflict_mode);
    const auto dest = destination_entry(dest_key);
    if (!dest) {
      LOG_DEBUG("Object [" + key + "] exists only in the source bucket");
    } else if (settings_.conflict_mode == ConflictMode::IGNORE) {
      LOG_DEBUG("Ignore the object: " + key + ", conflict mode: " + mode_text);
      return ignore();
    } else {
      const double s = meta.last_modified;
      const double d = dest->last_modified;
      const bool newer_source = s > d || (s == d && meta.content_length != dest->size);
      if (!newer_source) {
        LOG_DEBUG("Ignore the object: " + key + ", conflict mode: " + mode_text);
        return ignore();
      }
      LOG_DEBUG("Migrating the object: " + key + ", conflict mode: " + mode_text);
    }
  }
  const auto after_conflict = Clock::now();

  step_line = __LINE__;
  SourceTags tags = _get_tags(key, meta.tag_count, head_answer);
  if (tags.state != 0) return fail(tags.errmsg);
  const auto after_tags = Clock::now();

  step_line = __LINE__;
  std::string acl;
  if (settings_.object_acl) {
    acl = *settings_.object_acl;
  } else {
    const auto got = batch_.source->get_object_acl(key);
    if (!got.ok()) {
      LOG_ERROR("Get object acl failed from source, key: " + key + ", error msg: " + got.errmsg_text());
      return fail(got.errmsg_text());
    }
    acl = got.value();
  }
  const auto after_acl = Clock::now();

  step_line = __LINE__;
  const std::optional<std::string> storage_class =
      settings_.object_storage_class ? settings_.object_storage_class : meta.storage_class;
  const int64_t size = meta.content_length;
  // size / part size > MAX_MULTIPART_NUMS, exactly, without rounding.
  if (size > settings_.multipart_size * gl::MAX_MULTIPART_NUMS) {
    const std::string text = "The number of fragments exceeds the upper limit of 10000, key: " + key +
                             ", size: " + std::to_string(size) +
                             ", multipart size: " + std::to_string(settings_.multipart_size);
    LOG_ERROR(text);
    return fail(text);
  }

  LOG_DEBUG("Start data migration, key: " + key + ", src_get_metadata_times: " +
            round_text(seconds_between(begin, after_metadata), 3) + "s, dest_get_metadata_times: " +
            round_text(seconds_between(after_metadata, after_conflict), 3) + "s, src_get_tag_times: " +
            round_text(seconds_between(after_conflict, after_tags), 3) + "s, src_get_acl_times: " +
            round_text(seconds_between(after_tags, after_acl), 3) + "s, obj_size: " + std::to_string(size) +
            ", content_type: " + meta.content_type.value_or("None"));

  step_line = __LINE__;
  TransferPlan plan{key, dest_key, size, {}, settings_.multipart_size};
  plan.write.metadata = meta.metadata.value_or(StringMap{});
  plan.write.storage_class = storage_class;
  plan.write.tagging = std::move(tags.tags);
  plan.write.acl = acl;
  plan.write.content_type = meta.content_type;
  plan.write.standard_headers = meta.standard_headers;
  const bool in_parts = size > std::max(SIZE_15M, settings_.multipart_size);
  plan.etag = meta.etag.value_or("");
  plan.entity_tag = meta.entity_tag.value_or("");
  // A copy in parts reports the source's tag beside its own.
  if (in_parts) plan.write.source_etag = plan.etag;
  plan.first_bytes = std::move(first_bytes);
  const TransferResponse response = in_parts ? transfer_.migration_chunks(plan) : transfer_.migration(std::move(plan));
  if (!response.status) {
    LOG_ERROR("Data migration failed, key: " + key + ", size: " + std::to_string(size) +
              ", error msg: " + response.msg);
    return fail(response.msg);
  }

  step_line = __LINE__;
  if (settings_.consistency_check) {
    const auto [consistent, message] = _consistency_check(key, dest_key, size, meta.last_modified);
    if (!consistent) append_error_entries(result.inconsistent_objs, key, message);
  }
  ++result.migration_nums;
  result.migration_size += size;
  result.migration_objs_list.push_back(key);
  slot_.update_migration_info(0, 0, 1, size);
  LOG_INFO("Data migration successful, key: " + key + ", migration time: " +
           round_text(seconds_between(begin, Clock::now()), 4) + "s");
}
