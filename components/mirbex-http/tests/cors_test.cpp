/*
 * Checks cors_origin_allowed against a small list: an origin passes only on an exact match, so a
 * change of case, a trailing slash or a missing port refuses it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/http/layers.hpp"

using mirbex::http::cors_origin_allowed;

TEST(CorsOrigin, AllowedOnlyByteForByteFromAListOfVisibleText) {
  const std::vector<std::string> listed = {"http://localhost:5173", "app://mirbex", "http://a\tb"};
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://localhost:5173", true},
      {"app://mirbex", true},
      {"http://a\tb", true},  // a tab counts as text
      {"HTTP://localhost:5173", false},
      {"http://localhost:5173/", false},
      {"http://localhost:5173 ", false},
      {"http://localhost", false},
      {"", false},
      {std::string("app://mirbex\0", 13), false},
      {"http://localhost:5173\x7f", false},
      {"app://mirb\xc3\xa9x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cors_origin_allowed(c.origin, &listed), c.allowed) << c.origin;
  const std::vector<std::string> none;
  EXPECT_FALSE(cors_origin_allowed("http://localhost:5173", &none));
  // A null list refuses just as an empty one does; it must not mean that any origin may pass.
  EXPECT_FALSE(cors_origin_allowed("http://localhost:5173", nullptr));
}
