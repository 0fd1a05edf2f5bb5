#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/failures.h"
#include "backend/http/rest_client.h"
#include "backend/types.h"

// The calls and answers that the object APIs of the S3-like services (OSS,
// COS) share. Calls point at the caller's bucket and key, which must outlive
// them.
namespace http {

// One page of a bucket listing by marker, page size and prefix, keys
// URL-encoded so that any key survives the XML answer.
Call list_objects_call(const std::string& bucket, const std::string& marker, std::optional<int> max_keys,
                       const std::string& prefix);

// A read of the whole object or of a range, pinned to an entity tag when
// the ask names one; the answer is held to the ask before its body is read.
Call get_object_call(const std::string& bucket, const std::string& key, const ReadAsk& ask);

// A bucket probe's answer: its status and headers.
ClientAnswer client_answer(const Response& response);

// The user metadata of a head answer: every header whose name, as the
// service wrote it, begins with `prefix` ("x-oss-meta-"), under the rest of
// that name, its case kept. The prefix test is case-sensitive, as the
// services write it: "X-Oss-Meta-Size" is no metadata of "x-oss-meta-".
StringMap user_metadata(const Headers& headers_as_sent, std::string_view prefix);

struct ObjectRead {
  Bytes body;
  // For a whole-object read: the CRC-64 of the bytes read and the one the
  // service announced (none when it sent none).
  std::optional<uint64_t> client_crc;
  std::optional<uint64_t> server_crc;
};

// Sends `call` through `send` and returns the body; for a whole-object read
// with its CRC-64, computed while the bytes arrive, and the one announced in
// the header `crc_header`. An announced CRC that is no number throws what
// `malformed` makes of the header's text.
ObjectRead object_read(const std::function<Response(const Call&)>& send, Call call, bool whole,
                       const char* crc_header, const std::function<Failure(const std::string& text)>& malformed);

}  // namespace http
