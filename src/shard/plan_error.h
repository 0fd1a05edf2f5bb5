#pragma once

#include <stdexcept>

// Bad input to `vantu-shard` (configuration, arguments, folders, a listing
// that failed): its message is printed as it stands and the command fails.
class PlanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
