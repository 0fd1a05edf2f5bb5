// Fuzz target: failure-record files read back by a retry run, and the record
// line writer against that reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "input_file.h"
#include "migration/failure_records.h"

namespace {

InputFile& input_file() {
  static InputFile file;
  return file;
}

std::vector<std::string> keys_of_file(const std::string& path) {
  std::vector<std::string> keys;
  if (!records::read_failure_keys(path, [&](const std::string& key) { keys.push_back(key); })) std::abort();
  return keys;
}

bool is_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// A record written for any key reads back as exactly one key, the same key
// when it is valid UTF-8 (other bytes come back as the Latin-1 characters of
// the same values).
void check_round_trip(const std::string& key) {
  const std::string line = records::record_line({key, "Errmsg"});
  const auto keys = keys_of_file(input_file().hold(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (key.empty()) {
    if (!keys.empty()) std::abort();
    return;
  }
  if (keys.size() != 1) std::abort();
  if (is_utf8(key) && keys.front() != key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    for (const auto& key : keys_of_file(input_file().hold(data, size))) {
      if (key.empty()) std::abort();  // records without a usable key are skipped
    }
  } catch (const std::runtime_error&) {
    // A line that is not a JSON object: a clear error that stops the retry run.
  }
  check_round_trip(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
