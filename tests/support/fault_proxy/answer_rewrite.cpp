#include "answer_rewrite.h"

#include <cctype>
#include <functional>

#include "http_stream.h"

namespace {

std::string request_target(const std::string& head) {
  const size_t from = head.find(' ') + 1;
  return head.substr(from, head.find(' ', from) - from);
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The value of query parameter `name` ("" for one without a value); nullopt when absent.
std::optional<std::string> query_value(const std::string& target, const std::string& name) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  const std::string query = target.substr(q + 1);
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const size_t eq = item.find('=');
    if (item.substr(0, eq) == name) return eq == std::string::npos ? "" : item.substr(eq + 1);
    start = end + 1;
  }
  return std::nullopt;
}

bool has_query(const std::string& target, const std::string& name) { return query_value(target, name).has_value(); }

// Every other key, the same keys on every try: the server's way with them.
bool picked(const std::string& target) { return std::hash<std::string>{}(path_of(target)) % 2 == 0; }

std::string whole_answer(const std::string& status_line, const std::string& headers, const std::string& body) {
  return status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The head with its Content-Length replaced by `length` (and no other framing).
std::string with_length(const std::string& head, size_t length) {
  std::string out;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    end = end == std::string::npos ? head.size() : end + 2;
    const std::string line = head.substr(start, end - start);
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line != "\r\n" && lower.rfind("content-length:", 0) != 0 && lower.rfind("transfer-encoding:", 0) != 0)
      out += line;
    start = end;
  }
  return out + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The body of an answer as relayed (chunk framing included when chunked).
std::string payload_of(const std::string& answer_head, const std::string& relayed) {
  if (!header_has_token(answer_head, "Transfer-Encoding", "chunked")) return relayed;
  std::string out;
  for (size_t at = 0; at < relayed.size();) {
    const size_t line_end = relayed.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const size_t size = std::stoul(relayed.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    out.append(relayed, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return out;
}

bool is_listing(const std::string& head) {
  const std::string target = request_target(head);
  const std::string path = path_of(target);
  // Path style: "/bucket" or "/bucket/", no key, no sub-resource.
  return request_method(head) == "GET" && path.find('/', 1) >= path.size() - 1 && !has_query(target, "acl") &&
         !has_query(target, "uploads") && !has_query(target, "tagging");
}

}  // namespace

std::optional<std::string> answer_in_place(AnswerMode mode, const std::string& request_head) {
  const std::string target = request_target(request_head);
  const std::string method = request_method(request_head);
  switch (mode) {
    case AnswerMode::kOtherBytes:
      // A write the server claims to have stored as other bytes than it
      // was sent: their MD5 comes back, and nothing is stored.
      if (method != "PUT" || has_query(target, "tagging") || has_query(target, "acl") || !picked(target))
        return std::nullopt;
      return whole_answer("HTTP/1.1 200 OK", "ETag: \"0123456789abcdef0123456789abcdef\"\r\n", "");
    case AnswerMode::kEmptyComplete:
      if (method != "POST" || !has_query(target, "uploadId") || !picked(target)) return std::nullopt;
      return whole_answer("HTTP/1.1 200 OK", "", "");
    case AnswerMode::kWeakEtag:
      // If-Match compares strongly: a weak tag never matches.
      if (header_value(request_head, "If-Match").rfind("W/", 0) != 0) return std::nullopt;
      return whole_answer("HTTP/1.1 412 Precondition Failed", "Content-Type: application/xml\r\n",
                          "<Error><Code>PreconditionFailed</Code><Message>weak</Message></Error>");
    default: return std::nullopt;
  }
}

bool rewrites_answer(AnswerMode mode, const std::string& request_head, const std::string& answer_head) {
  const std::string target = request_target(request_head);
  switch (mode) {
    case AnswerMode::kEmptyComplete:
      return request_method(request_head) == "POST" && has_query(target, "uploadId") &&
             response_status(answer_head) == 200;
    case AnswerMode::kNulKey:
      return is_listing(request_head) && query_value(target, "marker").value_or("").empty() &&
             response_status(answer_head) == 200;
    default: return false;
  }
}

std::string rewritten_answer(AnswerMode mode, const std::string& request_head, const std::string& answer_head,
                             const std::string& body) {
  switch (mode) {
    case AnswerMode::kEmptyComplete: {
      // The upload was completed, but the answer is a gateway's page.
      const std::string page = "<html><body><h1>200 OK</h1></body></html>";
      return with_length(answer_head, page.size()) + page;
    }
    case AnswerMode::kNulKey: {
      // One more key on the first page, before the others so that the
      // page's last key stays the one it was: "n", NUL, "ul".
      const bool encoded = has_query(request_target(request_head), "encoding-type");
      const std::string entry = std::string("<Contents><Key>") + (encoded ? "n%00ul" : "n&#0;ul") +
                                "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><ETag>&quot;"
                                "0123456789abcdef0123456789abcdef&quot;</ETag><Size>1</Size>"
                                "<StorageClass>STANDARD</StorageClass></Contents>";
      std::string out = payload_of(answer_head, body);
      const size_t at = out.find("<Contents>");
      if (at != std::string::npos) out.insert(at, entry);
      return with_length(answer_head, out.size()) + out;
    }
    default: return answer_head + body;
  }
}
