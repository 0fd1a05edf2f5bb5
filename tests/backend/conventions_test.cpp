/*
 * Pins down three conversions: grants to a canned ACL, the storage class names of several services
 * to S3 names, and service time texts to epoch seconds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "backend/canned_acl.h"
#include "backend/last_modified.h"
#include "backend/storage_class.h"

namespace {

TEST(CannedAcl, AllUsersGrantsDecide) {
  const Grant owner{"CanonicalUser", "", "FULL_CONTROL"};
  const Grant read{"Group", ALL_USERS_GROUP_URI, "READ"};
  const Grant write{"Group", ALL_USERS_GROUP_URI, "WRITE"};
  const Grant other_group_write{"Group", "http://acs.amazonaws.com/groups/global/AuthenticatedUsers", "WRITE"};
  const Grant all_full{"Group", ALL_USERS_GROUP_URI, "FULL_CONTROL"};
  EXPECT_EQ(canned_acl_from_grants({}), "private");
  EXPECT_EQ(canned_acl_from_grants({owner, read}), "public-read");
  EXPECT_EQ(canned_acl_from_grants({owner, read, write}), "public-read-write");
  // The same grants in the other order: the answer does not depend on which comes first.
  EXPECT_EQ(canned_acl_from_grants({write, read}), "public-read-write");
  // A write grant to another group and FULL_CONTROL for all users both leave the result private;
  // READ and WRITE for all users are what count.
  EXPECT_EQ(canned_acl_from_grants({other_group_write, all_full}), "private");
}

TEST(StorageClass, SourcesMapToS3Names) {
  EXPECT_EQ(uvs_storage_class("STANDARD_IA"), "STANDARD_IA");
  EXPECT_EQ(uvs_storage_class(std::nullopt), "STANDARD");
  EXPECT_EQ(oss_storage_class("IA"), "STANDARD_IA");
  EXPECT_EQ(oss_storage_class("Archive"), "GLACIER");
  EXPECT_EQ(oss_storage_class("ColdArchive"), "GLACIER");
  EXPECT_EQ(oss_storage_class("DeepColdArchive"), "GLACIER");
  // Names are matched with their case, and one that is not recognised falls back to STANDARD.
  EXPECT_EQ(oss_storage_class("ia"), "STANDARD");
  EXPECT_EQ(cos_storage_class("DEEP_ARCHIVE"), "GLACIER");
  EXPECT_EQ(cos_storage_class("MAZ_STANDARD"), "STANDARD");
  EXPECT_EQ(obs_storage_class("WARM"), "STANDARD_IA");
  EXPECT_EQ(obs_storage_class("COLD"), "GLACIER");
}

TEST(LastModified, ServiceTimesAreTrueEpochWhateverTheHostZone) {
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may overwrite the text that getenv points to.
  const std::string saved = old_tz ? old_tz : "";
  for (const char* zone : {"UTC", "Asia/Shanghai", "America/New_York"}) {
    setenv("TZ", zone, 1);
    tzset();
    // The .999 is dropped, not rounded, which gives the same second as the HTTP date below.
    EXPECT_EQ(epoch_from_iso8601("2024-05-01T10:20:30.999Z"), 1714558830.0) << zone;
    EXPECT_EQ(epoch_from_http_date("Wed, 01 May 2024 10:20:30 GMT"), 1714558830.0) << zone;
  }
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  // Makes the restored zone take effect for later tests in this process.
  tzset();
  EXPECT_EQ(epoch_from_iso8601("yesterday"), std::nullopt);
}

}  // namespace
