#pragma once

#include <string>
#include <vector>

inline constexpr const char* ALL_USERS_GROUP_URI = "http://acs.amazonaws.com/groups/global/AllUsers";

// One grant of an S3 access-control list.
struct Grant {
  std::string grantee_type;  // "Group", "CanonicalUser", ...
  std::string grantee_uri;   // set for group grantees
  std::string permission;    // "READ", "WRITE", "FULL_CONTROL", ...
};

// The canned ACL an access-control list amounts to: a WRITE grant to all
// users gives "public-read-write" at once, a READ grant "public-read",
// anything else leaves "private".
std::string canned_acl_from_grants(const std::vector<Grant>& grants);
