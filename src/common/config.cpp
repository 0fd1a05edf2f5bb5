#include "common/config.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "common/config_limits.h"
#include "common/gl.h"

namespace config {

namespace {

using nlohmann::json;

// The value under `key`, or nullptr when the key is missing. A top level that
// is not an object has no keys at all, so every key reads as missing.
const json* find(const json& conf, const std::string& key) {
  if (!conf.is_object()) return nullptr;
  auto it = conf.find(key);
  return it == conf.end() ? nullptr : &*it;
}

bool value_is_set(const json* v) {
  if (v == nullptr) return false;
  switch (v->type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v->get<bool>();
    case json::value_t::number_integer:
      return v->get<int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v->get<uint64_t>() != 0;
    case json::value_t::number_float:
      return v->get<double>() != 0.0;
    case json::value_t::string:
      return !v->get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !v->empty();
    default:
      return true;
  }
}

// True when `v` is a text equal (byte for byte) to one of `allowed`.
bool is_one_of(const json* v, std::initializer_list<std::string_view> allowed) {
  if (v == nullptr || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  for (auto a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// Switches and enumerations share one shape: refused only when set to
// something outside the allowed texts; an unset value always passes.
bool set_and_not_one_of(const json& conf, const std::string& key,
                        std::initializer_list<std::string_view> allowed) {
  const json* v = find(conf, key);
  return value_is_set(v) && !is_one_of(v, allowed);
}

// Compare a JSON integer with a bound. Unsigned values are stored apart from
// signed ones and may exceed INT64_MAX, so each kind is compared in its own type.
bool int_less(const json& v, int64_t bound) {
  if (v.is_number_unsigned()) return bound > 0 && v.get<uint64_t>() < static_cast<uint64_t>(bound);
  return v.get<int64_t>() < bound;
}

// Process and thread counts are held in an int; a larger value would be
// silently narrowed, so it is refused here.
constexpr int64_t kMaxCount = std::numeric_limits<int>::max();

bool int_greater(const json& v, int64_t bound) {
  if (v.is_number_unsigned()) return bound < 0 || v.get<uint64_t>() > static_cast<uint64_t>(bound);
  return v.get<int64_t>() > bound;
}

// Reads 1 or 2 ASCII digits at `pos`; the value must lie in [lo, hi].
bool read_field(std::string_view s, size_t& pos, int lo, int hi, int& out) {
  int value = 0;
  size_t digits = 0;
  while (digits < 2 && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits == 0 || value < lo || value > hi) return false;
  out = value;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

bool is_set(const nlohmann::json& conf, const std::string& key) {
  return value_is_set(find(conf, key));
}

size_t char_count(const std::string& utf8) {
  // Every character starts with exactly one byte that is not a continuation
  // byte (10xxxxxx), so counting those counts the characters.
  size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::optional<std::tm> parse_date(const std::string& text) {
  // A colon anywhere means the time part is required; without one only the
  // date may appear. The parse is strict: no blanks, exactly four year digits
  // and one or two digits for every other field.
  const std::string_view s(text);
  const bool with_time = s.find(':') != std::string_view::npos;

  size_t pos = 0;
  int year = 0;
  for (int i = 0; i < 4; ++i, ++pos) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return std::nullopt;
    year = year * 10 + (s[pos] - '0');
  }
  if (year < 1) return std::nullopt;  // there is no year 0 in the calendar

  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!expect(s, pos, '-') || !read_field(s, pos, 1, 12, month)) return std::nullopt;
  if (!expect(s, pos, '-') || !read_field(s, pos, 1, 31, day)) return std::nullopt;
  if (day > days_in_month(year, month)) return std::nullopt;
  if (with_time) {
    // Seconds up to 61 follow the C library's allowance for leap seconds.
    if (!expect(s, pos, ' ') || !read_field(s, pos, 0, 23, hour) || !expect(s, pos, ':') ||
        !read_field(s, pos, 0, 59, minute) || !expect(s, pos, ':') ||
        !read_field(s, pos, 0, 61, second)) {
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  tm.tm_wday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
  tm.tm_isdst = -1;  // let the local time zone decide
  return tm;
}

bool is_valid_date(const nlohmann::json& value) {
  return value.is_string() && parse_date(value.get_ref<const std::string&>()).has_value();
}

std::pair<bool, std::string> check_param_in_config(const nlohmann::json& conf) {
  auto fail = [](const char* msg) { return std::pair<bool, std::string>(false, msg); };
  auto any_unset = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      if (!is_set(conf, k)) return true;
    }
    return false;
  };

  if (any_unset({"srcAccessKey", "srcSecretKey", "srcBucket", "srcUrl"})) {
    return fail("Fail to set source configuration in ak, sk, bucket or url.");
  }
  if (any_unset({"destAccessKey", "destSecretKey", "destBucket", "destUrl"})) {
    return fail("Fail to set destination configuration in ak, sk, bucket or url.");
  }

  const json* type = find(conf, "srcMigrationType");
  if (!value_is_set(type)) {
    if (is_set(conf, "srcMigrateFolder") || is_set(conf, "srcMigrateFiles") ||
        is_set(conf, "srcMigratePrefix")) {
      return fail("If folder, files or prefix item exists, the migration type can not be empty.");
    }
  } else if (is_one_of(type, {"Bucket"})) {
    // The whole bucket is copied; any folder, file or prefix lists are ignored.
  } else if (is_one_of(type, {"Folder"})) {
    if (!is_set(conf, "srcMigrateFolder")) {
      return fail("If migration type is Folder, the specific folder item can not be empty.");
    }
  } else if (is_one_of(type, {"Files"})) {
    if (!is_set(conf, "srcMigrateFiles")) {
      return fail("If migration type is Files, the specific files item can not be empty.");
    }
  } else if (is_one_of(type, {"Prefix"})) {
    if (!is_set(conf, "srcMigratePrefix")) {
      return fail("If migration type is Prefix, the specific prefix item can not be empty.");
    }
  } else {
    return fail("Migration type config is error.");
  }

  if (set_and_not_one_of(conf, "enableConsistencyCheck", {"True", "False"})) {
    return fail("Consistency check parameter configuration error.");
  }
  if (set_and_not_one_of(conf, "objectStorageClass", {"STANDARD", "STANDARD_IA", "GLACIER"})) {
    return fail(
        "Object storage class setting error, parameters can only be set for STANDARD, "
        "STANDARD_IA or GLACIER.");
  }
  if (set_and_not_one_of(conf, "objectAcl", {"private", "public-read", "public-read-write"})) {
    return fail("Object acl setting error.");
  }
  if (set_and_not_one_of(conf, "recordFailedObject", {"True", "False"})) {
    return fail("Record failed object config is error.");
  }
  if (const json* v = find(conf, "migrationBeforeModified"); value_is_set(v) && !is_valid_date(*v)) {
    return fail("migration beforeModified time config is error.");
  }
  if (const json* v = find(conf, "migrationAfterModified"); value_is_set(v) && !is_valid_date(*v)) {
    return fail("Migration afterModified time config is error.");
  }
  if (set_and_not_one_of(conf, "conflictMode", {"OVERWRITE", "IGNORE", "COMPARE"})) {
    return fail("Conflict mode config is error.");
  }
  if (set_and_not_one_of(conf, "logLevel", {"ERROR", "INFO", "DEBUG", "error", "info", "debug"})) {
    return fail("Log level parameter configuration error");
  }
  if (set_and_not_one_of(conf, "failRetryMode", {"True", "False"})) {
    return fail("The retry failure switch is incorrectly configured.");
  }

  const json* prefix = find(conf, "destPrefix");
  if (prefix == nullptr || !prefix->is_string()) {
    return fail("The destPrefix parameter is invalid. The prefix must be of string type");
  }
  if (char_count(prefix->get_ref<const std::string&>()) >= static_cast<size_t>(gl::MAX_KEY_LENGTH)) {
    return fail("The destPrefix parameter is invalid. The length of the prefix must be less than 1024");
  }

  const json* part = find(conf, "multipartSize(megabytes)");
  if (part == nullptr || !part->is_number_integer()) {
    return fail("The multipartSize parameter is invalid. The value must be an integer");
  }
  if (int_less(*part, gl::DEFAULT_MULTIPART_SIZE) ||
      int_greater(*part, int64_t{gl::DEFAULT_MULTIPART_SIZE} * 1024)) {
    return fail(
        "The multipartSize parameter is invalid. The value must be greater than 5 and smaller "
        "than 5120");
  }

  const json* procs = find(conf, "processNums");
  if (procs == nullptr || !procs->is_number_integer()) {
    return fail("The number of processes parameter is invalid. The number of processes must be an integer");
  }
  if (int_less(*procs, 1)) {
    return fail("The number of processes parameter is invalid. The number of processes must be greater than 0");
  }
  if (int_greater(*procs, kMaxCount)) {
    return fail("The number of processes parameter is invalid. The number of processes must be at most 2147483647");
  }

  const json* threads = find(conf, "threadNums");
  if (threads == nullptr || !threads->is_number_integer()) {
    return fail("The number of threads parameter is invalid. The number of threads needs to be an integer");
  }
  if (int_less(*threads, 1)) {
    return fail("The number of threads parameter is invalid. The number of threads must be greater than 0");
  }
  if (int_greater(*threads, kMaxCount)) {
    return fail("The number of threads parameter is invalid. The number of threads must be at most 2147483647");
  }

  if (const auto refused = check_run_control_keys(conf)) return {false, *refused};

  return {true, "Success"};
}

}  // namespace config
