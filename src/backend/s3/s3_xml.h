#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/canned_acl.h"
#include "common/value.h"

// Parsing of the S3 protocol's XML answers. Each function throws
// std::runtime_error for text that is not the expected document.
namespace s3xml {

struct ListEntry {
  std::optional<std::string> key;
  std::string last_modified;  // ISO 8601, UTC
  int64_t size = 0;
  std::string etag;           // as listed, quotes included; empty when not named
  std::string storage_class;  // empty when not named
};

struct ListResult {
  std::vector<ListEntry> entries;
  bool is_truncated = false;
  std::optional<std::string> next_marker;
};

struct ErrorDocument {
  std::string code;
  std::string message;
  Value fields;  // every child of <Error> as a map of texts
};

ListResult parse_list_bucket(std::string_view xml);
std::vector<Grant> parse_grants(std::string_view xml);
std::vector<std::pair<std::string, std::string>> parse_tag_set(std::string_view xml);
std::string parse_upload_id(std::string_view xml);
// nullopt when the text is no <Error> document.
std::optional<ErrorDocument> parse_error(std::string_view xml);

// Request bodies.
std::string complete_multipart_body(const std::vector<std::pair<int, std::string>>& parts);  // (number, etag)
std::string tagging_body(const std::vector<std::pair<std::string, std::string>>& tags);
std::string escape(std::string_view text);

}  // namespace s3xml
