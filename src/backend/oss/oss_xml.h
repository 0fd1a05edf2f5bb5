#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The OSS API's XML answers. Each function throws std::runtime_error for
// text that is not the expected document.
namespace oss_xml {

struct ListedObject {
  std::string key;       // real text, decoded when the listing was URL-encoded
  double last_modified;  // epoch seconds (UTC)
  int64_t size;
  std::string etag;           // as listed, quotes included
  std::string storage_class;  // as listed
};

struct ListPage {
  std::vector<ListedObject> objects;
  bool is_truncated = false;
  std::string next_marker;  // decoded like the keys
};

// A ListBucketResult; keys and the next marker are decoded when the answer
// says EncodingType "url".
ListPage parse_list(std::string_view xml);
// The <Grant> of an AccessControlPolicy: "default", "private", ...
std::string parse_acl(std::string_view xml);
std::vector<std::pair<std::string, std::string>> parse_tagging(std::string_view xml);

}  // namespace oss_xml
