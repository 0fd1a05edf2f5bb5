#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The COS API's XML answers. Each function throws std::runtime_error for
// text that is not the expected document.
namespace cos_xml {

inline constexpr const char* ALL_USERS_URI = "http://cam.qcloud.com/groups/global/AllUsers";
inline constexpr const char* ANYONE_ID = "qcs::cam::anyone:anyone";

struct ListedObject {
  std::string key;            // real text, decoded when the listing was URL-encoded
  std::string last_modified;  // as listed: "2024-01-02T03:04:05.678Z"
  int64_t size = 0;
  std::string etag;           // as listed, quotes included
  std::string storage_class;  // as listed
};

struct ListPage {
  std::vector<ListedObject> objects;
  bool is_truncated = false;  // only the exact text "true" continues
  std::optional<std::string> next_marker;  // decoded like the keys
};

// A ListBucketResult; keys and the next marker are decoded when the answer
// says EncodingType "url", and whenever the request asked for that encoding
// (`url_encoding_asked`), said or not.
ListPage parse_list(std::string_view xml, bool url_encoding_asked = false);

// The canned ACL an AccessControlPolicy amounts to, read the way the
// service's own SDKs read it: FULL_CONTROL, or both READ and WRITE, for all
// users gives "public-read-write"; READ alone "public-read"; anything else
// "private". All users are named by the group URI or by the anyone ID.
std::string parse_canned_acl(std::string_view xml);

}  // namespace cos_xml
