// A phone's message is stored exactly once, on the real server, however its
// send is repeated: at once, after its session dropped while the desktop
// was storing it, and after the server was killed while it did. A repeat
// carries the same idempotency key; the desktop answers it from the record
// of the first (the same receipt) or, when the first left nothing, stores
// it afresh. Never two user messages, never none. The desktop's own API is
// the judge of what is stored.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>

#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "remote_e2e.hpp"

namespace remote_e2e_once_tests {

using namespace mirbex::app::testing::remote;
using mirbex::Json;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;
namespace fs = std::filesystem;

// The phone's key of every repeat of one send: 16 bytes, unpadded base64url.
constexpr const char* kKey = "b25jZS1vbmx5LWtleS0xMg";

class RemoteOnce : public RemoteServerTest {
 protected:
  RemoteOnce() : RemoteServerTest("mirbex-remote-e2e-once") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_paired());
    // Every turn the sends start ends at once.
    llm.set_fallback(ScriptedReply::text_reply("noted"));
    ASSERT_FALSE(add_provider_as_user(server, llm.base_url()).empty());
    const fs::path project = tmp.path / "project";
    fs::create_directories(project);
    const std::string workspace = allow_workspace(server, project);
    ASSERT_FALSE(workspace.empty());
    const Json assistants = result_of(phone.call("assistant.list"));
    ASSERT_FALSE(assistants["items"].empty()) << assistants.dump();
    const std::string assistant = assistants["items"][0].value("id", "");
    const Json models = result_of(phone.call("model.list", {{"assistant_id", assistant}}));
    ASSERT_FALSE(models["items"].empty()) << models.dump();
    const Json created = result_of(phone.call("session.create",
                                              {{"assistant_id", assistant},
                                               {"workspace_id", workspace},
                                               {"model_id", models["items"][0].value("id", "")}},
                                              true));
    session = created["session"].value("id", "");
    ASSERT_FALSE(session.empty()) << created.dump();
  }

  Json send_params(const std::string& text) const { return {{"session_id", session}, {"text", text}}; }

  // "session.send" of `text` under `key`, asked again as a phone does
  // while the desktop is still carrying out an earlier request of the key
  // ("in_progress") or still letting go of the conversation's claim of one
  // that came to nothing ("busy"): the first other answer.
  Json send_settled(const std::string& text, const std::string& key = kKey) {
    Json got;
    wait_until([&] {
      const std::uint32_t id = phone.request("session.send", send_params(text), key);
      if (id == 0) return false;  // no session up (yet)
      got = phone.answer(id);
      const std::string code = error_of(got);
      return code != "in_progress" && code != "busy";
    });
    return got;
  }

  // The stored user messages of the session holding `text`, as the
  // desktop's own API lists them.
  Json stored_user_messages(const std::string& text) const {
    Json found = Json::array();
    for (const auto& item : server.messages(session))
      if (item.value("position", "") == "right" && item["content"].dump().find(text) != std::string::npos)
        found.push_back(item);
    return found;
  }

  // Exactly one stored user message of `text`, the one `answer` (a
  // successful send) names; and a further repeat is answered with the same
  // receipt.
  void expect_stored_once(const std::string& text, const Json& answer, const std::string& key = kKey) {
    const Json receipt = result_of(answer);
    ASSERT_TRUE(receipt.contains("message_id") && receipt.contains("turn_id")) << answer.dump();
    const Json stored = stored_user_messages(text);
    ASSERT_EQ(stored.size(), 1u) << server.messages(session).dump();
    EXPECT_EQ(stored[0]["id"], receipt["message_id"]) << stored.dump() << " " << receipt.dump();
    const std::uint32_t id = phone.request("session.send", send_params(text), key);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(result_of(phone.answer(id)), receipt);
    EXPECT_EQ(stored_user_messages(text).size(), 1u) << server.messages(session).dump();
  }

  StandInLlm llm;
  std::string session;
};

// Two requests under one key, the second sent before the first is
// answered. The two run at once on the desktop, and either may be the one
// that claims the key: that one gets the receipt, the other is told the
// request is under way or gets the same receipt; a later repeat gets the
// receipt too.
TEST_F(RemoteOnce, ASendRepeatedAtOnceIsStoredOnce) {
  const std::uint32_t first = phone.request("session.send", send_params("only once, please"), kKey);
  const std::uint32_t second = phone.request("session.send", send_params("only once, please"), kKey);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  const Json answers[2] = {phone.answer(first), phone.answer(second)};
  const int claimed = error_of(answers[0]) == "in_progress" ? 1 : 0;
  const Json& receipt = answers[claimed];
  const Json& other = answers[1 - claimed];
  ASSERT_TRUE(result_of(receipt).contains("turn_id")) << answers[0].dump() << " " << answers[1].dump();
  if (error_of(other) != "in_progress") {
    EXPECT_EQ(result_of(other), result_of(receipt)) << other.dump();
  }
  ASSERT_NO_FATAL_FAILURE(expect_stored_once("only once, please", receipt));
  // The same key for another text is another request: refused, nothing stored.
  const std::uint32_t another = phone.request("session.send", send_params("something else"), kKey);
  EXPECT_EQ(error_of(phone.answer(another)), "idem_conflict");
  EXPECT_EQ(stored_user_messages("something else"), Json::array());
}

// The phone's session drops right after its send left, before any answer
// came (wherever the desktop was with it); on a new session on the same
// link the phone sends again under the same key.
TEST_F(RemoteOnce, ASendRepeatedAfterTheSessionDroppedIsStoredOnce) {
  ASSERT_NE(phone.request("session.send", send_params("sent as the radio went"), kKey), 0u);
  ASSERT_TRUE(phone.drop_session());
  ASSERT_TRUE(phone.reopen_session());
  ASSERT_TRUE(phone.wait_session(2)) << mirbex::app::testing::backend_log_text(server.data() / "logs");
  const Json answer = send_settled("sent as the radio went");
  ASSERT_NO_FATAL_FAILURE(expect_stored_once("sent as the radio went", answer));
}

// The server is killed while the phone waits for the answer to its send,
// and started again on the same folders; the phone, back on the new link by
// itself, sends again under the same key. Once the kill comes right after
// the send left (the server may not have read it yet, or be storing it),
// once after the desktop shows the stored message (the answer not read).
TEST_F(RemoteOnce, ASendRepeatedAfterAKillIsStoredOnce) {
  struct Case {
    const char* name;
    std::string text;
    bool after_stored;
  };
  const Case cases[] = {
      {"killed right after the send left", "sent as the desktop died", false},
      {"killed once the message is stored", "stored as the desktop died", true},
  };
  int sessions = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The turn of the case before is over.
    ASSERT_TRUE(wait_until([&] {
      const Json got = phone.call("session.get", {{"session_id", session}});
      return got.value("ok", false) && got["r"]["session"].value("status", "") == "idle";
    }));
    const std::string key = phone.idem_key();
    ASSERT_NE(phone.request("session.send", send_params(c.text), key), 0u);
    if (c.after_stored) {
      ASSERT_TRUE(wait_until([&] { return stored_user_messages(c.text).size() == 1; }));
    }
    server.kill();
    ASSERT_NO_FATAL_FAILURE(server.start());
    ASSERT_TRUE(phone.wait_session(++sessions));
    const Json answer = send_settled(c.text, key);
    ASSERT_NO_FATAL_FAILURE(expect_stored_once(c.text, answer, key));
  }
}

// Two sends under two keys at once, while the turn the first of them starts
// is held open by the model service until both are answered: one is
// accepted, the other told "busy" and nothing of it stored; its key is free
// again, and once the turn ended the same request is accepted.
TEST_F(RemoteOnce, TwoSendsAtOnceOneAcceptedTheOtherBusy) {
  std::promise<void> go;
  ScriptedReply held = ScriptedReply::text_reply("held until both are answered");
  held.release = go.get_future().share();
  llm.push(held);
  const std::string keys[2] = {phone.idem_key(), phone.idem_key()};
  const std::string texts[2] = {"the first of two", "the second of two"};
  const std::uint32_t ids[2] = {phone.request("session.send", send_params(texts[0]), keys[0]),
                                phone.request("session.send", send_params(texts[1]), keys[1])};
  ASSERT_NE(ids[0], 0u);
  ASSERT_NE(ids[1], 0u);
  const Json answers[2] = {phone.answer(ids[0]), phone.answer(ids[1])};
  go.set_value();
  const int accepted = error_of(answers[0]).empty() ? 0 : 1;
  const int refused = 1 - accepted;
  ASSERT_TRUE(result_of(answers[accepted]).contains("turn_id")) << answers[accepted].dump();
  ASSERT_EQ(error_of(answers[refused]), "busy") << answers[refused].dump();
  EXPECT_EQ(stored_user_messages(texts[accepted]).size(), 1u) << server.messages(session).dump();
  EXPECT_EQ(stored_user_messages(texts[refused]), Json::array()) << server.messages(session).dump();
  // The refused request again, under its own key, once the turn is over.
  const Json later = send_settled(texts[refused], keys[refused]);
  ASSERT_TRUE(result_of(later).contains("turn_id")) << later.dump();
  EXPECT_NE(result_of(later)["turn_id"], result_of(answers[accepted])["turn_id"]);
  EXPECT_EQ(stored_user_messages(texts[refused]).size(), 1u) << server.messages(session).dump();
  EXPECT_EQ(stored_user_messages(texts[accepted]).size(), 1u) << server.messages(session).dump();
}

}  // namespace remote_e2e_once_tests
