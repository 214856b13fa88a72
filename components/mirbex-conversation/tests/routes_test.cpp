// The conversation route group as the route tree mounts it: every route built
// so far answers on its path, an unlisted method is 405 and an unlisted path
// 404 (both as error envelopes), bad query strings are refused before the
// operation, and another user's conversation is answered exactly as a
// missing one.

#include "messages_fixture.hpp"

namespace conversation_testing {
namespace {

struct RouteCase {
  std::string method;
  std::string target;
  std::string body;  // sent as text/plain when not empty
  int status;
  std::string reply;
};

TEST_F(ConversationRoutesTest, EveryRouteAnswersOnItsPathAndUnlistedOnesAreEnvelopes) {
  store_conversation("c1");
  store_message("m1", "c1", "text", R"({"content":"hi"})", 5);
  const std::string not_allowed =
      R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})";
  const std::string no_route = R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})";
  const std::vector<RouteCase> cases = {
      // Creation and cloning are mounted (their body check answers first).
      {"POST", "/api/conversations", "x", 415,
       R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})"},
      {"POST", "/api/conversations/clone", "x", 415,
       R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})"},
      // "clone" is a fixed segment that serves POST only.
      {"GET", "/api/conversations/clone", "", 405, not_allowed},
      {"GET", "/api/conversations/c1/confirmations", "", 200, R"({"success":true,"data":[]})"},
      {"GET", "/api/conversations/c1/approvals/check?action=run", "", 200,
       R"({"success":true,"data":{"approved":false}})"},
      {"GET", "/api/conversations/c1/messages/m1", "", 200,
       R"({"success":true,"data":{"id":"m1","conversation_id":"c1","msg_id":"msg-m1","type":"text",)"
       R"("content":{"content":"hi"},"position":"left","status":"finish","hidden":false,"created_at":5}})"},
      {"DELETE", "/api/conversations/c1/messages", "", 405, not_allowed},
      {"PUT", "/api/conversations/c1/messages/m1", "", 405, not_allowed},
      {"POST", "/api/messages/search?keyword=x", "", 405, not_allowed},
      {"DELETE", "/api/conversations/c1/confirmations", "", 405, not_allowed},
      {"GET", "/api/conversations/c1/nothing", "", 404, no_route},
      {"GET", "/api/messages", "", 404, no_route},
      {"GET", "/api/conversations/c1/messages/m1/more", "", 404, no_route},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.body.empty()) headers.emplace_back("Content-Type", "text/plain");
    const auto reply = request(c.method, c.target, c.body, headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  EXPECT_EQ(count_conversations(), 1);
}

// A query string that does not decode is answered before the conversation is
// looked up: a missing conversation still gives 400, not 404.
TEST_F(ConversationRoutesTest, BadQueryValuesAreRefusedBeforeTheOperation) {
  store_conversation("c1");
  const std::string refused = R"({"success":false,"error":"Invalid query string.","code":"BAD_REQUEST"})";
  const std::vector<std::string> targets = {
      "/api/conversations/c1/messages?page=-1",
      "/api/conversations/c1/messages?page=two",
      "/api/conversations/c1/messages?page=",
      "/api/conversations/c1/messages?page_size=4294967296",
      "/api/conversations/c1/messages?page_size=1.5",
      "/api/conversations/c1/messages?page=1&page=2",
      "/api/conversations/missing/messages?page_size=-5",
      "/api/messages/search",
      "/api/messages/search?page=1",
      "/api/messages/search?keyword=a&page=x",
      "/api/messages/search?keyword=a&page_size=99999999999",
      "/api/messages/search?keyword=a&keyword=b",
      "/api/conversations/c1/approvals/check",
      "/api/conversations/missing/approvals/check",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const auto reply = request("GET", target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, refused);
  }
}

TEST_F(ConversationRoutesTest, AnotherUsersConversationIsAnsweredAsAMissingOne) {
  const std::string other = store_user("other");
  store_conversation("theirs", other);
  store_message("m1", "theirs", "text", R"({"content":"secret words"})", 5);
  for (const std::string suffix : {"/messages", "/messages?page=1&content_mode=compact", "/messages/m1",
                                   "/confirmations", "/approvals/check?action=run"}) {
    SCOPED_TRACE(suffix);
    const auto theirs = request("GET", "/api/conversations/theirs" + suffix);
    const auto missing = request("GET", "/api/conversations/nobody" + suffix);
    EXPECT_EQ(theirs.status, 404);
    EXPECT_EQ(theirs.body, R"({"success":false,"error":"Conversation theirs not found","code":"NOT_FOUND"})");
    EXPECT_EQ(missing.body,
              R"({"success":false,"error":"Conversation nobody not found","code":"NOT_FOUND"})");
  }
  // Nor does the search see their messages.
  EXPECT_EQ(data_of("/api/messages/search?keyword=secret")["total"], 0);
}

}  // namespace
}  // namespace conversation_testing
