// The reading methods through the dispatcher and fake ports: parameters at
// and past their bounds, pages and cursors, slices of one message, the
// approval list's budget and the audit objects.

#include <gtest/gtest.h>

#include "remote_methods_fakes.hpp"

namespace mirbex::tunnel::remote {
namespace read_test {
namespace {

using testing::MethodsRig;
using testing::req;

using testing::quoted;

TEST(RemoteReadMethods, ParametersAtAndPastTheirBounds) {
  struct Case {
    std::string method;
    std::string params;
    bool accepted;
  };
  const std::string c256 = quoted(std::string(256, 'c'));
  const std::string c257 = quoted(std::string(257, 'c'));
  const std::string id120 = quoted(std::string(120, 'i'));
  const std::string id121 = quoted(std::string(121, 'i'));
  // Characters, not bytes: 256 two-byte characters are a cursor of 256.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xC3\xA9";
  const std::vector<Case> cases = {
      {"session.list", "{}", true},
      {"session.list", R"({"limit":1})", true},
      {"session.list", R"({"limit":50})", true},
      {"session.list", R"({"limit":0})", false},
      {"session.list", R"({"limit":51})", false},
      {"session.list", R"({"limit":-1})", false},
      {"session.list", R"({"limit":20.5})", false},
      {"session.list", R"({"limit":20.0})", false},
      {"session.list", R"({"limit":"20"})", false},
      {"session.list", R"({"limit":null})", false},
      {"session.list", R"({"cursor":)" + c256 + "}", true},
      {"session.list", R"({"cursor":)" + quoted(wide) + "}", true},
      {"session.list", R"({"cursor":)" + c257 + "}", false},
      {"session.list", R"({"cursor":""})", false},
      {"session.list", R"({"cursor":null})", false},
      {"session.list", R"({"cursor":5})", false},
      {"session.list", R"({"other":1})", false},
      {"session.get", R"({"session_id":)" + id120 + "}", true},
      {"session.get", R"({"session_id":)" + id121 + "}", false},
      {"session.get", R"({"session_id":"a b"})", false},
      {"session.get", R"({"session_id":""})", false},
      {"session.get", "{}", false},
      {"session.get", R"({"session_id":"s1","extra":true})", false},
      {"session.messages", R"({"session_id":"s1","limit":50})", true},
      {"session.messages", R"({"session_id":"s1","limit":51})", false},
      {"session.messages", R"({"session_id":"s1","limit":0})", false},
      {"session.messages", R"({"session_id":"s1","cursor":)" + c257 + "}", false},
      {"session.messages", R"({"limit":5})", false},
      {"session.message", R"({"session_id":"s1","message_id":"m1"})", true},
      {"session.message", R"({"session_id":"s1","message_id":"m1","max_bytes":262144})", true},
      {"session.message", R"({"session_id":"s1","message_id":"m1","max_bytes":262145})", false},
      {"session.message", R"({"session_id":"s1","message_id":"m1","max_bytes":0})", false},
      {"session.message", R"({"session_id":"s1","message_id":"m1","offset":9007199254740991})", true},
      {"session.message", R"({"session_id":"s1","message_id":"m1","offset":9007199254740992})", false},
      {"session.message", R"({"session_id":"s1","message_id":"m1","offset":-1})", false},
      {"session.message", R"({"session_id":"s1","message_id":"m 1"})", false},
      {"session.message", R"({"session_id":"s1"})", false},
      {"approval.list", "{}", true},
      {"approval.list", R"({"session_id":)" + id120 + "}", true},
      {"approval.list", R"({"session_id":)" + id121 + "}", false},
      {"approval.list", R"({"session_id":"a b"})", false},
      {"approval.list", R"({"session_id":""})", false},
      {"approval.list", R"({"session_id":null})", false},
      {"approval.list", R"({"session":"s1"})", false},
  };
  for (const auto& c : cases) {
    MethodsRig rig;
    rig.sessions->sessions = {testing::session_n(1)};
    rig.sessions->messages_of_s1 = {testing::message_n(1)};
    const std::string got = rig.result(req(c.method, c.params));
    const bool asked = !rig.sessions->asked.lines().empty() || !rig.approvals->asked.lines().empty();
    if (c.accepted) {
      EXPECT_NE(got, "bad_request") << c.method << " " << c.params;
    } else {
      EXPECT_EQ(got, "bad_request") << c.method << " " << c.params;
      EXPECT_FALSE(asked) << "no port is asked: " << c.method << " " << c.params;
    }
  }
}

TEST(RemoteReadMethods, SessionsPageByPageWithTheirCursors) {
  MethodsRig rig;
  for (int i = 1; i <= 5; ++i) rig.sessions->sessions.push_back(testing::session_n(i));
  auto first = common::json::parse(rig.result(req("session.list", R"({"limit":2})")));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["items"].size(), 2u);
  EXPECT_EQ((*first)["items"][0], rig.sessions->sessions[0].to_json());
  EXPECT_EQ((*first)["has_more"], true);
  EXPECT_EQ((*first)["next"], "2002.s2");
  auto second = common::json::parse(rig.result(req("session.list", R"({"limit":2,"cursor":"2002.s2"})")));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["items"][0]["id"], "s3");
  auto last = common::json::parse(rig.result(req("session.list", R"({"limit":2,"cursor":"2004.s4"})")));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(common::json::to_text((*last)["items"]),
            "[" + common::json::to_text(rig.sessions->sessions[4].to_json()) + "]");
  EXPECT_EQ((*last)["has_more"], false);
  EXPECT_FALSE(last->contains("next")) << "the port's cursor without more is dropped";
  // The default limit, and the port was asked with what the phone sent.
  static_cast<void>(rig.result(req("session.list")));
  EXPECT_EQ(rig.sessions->asked.lines(),
            (std::vector<std::string>{"list cursor=- limit=2", "list cursor=2002.s2 limit=2",
                                      "list cursor=2004.s4 limit=2", "list cursor=- limit=20"}));
  EXPECT_EQ(rig.audit->kept().back().object, rpc::AuditObject{});
  EXPECT_EQ(rig.audit->kept().back().access, rpc::Access::Read);
}

TEST(RemoteReadMethods, MessagesGoBackwardsAndATooLargePageLosesItsFirst) {
  MethodsRig rig;
  for (int i = 1; i <= 4; ++i) rig.sessions->messages_of_s1.push_back(testing::message_n(i));
  auto page = common::json::parse(rig.result(req("session.messages", R"({"session_id":"s1","limit":3})")));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(common::json::to_text((*page)["items"][0]),
            common::json::to_text(testing::message_n(2).to_json()));
  EXPECT_EQ((*page)["next"], "5002.m2");
  EXPECT_EQ(rig.audit->kept().back().object.session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(rig.sessions->asked.lines().back(), "messages s1 cursor=- limit=3");

  // Texts are cut at 64 KiB in lists: nine of them pass the budget, so the
  // oldest go and "next" names the new first one.
  rig.sessions->messages_of_s1.clear();
  for (int i = 1; i <= 9; ++i)
    rig.sessions->messages_of_s1.push_back(testing::message_n(i, std::string(70'000, 'a')));
  auto big = common::json::parse(rig.result(req("session.messages", R"({"session_id":"s1"})")));
  ASSERT_TRUE(big.has_value());
  const auto& items = (*big)["items"];
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0]["id"], "m3");
  EXPECT_EQ(items[0]["truncated"], true);
  EXPECT_EQ(items[0]["text_bytes"], 70'000);
  EXPECT_EQ((*big)["has_more"], true);
  EXPECT_EQ((*big)["next"], "5003.m3");
}

TEST(RemoteReadMethods, OneMessageInSlices) {
  MethodsRig rig;
  // "aé" then 300000 bytes: a two-byte character at 1..2.
  rig.sessions->messages_of_s1 = {testing::message_n(1, "a\xC3\xA9" + std::string(300'000, 'b')),
                                  testing::message_n(2)};
  rig.sessions->messages_of_s1[1].text.reset();
  auto answer = [&](std::string params) {
    auto parsed = common::json::parse(rig.result(req("session.message", params)));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(Json());
  };
  auto first = answer(R"({"session_id":"s1","message_id":"m1","max_bytes":2})");
  EXPECT_EQ(first["message"]["text"], "a") << "never inside a character";
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["eof"], false);
  EXPECT_EQ(first["message"]["text_bytes"], 300'003);
  EXPECT_FALSE(first["message"].contains("truncated"));
  EXPECT_EQ(rig.audit->kept().back().object, rpc::AuditObject::of("s1", "m1"));

  EXPECT_EQ(rig.result(req("session.message", R"({"session_id":"s1","message_id":"m1","offset":2})")),
            "bad_request");
  EXPECT_EQ(rig.sessions->asked.lines().back(), "message s1 m1") << "refused after the port was asked";

  auto tail = answer(R"({"session_id":"s1","message_id":"m1","offset":300000})");
  EXPECT_EQ(tail["message"]["text"], "bbb");
  EXPECT_EQ(tail["eof"], true);
  auto past = answer(R"({"session_id":"s1","message_id":"m1","offset":9007199254740991})");
  EXPECT_EQ(past["message"]["text"], "");
  EXPECT_EQ(past["offset"], 300'003);
  EXPECT_EQ(past["eof"], true);
  auto none = answer(R"({"session_id":"s1","message_id":"m2","offset":7})");
  EXPECT_EQ(none["offset"], 0);
  EXPECT_EQ(none["eof"], true);
  EXPECT_FALSE(none["message"].contains("text"));
  EXPECT_EQ(rig.result(req("session.message", R"({"session_id":"s1","message_id":"m9"})")), "not_found");
}

TEST(RemoteReadMethods, ASliceOverTheAnswerBudgetIsHalved) {
  MethodsRig rig;
  // Control characters take six bytes each in JSON: 262144 of them are far
  // over the answer budget, 65536 (after two halvings) are under it.
  rig.sessions->messages_of_s1 = {testing::message_n(1, std::string(262'144, '\x01'))};
  auto parsed = common::json::parse(
      rig.result(req("session.message", R"({"session_id":"s1","message_id":"m1","max_bytes":262144})")));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["message"]["text"].get<std::string>().size(), 65'536u);
  EXPECT_EQ((*parsed)["eof"], false);
}

TEST(RemoteReadMethods, ApprovalsWithinTheBudget) {
  MethodsRig rig;
  for (int i = 0; i < 3; ++i)
    rig.approvals->pending.items.push_back(
        testing::tool_approval("s1", "a" + std::to_string(i), std::string(300'000, 'd')));
  auto big = common::json::parse(rig.result(req("approval.list")));
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ((*big)["items"].size(), 1u);
  EXPECT_EQ((*big)["items"][0]["id"], "a0");
  EXPECT_EQ((*big)["has_more"], true);
  EXPECT_EQ(rig.approvals->asked.lines().back(), "list -");
  EXPECT_EQ(rig.audit->kept().back().object, rpc::AuditObject{});

  rig.approvals->pending.items = {testing::tool_approval("s1", "a1")};
  rig.approvals->pending.more = true;
  EXPECT_EQ(rig.result(req("approval.list", R"({"session_id":"s1"})")),
            R"({"has_more":true,"items":[)" +
                common::json::to_text(rig.approvals->pending.items[0].to_json()) + "]}");
  EXPECT_EQ(rig.approvals->asked.lines().back(), "list s1");
  EXPECT_EQ(rig.audit->kept().back().object.session_id, std::optional<std::string>("s1"));
  rig.approvals->fail = PortError::Unavailable;
  EXPECT_EQ(rig.result(req("approval.list")), "unavailable");
}

}  // namespace
}  // namespace read_test
}  // namespace mirbex::tunnel::remote
