#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/http/transport.h"

namespace http {

// What a read of an object's bytes asked for. Its answer is held to it: a
// shortcut that trusts an answer only pays off when the answer proves it
// carries exactly the bytes asked for, of the version asked for.
struct ReadAsk {
  std::string range;                    // the Range header sent; empty for the whole object
  std::optional<int64_t> first;         // the range's ends, when it names both
  std::optional<int64_t> last;
  int64_t object_size = -1;             // the object's size from its head; -1 when unknown
  std::optional<std::string> if_match;  // the entity tag the read is pinned to, as sent

  bool ranged() const { return !range.empty(); }
  // How many bytes the answer must bring: the range's, or the object's
  // size for a read of all of it; nullopt when neither is known.
  std::optional<int64_t> expected_bytes() const;
};

// "Content-Range: bytes <first>-<last>/<total>" read strictly; nullopt for
// anything else (a "*" total included).
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
};
std::optional<ContentRange> parse_content_range(const std::string* header);

// The entity tag without its enclosing double quotes (unchanged without them).
std::string unquoted(const std::string& etag);

// The lower-case MD5 that an entity tag of 32 hex digits (quotes removed)
// names; empty for any other tag, such as a multipart upload's or one a
// service encrypting with its own keys answers.
std::string plain_md5_of(const std::string& unquoted_etag);

// Whether two entity tags name the same version: equal once their quotes
// are removed, hex digits compared without regard to case (some services
// answer upper-case hex where their listings and heads differ).
bool same_entity_tag(const std::string& a, const std::string& b);

// Throws a Failure when a successful answer to `ask` does not prove that it
// holds the asked bytes of the pinned version:
// - a ranged read needs a 206 whose Content-Range names exactly the asked
//   first and last byte and the object's size, or a 200 of the whole object
//   when the range covers all of it;
// - a read of the whole object needs a 200 of the object's size;
// - a pinned read needs the pinned entity tag in the answer; another one
//   fails like the 412 of a service that honours If-Match.
void check_read_answer(const ReadAsk& ask, const Response& response);

// The status of a read refused because the object is no longer the pinned version.
inline constexpr long PRECONDITION_FAILED = 412;

}  // namespace http
