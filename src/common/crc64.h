#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// CRC-64/XZ (ECMA-182 polynomial, reflected, initial value and final xor all
// ones): the checksum OSS and COS send as x-oss-hash-crc64ecma and
// x-cos-hash-crc64ecma. Fed piece by piece while a body arrives, so a whole
// object is checked without a second pass over its bytes.
class Crc64 {
 public:
  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  uint64_t value() const { return crc_; }

 private:
  uint64_t crc_ = 0;
};

// The checksum of one buffer.
uint64_t crc64(std::string_view data);

// The checksum as the services announce it, an unsigned decimal number;
// nullopt for any other text.
std::optional<uint64_t> crc64_from_decimal(std::string_view text);
