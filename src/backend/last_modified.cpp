/*
 * Parses the leading date and time with strptime and converts the fields with timegm; whatever
 * follows the seconds is left unread.
 */
#include "backend/last_modified.h"

#include <ctime>
#include <string>

namespace {

std::optional<double> to_epoch(std::tm& tm) {
  const time_t t = timegm(&tm);
  // timegm returns -1 on failure but also for 1969-12-31 23:59:59, so -1 is accepted when tm_year
  // is 69 (1969).
  if (t == static_cast<time_t>(-1) && tm.tm_year != 69) return std::nullopt;
  return static_cast<double>(t);
}

}  // namespace

std::optional<double> epoch_from_iso8601(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  return to_epoch(tm);
}

std::optional<double> epoch_from_http_date(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* rest = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  return to_epoch(tm);
}
