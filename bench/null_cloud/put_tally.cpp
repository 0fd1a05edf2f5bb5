/*
 * Counts PUTs per bucket and per key without keeping any data. Both record methods create a
 * bucket's entry on first use; record_put() then turns the key into an index and raises one byte
 * in a table that grows with the highest index seen. report() only reads: it compares that table
 * with the expected range and adds whatever lies beyond it to the foreign PUTs.
 */
#include "put_tally.h"

#include <algorithm>
#include <charconv>

namespace nullcloud {

namespace {

constexpr uint64_t kMaxIndex = 100'000'000;  // keeps a stray key from growing the table without bound

// The index of a key "obj/" + ten digits; 0 for any other key.
uint64_t key_index(std::string_view key) {
  constexpr std::string_view kPrefix = "obj/";
  if (key.size() != kPrefix.size() + 10 || !key.starts_with(kPrefix)) return 0;
  uint64_t n = 0;
  // from_chars takes leading zeros but stops at a non-digit, so the end check below turns
  // "obj/00000012ab" away.
  const auto [p, ec] = std::from_chars(key.data() + kPrefix.size(), key.data() + key.size(), n);
  return ec == std::errc{} && p == key.data() + key.size() && n <= kMaxIndex ? n : 0;
}

}  // namespace

void PutTally::record_put(std::string_view bucket, std::string_view key, uint64_t bytes) {
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(bucket), Bucket{}).first;
  Bucket& b = it->second;
  ++b.puts;
  b.bytes += bytes;
  const uint64_t index = key_index(key);
  if (index == 0) {
    ++b.foreign;
    return;
  }
  // Doubling keeps steadily rising keys from resizing the table on every PUT.
  if (b.times.size() <= index) b.times.resize(std::max<size_t>(index + 1, b.times.size() * 2));
  // Stops at 255, because one more step would wrap to 0 and show the key as missing.
  if (b.times[index] < 255) ++b.times[index];
}

void PutTally::record_bad_digest(std::string_view bucket) {
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(bucket), Bucket{}).first;
  ++it->second.bad_digest;
}

std::string PutTally::report(std::string_view bucket, uint64_t expected) const {
  static const Bucket kNone;
  const auto it = buckets_.find(bucket);
  const Bucket& b = it == buckets_.end() ? kNone : it->second;
  uint64_t once = 0, repeated = 0, missing = 0, foreign = b.foreign;
  for (uint64_t i = 1; i <= expected; ++i) {
    const unsigned t = i < b.times.size() ? b.times[i] : 0;
    once += t == 1;
    repeated += t > 1;
    missing += t == 0;
  }
  for (uint64_t i = expected + 1; i < b.times.size(); ++i) foreign += b.times[i];
  return "puts=" + std::to_string(b.puts) + " bytes=" + std::to_string(b.bytes) + " once=" + std::to_string(once) +
         " repeated=" + std::to_string(repeated) + " missing=" + std::to_string(missing) +
         " foreign=" + std::to_string(foreign) + " bad_digest=" + std::to_string(b.bad_digest);
}

}  // namespace nullcloud
