#pragma once
// A test whose subject needs a service it could not reach (the npm
// registry, for the server's own npm installs) cannot test anything. It
// skips with the reason on a developer's machine; under CI (CI=true) it
// fails with the reason instead, so that a green run never hides what went
// untested.
//
//   if (unreachable) MIRBEX_SKIP_OR_FAIL_UNREACHABLE("the npm registry could not be reached: " + why);

#include <cstdlib>
#include <string_view>

namespace mirbex::common::testing {

// Whether the tests run under CI (the variable CI is "true").
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace mirbex::common::testing

// Ends the test: a failure with `reason` under CI, else a skip with it.
#define MIRBEX_SKIP_OR_FAIL_UNREACHABLE(reason)                                              \
  do {                                                                                       \
    if (::mirbex::common::testing::under_ci()) {                                             \
      GTEST_FAIL() << "under CI a test whose subject cannot be reached fails: " << (reason); \
    } else {                                                                                 \
      GTEST_SKIP() << (reason);                                                              \
    }                                                                                        \
  } while (false)
