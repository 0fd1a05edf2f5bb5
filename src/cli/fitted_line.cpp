/*
 * Chooses fields in order of priority, then joins the chosen ones in the order given, so priority
 * decides what is shown but not where.
 */
#include "cli/fitted_line.h"

#include <algorithm>
#include <numeric>

namespace {

constexpr const char* SEPARATOR = " | ";
constexpr size_t SEPARATOR_WIDTH = 3;

}  // namespace

std::string fitted_line(const std::vector<LineField>& fields, size_t width) {
  std::vector<size_t> by_priority(fields.size());
  std::iota(by_priority.begin(), by_priority.end(), 0);
  std::stable_sort(by_priority.begin(), by_priority.end(),
                   [&](size_t a, size_t b) { return fields[a].priority < fields[b].priority; });
  std::vector<bool> taken(fields.size(), false);
  size_t used = 0;
  for (const size_t i : by_priority) {
    const size_t needed = fields[i].text.size() + (used > 0 ? SEPARATOR_WIDTH : 0);
    // Skips instead of stopping, so a shorter field of lower rank may still fit: with width 10 and
    // texts of 4, 5 and 3 bytes, the second would reach 4 + 8 = 12, the third 4 + 6 = 10.
    if (width > 0 && used + needed > width) continue;
    taken[i] = true;
    used += needed;
  }
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!taken[i]) continue;
    if (!line.empty()) line += SEPARATOR;
    line += fields[i].text;
  }
  return line;
}
