#pragma once

#include "backend/http/transport.h"
#include "common/crc64.h"

namespace http {

// The CRC-64 of a download, computed while its bytes arrive.
class Crc64Tap : public BodyTap {
 public:
  void begin() override { crc_ = Crc64(); }
  bool feed(std::string_view bytes) override {
    crc_.update(bytes);
    return true;
  }
  uint64_t value() const { return crc_.value(); }

 private:
  Crc64 crc_;
};

}  // namespace http
