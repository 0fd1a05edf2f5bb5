/*
 * Compares a parsed configuration with fixed lists of key names, to tell which keys are not
 * recognised and which a run still needs. unknown_keys looks up each key in known_keys and passes
 * the strangers to nearest_known_key, which ranks the list by edit distance. missing_keys works
 * from its own shorter lists and tests the value as well as the presence of a key. Both return an
 * empty list when the top level is not an object.
 */
#include "common/config_keys.h"

#include <algorithm>
#include <cctype>

#include "common/config.h"

namespace config {

namespace {

using nlohmann::json;

constexpr const char* kEndpointKeys[] = {"srcAccessKey",  "srcSecretKey",  "srcBucket",  "srcUrl",
                                         "destAccessKey", "destSecretKey", "destBucket", "destUrl"};
constexpr const char* kIntegerKeys[] = {"multipartSize(megabytes)", "processNums", "threadNums"};
// Texts of the resume fingerprint that the endpoint keys and `destPrefix`
// do not cover already.
constexpr const char* kFingerprintTexts[] = {"srcType",   "srcMigrationType",        "objectStorageClass",
                                             "objectAcl", "migrationBeforeModified", "migrationAfterModified"};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Levenshtein distance kept in a single row: before round i, row[j] is the distance from the first
// i - 1 bytes of a to the first j bytes of b. diagonal saves the old upper-left value, which the
// write to row[j] would otherwise destroy.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const json* member(const json& conf, const char* key) {
  const auto it = conf.find(key);
  return it == conf.end() ? nullptr : &*it;
}

bool is_text(const json& conf, const char* key) {
  const json* v = member(conf, key);
  return v && v->is_string();
}

bool is_integer(const json& conf, const char* key) {
  const json* v = member(conf, key);
  return v && v->is_number_integer();
}

}  // namespace

const std::vector<std::string>& known_keys() {
  static const std::vector<std::string> keys = {
      "srcType", "srcUrl", "srcAccessKey", "srcSecretKey", "srcBucket", "destUrl", "destAccessKey",
      "destSecretKey", "destBucket", "srcMigrationType", "srcMigrateFolder", "srcMigrateFiles",
      "srcMigratePrefix", "enableConsistencyCheck", "objectStorageClass", "objectAcl", "recordFailedObject",
      "migrationBeforeModified", "migrationAfterModified", "conflictMode", "logLevel", "failRetryMode",
      "retryFailFiles", "destPrefix", "multipartSize(megabytes)", "processNums", "threadNums", "taskNums",
      "startMarker", "metricsAddress", "bandwidthLimit(MB/s)", "requestsPerSecond",
      "minReadRate(KB/s)"};
  return keys;
}

std::string nearest_known_key(const std::string& key) {
  const std::string wanted = lower(key);
  const std::string* best = nullptr;
  size_t best_distance = 0;
  for (const auto& known : known_keys()) {
    // A key with a unit, such as "multipartSize(megabytes)", is often
    // written without it.
    const std::string name = lower(known);
    // For "multipartSize" the full name is 11 edits away but the name cut at the parenthesis is 0
    // away. Without a parenthesis find gives npos, and substr then keeps the whole name.
    const size_t d = std::min(edit_distance(wanted, name), edit_distance(wanted, name.substr(0, name.find('('))));
    // The strict comparison lets the earlier entry of known_keys win a tie.
    if (!best || d < best_distance) {
      best = &known;
      best_distance = d;
    }
  }
  return *best;
}

std::vector<UnknownKey> unknown_keys(const nlohmann::json& conf) {
  std::vector<UnknownKey> found;
  if (!conf.is_object()) return found;
  const auto& known = known_keys();
  for (const auto& [key, value] : conf.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) found.push_back({key, nearest_known_key(key)});
  }
  return found;
}

std::vector<std::string> missing_keys(const nlohmann::json& conf) {
  std::vector<std::string> missing;
  if (!conf.is_object()) return missing;
  for (const char* key : kEndpointKeys)
    if (!is_set(conf, key)) missing.push_back(key);
  // Only the type counts here, so an empty destPrefix passes, whereas an empty endpoint text is
  // reported as missing.
  if (!is_text(conf, "destPrefix")) missing.push_back("destPrefix");
  for (const char* key : kIntegerKeys)
    if (!is_integer(conf, key)) missing.push_back(key);

  const json* retry = member(conf, "failRetryMode");
  // An absent failRetryMode counts as "False". A value that is neither "True" nor "False" adds no
  // key in either branch below.
  const bool keeps_breakpoints = !retry || (retry->is_string() && retry->get<std::string>() == "False");
  if (keeps_breakpoints) {
    for (const char* key : kFingerprintTexts)
      if (!is_text(conf, key)) missing.push_back(key);
  } else if (retry->is_string() && retry->get<std::string>() == "True" && !is_set(conf, "retryFailFiles")) {
    missing.push_back("retryFailFiles");
  }
  return missing;
}

}  // namespace config
