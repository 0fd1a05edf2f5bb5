#include "answer_mode.h"

#include <cctype>
#include <cstdlib>
#include <map>

#include "http_stream.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The head without the header `name` (every line of it).
std::string without_header(const std::string& head, const std::string& name) {
  const std::string want = lower(name) + ":";
  std::string out;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    end = end == std::string::npos ? head.size() : end + 2;
    const std::string line = head.substr(start, end - start);
    if (start == 0 || lower(line.substr(0, want.size())) != want) out += line;
    start = end;
  }
  return out;
}

// The head with header `name` set to `value` (added before the blank line).
std::string with_header(const std::string& head, const std::string& name, const std::string& value) {
  std::string out = without_header(head, name);
  out.insert(out.size() - 2, name + ": " + value + "\r\n");
  return out;
}

std::string with_status(const std::string& head, const std::string& status_line) {
  return status_line + head.substr(head.find("\r\n"));
}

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

std::optional<AnswerMode> answer_mode_named(const std::string& name) {
  static const std::map<std::string, AnswerMode> modes = {
      {"none", AnswerMode::kNone},           {"range-200", AnswerMode::kRange200},
      {"chunked-200", AnswerMode::kChunked200}, {"shift-range", AnswerMode::kShiftRange},
      {"wrong-total", AnswerMode::kWrongTotal}, {"other-etag", AnswerMode::kOtherEtag},
      {"no-tag-count", AnswerMode::kNoTagCount},
      {"other-bytes", AnswerMode::kOtherBytes},    {"empty-complete", AnswerMode::kEmptyComplete},
      {"nul-key", AnswerMode::kNulKey},            {"weak-etag", AnswerMode::kWeakEtag},
  };
  const auto found = modes.find(name);
  return found == modes.end() ? std::nullopt : std::optional<AnswerMode>(found->second);
}

const char* answer_mode_name(AnswerMode mode) {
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
  }
  return "?";
}

bool bends_body(AnswerMode mode, const std::string& answer_head) {
  return mode == AnswerMode::kChunked200 && response_status(answer_head) == 206;
}

std::string chunked_body(const std::string& bytes, size_t extra) {
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + data + "\r\n";
  };
  std::string out = bytes.empty() ? "" : chunk(bytes);
  const std::string filler(64 * 1024, 'z');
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
      if (!partial) return answer_head;
      return with_status(without_header(answer_head, "Content-Range"), "HTTP/1.1 200 OK");
    case AnswerMode::kChunked200:
      if (!partial) return answer_head;
      return with_header(with_status(without_header(without_header(answer_head, "Content-Range"), "Content-Length"),
                                     "HTTP/1.1 200 OK"),
                         "Transfer-Encoding", "chunked");
    case AnswerMode::kShiftRange:
      if (!partial || !has_range) return answer_head;
      return with_header(answer_head, "Content-Range", range_text({range.first + 1, range.last + 1, range.total}));
    case AnswerMode::kWrongTotal:
      if (!partial || !has_range) return answer_head;
      return with_header(answer_head, "Content-Range", range_text({range.first, range.last, range.last + 1}));
    case AnswerMode::kOtherEtag:
      if (header_value(request_head, "If-Match").empty() || header_value(answer_head, "ETag").empty())
        return answer_head;
      return with_header(answer_head, "ETag", "\"00000000000000000000000000000000\"");
    case AnswerMode::kNoTagCount: return without_header(answer_head, "x-amz-tagging-count");
    case AnswerMode::kWeakEtag: {
      const std::string etag = header_value(answer_head, "ETag");
      if (etag.empty() || etag.rfind("W/", 0) == 0) return answer_head;
      return with_header(answer_head, "ETag", "W/" + etag);
    }
    default: return answer_head;
  }
  return answer_head;
}
