/*
 * Checks the rules of migration.conf: check_param_in_config as a whole, then the helpers for set
 * values, character counts and dates. Each row of the large table changes a fresh copy of a valid
 * configuration and names the one message expected back, so the table also fixes the order in
 * which the checks run. The helper tests after it cover edge values that would be clumsy to reach
 * through a whole configuration.
 */
#include "common/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// A complete, valid file as a user would write it.
json base_config() {
  // The migration type, storage class, ACL and both time limits are empty texts, which pass as not
  // set. A row can therefore fill in one of them and meet just that key's rule.
  return json::parse(R"json({
    "srcType": "S3",
    "srcUrl": "http://src.example.com",
    "srcAccessKey": "sak",
    "srcSecretKey": "ssk",
    "srcBucket": "src-bucket",
    "destUrl": "http://nuv.example.com",
    "destAccessKey": "dak",
    "destSecretKey": "dsk",
    "destBucket": "dest-bucket",
    "srcMigrationType": "",
    "objectStorageClass": "",
    "objectAcl": "",
    "migrationBeforeModified": "",
    "migrationAfterModified": "",
    "destPrefix": "",
    "multipartSize(megabytes)": 5,
    "processNums": 12,
    "threadNums": 16
  })json");
}

// Repeats a whole unit, so a character of several bytes is never cut apart.
std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The messages are spelled out in full, so a change of wording in the checker fails the rows that
// expect it.
const char* const kOk = "Success";
const char* const kSrc = "Fail to set source configuration in ak, sk, bucket or url.";
const char* const kDest = "Fail to set destination configuration in ak, sk, bucket or url.";
const char* const kFolder = "If migration type is Folder, the specific folder item can not be empty.";
const char* const kFiles = "If migration type is Files, the specific files item can not be empty.";
const char* const kPrefix = "If migration type is Prefix, the specific prefix item can not be empty.";
const char* const kNoType = "If folder, files or prefix item exists, the migration type can not be empty.";
const char* const kType = "Migration type config is error.";
const char* const kConsistency = "Consistency check parameter configuration error.";
const char* const kClass =
    "Object storage class setting error, parameters can only be set for STANDARD, STANDARD_IA or "
    "GLACIER.";
const char* const kAcl = "Object acl setting error.";
const char* const kRecord = "Record failed object config is error.";
const char* const kBefore = "migration beforeModified time config is error.";
const char* const kAfter = "Migration afterModified time config is error.";
const char* const kConflict = "Conflict mode config is error.";
const char* const kLogLevel = "Log level parameter configuration error";
const char* const kRetry = "The retry failure switch is incorrectly configured.";
const char* const kPrefixType = "The destPrefix parameter is invalid. The prefix must be of string type";
const char* const kPrefixLen =
    "The destPrefix parameter is invalid. The length of the prefix must be less than 1024";
const char* const kPartType = "The multipartSize parameter is invalid. The value must be an integer";
const char* const kPartRange =
    "The multipartSize parameter is invalid. The value must be greater than 5 and smaller than 5120";
const char* const kProcType =
    "The number of processes parameter is invalid. The number of processes must be an integer";
const char* const kProcRange =
    "The number of processes parameter is invalid. The number of processes must be greater than 0";
const char* const kThreadType =
    "The number of threads parameter is invalid. The number of threads needs to be an integer";
const char* const kThreadRange =
    "The number of threads parameter is invalid. The number of threads must be greater than 0";
// Counts have an upper message of their own, separate from the one for values below 1, and each
// names the parameter at fault.
const char* const kProcTooMany =
    "The number of processes parameter is invalid. The number of processes must be at most 2147483647";
const char* const kThreadTooMany =
    "The number of threads parameter is invalid. The number of threads must be at most 2147483647";

// One row: a name that becomes part of the test's name, the change made to a valid configuration,
// and the expected message, which is kOk when the change is allowed.
struct ConfigCase {
  std::string name;
  std::function<void(json&)> mutate;
  std::string expected;
};

// Key and value are copied into the function, since it runs long after this call has returned. A
// key that is not there yet is added.
std::function<void(json&)> set(const std::string& key, json value) {
  return [key, value](json& c) { c[key] = value; };
}

// Absent and null are different inputs, so some keys have a row for each; erasing a key that is
// not there does nothing.
std::function<void(json&)> erase(const std::string& key) {
  return [key](json& c) { c.erase(key); };
}

// The table is built on the first call and lives until the program ends, so the reference stays
// valid whenever the instantiation below asks for it.
const std::vector<ConfigCase>& config_cases() {
  static const std::vector<ConfigCase> cases = {
      {"base", [](json&) {}, kOk},

      // Endpoint keys must be set: absent, empty and null all fail.
      {"src_url_absent", erase("srcUrl"), kSrc},
      {"src_ak_empty", set("srcAccessKey", ""), kSrc},
      {"src_bucket_false", set("srcBucket", false), kSrc},
      {"dest_bucket_null", set("destBucket", nullptr), kDest},
      {"dest_sk_zero", set("destSecretKey", 0), kDest},
      {"dest_url_absent", erase("destUrl"), kDest},

      // Type rule.
      {"type_folder_without_list", set("srcMigrationType", "Folder"), kFolder},
      {"type_folder_empty_list",
       [](json& c) {
         c["srcMigrationType"] = "Folder";
         // An empty list counts as no list, so this fails with the same message as leaving the key
         // out.
         c["srcMigrateFolder"] = json::array();
       },
       kFolder},
      {"type_folder_with_list",
       [](json& c) {
         c["srcMigrationType"] = "Folder";
         // The braces make a JSON array with one text in it.
         c["srcMigrateFolder"] = {"a"};
       },
       kOk},
      {"type_files_without_list", set("srcMigrationType", "Files"), kFiles},
      {"type_prefix_without_list", set("srcMigrationType", "Prefix"), kPrefix},
      {"type_prefix_with_folder_only",
       [](json& c) {
         c["srcMigrationType"] = "Prefix";
         // A list that belongs to another type does not help: Prefix asks for srcMigratePrefix,
         // which is still missing.
         c["srcMigrateFolder"] = {"a"};
       },
       kPrefix},
      {"type_absent_with_files",
       [](json& c) {
         // With the type gone, a filled list is ambiguous about what to migrate, so the missing
         // type is reported.
         c.erase("srcMigrationType");
         c["srcMigrateFiles"] = {"keys.txt"};
       },
       kNoType},
      {"type_empty_with_prefix", set("srcMigratePrefix", {"p/"}), kNoType},
      {"type_absent_with_empty_lists",
       [](json& c) {
         c.erase("srcMigrationType");
         // An empty array and an empty text both count as not set, so nothing asks for a type and
         // the configuration passes.
         c["srcMigrateFolder"] = json::array();
         c["srcMigratePrefix"] = "";
       },
       kOk},
      {"type_lower_case_bucket", set("srcMigrationType", "bucket"), kType},
      {"type_not_text", set("srcMigrationType", 1), kType},
      {"type_bucket_ignores_lists",
       [](json& c) {
         c["srcMigrationType"] = "Bucket";
         // Type Bucket needs no list, and one left in the file is no error.
         c["srcMigrateFolder"] = {"a"};
       },
       kOk},

      // Switches and enumerations: exact, case-sensitive texts; unset passes.
      {"consistency_true_text", set("enableConsistencyCheck", "True"), kOk},
      {"consistency_lower_case", set("enableConsistencyCheck", "true"), kConsistency},
      {"consistency_json_true", set("enableConsistencyCheck", true), kConsistency},
      {"consistency_json_false", set("enableConsistencyCheck", false), kOk},
      {"storage_class_ia", set("objectStorageClass", "STANDARD_IA"), kOk},
      {"storage_class_lower_case", set("objectStorageClass", "standard"), kClass},
      {"acl_public_read_write", set("objectAcl", "public-read-write"), kOk},
      {"acl_absent", erase("objectAcl"), kOk},
      {"acl_capitalised", set("objectAcl", "Private"), kAcl},
      {"record_failed_yes", set("recordFailedObject", "yes"), kRecord},
      {"record_failed_false", set("recordFailedObject", "False"), kOk},
      {"before_date_ok", set("migrationBeforeModified", "2024-02-29 23:59:59"), kOk},
      {"before_impossible_date", set("migrationBeforeModified", "2023-02-30"), kBefore},
      {"before_not_text", set("migrationBeforeModified", 20230101), kBefore},
      {"after_date_ok", set("migrationAfterModified", "2023-1-5"), kOk},
      {"after_slashes", set("migrationAfterModified", "2023/01/05"), kAfter},
      {"after_time_without_seconds", set("migrationAfterModified", "2023-01-05 10:00"), kAfter},
      {"conflict_lower_case", set("conflictMode", "overwrite"), kConflict},
      {"conflict_compare", set("conflictMode", "COMPARE"), kOk},
      {"log_level_warning", set("logLevel", "WARNING"), kLogLevel},
      {"log_level_mixed_case", set("logLevel", "Debug"), kLogLevel},
      {"log_level_lower_case", set("logLevel", "info"), kOk},
      {"retry_lower_case", set("failRetryMode", "true"), kRetry},
      {"retry_empty", set("failRetryMode", ""), kOk},

      // destPrefix: a text shorter than 1024 characters (not bytes).
      {"prefix_absent", erase("destPrefix"), kPrefixType},
      {"prefix_null", set("destPrefix", nullptr), kPrefixType},
      {"prefix_number", set("destPrefix", 1), kPrefixType},
      {"prefix_1023_two_byte_chars", set("destPrefix", repeat("\xC3\xA9", 1023)), kOk},
      {"prefix_1023_four_byte_chars", set("destPrefix", repeat("\xF0\x9F\x98\x80", 1023)), kOk},
      {"prefix_1024_two_byte_chars", set("destPrefix", repeat("\xC3\xA9", 1024)), kPrefixLen},
      {"prefix_1024_ascii", set("destPrefix", repeat("a", 1024)), kPrefixLen},

      // multipartSize: an integer in [5, 5120].
      {"part_5", set("multipartSize(megabytes)", 5), kOk},
      {"part_5120", set("multipartSize(megabytes)", 5120), kOk},
      {"part_4", set("multipartSize(megabytes)", 4), kPartRange},
      {"part_5121", set("multipartSize(megabytes)", 5121), kPartRange},
      {"part_negative", set("multipartSize(megabytes)", -10), kPartRange},
      {"part_huge_unsigned",
       set("multipartSize(megabytes)", std::numeric_limits<uint64_t>::max()), kPartRange},
      {"part_float", set("multipartSize(megabytes)", 12.0), kPartType},
      {"part_text", set("multipartSize(megabytes)", "12"), kPartType},
      {"part_bool", set("multipartSize(megabytes)", true), kPartType},
      {"part_absent", erase("multipartSize(megabytes)"), kPartType},

      // processNums and threadNums: integers of at least 1 that fit the int
      // the scheduler and the workers hold them in.
      {"procs_zero", set("processNums", 0), kProcRange},
      {"procs_negative", set("processNums", -3), kProcRange},
      {"procs_absent", erase("processNums"), kProcType},
      {"procs_float", set("processNums", 2.0), kProcType},
      {"procs_one", set("processNums", 1), kOk},
      {"procs_int_max", set("processNums", 2147483647), kOk},
      {"procs_past_int_max", set("processNums", int64_t{2147483648}), kProcTooMany},
      {"procs_huge_unsigned", set("processNums", std::numeric_limits<uint64_t>::max()), kProcTooMany},
      {"threads_int_max", set("threadNums", 2147483647), kOk},
      {"threads_past_int_max", set("threadNums", int64_t{4294967312}), kThreadTooMany},
      {"threads_huge_unsigned", set("threadNums", std::numeric_limits<uint64_t>::max()), kThreadTooMany},
      {"threads_zero", set("threadNums", 0), kThreadRange},
      {"threads_null", set("threadNums", nullptr), kThreadType},
      {"threads_text", set("threadNums", "16"), kThreadType},
      {"threads_absent", erase("threadNums"), kThreadType},

      // Only the first failing check is reported.
      {"first_failure_wins",
       [](json& c) {
         // Three values are wrong here. The ACL is reported because it is checked before the log
         // level and the thread count; the order of the keys plays no part, as logLevel sorts
         // ahead of objectAcl.
         c["logLevel"] = "WARNING";
         c["objectAcl"] = "bad";
         c["threadNums"] = 0;
       },
       kAcl},
      {"dest_before_source_fields",
       [](json& c) {
         // The endpoints are checked before the counts, so the zero goes unmentioned until the
         // address is put right.
         c.erase("destUrl");
         c["processNums"] = 0;
       },
       kDest},

      // A top level that is not an object has none of the keys.
      {"top_level_array", [](json& c) { c = json::array({base_config()}); }, kSrc},
      {"top_level_null", [](json& c) { c = nullptr; }, kSrc},
      {"top_level_text", [](json& c) { c = "srcUrl"; }, kSrc},
  };
  return cases;
}

class ConfigCheckTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigCheckTest, ReportsFirstFailingCheck) {
  const ConfigCase& tc = GetParam();
  // Every case gets its own copy, so no change carries over to the next one.
  json conf = base_config();
  tc.mutate(conf);
  // The checker gives back a flag and a message; it is handed the parsed JSON, so no file is
  // involved.
  auto [ok, msg] = config::check_param_in_config(conf);
  EXPECT_EQ(msg, tc.expected);
  // The flag must agree with the text: true for "Success" and false for any other message. One
  // side is a std::string, so the characters are compared and not the pointers.
  EXPECT_EQ(ok, tc.expected == kOk);
}

// The row's name becomes part of the test name, which makes a failure easy to find. GoogleTest
// accepts letters, digits and underscores there and needs each name to be unique, which binds new
// rows too.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigCheckTest, ::testing::ValuesIn(config_cases()),
                         [](const auto& info) { return info.param.name; });

// The rule is about emptiness, not presence: null, false, a zero of any number type, and an empty
// text, array or object all count as not set.
TEST(ConfigIsSetTest, EmptyValuesAreNotSet) {
  // A single space is set, as nothing is trimmed. The array holding a 0 and the object holding a
  // null are set as well, since their content is not looked into.
  const json conf = {
      {"null", nullptr}, {"false", false},      {"zero", 0},          {"zero_unsigned", 0u},
      {"zero_float", 0.0}, {"empty_text", ""},  {"empty_array", json::array()},
      {"empty_object", json::object()},         {"true", true},       {"one", 1},
      {"half", 0.5},       {"space", " "},      {"array", {0}},       {"object", {{"a", nullptr}}},
  };
  for (const char* key : {"absent", "null", "false", "zero", "zero_unsigned", "zero_float",
                          "empty_text", "empty_array", "empty_object"}) {
    EXPECT_FALSE(config::is_set(conf, key)) << key;
  }
  for (const char* key : {"true", "one", "half", "space", "array", "object"}) {
    EXPECT_TRUE(config::is_set(conf, key)) << key;
  }
  // In a top level that is an array, a matching text is an element and not a key, so nothing is
  // set and nothing throws.
  EXPECT_FALSE(config::is_set(json::array({"srcUrl"}), "srcUrl"));
}

TEST(ConfigCharCountTest, CountsCharactersNotBytes) {
  EXPECT_EQ(config::char_count(""), 0u);
  EXPECT_EQ(config::char_count("abc"), 3u);
  // Ten bytes in all: characters of one, two, three and four bytes, which count as four. This is
  // what lets a prefix of 1023 four-byte characters pass the length rule above.
  EXPECT_EQ(config::char_count("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 4u);
}

struct DateCase {
  const char* text;
  bool valid;
};

// The year takes exactly four digits and starts at 1; month and day take one or two digits and
// must exist in the calendar. A time is optional, but when given it needs hours, minutes and
// seconds after exactly one space. Seconds run up to 61, so 23:59:61 passes and 23:59:62 does not.
// Spaces or other characters around the text are refused.
TEST(ConfigDateTest, ValidDateTexts) {
  const DateCase cases[] = {
      {"2023-01-05", true},
      {"2023-1-5", true},
      {"2023-12-31", true},
      {"2024-02-29", true},  // leap year
      {"2000-02-29", true},  // divisible by 400
      {"1900-02-29", false},  // divisible by 100 only
      {"2023-02-29", false},
      {"2023-02-30", false},
      {"2023-04-31", false},
      {"2023-00-10", false},
      {"2023-13-01", false},
      {"2023-01-00", false},
      {"2023-01-32", false},
      {"0000-01-01", false},
      {"23-01-05", false},
      {"02023-01-05", false},
      {"2023-001-05", false},
      {"2023-01-005", false},
      {"2023/01/05", false},
      {"2023-01-05x", false},
      {" 2023-01-05", false},
      {"2023-01-05 ", false},
      {"2023- 1-05", false},
      {"", false},
      {"2023-01-05 10:00:00", true},
      {"2023-01-05 0:0:0", true},
      {"2023-01-05 23:59:59", true},
      {"2023-01-05 23:59:61", true},
      {"2023-01-05 23:59:62", false},
      {"2023-01-05 24:00:00", false},
      {"2023-01-05 10:60:00", false},
      {"2023-01-05 10:00", false},  // a colon requires the full time
      {"2023-01-05T10:00:00", false},
      {"2023-01-05  10:00:00", false},
      {"2023-01-05 10:00:00 ", false},
      {"2023-01-05 100:00:00", false},
      {"2023:01:05", false},
      {"2023-02-30 10:00:00", false},
  };
  for (const auto& c : cases) {
    // Each text goes through both functions, so that the check made on a configuration and the
    // parser that later yields the time cannot disagree.
    EXPECT_EQ(config::is_valid_date(json(c.text)), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(config::parse_date(c.text).has_value(), c.valid) << '"' << c.text << '"';
  }
}

// The number 20230105 reads like a date and an array may hold one, but neither is a text. They
// must give false without throwing.
TEST(ConfigDateTest, NonTextIsNotADate) {
  for (const json& v : {json(nullptr), json(20230105), json(true), json::array({"2023-01-05"}),
                        json::object()}) {
    EXPECT_FALSE(config::is_valid_date(v)) << v.dump();
  }
}

TEST(ConfigDateTest, ParseFillsBrokenDownTime) {
  auto with_time = config::parse_date("2024-3-1 7:08:09");
  ASSERT_TRUE(with_time.has_value());
  // Years are counted from 1900 and months from 0, so 2024 is 124 and March is 2, while days of
  // the month start at 1.
  EXPECT_EQ(with_time->tm_year, 124);
  EXPECT_EQ(with_time->tm_mon, 2);
  EXPECT_EQ(with_time->tm_mday, 1);
  EXPECT_EQ(with_time->tm_hour, 7);
  EXPECT_EQ(with_time->tm_min, 8);
  EXPECT_EQ(with_time->tm_sec, 9);
  // The weekday and the day of the year are not in the text; they have to be worked out from the
  // date.
  EXPECT_EQ(with_time->tm_wday, 5);   // a Friday
  // Counted from 0: 31 days of January and 29 of February come before 1 March, which gives 60. In
  // a year that is not a leap year it would be 59.
  EXPECT_EQ(with_time->tm_yday, 60);  // after a 29-day February
  // A negative value leaves it to mktime to find out whether summer time applies on that date.
  EXPECT_EQ(with_time->tm_isdst, -1);

  // A date without a time means midnight at its start, and the weekday is filled in here as well.
  auto date_only = config::parse_date("1970-01-01");
  ASSERT_TRUE(date_only.has_value());
  EXPECT_EQ(date_only->tm_year, 70);
  EXPECT_EQ(date_only->tm_hour, 0);
  EXPECT_EQ(date_only->tm_min, 0);
  EXPECT_EQ(date_only->tm_sec, 0);
  EXPECT_EQ(date_only->tm_wday, 4);  // a Thursday
  EXPECT_EQ(date_only->tm_isdst, -1);
}

}  // namespace
