#pragma once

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
};

std::optional<AnswerMode> answer_mode_named(const std::string& name);
const char* answer_mode_name(AnswerMode mode);

// The answer head as the mode has it, for `request_head`; `answer_head` is
// the upstream's. A kChunked200 answer head announces chunked framing: its
// body is written by chunked_body.
std::string bend_answer_head(AnswerMode mode, const std::string& request_head, const std::string& answer_head);

// Whether the mode rewrites the body of this answer (kChunked200 on a 206).
bool bends_body(AnswerMode mode, const std::string& answer_head);
// The chunked body of a kChunked200 answer: the asked bytes, then
// `extra` bytes more, in chunks, with the closing chunk.
std::string chunked_body(const std::string& bytes, size_t extra);
