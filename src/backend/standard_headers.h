#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The HTTP headers an object keeps beside its content type and user metadata,
// which a browser or a cache acts on when the object is served. Each value is
// kept exactly as the service sent it (no date of Expires rewritten, no
// Content-Disposition re-encoded); absent when the object has none.
struct StandardHeaders {
  std::optional<std::string> content_encoding;
  std::optional<std::string> cache_control;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_language;
  std::optional<std::string> expires;
  std::optional<std::string> website_redirect_location;

  bool operator==(const StandardHeaders&) const = default;
};

// The protocol families whose services name some of these headers their own
// way (the website redirect location carries the service's prefix, and OSS
// keeps none).
enum class HeaderDialect { S3, OSS, COS, OBS };

// Header lists as the transport holds them: name, value.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The standard headers found in an answer's `headers`, names compared without
// regard to case, under the names of `dialect`.
StandardHeaders read_standard_headers(const HeaderPairs& headers, HeaderDialect dialect);

// Appends to `headers` each header that `values` holds, under the names of
// `dialect`: an absent one is not sent, so the service keeps no value for it.
void add_standard_headers(HeaderPairs& headers, const StandardHeaders& values, HeaderDialect dialect);

// The names, for a person to read, of the headers whose values differ
// between `a` and `b` (one present and the other absent included).
std::vector<std::string> differing_standard_headers(const StandardHeaders& a, const StandardHeaders& b);
