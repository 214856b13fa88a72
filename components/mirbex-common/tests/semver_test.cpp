/*
 * Checks version parsing, ordering and range matching. parse_version feeds the comparison
 * functions and VersionReq::matches, so the strict syntax tested first is what the other tests
 * build on. Versions have two orders: compare also looks at build metadata, compare_precedence
 * does not.
 */
#include "mirbex/common/semver.hpp"

#include <gtest/gtest.h>

namespace mirbex::common::semver {
namespace {

TEST(SemVer, StrictVersions) {
  for (const char* good :
       {"0.0.0", "1.2.3", "1.0.0-beta.1+build.5", "10.20.30-rc.1", "1.0.0+x", "1.0.0-0a"}) {
    EXPECT_TRUE(parse_version(good).has_value()) << good;
  }
  // Surrounding spaces are refused, not trimmed. A purely numeric pre-release part may not start
  // with zero, so 1.0.0-01 fails while 1.0.0-0a above passes.
  for (const char* bad : {"", "1.0", "v1.0.0", " 1.0.0", "1.0.0 ", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                          "a.b.c", "1.0.0.0", "1..0"}) {
    auto parsed = parse_version(bad);
    EXPECT_FALSE(parsed.has_value()) << bad;
    // EXPECT_FALSE does not end the test, so this guard keeps error() from being read when parsing
    // has succeeded.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty()) << bad;
    }
  }
}

TEST(SemVer, OrderIncludesBuildMetadataAfterPrecedence) {
  // Dereferences without a check, so it may only be given valid versions.
  const auto v = [](const char* t) { return *parse_version(t); };
  // Each entry must sort below the next. Numeric parts compare as numbers, which puts beta.2
  // before beta.11, and a pre-release comes before its release.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+a",          "1.0.0+b",      "1.0.1"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(compare(v(ascending[i]), v(ascending[i + 1])) < 0)
        << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_TRUE(compare_precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
  EXPECT_TRUE(compare(v("1.0.0+a"), v("1.0.0+a")) == 0);
}

TEST(SemVer, Requirements) {
  struct Row {
    const char* req;
    const char* version;
    bool matches;
  };
  // Parts left out widen a comparator: =1.2 takes 1.2.7, <=1.2 still takes 1.2.9, and >1 refuses
  // 1.9.9 because it lies within 1. For a caret the first non-zero part is fixed, so ^0.1 stops
  // before 0.2.0.
  const Row rows[] = {
      {"1.2.3", "1.9.0", true},  // a bare requirement is a caret
      {"1.2.3", "2.0.0", false},
      {"^0.1", "0.1.9", true},
      {"^0.1", "0.2.0", false},
      {"^0.0.3", "0.0.4", false},
      {"~1.2", "1.2.9", true},
      {"~1.2", "1.3.0", false},
      {"=1.2", "1.2.7", true},
      {"=1.2.0", "1.2.1", false},
      {">=1.0.0, <2.0.0", "1.5.0", true},
      {">=1.0.0, <2.0.0", "2.0.0", false},
      {"*", "5.0.0", true},
      {"1.*", "1.4.0", true},
      {"1.*", "2.0.0", false},
      {">=9.0.0", "0.1.49", false},
      {"<=1.2", "1.2.9", true},
      {">1", "1.9.9", false},
      {">=1.0.0", "1.1.0-beta", false},  // a pre-release needs a comparator naming its triple
      {">=1.1.0-alpha", "1.1.0-beta", true},
  };
  for (const auto& row : rows) {
    auto req = VersionReq::parse(row.req);
    ASSERT_TRUE(req.has_value()) << row.req << ": " << req.error();
    EXPECT_EQ(req->matches(*parse_version(row.version)), row.matches) << row.req << " vs " << row.version;
  }
  // An empty requirement is an error, not a synonym for *, and a wildcard cannot carry a
  // pre-release.
  for (const char* bad : {"", "not a range", ">=", "1.2.3.4", ">=x", "^1.2.*-beta"}) {
    EXPECT_FALSE(VersionReq::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace mirbex::common::semver
