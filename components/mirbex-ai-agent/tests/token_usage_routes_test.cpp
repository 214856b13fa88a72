// The token usage ledger over loopback HTTP: the internal record route and
// its token, and the two read routes with their paging and grouping.

#include <gtest/gtest.h>

#include "agent_routes_support.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent::testing;

// Fixture for the ledger's HTTP tests. By the time a test body runs, the routes are being served.
// Rows arrive in one of two ways: record() goes through the internal route with all its checks,
// while add_row() writes the table directly so that a test can pick created_at itself.
class TokenUsageRoutes : public AgentRoutesTest {
 protected:
  void SetUp() override {
    AgentRoutesTest::SetUp();
    serve();
  }
  // An absent token leaves the header out, while an empty string sends the header with no value,
  // so the two count as separate cases.
  Reply record(const std::string& body, std::optional<std::string> token) {
    auto request = RequestBuilder::post("/api/token-usage/record").json(body);
    if (token) request.header("x-mirbex-internal-token", *token);
    return request.send(port);
  }
  // The cache counts are fixed at 1 and 2 per row, so a summary group of two rows must show 2 and
  // 4.
  void add_row(const std::string& provider_id, const std::string& provider_name, const std::string& model,
               std::int64_t input, std::int64_t output, std::int64_t created_at) {
    store.exec(fmt::format(
        "INSERT INTO token_usage (conversation_id, provider_id, provider_name, model, input_tokens, "
        "output_tokens, cache_creation_tokens, cache_read_tokens, created_at) VALUES ('c', '{}', '{}', '{}', "
        "{}, {}, 1, 2, {})",
        provider_id, provider_name, model, input, output, created_at));
  }
};

TEST_F(TokenUsageRoutes, TheRecordRouteRefusesAnyCallerWithoutTheInternalToken) {
  const std::string& token = *internal_token;
  // Same length as the real token and different only in its last character: a final 'x' becomes
  // 'y', anything else becomes 'x', so the result can never equal the token.
  const std::string wrong_last = token.substr(0, token.size() - 1) + (token.back() == 'x' ? "y" : "x");
  // In order: no header, an empty one, a wrong last character, one character too many, and only
  // the first eight characters. The last is a wrong token only while the real one is longer than
  // eight.
  const std::optional<std::string> tokens[] = {std::nullopt, std::string(), wrong_last, token + "0",
                                               token.substr(0, 8)};
  for (const auto& given : tokens) {
    // A body that does not read is not looked at before the token.
    for (const std::string& body :
         {std::string(R"({"provider_id":"p","model":"m","input_tokens":1,"output_tokens":2})"),
          std::string("not json")}) {
      const auto reply = record(body, given);
      EXPECT_EQ(reply.status, 401) << given.value_or("<none>");
      EXPECT_EQ(json_of(reply)["code"], "UNAUTHORIZED");
      EXPECT_EQ(error_of(reply), "Invalid internal token");
    }
  }
  EXPECT_EQ(count("token_usage"), 0);
}

TEST_F(TokenUsageRoutes, ARecordIsStoredWithDefaultsAndNegativeCountsAsZero) {
  // Only this provider exists, so the two records below cover both a provider id that resolves to
  // a name and one that does not.
  db::CreateProviderParams provider;
  provider.id = "prov-known";
  provider.platform = "openai";
  provider.name = "Known Provider";
  ASSERT_TRUE(run(providers->create(provider)));

  // Leaves out the conversation and both cache counts to show their defaults, an empty string and
  // 0. The unknown key does not make the body fail, and -5 is stored as 0.
  const auto first = record(R"({"provider_id":"prov-unknown","model":" gpt-x ","input_tokens":-5,
      "output_tokens":7,"extra":"ignored"})",
                            *internal_token);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"success":true,"data":null})");
  // The input count is the largest signed 64-bit value, which must still be accepted and come back
  // without rounding.
  const auto second = record(R"({"provider_id":"prov-known","model":"m","input_tokens":9223372036854775807,
      "output_tokens":0,"cache_creation_tokens":-1,"cache_read_tokens":4,"conversation_id":"conv-1"})",
                             *internal_token);
  ASSERT_EQ(second.status, 200) << second.body;

  const auto page = json_of(send(RequestBuilder::get("/api/token-usage/records")))["data"];
  ASSERT_EQ(page["total"], 2);
  // Pages run newest first, so index 0 is the second record. Should both share a created_at, the
  // higher id still puts it first.
  const auto& newest = page["items"][0];
  EXPECT_EQ(newest["provider_name"], "Known Provider");
  EXPECT_EQ(newest["conversation_id"], "conv-1");
  EXPECT_EQ(newest["input_tokens"], 9223372036854775807LL);
  EXPECT_EQ(newest["cache_creation_tokens"], 0);
  EXPECT_EQ(newest["cache_read_tokens"], 4);
  const auto& oldest = page["items"][1];
  // Unknown provider: its id stands in for the name; the model as sent.
  EXPECT_EQ(oldest["provider_name"], "prov-unknown");
  EXPECT_EQ(oldest["model"], " gpt-x ");
  EXPECT_EQ(oldest["conversation_id"], "");
  EXPECT_EQ(oldest["input_tokens"], 0);
  EXPECT_EQ(oldest["output_tokens"], 7);
  EXPECT_EQ(oldest["cache_creation_tokens"], 0);
  EXPECT_EQ(oldest["cache_read_tokens"], 0);
  // The summary of a huge count stops at the largest total instead of wrapping.
  const auto summary = json_of(send(RequestBuilder::get("/api/token-usage/summary")))["data"]["items"];
  // The two records have different provider names, so each forms a group of its own.
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0]["total_tokens"], 9223372036854775807LL);
}

TEST_F(TokenUsageRoutes, RecordBodiesThatCannotBeTakenAreRefusedWithoutARow) {
  // json_type chooses how the body is sent: as JSON, or the same bytes as text/plain.
  struct Case {
    std::string body;
    bool json_type;
    int status;
    std::string error;
  };
  // The text/plain case has a valid body, so only its content type can cause the 415. A blank
  // model reads as JSON and gets its own message. A missing count, a count in quotes, a repeated
  // key, a fraction and 1e30, which is beyond 64 bits, all share the general 400.
  const Case cases[] = {
      {"not json", true, 400, "Invalid JSON request body."},
      {R"({"provider_id":"p","model":"m","input_tokens":1,"output_tokens":2})", false, 415,
       "Unsupported media type."},
      {R"({"provider_id":"p","model":"   ","input_tokens":1,"output_tokens":2})", true, 400,
       "model is required"},
      {R"({"provider_id":"p","model":"m","input_tokens":1})", true, 400, "Invalid JSON request body."},
      {R"({"provider_id":"p","model":"m","input_tokens":"1","output_tokens":2})", true, 400,
       "Invalid JSON request body."},
      {R"({"provider_id":"p","model":"m","model":"n","input_tokens":1,"output_tokens":2})", true, 400,
       "Invalid JSON request body."},
      {R"({"provider_id":"p","model":"m","input_tokens":1.5,"output_tokens":2})", true, 400,
       "Invalid JSON request body."},
      {R"({"provider_id":"p","model":"m","input_tokens":1e30,"output_tokens":2})", true, 400,
       "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    // The token is right in every case, so a refusal here comes from the body or its type and not
    // from the token check.
    auto request =
        RequestBuilder::post("/api/token-usage/record").header("x-mirbex-internal-token", *internal_token);
    if (c.json_type) {
      request.json(c.body);
    } else {
      request.body(c.body).header("content-type", "text/plain");
    }
    const auto reply = request.send(port);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(error_of(reply), c.error) << c.body;
  }
  EXPECT_EQ(count("token_usage"), 0);
}

TEST_F(TokenUsageRoutes, RecordPagesAreNewestFirstAndTheirSizeIsBounded) {
  // input_tokens doubles as the row's number, 0 to 129 in order of insertion. Integer division
  // pairs the times: rows 128 and 129 both get 1064.
  for (int i = 0; i < 130; ++i) add_row("p", "P", "m", i, 0, 1000 + i / 2);  // pairs share a time
  // first_input names the row expected at the top of the page; for an empty page it is not looked
  // at, hence the -1.
  struct Case {
    std::string query;
    std::size_t size;
    std::int64_t first_input;
  };
  // Without a limit a page holds 20 rows, and a limit is pulled into 1 to 100 instead of being
  // refused. A negative offset counts as 0. With limit=5&offset=3, rows 129, 128 and 127 are
  // skipped, so 126 comes first; offset=129 leaves only row 0.
  const Case cases[] = {
      {"", 20, 129},         {"?limit=0", 1, 129},    {"?limit=1000", 100, 129},
      {"?limit=-7", 1, 129}, {"?offset=-3", 20, 129}, {"?limit=5&offset=3", 5, 126},
      {"?offset=129", 1, 0}, {"?offset=500", 0, -1},
  };
  for (const auto& c : cases) {
    const auto reply = send(RequestBuilder::get("/api/token-usage/records" + c.query));
    ASSERT_EQ(reply.status, 200) << c.query << " " << reply.body;
    const auto data = json_of(reply)["data"];
    // The total counts the whole ledger whatever the page, even when the offset lies past the end.
    EXPECT_EQ(data["total"], 130) << c.query;
    ASSERT_EQ(data["items"].size(), c.size) << c.query;
    if (c.size > 0) {
      EXPECT_EQ(data["items"][0]["input_tokens"], c.first_input) << c.query;
    }
  }
  // Ties on the time are ordered by id, newest first.
  const auto two = json_of(send(RequestBuilder::get("/api/token-usage/records?limit=2")))["data"]["items"];
  EXPECT_EQ(two[0]["created_at"], two[1]["created_at"]);
  EXPECT_GT(two[0]["id"], two[1]["id"]);
  // Values that do not read as a 64-bit integer are refused, unlike readable ones out of bounds,
  // which are adjusted as above.
  for (const std::string query : {"?limit=abc", "?limit=99999999999999999999", "?offset=1.5"}) {
    const auto reply = send(RequestBuilder::get("/api/token-usage/records" + query));
    EXPECT_EQ(reply.status, 400) << query;
  }
}

TEST_F(TokenUsageRoutes, TheSummaryGroupsByProviderNameAndModelWithinInclusiveBounds) {
  // prov-b goes in before prov-a, so reporting prov-a for their shared group shows that the
  // smallest id is taken, not the first one stored.
  add_row("prov-b", "Shared", "m1", 10, 5, 100);
  add_row("prov-a", "Shared", "m1", 1, 1, 200);  // same name and model: one group, smaller id
  add_row("prov-c", "Other", "m1", 100, 0, 300);
  add_row("prov-a", "Shared", "m2", 3, 3, 400);
  const auto all = json_of(send(RequestBuilder::get("/api/token-usage/summary")))["data"]["items"];
  ASSERT_EQ(all.size(), 3u);
  // The total is input plus output only: 100 + 0 = 100, with the cache counts of 1 and 2 left out.
  EXPECT_EQ(all[0], Json::parse(R"({"provider_id":"prov-c","provider_name":"Other","model":"m1",
      "input_tokens":100,"output_tokens":0,"cache_creation_tokens":1,"cache_read_tokens":2,"total_tokens":100,
      "requests":1,"last_used_at":300})"));
  // Sums of the rows at 100 and 200: 10 + 1 = 11 in, 5 + 1 = 6 out, 17 together. last_used_at is
  // the later of the two times.
  EXPECT_EQ(all[1], Json::parse(R"({"provider_id":"prov-a","provider_name":"Shared","model":"m1",
      "input_tokens":11,"output_tokens":6,"cache_creation_tokens":2,"cache_read_tokens":4,"total_tokens":17,
      "requests":2,"last_used_at":200})"));
  struct Case {
    std::string query;
    std::size_t groups;
  };
  // Each bound includes its own time: start=300 keeps the rows at 300 and 400, start=301 only the
  // one at 400. A range without rows gives an empty list with status 200, not an error.
  const Case cases[] = {
      {"?start=300", 2}, {"?start=301", 1}, {"?end=100", 1}, {"?start=200&end=300", 2}, {"?start=401", 0}};
  for (const auto& c : cases) {
    const auto reply = send(RequestBuilder::get("/api/token-usage/summary" + c.query));
    ASSERT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(json_of(reply)["data"]["items"].size(), c.groups) << c.query;
  }
  EXPECT_EQ(send(RequestBuilder::get("/api/token-usage/summary?start=soon")).status, 400);
}

TEST_F(TokenUsageRoutes, ADatabaseFailureIsAnInternalErrorWithoutItsText) {
  // With the table gone, both the reads and the insert fail in the database while the requests
  // themselves are valid.
  store.exec("DROP TABLE token_usage");
  for (const std::string target : {"/api/token-usage/summary", "/api/token-usage/records"}) {
    const auto reply = send(RequestBuilder::get(target));
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_EQ(error_of(reply), "Internal server error.");
  }
  // Token and body are both good, so the request passes the checks that answer 401 and 400 and
  // fails only at the database.
  const auto recorded =
      record(R"({"provider_id":"p","model":"m","input_tokens":1,"output_tokens":2})", *internal_token);
  EXPECT_EQ(recorded.status, 500);
  EXPECT_EQ(error_of(recorded), "Internal server error.");
}

}  // namespace
