/*
 * Looks up the phrases of some known statuses and expects an empty one for numbers that have none.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "mirbex/http/response.hpp"

namespace mirbex::http {
namespace {

TEST(ReasonPhraseTest, KnownCodesHaveTheirPhraseOthersNone) {
  struct Case {
    int status;
    std::string_view reason;
  };
  // 299 is a plausible status without a phrase; 42, -1 and 100000 lie outside the three-digit
  // range, so a lookup that used the status as an index would need a bounds check.
  const Case cases[] = {{200, "OK"},
                        {404, "Not Found"},
                        {413, "Payload Too Large"},
                        {503, "Service Unavailable"},
                        {507, "Insufficient Storage"},
                        {299, ""},
                        {42, ""},
                        {-1, ""},
                        {100000, ""}};
  for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.status), c.reason) << c.status;
}

}  // namespace
}  // namespace mirbex::http
