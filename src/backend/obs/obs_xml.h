#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/rest_common/reads.h"

// The XML answers of the OBS native dialect. Each function throws
// std::runtime_error for text that is not the expected document.
namespace obs_xml {

struct Listing {
  rest_common::ListResult result;  // keys and the next marker as listed
  bool url_encoded = false;  // the answer says EncodingType "url"
};

// One grant of an object ACL: the grantee is a group named by text (the
// all-users group is "Everyone") or a user, whose id the ACL decision needs not.
struct Grant {
  std::string group;  // <Canned>; empty for a user
  std::string permission;  // "READ", "WRITE", "READ_ACP", "WRITE_ACP", "FULL_CONTROL"
};

// A ListBucketResult; IsTruncated "true" in any case is true.
Listing parse_list(std::string_view xml);
// The grants of an AccessControlPolicy, in the answer's order.
std::vector<Grant> parse_grants(std::string_view xml);

}  // namespace obs_xml
