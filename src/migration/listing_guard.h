#pragma once

#include <optional>
#include <string>

#include "backend/types.h"

// Holds a bucket listing to progress, page after page. A service that
// answers truncated pages without keys, or markers that no key can be, could
// keep a run listing forever; each page must move the listing on, and the
// run stops (interrupted, its breakpoint before every key not yet done) once
// it does not.
class ListingGuard {
 public:
  // No key is longer than this many bytes, so no marker a listing names is.
  static constexpr size_t LONGEST_KEY_BYTES = 1024;
  // Truncated pages without a key in a row after which the listing stops.
  static constexpr int EMPTY_PAGES_IN_A_ROW = 1000;

  // Why the listing cannot go on after `page`, asked for with marker `sent`;
  // nullopt while it can.
  std::optional<std::string> stop_cause(const ListingPage& page, const std::optional<std::string>& sent);

 private:
  int empty_pages_ = 0;
};
