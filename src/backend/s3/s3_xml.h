#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/canned_acl.h"
#include "backend/rest_common/answers.h"
#include "backend/rest_common/reads.h"

// Parsing of the S3 protocol's XML answers. Each function throws
// std::runtime_error for text that is not the expected document.
namespace s3xml {

// The shapes and answers every bucket service shares, under the protocol's names.
using rest_common::ErrorDocument;
using rest_common::ListEntry;
using rest_common::ListResult;
using rest_common::parse_error;
using rest_common::parse_tag_set;

ListResult parse_list_bucket(std::string_view xml);
std::vector<Grant> parse_grants(std::string_view xml);
std::string parse_upload_id(std::string_view xml);

// Request bodies.
std::string complete_multipart_body(const std::vector<std::pair<int, std::string>>& parts);  // (number, etag)
std::string tagging_body(const std::vector<std::pair<std::string, std::string>>& tags);
std::string escape(std::string_view text);

}  // namespace s3xml
