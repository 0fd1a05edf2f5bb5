#pragma once

#include <cmath>
#include <nlohmann/json.hpp>

// The modification-time window of a run (`migrationAfterModified`,
// `migrationBeforeModified`): objects modified strictly between the bounds
// are in scope.
struct TimeWindow {
  double after = 0;
  double before = 0;
  // A run judges the whole seconds a head gives; a listing's time may carry
  // a fraction, which is dropped so both agree on an object at a bound.
  bool holds(double time) const {
    const double whole = std::floor(time);
    return whole > after && whole < before;
  }
};

// The window `conf` sets: from the epoch to ten years from now when a bound
// is not set. Throws PlanError for a date that cannot be read or bounds in
// the wrong order.
TimeWindow time_window_of(const nlohmann::json& conf);
