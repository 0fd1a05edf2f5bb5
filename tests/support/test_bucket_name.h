#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

// A bucket of its own for the running test: `prefix` and the test's name in
// lower case (other characters as "-") cut to fit, then the process id.
inline std::string test_bucket_name(const std::string& prefix) {
  std::string name = prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::isalnum(c) ? std::tolower(c) : '-'; });
  return name.substr(0, 50) + "-" + std::to_string(::getpid());
}
