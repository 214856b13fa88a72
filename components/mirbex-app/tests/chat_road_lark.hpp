#pragma once
// The Lark row of the chat roads: the Lark open platform's HTTP API and its
// binary long connection, reached through MIRBEX_LARK_HOST. The tenant token
// is fetched with the app's credentials and the bot read; every frame is
// acknowledged; the reply is a card sent as a placeholder and updated in
// place, whose "New Session" button starts a fresh session.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat_road.hpp"
#include "chat_road_line.hpp"
#include "mirbex/channel/plugins/lark/frame.hpp"
#include "platform_standin.hpp"

namespace mirbex::app::testing::e2e::lark_road {

namespace lark = channel::plugins::lark;

// An "im.message.receive_v1" event of a private chat, in one data frame.
inline lark::PbFrame lark_message(const std::string& n, const std::string& text,
                                  const std::string& chat = "oc_chat",
                                  const std::string& user = "ou_newcomer") {
  lark::PbFrame f;
  f.seq_id = 7;
  f.log_id = 8;
  f.service = 42;
  f.method = lark::kFrameMethodData;
  f.headers = {
      {"type", "event"}, {"message_id", "frame-" + n}, {"sum", "1"}, {"seq", "0"}, {"trace_id", "tr"}};
  Json content{{"text", text}};
  Json event{{"schema", "2.0"},
             {"header", {{"event_id", "ev-" + n}, {"event_type", "im.message.receive_v1"}}},
             {"event",
              {{"sender", {{"sender_id", {{"open_id", user}}}, {"sender_type", "user"}}},
               {"message",
                {{"message_id", "om_in_" + n},
                 {"chat_id", chat},
                 {"chat_type", "p2p"},
                 {"message_type", "text"},
                 {"content", content.dump()},
                 {"create_time", "1700000001500"}}}}}};
  f.payload = event.dump();
  return f;
}

// A press of a card button (its value `action`) on card `message_id`.
inline lark::PbFrame lark_card_press(const std::string& n, const std::string& action,
                                     const std::string& message_id) {
  lark::PbFrame f = lark_message(n, "");
  f.headers[0].value = "card";
  f.payload = Json{
      {"operator", {{"open_id", "ou_newcomer"}}},
      {"action", {{"tag", "button"}, {"value", {{"action", action}}}}},
      {"open_message_id", message_id},
      {"open_chat_id",
       "oc_chat"}}.dump();
  return f;
}

// A frame for the long connection; the client answers it with its ack frame.
inline LineFrame lark_frame(const lark::PbFrame& frame) {
  auto ack = lark::encode_frame(lark::build_ack_frame(frame));
  return {lark::encode_frame(frame), true, [ack = std::move(ack)](const StandInLine::Msg& m) {
            return m.kind == StandInLine::Msg::Kind::Binary && m.data == ack;
          }};
}

struct Card {
  std::string method;
  std::string target;
  std::string text;  // the markdown element
  bool buttons = false;
  std::vector<std::string> actions;  // the buttons' values
  std::string receiver;              // the chat a card sent went to
};

// The card a request sends (POST) or updates (PATCH); none for any other call.
inline std::optional<Card> card_of(const http::testing::RecordedRequest& req) {
  if (!req.target.starts_with("/open-apis/im/v1/messages")) return std::nullopt;
  Card card{req.method, req.target, {}, false};
  const Json body = json_of(req.body);
  card.receiver = body.value("receive_id", "");
  const Json inner = json_of(body.value("content", std::string()));
  for (const auto& element : inner.value("elements", Json::array())) {
    if (element.value("tag", "") == "markdown") card.text = element.value("content", "");
    if (element.value("tag", "") != "action") continue;
    for (const auto& button : element.value("actions", Json::array())) {
      card.buttons = true;
      card.actions.push_back(button.value("value", Json::object()).value("action", ""));
    }
  }
  return card;
}

// The cards the bot sent (POST) and updated (PATCH), in order (those the
// stand-in refused left out).
inline std::vector<Card> cards_of(const channel::standin::PlatformStandIn& lark) {
  std::vector<Card> out;
  for (const auto& req : lark.accepted())
    if (auto card = card_of(req)) out.push_back(std::move(*card));
  return out;
}

}  // namespace mirbex::app::testing::e2e::lark_road

namespace mirbex::app::testing::e2e::road {

class LarkPlatform final : public LinePlatform {
 public:
  using Card = lark_road::Card;

  explicit LarkPlatform(const fs::path& ca_dir) : LinePlatform(ca_dir) {
    // Lark's words for the faults: its frequency limit (HTTP 429 with its
    // code, no retry time); a final card (one with buttons) refused as
    // carrying an invalid tenant token, and a new token refused meanwhile as
    // for an invalid app secret (an app whose secret was reset: the token in
    // hand still serves the other calls); its internal error, by turns with
    // a gateway's page.
    api.speak({.rate_limited = {429, R"({"code":99991400,"msg":"request trigger frequency limit"})"},
               .refused_final = {400, R"({"code":99991663,"msg":"Invalid access token for authorization. )"
                                      R"(Please make a request with token attached."})"},
               .failed_final = {500, R"({"code":1500,"msg":"internal error"})"},
               .storm = {{500, R"({"code":1500,"msg":"internal error"})"}, server_error_page()},
               .is_final =
                   [](const http::testing::RecordedRequest& req) {
                     const auto card = lark_road::card_of(req);
                     return card && card->buttons;
                   },
               .refused_besides =
                   [](const http::testing::RecordedRequest& req) -> std::optional<channel::standin::Reply> {
                 if (!req.target.starts_with("/open-apis/auth/v3/tenant_access_token/")) return std::nullopt;
                 return channel::standin::Reply{400, R"({"code":10014,"msg":"app secret invalid"})"};
               }});
    api.reply("POST /open-apis/auth/v3/tenant_access_token/internal",
              R"({"code":0,"msg":"ok","tenant_access_token":"t-road","expire":7200})");
    api.reply("GET /open-apis/bot/v3/info",
              R"({"code":0,"msg":"ok","bot":{"app_name":"Road Bot","open_id":"ou_bot"}})");
    api.reply("POST /callback/ws/endpoint",
              R"({"code":0,"msg":"ok","data":{"URL":")" + api.ws_base() +
                  R"(/ws?device_id=1&service_id=42","ClientConfig":{"PingInterval":120}}})");
    // A card sent gets its id, which its updates then name (an update of
    // any other id has no route: refused).
    api.route("POST /open-apis/im/v1/messages", [this](const http::testing::RecordedRequest& req) {
      std::string id;
      {
        std::lock_guard hold(mutex_);
        id = "om_" + std::to_string(++sent_);
        chat_of_[id] = json_of(req.body).value("receive_id", "");
      }
      api.reply("PATCH /open-apis/im/v1/messages/" + id, R"({"code":0,"msg":"ok"})");
      return channel::standin::Reply{200, R"({"code":0,"msg":"ok","data":{"message_id":")" + id + R"("}})"};
    });
  }

  std::string type() const override { return "lark"; }
  std::vector<std::string> env() const override {
    return {"MIRBEX_LARK_HOST=" + api.base(), "SSL_CERT_FILE=" + ca.ca_file().string()};
  }
  Json credentials(ChatRoad&) override { return {{"app_id", "cli_road"}, {"app_secret", "road-secret"}}; }
  std::string user_id_of(int user) const override {
    return user == 0 ? "ou_newcomer" : "ou_user" + std::to_string(user);
  }

  std::string chat_key(int chat, int) const override {
    return chat == 0 ? "oc_chat" : "oc_chat" + std::to_string(chat);
  }
  // Chat `chat` is "oc_chat" (then "oc_chat<chat>").
  void say_in(int chat, int user, const std::string& text) override {
    line.push(lark_road::lark_frame(
        lark_road::lark_message(std::to_string(++said_), text, chat_key(chat, user), user_id_of(user))));
  }
  // A data frame whose event is not JSON.
  void say_unreadable() override {
    auto frame = lark_road::lark_message(std::to_string(++said_), "");
    frame.payload = "not json";
    send(frame);
  }
  ReplyTally tally(std::size_t from) const override {
    ReplyTally out;
    const auto all = lark_road::cards_of(api);
    std::lock_guard hold(mutex_);
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].text.starts_with("❌")) out.errors.push_back(all[i].text);
      if (all[i].method == "POST" && all[i].text == "⏳ Thinking...") out.placeholder(all[i].receiver);
      if (all[i].method == "POST" && all[i].buttons) ++out.lost_replies;
      if (all[i].method == "PATCH" && all[i].buttons) {
        const auto id = all[i].target.substr(all[i].target.rfind('/') + 1);
        const auto chat = chat_of_.find(id);
        out.final_message(chat == chat_of_.end() ? std::string() : chat->second);
      }
    }
    return out;
  }
  std::optional<int> acks() const override { return line.acks(); }
  // The placeholder once, the next two updates (streaming or final) too,
  // as Lark answers a caller over its frequency limit: HTTP 429 with its
  // code, and no retry time.
  bool push_back_replies() override {
    api.faults().rate_limit("POST /open-apis/im/v1/messages", 1, 0);
    api.faults().rate_limit("PATCH /open-apis/im/v1/messages/", 2, 0);
    return true;
  }
  // While `refuse` holds, Lark answers as for an app whose secret was
  // reset (the words given to speak()).
  void refuse_finals(bool refuse) { api.faults().refuse_finals(refuse); }
  bool hold_finals(bool refuse) override {
    refuse_finals(refuse);
    return true;
  }
  // Final cards answered with Lark's internal error (500).
  bool fail_finals(bool fail) override {
    api.faults().fail_finals(fail);
    return true;
  }
  bool fail_sends(bool fail) override {
    api.faults().go_down({"POST /open-apis/im/v1/messages", "PATCH /open-apis/im/v1/messages/"}, fail);
    return true;
  }
  // The final cards (those with buttons), sent or updated.
  std::vector<SentFinal> sent_finals(std::size_t from) const override {
    std::vector<SentFinal> out;
    const auto all = lark_road::cards_of(api);
    std::lock_guard hold(mutex_);
    // A card sent is "om_<n>", n counting the cards sent; an update names it.
    long long sent = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      long long place = all[i].method == "POST" ? ++sent : -1;
      if (i < from || !all[i].buttons) continue;
      std::string chat = all[i].receiver;
      if (all[i].method == "PATCH") {
        const std::string id = all[i].target.substr(all[i].target.rfind('/') + 1);
        const auto to = chat_of_.find(id);
        chat = to == chat_of_.end() ? std::string() : to->second;
        place = id.starts_with("om_") ? std::stoll(id.substr(3)) : -1;
      }
      out.push_back({chat, all[i].text, FinalAnswer::Taken, place});
    }
    return out;
  }
  // A placeholder is a card sent.
  bool storm_placeholders(std::chrono::milliseconds length) override {
    api.faults().storm({"POST /open-apis/im/v1/messages"}, length);
    return true;
  }
  // The texts of the final cards (those with buttons) from index `from` on.
  std::vector<std::string> finals_from(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = lark_road::cards_of(api);
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].buttons) out.push_back(all[i].text);
    return out;
  }
  void send(const channel::plugins::lark::PbFrame& frame) { line.push(lark_road::lark_frame(frame)); }
  std::size_t mark() const override { return lark_road::cards_of(api).size(); }
  std::vector<std::string> texts_from(std::size_t from) const override {
    std::vector<std::string> out;
    const auto all = lark_road::cards_of(api);
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].text);
    return out;
  }
  // The reply's final: the update of its placeholder card, or a card of its
  // own where the placeholder could not take it.
  std::optional<FinalReply> final_reply(std::size_t from) override {
    const auto turn = final_card_from(from, true);
    if (!turn) return std::nullopt;
    const auto last = std::ranges::find_if(*turn, [](const Card& c) { return c.buttons; });
    return FinalReply{last->text, Json()};
  }

  // The cards from index `from` on, once one of them is an update with
  // buttons (the turn's final card; `as_message`: or a card sent with
  // them); none in time.
  std::optional<std::vector<Card>> final_card_from(std::size_t from, bool as_message = false) const {
    std::optional<std::vector<Card>> out;
    wait_until([&] {
      auto all = lark_road::cards_of(api);
      for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].buttons && (all[i].method == "PATCH" || as_message)) {
          out = std::vector<Card>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
          return true;
        }
      }
      return false;
    });
    return out;
  }
  // The id the stand-in gave the first card sent from index `from` on.
  std::string placeholder_of(std::size_t from) const {
    const auto all = lark_road::cards_of(api);
    const auto posts_before = std::count_if(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(from),
                                            [](const Card& c) { return c.method == "POST"; });
    return "om_" + std::to_string(posts_before + 1);
  }
  // A turn's cards (those from index `from` on): a placeholder sent, then
  // only updates of that one card.
  void expect_card_updated_in_place(std::size_t from) const {
    const auto turn = final_card_from(from);
    ASSERT_TRUE(turn) << lark_road::cards_of(api).size();
    ASSERT_GE(turn->size(), 2U);
    EXPECT_EQ((*turn)[0].method, "POST");
    EXPECT_EQ((*turn)[0].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
    EXPECT_EQ((*turn)[0].text, "⏳ Thinking...");
    const std::string placeholder = "/open-apis/im/v1/messages/" + placeholder_of(from);
    for (std::size_t i = 1; i < turn->size(); ++i) {
      EXPECT_EQ((*turn)[i].method, "PATCH") << i << " " << (*turn)[i].text;
      EXPECT_EQ((*turn)[i].target, placeholder) << i;
    }
  }

  // A card's updates: held, stormed (Lark's JSON error, a gateway's HTML
  // page); the card's text is cut at 4,000 characters.
  bool hold_next_edit() override {
    api.hold_next("PATCH /open-apis/im/v1/messages/");
    return true;
  }
  int edits_held() const override { return api.held(); }
  void release_edit() override { api.release_held(); }
  bool storm_edits(std::chrono::milliseconds length) override {
    api.faults().storm({"PATCH /open-apis/im/v1/messages/"}, length, 2);
    return true;
  }
  int storm_answered() const override { return api.storm_answered(); }
  std::size_t final_room(const FinalReply&) const override { return 4000; }

  // The bot read with the tenant token fetched with the credentials.
  void expect_enabled(ChatRoad& road) override {
    ASSERT_NO_FATAL_FAILURE(LinePlatform::expect_enabled(road));
    const auto token = api.requests_to("/open-apis/auth/v3/tenant_access_token/internal");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token[0].body, R"({"app_id":"cli_road","app_secret":"road-secret"})");
    EXPECT_EQ(api.requests_to("/open-apis/bot/v3/info").at(0).headers.get("authorization"), "Bearer t-road");
  }
  void expect_pairing_message(ChatRoad&, std::size_t from, const std::string& code) override {
    const auto welcome = lark_road::cards_of(api).at(from);
    EXPECT_EQ(welcome.target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
    EXPECT_NE(welcome.text.find(code), std::string::npos) << welcome.text;
    EXPECT_NE(welcome.text.find("pairing code"), std::string::npos) << welcome.text;
  }
  void expect_first_reply(ChatRoad&, std::size_t from, const FinalReply& reply) override {
    ASSERT_NO_FATAL_FAILURE(expect_card_updated_in_place(from));
    EXPECT_NE(reply.text.find("hello from the"), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find("engine"), std::string::npos) << reply.text;
  }
  // The final card's "New Session" button pressed: a fresh session, told in
  // the chat; every frame was acknowledged.
  void after_first_turn(ChatRoad&, std::size_t from, const FinalReply&) override {
    const auto turn = final_card_from(from);
    ASSERT_TRUE(turn);
    const auto& pressed = turn->back().actions;
    ASSERT_NE(std::ranges::find(pressed, "system:session.new"), pressed.end()) << pressed.size();
    const auto before_press = mark();
    send(lark_road::lark_card_press("p1", "system:session.new", placeholder_of(from)));
    ASSERT_TRUE(wait_until([&] { return mark() > before_press; }));
    const auto told = lark_road::cards_of(api)[before_press];
    EXPECT_EQ(told.method, "POST");
    EXPECT_TRUE(told.text.starts_with("New session created.")) << told.text;
    // The press's acknowledgement goes beside its answer, not before it.
    EXPECT_TRUE(wait_until([&] { return line.acks() == 3; })) << line.acks();
  }
  void after_turn_after_restart(ChatRoad&, std::size_t from, const FinalReply&) override {
    ASSERT_NO_FATAL_FAILURE(expect_card_updated_in_place(from));
  }

 private:
  mutable std::mutex mutex_;
  int sent_ = 0;
  std::map<std::string, std::string> chat_of_;  // card id: the chat it went to
  int said_ = 0;
};

}  // namespace mirbex::app::testing::e2e::road
