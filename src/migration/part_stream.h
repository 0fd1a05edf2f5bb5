#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backend/http/body_tap.h"
#include "backend/types.h"

// Cuts the body of one object into the parts of a multipart upload while it
// arrives, so that a copy in parts reads the object with one request instead
// of one per part. Each read feeds the bytes from `read_from`; a read that
// is sent again starts at the same byte, and the bytes already held are
// skipped, so every part is handed on once, whole and in order.
class PartStream : public http::BodyTap {
 public:
  // Takes part `part_num` (from 1); false stops the read.
  using Deliver = std::function<bool(int part_num, Bytes&& part)>;

  PartStream(int64_t size, int64_t part_size, Deliver deliver);

  // The first byte not yet held: where the next read starts.
  int64_t next_byte() const { return held_; }
  bool complete() const { return held_ == size_; }
  // The byte at which the coming read (and each time it is sent again) starts.
  void read_from(int64_t first) { start_ = first; }

  void begin() override { position_ = start_; }
  bool feed(std::string_view bytes) override;
  bool takes_body() const override { return true; }

 private:
  int64_t part_end() const;

  int64_t size_;
  int64_t part_size_;
  Deliver deliver_;
  int64_t start_ = 0;
  int64_t position_ = 0;  // of the next byte fed
  int64_t held_ = 0;      // bytes [0, held_) were handed on or are in current_
  Bytes current_;
};
