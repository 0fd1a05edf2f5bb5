#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "common/failures.h"

// The Failure that `call` throws; a test failure when it throws none.
inline Failure failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Failure& f) {
    return f;
  }
  ADD_FAILURE() << "no failure";
  return Failure("none");
}
