#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Ways in which the proxy bends the answers of a server that speaks S3
// correctly into those of servers that do not, as real gateways and
// S3-compatible servers do. Each applies to every answer it fits.
enum class AnswerMode {
  kNone,
  kRange200,    // a partial answer becomes a 200 without Content-Range (the asked bytes only)
  kChunked200,  // a partial answer becomes a chunked 200 that runs on past the asked bytes
  kShiftRange,  // a partial answer's Content-Range names bytes one further on
  kWrongTotal,  // a partial answer's Content-Range names its last byte + 1 as the total
  kOtherEtag,   // the answer to a read pinned with If-Match carries another entity tag
  kNoTagCount,  // no x-amz-tagging-count in any answer
  // Modes that answer in place or rewrite bodies (answer_rewrite.h):
  kOtherBytes,     // every other key's writes answer the MD5 of other bytes, storing nothing
  kEmptyComplete,  // every other key's Complete answers an empty 200, storing nothing; the rest an HTML page
  kNulKey,         // the first listing page holds one more key, "n", NUL, "ul"
  kWeakEtag,       // entity tags are weak (W/"..."), and If-Match with a weak tag is refused (412)
  // Object reads (GETs without a query) whose answers bring a body:
  kChunkedLength,  // chunked, keeping a Content-Length the chunks belie (1000 bytes short, or long)
  kNoLengthClose,  // a 200 with neither length nor range, closed after half the body (at most 100 KiB)
  kTrickle,        // every third one sent at 10 bytes a second after its head
  // Answers that hold no object bytes:
  kHugeLength,   // tag and ACL answers announce 10^11 bytes, send theirs and close
  kHugeListing,  // listing pages grow by 200 MB of blanks, made as they are sent
};

std::optional<AnswerMode> answer_mode_named(const std::string& name);
const char* answer_mode_name(AnswerMode mode);

// The answer head as the mode has it, for `request_head`; `answer_head` is
// the upstream's. For the modes that rewrite the body, see bend_answer.
std::string bend_answer_head(AnswerMode mode, const std::string& request_head, const std::string& answer_head);

// Whether the mode rewrites the body of this answer (kChunked200 on a 206,
// and the modes below it in AnswerMode on the answers they fit).
bool bends_body(AnswerMode mode, const std::string& request_head, const std::string& answer_head);

// An answer as a body-rewriting mode sends it: `head`, then `body`; for
// kHugeListing `body` up to `filler_at`, `filler` blanks in chunks, then
// the rest of `body`. `byte_gap_ms` spaces the body's bytes one by one;
// `close_after` ends the connection once sent.
struct BentAnswer {
  std::string head;
  std::string body;
  size_t filler_at = 0;
  uint64_t filler = 0;
  int byte_gap_ms = 0;
  bool close_after = false;
};
// `body` is the upstream's (its raw bytes, chunk framing removed);
// `object_read` counts the object reads seen so far, this one included.
BentAnswer bend_answer(AnswerMode mode, const std::string& request_head, const std::string& answer_head,
                       std::string body, uint64_t object_read);

// The chunked form of `bytes` then `extra` bytes more, with the closing chunk.
std::string chunked_body(const std::string& bytes, size_t extra);
