// Fuzz target: the configuration file as `vantu start` and the workers read
// it, then every reader that looks at its values.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/config.h"
#include "common/config_file.h"
#include "common/settings.h"
#include "common/value_json.h"

namespace {

constexpr const char* kKeys[] = {
    "srcType", "srcUrl", "srcAccessKey", "srcSecretKey", "srcBucket", "destUrl", "destAccessKey",
    "destSecretKey", "destBucket", "srcMigrationType", "srcMigrateFolder", "srcMigrateFiles",
    "srcMigratePrefix", "enableConsistencyCheck", "objectStorageClass", "objectAcl", "recordFailedObject",
    "migrationBeforeModified", "migrationAfterModified", "conflictMode", "logLevel", "failRetryMode",
    "retryFailFiles", "destPrefix", "multipartSize(megabytes)", "processNums", "threadNums", "taskNums",
    "startMarker"};

// Puts each key through the readers below whatever type its value has; results are dropped, since
// a crash or an unexpected exception is what counts.
void read_every_setting(const nlohmann::json& conf) {
  for (const char* key : kKeys) {
    (void)config::is_set(conf, key);
    (void)settings::text_or(conf, key, "fallback");
    (void)settings::text_of(conf, key);
    (void)settings::non_empty_text(conf, key);
    // Each call has its own try block, so a refusal by the first does not keep the second from
    // running. Only std::invalid_argument is an accepted refusal; another exception escapes and
    // ends the run.
    try {
      (void)settings::positive_integer_or(conf, key, 1);
    } catch (const std::invalid_argument&) {
    }
    try {
      (void)settings::positive_int_or(conf, key, 1);
    } catch (const std::invalid_argument&) {
    }
    // is_valid_date takes the value itself, and operator[] on a const json needs the key to exist,
    // hence the find.
    if (const auto it = conf.find(key); it != conf.end()) (void)config::is_valid_date(*it);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with the size, as the input may hold zero bytes and has no terminator.
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json conf;
  try {
    conf = parse_config_text(text);
  } catch (const ConfigReadError& e) {
    (void)e.args_value().repr();  // the error must be printable as the tool prints it
    return 0;
  }
  (void)config::check_param_in_config(conf);
  read_every_setting(conf);
  (void)value_from_json(conf).repr();
  (void)config::parse_date(text);
  return 0;
}
