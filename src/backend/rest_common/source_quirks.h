#pragma once

#include <optional>
#include <string>

#include "backend/types.h"

// Where the bucket services differ in the steps every source takes alike;
// each source service keeps its row beside its code.
struct SourceQuirks {
  // What a listing does without a marker to go on from.
  enum class MarkerRule {
    // The page stands as listed: the service always names the next marker.
    kAsListed,
    // A truncated page without NextMarker goes on after its last key; a
    // truncated page without keys either fails with `marker_failure`.
    kAfterLastKey,
    // A listing asked without a marker fails with `marker_failure`: the
    // service would start over from the first key.
    kMarkerRequired,
  };
  MarkerRule marker_rule = MarkerRule::kAfterLastKey;
  std::string marker_failure;
  // The `service` of that failure ("" for a failure of no service client).
  std::string failure_service;
  // User metadata comes from the headers that begin with this prefix, under
  // the rest of their names as the service wrote them. Empty where the
  // service's client reads it (S3 and UVS: "x-amz-meta-" names, lower-cased;
  // OBS: two prefixes, names and values percent-decoded).
  std::string metadata_prefix;
  // false: the service's tags are not read, every object reads as untagged.
  bool reads_object_tags = true;
};

namespace rest_common {

// Fails a listing asked without a marker when the rule needs one.
void check_marker_asked(const std::optional<std::string>& key_marker, const SourceQuirks& quirks);

// Gives a truncated `page` without NextMarker the marker its rule names.
void continue_truncated(ListingPage& page, const SourceQuirks& quirks);

}  // namespace rest_common
