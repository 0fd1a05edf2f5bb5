/*
 * Turns a body that may be sent again from an earlier byte into whole upload parts. Bytes already
 * held are dropped, new ones gather in one buffer, and each part goes to the callback as soon as
 * it is full.
 */
#include "migration/part_stream.h"

#include <algorithm>
#include <utility>

#include "common/body_buffers.h"

PartStream::PartStream(int64_t size, int64_t part_size, Deliver deliver)
    : size_(size), part_size_(part_size), deliver_(std::move(deliver)) {}

// With a size of 25, parts of 10 and 20 bytes held, this is min(25, 30) = 25, a short last part.
int64_t PartStream::part_end() const { return std::min(size_, (held_ / part_size_ + 1) * part_size_); }

bool PartStream::feed(std::string_view bytes) {
  const int64_t end = position_ + static_cast<int64_t>(bytes.size());
  // A read never starts past the bytes held, nor brings more than the object.
  if (position_ > held_ || end > size_) return false;
  if (end <= held_) {
    position_ = end;
    return true;
  }
  bytes.remove_prefix(static_cast<size_t>(held_ - position_));
  position_ = end;
  while (!bytes.empty()) {
    const int64_t part_last = part_end();
    if (current_.empty()) {
      current_ = body_buffers::take(static_cast<size_t>(part_last - held_));
      current_.reserve(static_cast<size_t>(part_last - held_));
    }
    const auto take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes.size()), part_last - held_));
    current_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    held_ += static_cast<int64_t>(take);
    if (held_ < part_last) continue;
    // With parts of 10, 20 bytes held give 19 / 10 + 1 = 2.
    const int part_num = static_cast<int>((held_ - 1) / part_size_) + 1;
    if (!deliver_(part_num, std::exchange(current_, Bytes()))) return false;
  }
  return true;
}
