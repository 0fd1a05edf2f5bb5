#include "migration/transfer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "backend/http/read_check.h"
#include "backend/retry_policy.h"
#include "common/failures.h"
#include "common/body_buffers.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/utils.h"
#include "migration/part_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A folder marker: a key ending in "/" that holds no data is written empty
// without reading it. A key ending in "/" that holds data is copied like any other.
bool is_empty_folder_marker(const std::string& key, int64_t size) {
  return size == 0 && !key.empty() && key.back() == '/';
}

constexpr const char* BODY_DAMAGED_TEXT =
    "The bytes read differ from the source's MD5 in every attempt; nothing was stored, key: ";
constexpr const char* READ_ENDED_EARLY_TEXT = "The read of the source ended before the object's last byte, key: ";
constexpr const char* PARTS_SOURCE_CHANGED_TEXT =
    "The source object was replaced while its parts were copied; nothing was stored, key: ";
constexpr const char* SINGLE_SOURCE_CHANGED_TEXT =
    "The source object was replaced while it was copied; nothing was stored, key: ";

// A read refused because the object no longer has the entity tag it was
// pinned to: trying again cannot change that.
bool source_changed(const ResultFields& result) { return !result.ok() && result.precondition_failed; }

// Pins a read to the version of the object the plan was made from: its
// entity tag (none when the source sent none) and its size.
ReadPin pin_of(const TransferPlan& plan) {
  if (!plan.entity_tag.empty()) return ReadPin(plan.entity_tag, plan.size);
  if (!plan.etag.empty()) return ReadPin("\"" + plan.etag + "\"", plan.size);
  return ReadPin(std::nullopt, plan.size);
}

// The failure text of a read that failed; `changed_text` stands for a
// replaced source.
template <class Result>
std::string read_failure_text(const Result& result, const std::string& key, const char* changed_text) {
  return source_changed(result) ? changed_text + key : result.errmsg_text();
}

// Up to TRANSFER_ATTEMPTS attempts of `call`, fewer when a failure proves
// another attempt useless (a replaced source, or one on which the client
// already spent its retries); returns the last result and the number of
// failed attempts before it.
template <class Call>
auto attempts(Call&& call) {
  auto result = call();
  int failed = 0;
  while (!result.ok() && !source_changed(result) && !result.retries_spent &&
         failed + 1 < retry::TRANSFER_ATTEMPTS) {
    ++failed;
    result = call();
  }
  if (!result.ok()) ++failed;
  return std::pair{std::move(result), failed};
}

}  // namespace

// Reads the body of a single-request copy into `body`: the bytes the head's
// read brought and the rest, pinned to the version they came from. Returns
// the failure text of a read that failed.
std::optional<std::string> Transfer::read_single_body(TransferPlan& plan, Bytes& body, int& failures) {
  const std::string& key = plan.key;
  const int64_t size = plan.size;
  body = std::move(plan.first_bytes);
  plan.first_bytes.clear();
  // The bytes read with the head are kept when they are the whole body, or
  // when the rest can be pinned to the version they came from.
  if (static_cast<int64_t>(body.size()) == size) return std::nullopt;
  const ReadPin pin = pin_of(plan);
  if (!pin.if_match) body.clear();
  const int64_t have = static_cast<int64_t>(body.size());
  const auto range = have > 0 ? std::optional<ByteRange>(ByteRange{have, size - 1}) : std::nullopt;
  auto [got, failed] = attempts([&] { return ctx_.source->download(key, size - have, range, pin); });
  failures += failed;
  if (!got.ok()) {
    const std::string text = read_failure_text(got, key, SINGLE_SOURCE_CHANGED_TEXT);
    LOG_ERROR("Download failed, key: " + key + ", error msg: " + text);
    return text;
  }
  if (have == 0) {
    body = std::move(got.value());
    return std::nullopt;
  }
  body.reserve(static_cast<size_t>(size));
  body += got.value();
  body_buffers::give_back(std::move(got.value()));
  return std::nullopt;
}

namespace {

// Services that encrypt objects give them entity tags shaped like an MD5
// that are none; that is said once per process, not for every object.
void note_tag_is_no_md5(const std::string& key) {
  static std::once_flag said;
  std::call_once(said, [&] {
    LOG_INFO("The entity tag of " + key +
             " is not the MD5 of its bytes (two reads agree); objects with such tags are copied as read");
  });
}

// Hashes a body as it arrives; a read sent again starts the hash afresh.
class HashingTap : public http::BodyTap {
 public:
  void begin() override { md5_.emplace(); }
  bool feed(std::string_view bytes) override {
    md5_->update(bytes);
    return true;
  }
  bool takes_body() const override { return true; }
  std::string finish() { return md5_ ? md5_->finish() : crypto::md5(""); }

 private:
  std::optional<crypto::Md5Stream> md5_;
};

// The bytes of a copy in parts hashed to `digest`, not the MD5 that the
// source's tag names. One more read, hashed only, tells a tag that is
// no MD5 of the bytes (both reads agree) from bytes damaged on their way.
// Returns the failure text when the parts read cannot be trusted.
std::optional<std::string> verify_streamed_md5(SourceBackend& source, const TransferPlan& plan,
                                               const std::string& digest) {
  LOG_DEBUG("The bytes read differ from the source's MD5, key: " + plan.key + ", read again to compare");
  HashingTap tap;
  const auto got = source.stream_download(plan.key, ByteRange{0, plan.size - 1}, pin_of(plan), tap);
  if (!got.ok()) return read_failure_text(got, plan.key, PARTS_SOURCE_CHANGED_TEXT);
  if (tap.finish() == digest) {
    note_tag_is_no_md5(plan.key);
    return std::nullopt;
  }
  LOG_ERROR("The bytes read differ from the source's MD5 and from a second read, key: " + plan.key);
  return std::string(BODY_DAMAGED_TEXT) + plan.key;
}

}  // namespace

// Reads the body and, when the source's entity tag is the MD5 of its bytes,
// checks the bytes against it: a body that differs was damaged on its way
// and is read once more. Where the two reads agree with each other but not
// with the tag, the tag is no MD5 of the bytes (encrypted objects have such
// tags) and the bytes are copied. Returns the failure text, if any.
std::optional<std::string> Transfer::read_checked_body(TransferPlan& plan, Bytes& body, std::string& digest,
                                                       int& failures) {
  if (auto failed = read_single_body(plan, body, failures)) return failed;
  digest = crypto::md5(body);
  const std::string expected = http::plain_md5_of(plan.etag);
  if (expected.empty() || crypto::hex(digest) == expected) return std::nullopt;
  ++failures;
  LOG_DEBUG("The bytes read differ from the source's MD5, key: " + plan.key + ", read again");
  const std::string first_digest = digest;
  if (auto failed = read_single_body(plan, body, failures)) return failed;
  digest = crypto::md5(body);
  if (crypto::hex(digest) == expected) return std::nullopt;
  if (digest == first_digest) {
    note_tag_is_no_md5(plan.key);
    return std::nullopt;
  }
  LOG_ERROR("The bytes read differ from the source's MD5 and from each other, key: " + plan.key);
  return std::string(BODY_DAMAGED_TEXT) + plan.key;
}

TransferResponse Transfer::migration(TransferPlan plan) {
  const std::string& key = plan.key;
  const std::string& dest_key = plan.dest_key;
  const int64_t size = plan.size;
  try {
    Bytes body;
    std::string digest;
    double download_time = 0;
    int download_failures = 0;
    const bool folder_marker = is_empty_folder_marker(key, size);
    if (!folder_marker) {
      const auto start = Clock::now();
      if (auto failed = read_checked_body(plan, body, digest, download_failures))
        return TransferResponse::failed(*failed);
      download_time = since(start);
      ctx_.slot->DownLoadPut(size);
    } else {
      digest = crypto::md5(body);
    }

    const auto upload_start = Clock::now();
    WriteArgs args = plan.write;
    args.content_md5 = crypto::base64(digest);
    auto [put, upload_failures] = attempts([&] { return ctx_.destination->upload(dest_key, body, args); });
    if (!put.ok()) {
      LOG_ERROR("Upload failed, key = " + dest_key + ", error msg: " + put.errmsg_text());
      return TransferResponse::failed(put.errmsg_text());
    }
    ctx_.slot->UpLoadPut(size);
    body_buffers::give_back(std::move(body));
    LOG_DEBUG("Migration successful, key: " + dest_key + ". Download: time = " + round_text(download_time, 4) +
              "s, retry_count = " + std::to_string(download_failures) + ". Upload: time = " +
              round_text(since(upload_start), 4) + "s, retry_count = " + std::to_string(upload_failures) + ".");
    return {};
  } catch (const std::exception& e) {
    return TransferResponse::failed(failure_args(e).repr());
  }
}

// The parts of one copy in parts, claimed one by one by the threads that
// copy them.
struct PartRun {
  int count = 0;
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  PartList parts;
  std::optional<TransferResponse> failure;

  // Keeps the entry of a copied part, or the first failure, after which no
  // further part starts. False once the run has failed.
  bool record(const TransferResponse& part, const PartList& copied) {
    std::lock_guard lock(mutex);
    if (part.status) {
      parts.insert(parts.end(), copied.begin(), copied.end());
      return !stop;
    }
    if (!failure) failure = part;
    stop = true;
    return false;
  }
};

TransferResponse Transfer::migration_chunks(const TransferPlan& plan) {
  const std::string& dest_key = plan.dest_key;
  const auto init = ctx_.destination->init_multipart(dest_key, plan.write);
  if (!init.ok()) return TransferResponse::failed(init.errmsg_text());
  const std::string upload_id = init.value();
  try {
    PartRun run;
    run.count = static_cast<int>((plan.size + plan.part_size - 1) / plan.part_size);
    if (ctx_.source->streams_download() && pin_of(plan).if_match) {
      stream_parts(plan, upload_id, run);
    } else {
      read_parts(plan, upload_id, run);
    }
    if (!run.failure && static_cast<int>(run.parts.size()) != run.count)
      run.failure = TransferResponse::failed("Only " + std::to_string(run.parts.size()) + " of " +
                                             std::to_string(run.count) + " parts were copied, key: " + plan.key);
    if (run.failure) {
      _abort_multipart_upload(dest_key, upload_id);
      return *run.failure;
    }
    std::sort(run.parts.begin(), run.parts.end(),
              [](const PartEntry& a, const PartEntry& b) { return a.PartNumber < b.PartNumber; });
    const auto done = ctx_.destination->complete_multipart_upload(dest_key, upload_id, run.parts);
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

// Reads each part with a ranged read of its own. The idle threads of this
// worker take parts too, as long as parts remain for them.
void Transfer::read_parts(const TransferPlan& plan, const std::string& upload_id, PartRun& run) {
  // Copies the next unclaimed part; false once none is left or one failed.
  auto copy_next_part = [&] {
    const int index = run.stop ? run.count : run.next++;
    if (index >= run.count) return false;
    const int64_t first = int64_t{index} * plan.part_size;
    const ByteRange range{first, std::min(first + plan.part_size - 1, plan.size - 1)};
    PartList copied;
    return run.record(migration_part(plan, upload_id, range, index + 1, copied), copied);
  };
  std::vector<std::jthread> helpers;
  do {
    while (ctx_.idle_threads && run.count - run.next > 1 && ctx_.idle_threads->try_borrow())
      helpers.emplace_back([&] {
        while (copy_next_part()) {
        }
        ctx_.idle_threads->give_back();
      });
  } while (copy_next_part());
}

// Reads the whole object with one request and copies each part as soon as
// its bytes are in: an idle thread of this worker takes it, else this thread
// copies it before it reads on (and, after a long upload, sends the read
// again from the next byte). A read that breaks off is sent again from the
// first byte not yet held, pinned to the same version; it fails the object
// after TRANSFER_ATTEMPTS reads in a row that brought no byte further.
void Transfer::stream_parts(const TransferPlan& plan, const std::string& upload_id, PartRun& run) {
  std::vector<std::jthread> helpers;
  auto store = [this, &plan, &upload_id, &run](int part_num, Bytes& body, PartRead read) {
    PartList copied;
    run.record(store_part(plan, upload_id, part_num, body, copied, read), copied);
    body_buffers::give_back(std::move(body));
  };
  int failed = 0;  // reads in a row that brought no byte further
  bool paused_too_long = false;
  auto part_start = Clock::now();
  // Parts arrive in order, so an MD5 entity tag is checked as they go by.
  const std::string expected_md5 = http::plain_md5_of(plan.etag);
  crypto::Md5Stream md5;
  PartStream stream(plan.size, plan.part_size, [&](int part_num, Bytes&& body) {
    ctx_.slot->DownLoadPut(static_cast<int64_t>(body.size()));
    if (!expected_md5.empty()) md5.update(body);
    const PartRead read{since(part_start), failed};
    part_start = Clock::now();
    // Shared, so that the bytes are still here when no thread can be started.
    auto part = std::make_shared<Bytes>(std::move(body));
    bool handed_on = false;
    if (ctx_.idle_threads && ctx_.idle_threads->try_borrow()) {
      try {
        helpers.emplace_back([this, store, part_num, read, part] {
          store(part_num, *part, read);
          ctx_.idle_threads->give_back();
        });
        handed_on = true;
      } catch (const std::exception& e) {
        ctx_.idle_threads->give_back();
        LOG_ERROR("No thread could take a part, key: " + plan.key + ", error msg: " + e.what());
      }
    }
    if (!handed_on) {
      const auto pause_start = Clock::now();
      store(part_num, *part, read);
      paused_too_long = since(pause_start) >= ctx_.longest_read_pause_s;
      if (paused_too_long) return false;
    }
    return !run.stop;
  });
  if (!plan.first_bytes.empty()) {
    stream.begin();
    stream.feed(plan.first_bytes);
  }
  while (!stream.complete() && !run.stop) {
    const int64_t from = stream.next_byte();
    stream.read_from(from);
    const auto got = ctx_.source->stream_download(plan.key, ByteRange{from, plan.size - 1}, pin_of(plan), stream);
    if (run.stop || stream.complete()) break;
    if (std::exchange(paused_too_long, false)) continue;  // a new read from the next byte
    const bool progressed = stream.next_byte() > from;
    if (progressed) failed = 0;
    const std::string text =
        got.ok() ? READ_ENDED_EARLY_TEXT + plan.key : read_failure_text(got, plan.key, PARTS_SOURCE_CHANGED_TEXT);
    // A read that brought nothing after the client spent its retries on it
    // is not sent again here.
    const bool spent = !got.ok() && got.retries_spent && !progressed;
    if (source_changed(got) || spent || ++failed >= retry::TRANSFER_ATTEMPTS) {
      LOG_ERROR("Download failed, key: " + plan.key + ", error msg: " + text);
      run.record(TransferResponse::failed(text), {});
      break;
    }
    LOG_ERROR("Download broke off, key: " + plan.key + ", at byte " + std::to_string(stream.next_byte()) +
              ", read again, error msg: " + text);
  }
  if (expected_md5.empty() || !stream.complete() || run.stop) return;
  const std::string digest = md5.finish();
  if (crypto::hex(digest) == expected_md5) return;
  if (auto failed_text = verify_streamed_md5(*ctx_.source, plan, digest))
    run.record(TransferResponse::failed(*failed_text), {});
}

TransferResponse Transfer::migration_part(const TransferPlan& plan, const std::string& upload_id, ByteRange range,
                                          int part_num, PartList& parts) {
  const std::string& key = plan.key;
  const std::string part_text = ", part num: " + std::to_string(part_num);
  try {
    const int64_t expected = *range.last - *range.first + 1;
    const auto download_start = Clock::now();
    // Every part is read from the same version: a source replaced while its
    // parts are copied fails the object instead of splicing two versions.
    const ReadPin pin = pin_of(plan);
    auto [got, download_failures] = attempts([&] { return ctx_.source->download(key, expected, range, pin); });
    if (!got.ok()) {
      const std::string text = read_failure_text(got, key, PARTS_SOURCE_CHANGED_TEXT);
      LOG_ERROR("Download part failed, key: " + key + part_text + ", error msg: " + text);
      return TransferResponse::failed(text);
    }
    const double download_time = since(download_start);
    ctx_.slot->DownLoadPut(expected);

    Bytes body = std::move(got.value());
    const TransferResponse stored =
        store_part(plan, upload_id, part_num, body, parts, {download_time, download_failures});
    body_buffers::give_back(std::move(body));
    return stored;
  } catch (const std::exception& e) {
    const std::string text = failure_args(e).repr();
    LOG_ERROR("Block migration failed, key: " + key + part_text + ", error msg: " + text);
    return TransferResponse::failed(text);
  }
}

// Uploads the bytes of part `part_num` and adds its entry to `parts`.
TransferResponse Transfer::store_part(const TransferPlan& plan, const std::string& upload_id, int part_num,
                                      const Bytes& body, PartList& parts, PartRead read) {
  const std::string& dest_key = plan.dest_key;
  const std::string part_text = ", part num: " + std::to_string(part_num);
  try {
    const std::string md5 = content_md5(body);
    const auto upload_start = Clock::now();
    auto [put, upload_failures] =
        attempts([&] { return ctx_.destination->upload_part(dest_key, upload_id, part_num, body, md5); });
    if (!put.ok()) {
      LOG_ERROR("Upload part failed, key: " + dest_key + part_text + ", error msg: " + put.errmsg_text());
      return TransferResponse::failed(put.errmsg_text());
    }
    ctx_.slot->UpLoadPut(static_cast<int64_t>(body.size()));
    LOG_DEBUG("Block migration successful, key: " + dest_key + part_text + ". Download: time = " +
              round_text(read.seconds, 4) + "s, retry count = " + std::to_string(read.failures) + ". Upload: time = " +
              round_text(since(upload_start), 4) + "s, retry count = " + std::to_string(upload_failures) + ".");
    parts.push_back(put.value());
    return {};
  } catch (const std::exception& e) {
    const std::string text = failure_args(e).repr();
    LOG_ERROR("Block migration failed, key: " + dest_key + part_text + ", error msg: " + text);
    return TransferResponse::failed(text);
  }
}

// Some S3 servers (the RADOS Gateway among them) store no tags sent with
// CreateMultipartUpload, so a part-by-part copy sets them once complete.
TransferResponse Transfer::tag_completed_upload(const TransferPlan& plan) {
  const std::string& dest_key = plan.dest_key;
  if (plan.write.tagging.empty()) return {};
  const auto tagged = ctx_.destination->put_object_tagging(dest_key, plan.write.tagging);
  if (tagged.ok()) return {};
  LOG_ERROR("Put object tagging failed to destination, key: " + dest_key + ", error msg: " + tagged.errmsg_text());
  return TransferResponse::failed(tagged.errmsg_text());
}

void Transfer::_abort_multipart_upload(const std::string& dest_key, const std::string& upload_id) {
  try {
    ctx_.destination->abort_multipart_upload(dest_key, upload_id);
    LOG_DEBUG("Successfully cleared fragmented data, key = " + dest_key + ", upload id = " + upload_id);
  } catch (const std::exception& e) {
    LOG_ERROR("Failed to clear fragmented data, key: " + dest_key + ", upload id: " + upload_id +
              ", error msg: " + failure_args(e).repr());
  }
}
