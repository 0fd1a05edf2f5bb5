/*
 * Decides whether the answer to an object read proves that it holds the bytes asked for. The
 * entity tag is compared first, then the status selects the whole-object or the partial check.
 * Each check throws at the first contradiction and returns quietly otherwise. Facts that the ask
 * leaves unknown, such as the object's size, are skipped rather than failed.
 */
#include "backend/http/read_check.h"

#include <cctype>
#include <charconv>

#include "common/failures.h"

namespace http {

namespace {

// Accepts a number only if it fills [from, to) entirely: "12x" stops early and fails, an overflow
// sets ec, and a negative value is refused because from_chars does read a minus sign.
bool read_number(const std::string& text, size_t from, size_t to, int64_t& out) {
  if (from >= to) return false;
  const auto [end, ec] = std::from_chars(text.data() + from, text.data() + to, out);
  return ec == std::errc() && end == text.data() + to && out >= 0;
}

[[noreturn]] void fail_answer(const std::string& what) {
  throw content_mismatch("GetObject: " + what);
}

// Sets the status to 412 whatever the service answered, so that callers handle a replaced object
// in one way, whether the service or this check noticed it.
[[noreturn]] void fail_replaced(const std::string& sent, const std::string& pinned) {
  Failure failure("GetObject: the answer carries entity tag " + sent + " where the read was pinned to " + pinned,
                  FailureCode::PreconditionFailed);
  failure.status = Value(PRECONDITION_FAILED);
  failure.error_code = "PreconditionFailed";
  throw failure;
}

void check_pin(const ReadAsk& ask, const Response& r) {
  if (!ask.if_match) return;
  const std::string* etag = r.header("etag");
  if (!etag) fail_answer("the answer to a pinned read names no entity tag");
  if (!same_entity_tag(*etag, *ask.if_match)) fail_replaced(*etag, *ask.if_match);
}

void check_whole(const ReadAsk& ask, const Response& r) {
  if (r.status != 200) fail_answer("a read of the whole object was answered with status " + std::to_string(r.status));
  // An answer that announces no length (chunked) is held to the size by
  // its count, as it arrives.
  if (ask.object_size >= 0 && r.announced_length >= 0 && r.announced_length != ask.object_size)
    fail_answer("a read of the whole object announced " + std::to_string(r.announced_length) + " bytes of " +
                std::to_string(ask.object_size));
}

void check_partial(const ReadAsk& ask, const Response& r) {
  const auto range = parse_content_range(r.header("content-range"));
  if (!range) fail_answer("a partial answer without a valid Content-Range");
  // Compared only when the ask names both ends; a range with an open end is held to the checks
  // below alone.
  if (ask.first && ask.last && (range->first != *ask.first || range->last != *ask.last))
    fail_answer("asked for bytes " + std::to_string(*ask.first) + "-" + std::to_string(*ask.last) + ", got " +
                std::to_string(range->first) + "-" + std::to_string(range->last));
  // Positions count from 0, so the last byte must lie below the total: "0-9/10" passes and
  // "0-10/10" fails. A total of 0 can never pass.
  if (range->last < range->first || range->last >= range->total)
    fail_answer("an impossible Content-Range " + *r.header("content-range"));
  if (ask.object_size >= 0 && range->total != ask.object_size)
    fail_answer("the Content-Range names an object of " + std::to_string(range->total) + " bytes, the head " +
                std::to_string(ask.object_size));
  // Both ends are inclusive, hence the + 1: bytes 5-9 are 5 bytes.
  if (r.announced_length >= 0 && r.announced_length != range->last - range->first + 1)
    fail_answer("a partial answer of " + std::to_string(r.announced_length) + " bytes for the range " +
                *r.header("content-range"));
}

}  // namespace

std::optional<int64_t> ReadAsk::expected_bytes() const {
  if (first && last) return *last - *first + 1;
  // A range with an open end gives nullopt even when the object's size is known.
  if (!ranged() && object_size >= 0) return object_size;
  return std::nullopt;
}

std::optional<ContentRange> parse_content_range(const std::string* header) {
  static const std::string unit = "bytes ";
  if (!header || header->rfind(unit, 0) != 0) return std::nullopt;
  const std::string& text = *header;
  const size_t dash = text.find('-', unit.size());
  const size_t slash = text.find('/', unit.size());
  // A dash found after the slash belongs to no range, and would make the middle number's bounds
  // run backwards.
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return std::nullopt;
  ContentRange range;
  if (!read_number(text, unit.size(), dash, range.first) || !read_number(text, dash + 1, slash, range.last) ||
      !read_number(text, slash + 1, text.size(), range.total))
    return std::nullopt;
  return range;
}

std::string unquoted(const std::string& etag) {
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one. A weak tag begins with W, so it comes back unchanged.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return etag;
}

// Quotes must be removed beforehand: a quoted MD5 is 34 characters long and would yield the empty
// string.
std::string plain_md5_of(const std::string& unquoted_etag) {
  if (unquoted_etag.size() != 32 || unquoted_etag.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return "";
  std::string lower = unquoted_etag;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool same_entity_tag(const std::string& a, const std::string& b) {
  const std::string x = unquoted(a);
  const std::string y = unquoted(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i]))) return false;
  return true;
}

void check_read_answer(const ReadAsk& ask, const Response& r) {
  // Comes before the size checks, so that a replaced object of another length is reported as a
  // failed precondition and not as a content mismatch.
  check_pin(ask, r);
  if (!ask.ranged()) return check_whole(ask, r);
  if (r.status == 206) return check_partial(ask, r);
  // A 200 to a ranged read is the whole object: good only when the whole
  // object is what was asked for.
  const bool asks_whole = ask.first == 0 && ask.last && ask.object_size >= 0 && *ask.last == ask.object_size - 1;
  if (r.status == 200 && asks_whole) return check_whole(ask, r);
  fail_answer("the service ignored the range " + ask.range + " (status " + std::to_string(r.status) + ")");
}

}  // namespace http
