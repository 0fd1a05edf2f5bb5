/*
 * Turns two optional configuration dates into the numeric bounds of a window, or refuses them with
 * PlanError. The clock is read once, and only for the default upper bound.
 */
#include "shard/time_window.h"

#include <ctime>
#include <string>

#include "common/config.h"
#include "common/settings.h"
#include "shard/plan_error.h"

namespace {

constexpr double TEN_YEARS_S = 3650.0 * 24 * 3600;

double date_bound(const nlohmann::json& conf, const char* key, double fallback) {
  const auto text = settings::non_empty_text(conf, key);
  if (!text) return fallback;
  auto tm = config::parse_date(*text);
  if (!tm) throw PlanError(std::string("the ") + key + " date cannot be read: " + *text);
  // mktime reads the broken-down date as local time, so the same text gives another bound under
  // another time zone.
  return static_cast<double>(std::mktime(&*tm));
}

}  // namespace

TimeWindow time_window_of(const nlohmann::json& conf) {
  const double now = std::floor(static_cast<double>(std::time(nullptr)));
  const TimeWindow window{date_bound(conf, "migrationAfterModified", 0),
                          date_bound(conf, "migrationBeforeModified", now + TEN_YEARS_S)};
  // Equal bounds are refused too, because both are exclusive and would let nothing through.
  if (!(window.after < window.before)) throw PlanError("Wrong time interval");
  return window;
}
