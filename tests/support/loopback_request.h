#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/request_to_sign.h"

// One request as a loopback test service reads it from its head: the
// method, the raw bucket and key (path style, "/bucket/key"), the decoded
// query, and the headers as sent, with Host and Authorization taken apart.
struct LoopbackRequest {
  std::string method;
  std::string bucket;
  std::string key;
  std::string path;  // decoded, "/" and all: the key of a virtual-host request
  signing::Pairs query;
  signing::Pairs headers;  // without Host and Authorization
  std::string host;
  std::string authorization;

  bool has(const char* name) const {
    return std::any_of(query.begin(), query.end(), [name](const auto& pair) { return pair.first == name; });
  }
  std::string param(const char* name) const {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return "";
  }
  std::optional<std::string> header(const char* lower_name) const {
    return signing::header_value(headers, lower_name);
  }

  // The same request sent virtual-host style to "<bucket>.<service host>":
  // the bucket is the host's first label and the whole path is the key.
  LoopbackRequest as_virtual_host() const {
    LoopbackRequest v = *this;
    v.bucket = host.substr(0, host.find('.'));
    v.key = path.substr(1);
    return v;
  }

  static std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  static LoopbackRequest parse(const std::string& head) {
    LoopbackRequest p;
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    p.method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    p.path = decode(path);
    if (q != std::string::npos) p.parse_query(target.substr(q + 1));
    const auto slash = path.find('/', 1);
    p.bucket = decode(path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    if (slash != std::string::npos) p.key = decode(path.substr(slash + 1));
    for (size_t at = line_end + 2; at < head.size();) {
      const auto end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string h = head.substr(at, end - at);
      const auto colon = h.find(':');
      const std::string name = h.substr(0, colon);
      const std::string value = signing::trim(h.substr(colon + 1));
      const std::string lower = signing::lower(name);
      if (lower == "authorization")
        p.authorization = value;
      else if (lower == "host")
        p.host = value;
      else
        p.headers.emplace_back(name, value);
      at = end + 2;
    }
    return p;
  }

 private:
  void parse_query(const std::string& text) {
    for (size_t start = 0; start <= text.size();) {
      const auto amp = std::min(text.find('&', start), text.size());
      const std::string pair = text.substr(start, amp - start);
      const auto eq = pair.find('=');
      if (!pair.empty())
        query.emplace_back(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
      start = amp + 1;
    }
  }
};

// The inclusive byte span that a Range header value ("bytes=first-last",
// "bytes=first-" or the suffix "bytes=-count") asks of a body of `size`
// bytes; nullopt when it starts past the end.
inline std::optional<std::pair<size_t, size_t>> range_span(const std::string& range, size_t size) {
  const auto dash = range.find('-');
  const std::string from = range.substr(6, dash - 6), to = range.substr(dash + 1);
  const size_t first = from.empty() ? size - std::min<size_t>(std::stoul(to), size) : std::stoul(from);
  const size_t last = from.empty() || to.empty() ? size - 1 : std::min<size_t>(std::stoul(to), size - 1);
  if (first >= size) return std::nullopt;
  return std::make_pair(first, last);
}

// One listing page of `objects` (a map by key, in code-point order): the
// entries after `marker` whose keys begin with `prefix`, at most `max_keys`;
// `truncated` tells whether more follow.
template <class Map>
std::vector<typename Map::const_iterator> listing_page(const Map& objects, const std::string& marker,
                                                       const std::string& prefix, int max_keys, bool& truncated) {
  std::vector<typename Map::const_iterator> page;
  truncated = false;
  for (auto it = objects.upper_bound(marker); it != objects.end(); ++it) {
    if (it->first.rfind(prefix, 0) != 0) continue;
    if (static_cast<int>(page.size()) == max_keys) {
      truncated = true;
      break;
    }
    page.push_back(it);
  }
  return page;
}
