// The VellOffice detector's candidate list and its page check against
// loopback stand-ins.

#include "mirbex/office/vell_office.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace office_vell_test {

using namespace mirbex::office;

std::string local(int port) { return "http://localhost:" + std::to_string(port); }

TEST(VellCandidates, NinetyEightWithoutAPreference) {
  const auto urls = build_candidate_urls(std::nullopt, true);
  ASSERT_EQ(urls.size(), 98u);
  EXPECT_EQ(urls[0], local(19000));
  EXPECT_EQ(urls[1], local(18791));
  EXPECT_EQ(urls[2], local(18976));
  EXPECT_EQ(urls[2 + 24], local(19001));  // 19000 itself is left out of its window
  EXPECT_EQ(urls[2 + 48], local(18767));
  EXPECT_EQ(urls.back(), local(18815));
}

TEST(VellCandidates, PreferredUrlTable) {
  struct Case {
    const char* preferred;
    std::vector<std::string> first;  // the list's first entries
    std::size_t size;
  };
  const Case cases[] = {
      {"https://localhost:8443/app",
       {"https://localhost:8443", local(8443), local(19000), local(18791)},
       1 + 3 + 144},
      {"http://127.0.0.1:+0080/x", {"http://127.0.0.1:80", local(80), local(19000)}, 1 + 3 + 48 + 96},
      // The localhost form of 19000 is not probed twice.
      {"http://localhost:19000", {local(19000), local(18791), local(18976)}, 98},
      // Not loopback, a bad port or another scheme: nothing of it is used.
      {"https://files.example:8443/", {local(19000), local(18791)}, 98},
      {"http://localhost:65536", {local(19000)}, 98},
      {"http://localhost:80a", {local(19000)}, 98},
      {"ftp://localhost:21", {local(19000)}, 98},
      {"http://localhost", {local(19000)}, 98},
  };
  for (const auto& c : cases) {
    const auto urls = build_candidate_urls(std::string(c.preferred), true);
    EXPECT_EQ(urls.size(), c.size) << c.preferred;
    for (std::size_t i = 0; i < c.first.size() && i < urls.size(); ++i)
      EXPECT_EQ(urls[i], c.first[i]) << c.preferred;
  }
}

}  // namespace office_vell_test
