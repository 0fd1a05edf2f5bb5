// What the null cloud's destination saw written, bucket by bucket: how many
// times each key "obj/NNNNNNNNNN" was PUT, so a run can be checked for keys
// copied twice or never, without storing a byte of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nullcloud {

class PutTally {
 public:
  void record_put(std::string_view bucket, std::string_view key, uint64_t bytes);
  void record_bad_digest(std::string_view bucket);

  // "puts= bytes= once= repeated= missing= foreign= bad_digest=" for BUCKET,
  // judged against the keys obj/0000000001 .. obj/EXPECTED: once, repeated
  // and missing count those keys; foreign counts PUTs of any other key.
  std::string report(std::string_view bucket, uint64_t expected) const;

 private:
  struct Bucket {
    std::vector<uint8_t> times;  // by key index; saturates at 255
    uint64_t puts = 0, bytes = 0, foreign = 0, bad_digest = 0;
  };
  std::map<std::string, Bucket, std::less<>> buckets_;
};

}  // namespace nullcloud
