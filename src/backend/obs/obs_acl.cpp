/*
 * Reduces a list of grants to one canned ACL name in a single pass.
 */
#include "backend/obs/obs_acl.h"

namespace {

constexpr const char* ALL_USERS_GROUP = "Everyone";

}  // namespace

std::string canned_acl_from_obs_grants(const std::vector<obs_xml::Grant>& grants) {
  std::string acl = "private";
  for (const auto& grant : grants) {
    if (grant.group != ALL_USERS_GROUP) continue;
    if (grant.permission == "FULL_CONTROL") return "public-read-write";
    // Noted, not returned: a later FULL_CONTROL still outranks it.
    if (grant.permission == "READ") acl = "public-read";
  }
  return acl;
}
