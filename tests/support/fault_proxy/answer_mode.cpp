/*
 * Turns a server's correct answers into the faulty ones an AnswerMode asks for. Helpers edit a
 * head as text, line by line, or classify a request by its method and target. bends_body says
 * whether a mode has to touch the body of an answer; bend_answer then builds the head, the body
 * and how to send them, while bend_answer_head changes a head alone. No state is kept between
 * calls, so the caller supplies the running count of object reads.
 */
#include "answer_mode.h"

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <map>

#include "http_stream.h"

namespace {

std::string lower(std::string s) {
  // The cast keeps bytes above 0x7f within the range std::tolower accepts; a negative char would
  // be undefined behaviour.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The head without the header `name` (every line of it).
std::string without_header(const std::string& head, const std::string& name) {
  // The colon is part of the match, so a header whose name merely begins with `name` stays.
  const std::string want = lower(name) + ":";
  std::string out;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    // `end` takes in the CRLF, so kept lines keep their terminators and the closing blank line is
    // copied as a line of its own.
    end = end == std::string::npos ? head.size() : end + 2;
    const std::string line = head.substr(start, end - start);
    // The line at 0 is the status line, kept whatever it says.
    if (start == 0 || lower(line.substr(0, want.size())) != want) out += line;
    start = end;
  }
  return out;
}

// The head with header `name` set to `value` (added before the blank line).
std::string with_header(const std::string& head, const std::string& name, const std::string& value) {
  // Removing first leaves the header there once, even if it came twice or in another case.
  std::string out = without_header(head, name);
  // Needs a head that ends in its blank line: two characters before the end is just after the last
  // header's CRLF.
  out.insert(out.size() - 2, name + ": " + value + "\r\n");
  return out;
}

// Replaces the first line only. `head` must hold a CRLF, since substr throws when find returns
// npos.
std::string with_status(const std::string& head, const std::string& status_line) {
  return status_line + head.substr(head.find("\r\n"));
}

// The numbers of a Content-Range; `last` is inclusive, so 0-99 is 100 bytes.
struct Range {
  long long first, last, total;
};

bool parse_range(const std::string& text, Range& r) {
  return std::sscanf(text.c_str(), "bytes %lld-%lld/%lld", &r.first, &r.last, &r.total) == 3;
}

std::string range_text(const Range& r) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(r.total);
}

}  // namespace

// Nothing ties this table to the switch in answer_mode_name, so a new mode needs its name in both.
// An unknown name gives nullopt, not kNone.
std::optional<AnswerMode> answer_mode_named(const std::string& name) {
  static const std::map<std::string, AnswerMode> modes = {
      {"none", AnswerMode::kNone},           {"range-200", AnswerMode::kRange200},
      {"chunked-200", AnswerMode::kChunked200}, {"shift-range", AnswerMode::kShiftRange},
      {"wrong-total", AnswerMode::kWrongTotal}, {"other-etag", AnswerMode::kOtherEtag},
      {"no-tag-count", AnswerMode::kNoTagCount},
      {"other-bytes", AnswerMode::kOtherBytes},    {"empty-complete", AnswerMode::kEmptyComplete},
      {"nul-key", AnswerMode::kNulKey},            {"weak-etag", AnswerMode::kWeakEtag},
      {"chunked-length", AnswerMode::kChunkedLength},
      {"no-length-close", AnswerMode::kNoLengthClose}, {"trickle", AnswerMode::kTrickle},
      {"huge-length", AnswerMode::kHugeLength},  {"huge-listing", AnswerMode::kHugeListing},
  };
  const auto found = modes.find(name);
  return found == modes.end() ? std::nullopt : std::optional<AnswerMode>(found->second);
}

const char* answer_mode_name(AnswerMode mode) {
  // Without a default, a compiler that warns about unhandled enumerators points at a mode left out
  // here.
  switch (mode) {
    case AnswerMode::kNone: return "none";
    case AnswerMode::kRange200: return "range-200";
    case AnswerMode::kChunked200: return "chunked-200";
    case AnswerMode::kShiftRange: return "shift-range";
    case AnswerMode::kWrongTotal: return "wrong-total";
    case AnswerMode::kOtherEtag: return "other-etag";
    case AnswerMode::kNoTagCount: return "no-tag-count";
    case AnswerMode::kOtherBytes: return "other-bytes";
    case AnswerMode::kEmptyComplete: return "empty-complete";
    case AnswerMode::kNulKey: return "nul-key";
    case AnswerMode::kWeakEtag: return "weak-etag";
    case AnswerMode::kChunkedLength: return "chunked-length";
    case AnswerMode::kNoLengthClose: return "no-length-close";
    case AnswerMode::kTrickle: return "trickle";
    case AnswerMode::kHugeLength: return "huge-length";
    case AnswerMode::kHugeListing: return "huge-listing";
  }
  return "?";
}

namespace {

// The request target's path and query ("/bucket/key?x=1").
std::string request_target(const std::string& request_head) {
  const auto sp1 = request_head.find(' ');
  const auto sp2 = request_head.find(' ', sp1 + 1);
  return sp1 == std::string::npos || sp2 == std::string::npos ? "" : request_head.substr(sp1 + 1, sp2 - sp1 - 1);
}

bool is_get(const std::string& request_head) { return request_head.rfind("GET ", 0) == 0; }

// A read of an object's bytes: a GET of a key, with no query.
bool reads_object(const std::string& request_head) {
  const std::string target = request_target(request_head);
  return is_get(request_head) && target.find('?') == std::string::npos && target.find('/', 1) != std::string::npos;
}

bool reads_tags_or_acl(const std::string& request_head) {
  const std::string target = request_target(request_head);
  const auto query = target.find('?');
  if (!is_get(request_head) || query == std::string::npos) return false;
  // The added "&" lets the first parameter match like later ones: "?acl" is searched as "&acl",
  // while "x-acl" does not match.
  const std::string q = "&" + target.substr(query + 1);
  return q.find("&tagging") != std::string::npos || q.find("&acl") != std::string::npos;
}

// A page of a bucket listing: a GET of the bucket alone, with a query that
// names no sub-resource.
bool lists_bucket(const std::string& request_head) {
  const std::string target = request_target(request_head);
  const auto query = target.find('?');
  if (!is_get(request_head) || query == std::string::npos) return false;
  // A slash before the query must be the last character of the path: "/b/?x" has it at 2 and the
  // query at 3, so it passes, while "/b/k?x" has the query at 4. Slashes inside the query, as in
  // "/b?prefix=a/", don't count.
  if (target.find('/', 1) < query && target.find('/', 1) + 1 != query) return false;  // a key
  const std::string q = "&" + target.substr(query + 1);
  for (const char* sub : {"&acl", "&tagging", "&uploads", "&location", "&versioning", "&policy", "&cors"})
    if (q.find(sub) != std::string::npos) return false;
  return true;
}

bool carries_body(const std::string& answer_head) {
  const int status = response_status(answer_head);
  return (status == 200 || status == 206) && header_value(answer_head, "Content-Length") != "0";
}

}  // namespace

// Ask this before bend_answer, which doesn't check again that the mode fits: a kChunked200 answer
// other than a 206 would keep its head but get a chunked body.
bool bends_body(AnswerMode mode, const std::string& request_head, const std::string& answer_head) {
  const int status = response_status(answer_head);
  switch (mode) {
    case AnswerMode::kChunked200: return status == 206;
    case AnswerMode::kChunkedLength:
    case AnswerMode::kNoLengthClose:
    case AnswerMode::kTrickle: return reads_object(request_head) && carries_body(answer_head);
    case AnswerMode::kHugeLength: return reads_tags_or_acl(request_head) && status == 200;
    case AnswerMode::kHugeListing: return lists_bucket(request_head) && status == 200;
    default: return false;
  }
}

BentAnswer bend_answer(AnswerMode mode, const std::string& request_head, const std::string& answer_head,
                       std::string body, uint64_t object_read) {
  constexpr size_t kChunkedExtraBytes = 4 << 20;
  constexpr size_t kOffBy = 1000;
  constexpr size_t kMostBeforeClose = 100 << 10;
  constexpr uint64_t kListingFiller = 200ull << 20;
  // Both framing headers go, so that each mode below that starts from `plain` states its own
  // framing.
  const std::string plain = without_header(without_header(answer_head, "Transfer-Encoding"), "Content-Length");
  BentAnswer bent;
  switch (mode) {
    case AnswerMode::kChunked200:
      bent.head = bend_answer_head(mode, request_head, answer_head);
      bent.body = chunked_body(body, kChunkedExtraBytes);
      break;
    case AnswerMode::kChunkedLength: {
      // The announced length stays the true one; the chunks carry fewer
      // bytes, or more when there are too few to take any away.
      bent.head = with_header(with_header(plain, "Content-Length", std::to_string(body.size())), "Transfer-Encoding",
                              "chunked");
      // 5000 bytes keep 4000, and 10 keep 5, since at most half is taken away. With 0 or 1 byte
      // nothing is, and `kept` equal to the full size makes the next line add 1000 bytes instead.
      const size_t kept = body.size() > 1 ? body.size() - std::min(kOffBy, body.size() / 2) : body.size();
      bent.body = chunked_body(body.substr(0, kept), kept == body.size() ? kOffBy : 0);
      break;
    }
    case AnswerMode::kNoLengthClose:
      bent.head = with_status(without_header(plain, "Content-Range"), "HTTP/1.1 200 OK");
      // With neither length nor chunks, the end of the connection is what ends the body, so the
      // client gets no sign in the framing that half is missing.
      bent.head = with_header(bent.head, "Connection", "close");
      // A body of 300 KiB is cut to 100 KiB, one of 10 KiB to 5 KiB.
      bent.body = body.substr(0, std::min(kMostBeforeClose, body.size() / 2));
      bent.close_after = true;
      break;
    case AnswerMode::kTrickle:
      // The length is taken before the body is moved from on the next line.
      bent.head = with_header(plain, "Content-Length", std::to_string(body.size()));
      bent.body = std::move(body);
      if (object_read % 3 == 0) bent.byte_gap_ms = 100;
      break;
    case AnswerMode::kHugeLength:
      bent.head = with_header(with_header(plain, "Content-Length", "100000000000"), "Connection", "close");
      bent.body = std::move(body);
      // Closing ends the wait for bytes that were announced but will not come.
      bent.close_after = true;
      break;
    case AnswerMode::kHugeListing:
      bent.head = with_header(plain, "Transfer-Encoding", "chunked");
      // The last closing tag is normally the root element's, so the blanks fall inside the root
      // and the XML stays well formed. The position must be found before `body` is moved.
      bent.filler_at = body.rfind("</");
      if (bent.filler_at == std::string::npos) bent.filler_at = body.size();
      // Only the count is stored here, so the answer doesn't hold 200 MiB in memory.
      bent.filler = kListingFiller;
      bent.body = std::move(body);
      break;
    default:
      bent.head = bend_answer_head(mode, request_head, answer_head);
      bent.body = std::move(body);
  }
  return bent;
}

std::string chunked_body(const std::string& bytes, size_t extra) {
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + data + "\r\n";
  };
  // Empty input must add no chunk, because a chunk of size 0 marks the end of the body.
  std::string out = bytes.empty() ? "" : chunk(bytes);
  const std::string filler(64 * 1024, 'z');
  // Sent in pieces of up to 64 KiB: 70000 extra bytes make chunks of 65536 and 4464.
  for (size_t sent = 0; sent < extra; sent += filler.size()) out += chunk(filler.substr(0, std::min(filler.size(), extra - sent)));
  return out + "0\r\n\r\n";
}

std::string bend_answer_head(AnswerMode mode, const std::string& request_head, const std::string& answer_head) {
  const bool partial = response_status(answer_head) == 206;
  Range range{};
  const bool has_range = parse_range(header_value(answer_head, "Content-Range"), range);
  switch (mode) {
    case AnswerMode::kNone: return answer_head;
    case AnswerMode::kRange200:
      // An answer that isn't a 206 has nothing partial to hide and passes unchanged.
      if (!partial) return answer_head;
      return with_status(without_header(answer_head, "Content-Range"), "HTTP/1.1 200 OK");
    case AnswerMode::kChunked200:
      if (!partial) return answer_head;
      // Content-Length must go too, as the chunked body runs past it.
      return with_header(with_status(without_header(without_header(answer_head, "Content-Range"), "Content-Length"),
                                     "HTTP/1.1 200 OK"),
                         "Transfer-Encoding", "chunked");
    case AnswerMode::kShiftRange:
      if (!partial || !has_range) return answer_head;
      // "bytes 0-99/500" becomes "bytes 1-100/500", though the body still starts at byte 0.
      return with_header(answer_head, "Content-Range", range_text({range.first + 1, range.last + 1, range.total}));
    case AnswerMode::kWrongTotal:
      if (!partial || !has_range) return answer_head;
      // "bytes 0-99/500" becomes "bytes 0-99/100", as if the object ended with this part.
      return with_header(answer_head, "Content-Range", range_text({range.first, range.last, range.last + 1}));
    case AnswerMode::kOtherEtag:
      if (header_value(request_head, "If-Match").empty() || header_value(answer_head, "ETag").empty())
        return answer_head;
      return with_header(answer_head, "ETag", "\"00000000000000000000000000000000\"");
    case AnswerMode::kNoTagCount: return without_header(answer_head, "x-amz-tagging-count");
    case AnswerMode::kWeakEtag: {
      const std::string etag = header_value(answer_head, "ETag");
      // A tag that is already weak stays, or it would become W/W/"...".
      if (etag.empty() || etag.rfind("W/", 0) == 0) return answer_head;
      return with_header(answer_head, "ETag", "W/" + etag);
    }
    default: return answer_head;  // the modes that rewrite bodies bend their heads in bend_answer
  }
  return answer_head;
}
