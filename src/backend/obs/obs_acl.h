#pragma once

#include <string>
#include <vector>

#include "backend/obs/obs_xml.h"

// The canned ACL that an OBS object ACL amounts to: "public-read-write"
// when the group "Everyone" has FULL_CONTROL, else "public-read" when it has
// READ, else "private". Other grantees (the owner's grant among them) and
// other permissions of "Everyone" change nothing, wherever they are listed:
// the order of the grants carries no meaning.
std::string canned_acl_from_obs_grants(const std::vector<obs_xml::Grant>& grants);
