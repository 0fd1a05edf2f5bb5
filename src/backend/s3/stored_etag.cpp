/*
 * Checks a write by bringing the answered entity tag and the sent Content-MD5 to the same form,
 * hex MD5, and throwing when they differ. A tag that is no plain MD5 is only logged.
 */
#include "backend/s3/stored_etag.h"

#include <mutex>

#include "backend/http/read_check.h"
#include "common/crypto.h"
#include "common/failures.h"
#include "common/log.h"

namespace {

void note_unprovable_etags(const std::string& etag) {
  static std::once_flag said;
  // The flag is shared by all threads, so the message shows just the tag of whichever write came
  // first.
  std::call_once(said, [&] {
    LOG_INFO("The destination's entity tags cannot be compared with the MD5 of the bytes sent (" +
             (etag.empty() ? std::string("it sent none") : "it sent " + etag) +
             "); each write stands on the Content-MD5 that the destination checks");
  });
}

}  // namespace

void prove_stored_etag(const char* operation, const std::optional<std::string>& answered_etag,
                       const std::string& content_md5) {
  const std::string stored_md5 = http::plain_md5_of(answered_etag ? http::unquoted(*answered_etag) : std::string());
  if (stored_md5.empty()) return note_unprovable_etags(answered_etag.value_or(""));
  const auto digest = crypto::base64_decode(content_md5);
  if (!digest) return;
  const std::string sent = crypto::hex(*digest);
  if (stored_md5 == sent) return;
  throw unproven_write(std::string(operation) + ": the destination answered entity tag " + *answered_etag +
                       " for bytes whose MD5 is " + sent);
}

Failure unproven_write(std::string message) {
  // The constructor gets a copy because the text is still needed below, where it replaces whatever
  // message the constructor set.
  Failure failure(message, FailureCode::Unavailable);
  failure.service = NUV_SERVER;
  failure.message = std::move(message);  // the record's text as it stands
  return failure;
}
