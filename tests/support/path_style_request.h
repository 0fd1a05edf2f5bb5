#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "backend/request_to_sign.h"

// A request head that a loopback object service got, path-style
// ("/bucket/key?query"), taken apart into the terms its signature covers.
struct PathStyleRequest {
  std::string method;
  std::string path;  // as sent, without the query
  std::string host;
  std::string bucket;
  std::string key;
  signing::Pairs query;    // decoded; a bare name has the empty value
  signing::Pairs headers;  // without Host and Authorization
  std::string authorization;

  // "%XX" sequences as bytes; everything else, "+" included, unchanged.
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

  static PathStyleRequest parse(const std::string& head) {
    PathStyleRequest p;
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    p.method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = target.find('?');
    const std::string path = p.path = target.substr(0, q);
    if (q != std::string::npos) {
      const std::string query = target.substr(q + 1);
      for (size_t start = 0; start <= query.size();) {
        const auto amp = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, amp - start);
        const auto eq = pair.find('=');
        if (!pair.empty())
          p.query.emplace_back(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
        start = amp + 1;
      }
    }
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

  // The same request sent virtual-host style to "<bucket>.<service host>":
  // the bucket is the host's first label and the whole path is the key.
  PathStyleRequest as_virtual_host() const {
    PathStyleRequest v = *this;
    v.bucket = host.substr(0, host.find('.'));
    v.key = decode(path.substr(1));
    return v;
  }

  bool has(const char* name) const { return param(name).has_value(); }
  std::optional<std::string> param(const char* name) const {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  }
  std::optional<std::string> header(const char* name) const { return signing::header_value(headers, name); }
};
