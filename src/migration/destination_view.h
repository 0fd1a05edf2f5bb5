#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "backend/destination_backend.h"

// What the destination holds across the key range of one batch, read from a
// listing of that range instead of a head per key. Keys of a batch taken
// from a source listing are contiguous, so a batch of a thousand keys costs
// a page or two of listing where heads would cost a thousand requests.
class DestinationView {
 public:
  struct Entry {
    int64_t size = 0;
    double last_modified = 0;  // epoch seconds, whole, as a head gives them
  };

  // Lists the destination keys from `first` to `last` (inclusive), reading at
  // most `max_pages` pages; a range not listed in full is covered up to the
  // last key listed. A listing that fails covers nothing.
  static DestinationView list(DestinationBackend& dest, const std::string& first, const std::string& last,
                              int max_pages);

  // Whether the view answers for `key`; if so, its entry, or nullopt when
  // the destination has no such key.
  bool covers(const std::string& key) const;
  std::optional<Entry> find(const std::string& key) const;

  // The greatest key listed before `key`: dropping its last character gives
  // a marker that every key from `key` on sorts after.
  static std::string marker_before(const std::string& key);

 private:
  std::map<std::string, Entry> entries_;
  std::optional<std::string> covered_until_;  // unset: nothing covered
  bool covered_to_end_ = false;
};
