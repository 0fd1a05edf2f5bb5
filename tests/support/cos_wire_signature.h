#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.h"

// The COS signature as the service checks it: from the request as it
// arrived (method, decoded path, query and headers as received) and the
// lists of signed names that the Authorization header declares. Written
// apart from the client's signer, so that the two cannot share a mistake;
// tests/signers pins it to the official SDK's signatures.
namespace cos_wire {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes all but A-Z a-z 0-9 - _ . ~, hex digits upper case.
inline std::string encode(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

inline std::string lowered(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The field `name` of "q-a=1&q-b=2"; nullopt when it is missing.
inline std::optional<std::string> field(std::string_view authorization, std::string_view name) {
  for (size_t start = 0; start < authorization.size();) {
    const size_t amp = std::min(authorization.find('&', start), authorization.size());
    const std::string_view item = authorization.substr(start, amp - start);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    start = amp + 1;
  }
  return std::nullopt;
}

// "name=value&..." of the pairs, names encoded and lower-cased, values
// encoded, sorted by name; `names` gets the names joined by ";".
inline std::string canonical(const Pairs& pairs, std::string* names) {
  Pairs encoded;
  for (const auto& [name, value] : pairs) encoded.emplace_back(lowered(encode(name)), encode(value));
  std::sort(encoded.begin(), encoded.end());
  std::string text;
  names->clear();
  for (const auto& [name, value] : encoded) {
    text += (text.empty() ? "" : "&") + name + "=" + value;
    *names += (names->empty() ? "" : ";") + name;
  }
  return text;
}

// The headers of `received` that `header_list` ("host;range") names, found
// without regard to case; nullopt when one of them did not arrive.
inline std::optional<Pairs> listed_headers(const Pairs& received, const std::string& header_list) {
  Pairs out;
  for (size_t start = 0; start < header_list.size();) {
    const size_t semi = std::min(header_list.find(';', start), header_list.size());
    const std::string wanted = header_list.substr(start, semi - start);
    const auto it = std::find_if(received.begin(), received.end(),
                                 [&](const auto& pair) { return lowered(encode(pair.first)) == wanted; });
    if (it == received.end()) return std::nullopt;
    out.push_back(*it);
    start = semi + 1;
  }
  return out;
}

// Whether `authorization` signs this request with the key pair: every query
// parameter and the Host header must be signed, the key time must hold
// `now`, and the signature must be the one computed from the request.
inline bool verifies(const std::string& authorization, const std::string& access_key, const std::string& secret_key,
                     const std::string& method, const std::string& decoded_path, const Pairs& query,
                     const Pairs& headers, long long now) {
  const auto ak = field(authorization, "q-ak"), key_time = field(authorization, "q-key-time");
  const auto header_list = field(authorization, "q-header-list"), param_list = field(authorization, "q-url-param-list");
  const auto signature = field(authorization, "q-signature");
  if (!ak || !key_time || !header_list || !param_list || !signature || *ak != access_key) return false;
  if (field(authorization, "q-sign-algorithm") != "sha1" || field(authorization, "q-sign-time") != *key_time) return false;
  const size_t semi = key_time->find(';');
  if (semi == std::string::npos || std::stoll(key_time->substr(0, semi)) > now ||
      std::stoll(key_time->substr(semi + 1)) < now)
    return false;
  const auto signed_headers = listed_headers(headers, *header_list);
  if (!signed_headers || (";" + *header_list + ";").find(";host;") == std::string::npos) return false;
  std::string names;
  const std::string params = canonical(query, &names);
  if (names != *param_list) return false;
  const std::string header_text = canonical(*signed_headers, &names);
  const std::string format = lowered(method) + "\n" + decoded_path + "\n" + params + "\n" + header_text + "\n";
  const std::string to_sign = "sha1\n" + *key_time + "\n" + crypto::sha1_hex(format) + "\n";
  const std::string sign_key = crypto::hex(crypto::hmac_sha1(secret_key, *key_time));
  return crypto::hex(crypto::hmac_sha1(sign_key, to_sign)) == *signature;
}

}  // namespace cos_wire
