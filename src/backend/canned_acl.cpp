/*
 * Folds a grant list into one canned ACL name, with public write outranking public read.
 */
#include "backend/canned_acl.h"

std::string canned_acl_from_grants(const std::vector<Grant>& grants) {
  std::string acl = "private";
  for (const auto& grant : grants) {
    if (grant.grantee_uri != ALL_USERS_GROUP_URI) continue;
    if (grant.permission == "WRITE") return "public-read-write";
    // Keeps looping, since a later WRITE grant still outranks this.
    if (grant.permission == "READ") acl = "public-read";
  }
  return acl;
}
