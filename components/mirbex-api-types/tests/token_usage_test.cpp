/*
 * Checks how token usage queries are read from URL query text and how the replies are written as
 * JSON. Queries are compared by the record they produce or by the error text, replies by their
 * exact text.
 */
#include "mirbex/api_types/token_usage.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::token_usage {
namespace {

using namespace testing;

TEST(TokenUsageQueries, Read) {
  // Absent keys become null and unknown ones such as other are skipped, but a repeated known key
  // is an error. Reading checks only that a number is whole: offset=-1 passes, 1.5 does not.
  const ReadCase cases[] = {
      query_case<TokenUsageRecordsQuery>("", R"({"limit":null,"offset":null})"),
      query_case<TokenUsageRecordsQuery>("limit=20&offset=-1", R"({"limit":20,"offset":-1})"),
      query_case<TokenUsageRecordsQuery>("limit=1.5", "error: invalid digit found in string"),
      query_case<TokenUsageRecordsQuery>("limit=1&limit=2", "error: duplicate field `limit`"),
      query_case<TokenUsageSummaryQuery>("start=1700000000000&other=x",
                                         R"({"start":1700000000000,"end":null})"),
      query_case<TokenUsageSummaryQuery>("end=soon", "error: invalid digit found in string"),
  };
  check_reads(cases);
}

TEST(TokenUsageReplies, Written) {
  EXPECT_EQ(as_text(TokenUsageRecordsResponse{}), R"({"items":[],"total":0})");
  EXPECT_EQ(as_text(TokenUsageSummaryResponse{}), R"({"items":[]})");
  // The total is independent of the page: one item is listed while total says 42.
  TokenUsageRecordsResponse records{{{7, "c1", "p1", "OpenAI", "gpt", 10, 5, 100, 100, 1700000000000}}, 42};
  EXPECT_EQ(as_text(records),
            R"({"items":[{"id":7,"conversation_id":"c1","provider_id":"p1","provider_name":"OpenAI",)"
            R"("model":"gpt","input_tokens":10,"output_tokens":5,"cache_creation_tokens":100,)"
            R"("cache_read_tokens":100,"created_at":1700000000000}],"total":42})");
  // total_tokens is written as given; the 15 here is 10 input plus 5 output, without the two cache
  // counts of 100.
  TokenUsageSummaryResponse summary{{{"p1", "OpenAI", "gpt", 10, 5, 100, 100, 15, 2, 1700000000000}}};
  EXPECT_EQ(as_text(summary),
            R"({"items":[{"provider_id":"p1","provider_name":"OpenAI","model":"gpt","input_tokens":10,)"
            R"("output_tokens":5,"cache_creation_tokens":100,"cache_read_tokens":100,"total_tokens":15,)"
            R"("requests":2,"last_used_at":1700000000000}]})");
}

}  // namespace
}  // namespace mirbex::api_types::token_usage
