// `vantu-shard plan --dry-run`: what one listing of the scope adds up to, and
// the requests the copies would take.
#include <gtest/gtest.h>

#include <ctime>

#include "shard/plan_dry_run.h"
#include "shard/plan_error.h"
#include "shard/time_window.h"

namespace {

// The storage class is blank by default, and the tally test depends on that: such an object must
// be counted under STANDARD.
ListedObject object(const std::string& key, int64_t size, const std::string& storage_class = "") {
  ListedObject o;
  o.key = key;
  o.size = size;
  o.storage_class = storage_class;
  return o;
}

// Entries in `extra` replace the defaults of the same name, so a case states just the setting it
// changes.
nlohmann::json conf(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json c{{"conflictMode", "OVERWRITE"}, {"objectAcl", ""}, {"multipartSize(megabytes)", 5}};
  c.update(extra);
  return c;
}

TEST(PlanDryRun, CountsRequestsPerObjectAsTheCopyWouldMakeThem) {
  struct Case {
    const char* name;
    nlohmann::json conf;
    int64_t size;
    uint64_t requests;
  };
  // With 5 MiB parts, 20 MiB makes 4 parts: 3 requests for head, tags and ACL, 4 reads and 4
  // writes, then open and complete, 13 in all. 15 MiB is three whole parts and still counts as one
  // request, so exceeding one part size is not enough to switch.
  const Case cases[] = {
      {"one request: head, tags, ACL, read, write", conf(), 1000, 5},
      {"a forced ACL reads none", conf({{"objectAcl", "private"}}), 1000, 4},
      {"COMPARE heads the destination", conf({{"conflictMode", "COMPARE"}}), 1000, 6},
      {"15 MiB still goes in one request", conf(), 15 << 20, 5},
      {"20 MiB in 4 parts: a read and a write each, open and complete", conf(), 20 << 20, 3 + 8 + 2},
      {"a 64 MiB part size keeps 20 MiB in one request", conf({{"multipartSize(megabytes)", 64}}), 20 << 20, 5},
  };
  for (const auto& c : cases) {
    // tally_object adds to the tally it is given, so each case needs a fresh one.
    DryRunTally tally;
    tally_object(tally, c.conf, object("k", c.size), true);
    EXPECT_EQ(tally.requests, c.requests) << c.name;
  }
}

TEST(PlanDryRun, TalliesByStorageClassAndSizeBandAndNamesTheLargestAndTheUnlistable) {
  DryRunTally tally;
  tally_object(tally, conf(), object("empty", 0), true);
  tally_object(tally, conf(), object("line\nbreak", 2048, "GLACIER"), true);
  tally_object(tally, conf(), object("huge", int64_t{1} << 30, "STANDARD"), true);
  // The last argument says whether the size is known. With false the key still counts in the
  // total, but not in band 0 beside the truly empty object, nor under STANDARD, which stays at 2.
  tally_object(tally, conf(), object("listed", 0), false);

  EXPECT_EQ(tally.total.keys, 4u);
  EXPECT_EQ(tally.total.bytes, 2048u + (1u << 30));
  EXPECT_EQ(tally.sizes_unknown, 1u);
  EXPECT_EQ(tally.by_storage_class["STANDARD"].keys, 2u) << "no class named counts as STANDARD";
  EXPECT_EQ(tally.by_storage_class["GLACIER"].bytes, 2048u);
  EXPECT_EQ(tally.by_size_band[0].keys, 1u);
  EXPECT_EQ(tally.by_size_band[1].keys, 1u);
  EXPECT_EQ(tally.by_size_band[4].keys, 1u) << "1 GiB is in the last band";
  ASSERT_TRUE(tally.largest);
  EXPECT_EQ(tally.largest->first, "huge");
  EXPECT_EQ(tally.unlistable, 1u);

  const std::string report = dry_run_report(tally, 10.0);
  EXPECT_NE(report.find("keys with a line break (no key-list file can hold them): 1\n  \"line\\nbreak\""),
            std::string::npos)
      << report;
  // 1 GiB prints as 1024.0MB: exactly 1024 of a unit does not move up to the next one.
  EXPECT_NE(report.find("largest object: \"huge\", 1024.0MB"), std::string::npos) << report;
  EXPECT_NE(report.find("time at 10 requests/s, about: "), std::string::npos) << report;
  EXPECT_EQ(dry_run_report(tally, std::nullopt).find("time at"), std::string::npos);
}

TEST(PlanDryRun, TheTimeWindowHoldsWholeSecondsStrictlyBetweenItsBounds) {
  // Times are cut to whole seconds before the comparison: 100.9 becomes 100, which is not above
  // 100, while 199.5 becomes 199, which is still below 200.
  const TimeWindow window{100, 200};
  EXPECT_FALSE(window.holds(100.0));
  EXPECT_FALSE(window.holds(100.9)) << "a listing's fraction of a second is not in a head's time";
  EXPECT_TRUE(window.holds(101.0));
  EXPECT_TRUE(window.holds(199.5));
  EXPECT_FALSE(window.holds(200.0));
  EXPECT_THROW(time_window_of({{"migrationAfterModified", "2025-01-02"}, {"migrationBeforeModified", "2025-01-01"}}),
               PlanError);
  EXPECT_THROW(time_window_of({{"migrationAfterModified", "yesterday"}}), PlanError);
  // A blank lower bound reads as 0 and an absent upper bound as a moment still to come, so objects
  // already in the bucket pass.
  const TimeWindow open = time_window_of({{"migrationAfterModified", ""}});
  EXPECT_EQ(open.after, 0);
  EXPECT_GT(open.before, static_cast<double>(std::time(nullptr)));
}

}  // namespace
