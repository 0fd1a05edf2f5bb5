// Copying one object's data: in one request, or part by part as a
// multipart upload that is aborted on any failure after it was started.
#include <chrono>

#include "backend/failures.h"
#include "backend/retry_policy.h"
#include "common/body_buffers.h"
#include "common/log.h"
#include "common/utils.h"
#include "migration/agent.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A folder marker: a key ending in "/" that holds no data is written empty
// without reading it. A key ending in "/" that holds data is copied like any other.
bool is_empty_folder_marker(const std::string& key, int64_t size) {
  return size == 0 && !key.empty() && key.back() == '/';
}

// The status of a read refused because the object no longer has the entity
// tag it was pinned to; trying again cannot change that.
constexpr int PRECONDITION_FAILED = 412;
constexpr const char* SOURCE_CHANGED_TEXT =
    "The source object was replaced while its parts were copied; nothing was stored, key: ";

template <class Result>
bool source_changed(const Result& result) {
  // Some services report their status as a text.
  return !result.ok() && (result.error_status == Value(PRECONDITION_FAILED) ||
                          result.error_status == Value(std::to_string(PRECONDITION_FAILED)));
}

// Up to TRANSFER_ATTEMPTS attempts of `call`; returns the last result
// and the number of failed attempts before it.
template <class Call>
auto attempts(Call&& call) {
  auto result = call();
  int failed = 0;
  while (!result.ok() && !source_changed(result) && failed + 1 < retry::TRANSFER_ATTEMPTS) {
    ++failed;
    result = call();
  }
  if (!result.ok()) ++failed;
  return std::pair{std::move(result), failed};
}

}  // namespace

TransferResponse Agent::migration(Slot slot, TransferPlan plan) {
  const std::string& key = plan.key;
  const std::string& dest_key = plan.dest_key;
  const int64_t size = plan.size;
  try {
    Bytes body;
    double download_time = 0;
    int download_failures = 0;
    const bool folder_marker = is_empty_folder_marker(key, size);
    if (!folder_marker) {
      const auto start = Clock::now();
      // Bytes read with the head are kept only when the rest can be pinned
      // to the version they came from.
      const int64_t have = plan.first_bytes_etag.empty() && static_cast<int64_t>(plan.first_bytes.size()) < size
                               ? 0
                               : static_cast<int64_t>(plan.first_bytes.size());
      if (have == size) {
        body = std::move(plan.first_bytes);
      } else {
        const auto range = have > 0 ? std::optional<ByteRange>(ByteRange{have, size - 1}) : std::nullopt;
        const auto if_match = have > 0 ? std::optional<std::string>("\"" + plan.first_bytes_etag + "\"") : std::nullopt;
        auto [got, failed] = attempts([&] { return src_client->download(key, size - have, range, if_match); });
        if (!got.ok()) {
          const std::string text = source_changed(got) ? SOURCE_CHANGED_TEXT + key : got.errmsg_text();
          LOG_ERROR("Download failed, key: " + key + ", error msg: " + text);
          return TransferResponse::failed(text);
        }
        body = have > 0 ? std::move(plan.first_bytes) : Bytes();
        if (have > 0)
          body += got.value();
        else
          body = std::move(got.value());
        download_failures = failed;
      }
      download_time = since(start);
    }
    if (!folder_marker) counter->DownLoadPut(slot.first, slot.second, size);

    const std::string md5 = content_md5(body);
    const auto upload_start = Clock::now();
    WriteArgs args = plan.write;
    args.content_md5 = md5;
    auto [put, upload_failures] = attempts([&] { return dest_client->upload(dest_key, body, args); });
    if (!put.ok()) {
      LOG_ERROR("Upload failed, key = " + dest_key + ", error msg: " + put.errmsg_text());
      return TransferResponse::failed(put.errmsg_text());
    }
    counter->UpLoadPut(slot.first, slot.second, size);
    body_buffers::give_back(std::move(body));
    LOG_DEBUG("Migration successful, key: " + dest_key + ". Download: time = " + round_text(download_time, 4) +
              "s, retry_count = " + std::to_string(download_failures) + ". Upload: time = " +
              round_text(since(upload_start), 4) + "s, retry_count = " + std::to_string(upload_failures) + ".");
    return {};
  } catch (const std::exception& e) {
    return TransferResponse::failed(failure_args(e).repr());
  }
}

TransferResponse Agent::migration_chunks(Slot slot, const TransferPlan& plan) {
  const std::string& dest_key = plan.dest_key;
  const auto init = dest_client->init_multipart(dest_key, plan.write);
  if (!init.ok()) return TransferResponse::failed(init.errmsg_text());
  const std::string upload_id = init.value();
  try {
    PartList parts;
    int part_num = 1;
    for (int64_t first = 0; first < plan.size; ++part_num) {
      const int64_t last = std::min(first + plan.part_size - 1, plan.size - 1);
      const auto part = migration_part(slot, plan, upload_id, ByteRange{first, last}, part_num, parts);
      if (!part.status) {
        _abort_multipart_upload(dest_key, upload_id);
        return part;
      }
      first = last + 1;
    }
    const auto done = dest_client->complete_multipart_upload(dest_key, upload_id, parts);
    if (!done.ok()) {
      _abort_multipart_upload(dest_key, upload_id);
      return TransferResponse::failed(done.errmsg_text());
    }
    return tag_completed_upload(plan);
  } catch (const std::exception& e) {
    _abort_multipart_upload(dest_key, upload_id);
    const Value args = failure_args(e);
    return TransferResponse::failed(args.as_tuple().items.empty() ? "" : args.as_tuple().items.front().str());
  }
}

TransferResponse Agent::migration_part(Slot slot, const TransferPlan& plan, const std::string& upload_id,
                                       ByteRange range, int part_num, PartList& parts) {
  const std::string& key = plan.key;
  const std::string& dest_key = plan.dest_key;
  const std::string part_text = ", part num: " + std::to_string(part_num);
  try {
    const int64_t expected = *range.last - *range.first + 1;
    const auto download_start = Clock::now();
    // Every part is read from the same version: a source replaced while its
    // parts are copied fails the object instead of splicing two versions.
    const std::string source_etag = plan.write.source_etag.value_or("");
    const std::optional<std::string> if_match =
        source_etag.empty() ? std::nullopt : std::optional<std::string>("\"" + source_etag + "\"");
    auto [got, download_failures] = attempts([&] { return src_client->download(key, expected, range, if_match); });
    if (!got.ok()) {
      const std::string text = source_changed(got) ? SOURCE_CHANGED_TEXT + key : got.errmsg_text();
      LOG_ERROR("Download part failed, key: " + key + part_text + ", error msg: " + text);
      return TransferResponse::failed(text);
    }
    const double download_time = since(download_start);
    counter->DownLoadPut(slot.first, slot.second, expected);

    Bytes body = std::move(got.value());
    const std::string md5 = content_md5(body);
    const auto upload_start = Clock::now();
    auto [put, upload_failures] =
        attempts([&] { return dest_client->upload_part(dest_key, upload_id, part_num, body, md5); });
    if (!put.ok()) {
      LOG_ERROR("Upload part failed, key: " + dest_key + part_text + ", error msg: " + put.errmsg_text());
      return TransferResponse::failed(put.errmsg_text());
    }
    counter->UpLoadPut(slot.first, slot.second, expected);
    LOG_DEBUG("Block migration successful, key: " + dest_key + part_text + ". Download: time = " +
              round_text(download_time, 4) + "s, retry count = " + std::to_string(download_failures) +
              ". Upload: time = " + round_text(since(upload_start), 4) +
              "s, retry count = " + std::to_string(upload_failures) + ".");
    parts.push_back(put.value());
    body_buffers::give_back(std::move(body));
    return {};
  } catch (const std::exception& e) {
    const std::string text = failure_args(e).repr();
    LOG_ERROR("Block migration failed, key: " + key + part_text + ", error msg: " + text);
    return TransferResponse::failed(text);
  }
}

// Some S3 servers (the RADOS Gateway among them) store no tags sent with
// CreateMultipartUpload, so a part-by-part copy sets them once complete.
TransferResponse Agent::tag_completed_upload(const TransferPlan& plan) {
  const std::string& dest_key = plan.dest_key;
  if (plan.write.tagging.empty()) return {};
  const auto tagged = dest_client->put_object_tagging(dest_key, plan.write.tagging);
  if (tagged.ok()) return {};
  LOG_ERROR("Put object tagging failed to destination, key: " + dest_key + ", error msg: " + tagged.errmsg_text());
  return TransferResponse::failed(tagged.errmsg_text());
}

void Agent::_abort_multipart_upload(const std::string& dest_key, const std::string& upload_id) {
  try {
    dest_client->abort_multipart_upload(dest_key, upload_id);
    LOG_DEBUG("Successfully cleared fragmented data, key = " + dest_key + ", upload id = " + upload_id);
  } catch (const std::exception& e) {
    LOG_ERROR("Failed to clear fragmented data, key: " + dest_key + ", upload id: " + upload_id +
              ", error msg: " + failure_args(e).repr());
  }
}
