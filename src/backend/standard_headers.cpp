/*
 * Reads, writes and compares an object's standard headers by walking one table, ROWS. Each row
 * ties a StandardHeaders field to a label and to its wire name per dialect, so the three loops
 * need no code for single headers. A new header therefore takes a field in the struct and a row
 * here.
 */
#include "backend/standard_headers.h"

#include <array>
#include <string_view>

#include "backend/http/transport.h"

namespace {

// One row per header: its field, its name in messages, and its wire name in
// each dialect (in HeaderDialect's order), "" where the service keeps none.
struct Row {
  std::optional<std::string> StandardHeaders::*field;
  std::string_view label;
  // Indexed by the enum's value (S3 0, OSS 1, COS 2, OBS 3), so a new dialect needs a larger array
  // and a name in each row.
  std::array<std::string_view, 4> names;
};

constexpr Row everywhere(std::optional<std::string> StandardHeaders::*field, std::string_view label,
                         std::string_view name) {
  return {field, label, {name, name, name, name}};
}

constexpr std::array ROWS = {
    everywhere(&StandardHeaders::content_encoding, "Content-Encoding", "content-encoding"),
    everywhere(&StandardHeaders::cache_control, "Cache-Control", "cache-control"),
    everywhere(&StandardHeaders::content_disposition, "Content-Disposition", "content-disposition"),
    everywhere(&StandardHeaders::content_language, "Content-Language", "content-language"),
    everywhere(&StandardHeaders::expires, "Expires", "expires"),
    Row{&StandardHeaders::website_redirect_location,
        "website redirect location",
        {"x-amz-website-redirect-location", "", "x-cos-website-redirect-location", "x-obs-website-redirect-location"}},
};

std::string_view name_in(const Row& row, HeaderDialect dialect) { return row.names[static_cast<size_t>(dialect)]; }

}  // namespace

StandardHeaders read_standard_headers(const HeaderPairs& headers, HeaderDialect dialect) {
  StandardHeaders found;
  for (const Row& row : ROWS) {
    const std::string_view name = name_in(row, dialect);
    // With OSS the redirect row has no name, so that field stays absent.
    if (name.empty()) continue;
    if (const std::string* value = http::find_header(headers, name)) found.*row.field = *value;
  }
  return found;
}

void add_standard_headers(HeaderPairs& headers, const StandardHeaders& values, HeaderDialect dialect) {
  for (const Row& row : ROWS) {
    const std::string_view name = name_in(row, dialect);
    // Presence is tested, not content: a header held with an empty value is still sent.
    if (const auto& value = values.*row.field; value && !name.empty()) headers.emplace_back(name, *value);
  }
}

// Compares optionals, so an absent header differs from one present but empty; labels come out in
// table order.
std::vector<std::string> differing_standard_headers(const StandardHeaders& a, const StandardHeaders& b) {
  std::vector<std::string> differing;
  for (const Row& row : ROWS)
    if (a.*row.field != b.*row.field) differing.emplace_back(row.label);
  return differing;
}
