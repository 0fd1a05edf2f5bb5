// The worker's settings as typed fields: switches, the conflict mode a retry
// run forces, and values the arithmetic cannot hold.
#include "migration/agent_settings.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(AgentSettings, ConflictModeAndSwitches) {
  struct Case {
    json conf;
    ConflictMode mode;
    bool retry;
  };
  // Retry mode needs the exact text "True" and then overrides the configured IGNORE with COMPARE;
  // "true" leaves it off and IGNORE stands. An unknown conflictMode such as "ignore" falls back to
  // OVERWRITE.
  const std::vector<Case> cases = {
      {json::object(), ConflictMode::OVERWRITE, false},
      {{{"conflictMode", "IGNORE"}}, ConflictMode::IGNORE, false},
      {{{"conflictMode", "COMPARE"}}, ConflictMode::COMPARE, false},
      {{{"conflictMode", "ignore"}}, ConflictMode::OVERWRITE, false},  // switches compare exactly
      {{{"conflictMode", "IGNORE"}, {"failRetryMode", "True"}}, ConflictMode::COMPARE, true},
      {{{"conflictMode", "IGNORE"}, {"failRetryMode", "true"}}, ConflictMode::IGNORE, false},
  };
  for (const auto& c : cases) {
    const auto s = AgentSettings::from_config(c.conf);
    EXPECT_EQ(s.conflict_mode, c.mode) << c.conf.dump();
    EXPECT_EQ(s.retry_mode, c.retry) << c.conf.dump();
  }
}

TEST(AgentSettings, ValuesAndDefaults) {
  const auto d = AgentSettings::from_config(json::object());
  // The setting is in megabytes and the field in bytes: the default 5 becomes 5242880.
  EXPECT_EQ(d.multipart_size, 5 * 1048576);
  EXPECT_EQ(d.thread_nums, 16);
  EXPECT_EQ(d.dest_prefix, "");
  EXPECT_FALSE(d.object_acl);
  const auto s = AgentSettings::from_config({{"multipartSize(megabytes)", 8}, {"threadNums", 3}, {"destPrefix", "p/"},
                                             {"objectAcl", "private"}, {"objectStorageClass", ""},
                                             {"enableConsistencyCheck", "True"}});
  EXPECT_EQ(s.multipart_size, 8 * 1048576);
  EXPECT_EQ(s.thread_nums, 3);
  EXPECT_EQ(s.dest_prefix, "p/");
  EXPECT_EQ(s.object_acl, "private");
  // An empty text leaves the field unset, as the absent objectAcl does above.
  EXPECT_FALSE(s.object_storage_class);
  EXPECT_TRUE(s.consistency_check);
  // 2^44 megabytes are 2^44 * 2^20 = 2^64 bytes, which a 64-bit product would wrap to 0.
  EXPECT_THROW(AgentSettings::from_config({{"multipartSize(megabytes)", int64_t{1} << 44}}), std::exception);
  // 2^32 cut to a 32-bit int would be 0 threads, so it has to be refused before narrowing.
  EXPECT_THROW(AgentSettings::from_config({{"threadNums", int64_t{1} << 32}}), std::exception);
}

}  // namespace
