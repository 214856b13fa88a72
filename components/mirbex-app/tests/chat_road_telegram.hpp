#pragma once
// The Telegram row of the chat roads: the Bot API stand-in (long-polled
// getUpdates, HTML read as strictly as Telegram, 429 with
// "parameters.retry_after"), reached through MIRBEX_TELEGRAM_API_URL. The
// bot is checked with getMe and polls; the reply is a placeholder edited
// into the final text with its inline buttons, whose "new session" button
// starts a fresh conversation.

#include <signal.h>

#include <string>
#include <vector>

#include "chat_road.hpp"
#include "telegram_stand_in.hpp"

namespace mirbex::app::testing::e2e::road {

class TelegramPlatform final : public ChatPlatform {
 public:
  explicit TelegramPlatform(const fs::path& ca_dir) : ca(ca_dir), api(ca) {}

  std::string type() const override { return "telegram"; }
  std::vector<std::string> env() const override {
    return {"SSL_CERT_FILE=" + ca.ca_file().string(), "MIRBEX_TELEGRAM_API_URL=" + api.base()};
  }
  Json credentials(ChatRoad&) override { return {{"token", telegram::kBotToken}}; }
  std::string user_id_of(int user) const override { return std::to_string(telegram::kChat + 1000 * user); }

  std::string chat_key(int chat, int) const override { return std::to_string(telegram::kChat + chat); }
  // Chat `chat` is chat kChat + chat; user `user` is kChat + 1000 * user.
  void say_in(int chat, int user, const std::string& text) override {
    api.say_in(telegram::kChat + chat, telegram::kChat + 1000 * user, text);
  }
  // A message without a date or a sender.
  void say_unreadable() override {
    api.say_raw(Json{{"message",
                      {{"message_id", 1},
                       {"chat", {{"id", telegram::kChat}, {"type", "private"}}},
                       {"text", "no date"}}}});
  }
  std::size_t mark() const override { return api.calls().size(); }
  std::vector<std::string> texts_from(std::size_t from) const override {
    std::vector<std::string> out;
    for (const auto& c : api.calls_from(from))
      if ((c.method == "sendMessage" || c.method == "editMessageText") && c.refused.empty())
        out.push_back(c.body.value("text", ""));
    return out;
  }
  // The reply's final: the edit of its placeholder, or a message of its own
  // where the turn ended before its placeholder was placed (its body then
  // given the id the message got, as an edit's names the one it edits).
  std::optional<FinalReply> final_reply(std::size_t from) override {
    Json final_message;
    (void)wait_until([&] {
      for (const auto& c : api.calls_from(from)) {
        if ((c.method != "sendMessage" && c.method != "editMessageText") || !c.refused.empty() ||
            !c.body.value("reply_markup", Json()).contains("inline_keyboard"))
          continue;
        final_message = c.body;
        if (c.method == "sendMessage") final_message["message_id"] = c.message_id;
        return true;
      }
      return false;
    });
    if (final_message.is_null()) return std::nullopt;
    return FinalReply{final_message.value("text", ""), final_message};
  }

  ReplyTally tally(std::size_t from) const override {
    ReplyTally out;
    for (const auto& c : api.calls_from(from)) {
      if ((c.method != "sendMessage" && c.method != "editMessageText") || !c.refused.empty()) continue;
      const std::string text = c.body.value("text", "");
      if (text.starts_with("❌")) out.errors.push_back(text);
      const Json chat = c.body.value("chat_id", Json());
      const std::string key = chat.is_string() ? chat.get<std::string>() : chat.dump();
      if (c.method == "sendMessage" && text == "⏳ Thinking...") out.placeholder(key);
      if (c.body.value("reply_markup", Json()).contains("inline_keyboard")) out.final_message(key);
    }
    return out;
  }
  bool keep_connections() override {
    api.keep_connections();
    return true;
  }
  // Handed in a poll's answer, acknowledged by the offset of a later poll.
  std::optional<std::vector<Acknowledgement>> acknowledgements() const override {
    std::vector<Acknowledgement> out;
    for (const auto& h : api.handovers()) out.push_back({h.handed, h.confirmed});
    return out;
  }

  // The placeholder once, the next two edits (streaming or final) too.
  bool push_back_replies() override {
    api.rate_limit("sendMessage", 1, 1);
    api.rate_limit("editMessageText", 2, 1);
    return true;
  }

  // Finals refused as for a revoked token (401).
  bool hold_finals(bool refuse) override {
    api.refuse_finals(refuse);
    return true;
  }
  // Finals answered with a server error (502).
  bool fail_finals(bool fail) override {
    api.fail_finals(fail);
    return true;
  }
  bool fail_sends(bool fail) override {
    api.faults().go_down({"sendMessage", "editMessageText"}, fail);
    return true;
  }
  // The sends and edits with the reply's buttons.
  std::vector<SentFinal> sent_finals(std::size_t from) const override {
    std::vector<SentFinal> out;
    for (const auto& c : api.calls_from(from)) {
      if ((c.method != "editMessageText" && c.method != "sendMessage") || !c.body.contains("reply_markup"))
        continue;
      const FinalAnswer answer = c.refused.empty() ? FinalAnswer::Taken
                                 : c.refused.find("not modified") != std::string::npos
                                     ? FinalAnswer::Unchanged
                                     : FinalAnswer::Refused;
      const Json chat = c.body.value("chat_id", Json());
      // Message ids rise in the order the messages were sent.
      const long long place = c.method == "sendMessage" ? c.message_id : c.body.value("message_id", 0LL);
      out.push_back({chat.is_string() ? chat.get<std::string>() : chat.dump(), c.body.value("text", ""),
                     answer, c.method == "sendMessage" && !c.refused.empty() ? -1 : place});
    }
    return out;
  }
  bool storm_placeholders(std::chrono::milliseconds length) override {
    if (length.count() > 0) {
      api.outage("sendMessage", length);
    } else {
      api.end_outage("sendMessage");
    }
    return true;
  }
  int placeholders_refused() const override {
    int n = 0;
    for (const auto& c : api.calls())
      n += c.method == "sendMessage" && c.refused == "Internal Server Error" ? 1 : 0;
    return n;
  }
  // Every method of the Bot API answers 500, polls included.
  bool go_down(bool down) override {
    api.faults().go_down({"getUpdates", "getMe", "sendMessage", "editMessageText"}, down);
    return true;
  }
  std::size_t answered_calls() const override {
    std::size_t n = api.polls_answered();
    for (const auto& c : api.calls()) n += c.method != "getUpdates" && c.refused.empty() ? 1 : 0;
    return n;
  }

  void expect_enabled(ChatRoad& road) override {
    // The token is checked, then the bot polls; the first poll carries no
    // offset, the next ones confirm what came.
    ASSERT_TRUE(wait_until([&] { return api.count("getUpdates") == 1; }));
    EXPECT_EQ(api.calls()[0].method, "getMe");
    EXPECT_EQ(api.calls()[1].body, (Json{{"target", "getUpdates?timeout=25"}}));
    const Json running = plugin_entry(road.server, "telegram");
    EXPECT_EQ(running.value("status", ""), "running") << running.dump();
    EXPECT_TRUE(running.value("enabled", false)) << running.dump();
    EXPECT_TRUE(running.value("has_token", false)) << running.dump();
  }
  void expect_pairing_message(ChatRoad&, std::size_t from, const std::string& code) override {
    const Json sent = telegram::find_call(api, from, "sendMessage", [](const Json&) { return true; }).second;
    EXPECT_NE(sent.value("chat_id", Json()).dump().find(std::to_string(telegram::kChat)), std::string::npos)
        << sent.dump();
    EXPECT_NE(sent.value("text", "").find(code), std::string::npos) << sent.dump();
    EXPECT_TRUE(wait_until([&] {
      return telegram::find_call(api, from, "getUpdates", [](const Json& b) {
               return b == Json{{"target", "getUpdates?timeout=25&offset=1001"}};
             }).first >= 0;
    })) << telegram::calls_text(api, from);
  }
  void expect_first_reply(ChatRoad& road, std::size_t from, const FinalReply& reply) override {
    EXPECT_EQ(reply.text, "hello from the <b>engine</b>") << reply.body.dump();
    EXPECT_EQ(reply.body.value("parse_mode", ""), "HTML") << reply.body.dump();
    const auto [placeholder_at, placeholder] =
        telegram::find_call(api, from, "sendMessage", [](const Json&) { return true; });
    ASSERT_GE(placeholder_at, 0);
    EXPECT_EQ(placeholder.value("text", ""), "⏳ Thinking...") << placeholder.dump();
    ASSERT_EQ(road.llm.request_count(), 1u);
  }
  // The "new session" button of the reply: a fresh session, whose next
  // message gets a conversation of its own.
  void after_first_turn(ChatRoad& road, std::size_t, const FinalReply& reply) override {
    const auto sessions = data_of(road.server.send(RequestBuilder::get("/api/channel/sessions")));
    ASSERT_TRUE(sessions.is_array() && sessions.size() == 1) << sessions.dump();
    const Json first_conversation = sessions[0].value("conversation_id", Json());
    ASSERT_TRUE(first_conversation.is_string()) << sessions.dump();
    const std::string new_session = button_data(reply.body, "new");
    ASSERT_FALSE(new_session.empty()) << reply.body.dump();
    const auto before_press = mark();
    api.press(new_session, reply.body.value("message_id", 0LL));
    ASSERT_TRUE(wait_until([&] {
      return telegram::find_call(api, before_press, "answerCallbackQuery", [](const Json&) { return true; })
                     .first >= 0 &&
             telegram::find_call(api, before_press, "sendMessage", [](const Json& b) {
               return b.value("text", "").starts_with("New session created.");
             }).first >= 0;
    })) << api.calls().size();
    const auto [from, second] = road.turn({"a fresh start"}, "and now?");
    ASSERT_TRUE(second) << telegram::calls_text(api, from);
    EXPECT_EQ(second->text, "a fresh start");
    const auto fresh = data_of(road.server.send(RequestBuilder::get("/api/channel/sessions")));
    ASSERT_TRUE(fresh.is_array() && fresh.size() == 1) << fresh.dump();
    EXPECT_TRUE(fresh[0].value("conversation_id", Json()).is_string()) << fresh.dump();
    EXPECT_NE(fresh[0].value("conversation_id", Json()), first_conversation) << fresh.dump();
  }
  void after_stop(ChatRoad&) override { before_restart_ = mark(); }
  // Restored from its sealed row: checked and polling afresh.
  void expect_back(ChatRoad& road) override {
    ASSERT_TRUE(wait_until([&] {
      return telegram::find_call(api, before_restart_, "getUpdates", [](const Json& b) {
               return b == Json{{"target", "getUpdates?timeout=25"}};
             }).first >= 0;
    })) << telegram::calls_text(api, before_restart_);
    EXPECT_EQ(api.calls_from(before_restart_).front().method, "getMe");
    EXPECT_EQ(plugin_entry(road.server, "telegram").value("status", ""), "running");
  }
  void after_turn_after_restart(ChatRoad&, std::size_t, const FinalReply& reply) override {
    EXPECT_EQ(reply.text, "back again");
  }
  // Disabled: stopped and stored so; the poll is let go.
  void expect_disabled(ChatRoad&, const Json& entry) override {
    EXPECT_EQ(entry.value("status", ""), "stopped") << entry.dump();
    EXPECT_TRUE(wait_until([&] { return api.polls_open() == 0; }));
  }
  // The token travelled in no place but the Bot API's own paths.
  void expect_gone(ChatRoad&) override {
    for (const auto& target : api.targets())
      EXPECT_TRUE(target.starts_with("/bot" + telegram::kBotToken + "/")) << target;
  }

  // The callback data of the first button whose data holds `needle`.
  static std::string button_data(const Json& edit, const std::string& needle) {
    for (const auto& row : edit["reply_markup"].value("inline_keyboard", Json::array()))
      for (const auto& button : row) {
        const auto data = button.value("callback_data", "");
        if (data.find(needle) != std::string::npos) return data;
      }
    return {};
  }

  http::testing::TestCa ca;
  telegram::BotApiStandIn api;

 private:
  std::size_t before_restart_ = 0;
};

}  // namespace mirbex::app::testing::e2e::road
