#include "common/crc64.h"

#include <isa-l/crc64.h>

#include <charconv>

// ISA-L inverts the running value on entry and on exit, so the value of an
// empty input (0) is the starting point and partial values chain directly.
void Crc64::update(const void* data, size_t size) {
  if (size > 0) crc_ = crc64_ecma_refl(crc_, static_cast<const unsigned char*>(data), size);
}

uint64_t crc64(std::string_view data) {
  Crc64 crc;
  crc.update(data);
  return crc.value();
}

std::optional<uint64_t> crc64_from_decimal(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
