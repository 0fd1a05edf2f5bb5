#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One part of a status line, shown whole or not at all.
struct LineField {
  std::string text;  // plain ASCII: one column a byte
  int priority = 0;  // lower is kept longer
};

// The fields that fit in `width` columns, in their given order, joined by
// " | ". They are taken by priority (ties in order), each only when it fits
// whole beside those taken before; `width` 0 (unknown) takes them all.
std::string fitted_line(const std::vector<LineField>& fields, size_t width);
