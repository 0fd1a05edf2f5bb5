#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/utils.h"

// What one task (or one sub-batch of it) returns.
struct BatchResult {
  int64_t ignore_nums = 0;
  int64_t migration_nums = 0;
  int64_t migration_size = 0;
  std::vector<std::string> migration_objs_list;
  ErrorEntries migration_failed_objs;
  ErrorEntries inconsistent_objs;

  // Adds `other` after this one: counts summed, lists concatenated.
  BatchResult& operator+=(const BatchResult& other);
  bool operator==(const BatchResult&) const = default;
};

// The outcome of copying one object's data.
struct TransferResponse {
  bool status = true;
  std::string msg = "success";

  static TransferResponse failed(std::string text) { return {false, std::move(text)}; }
};
