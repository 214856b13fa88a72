#pragma once
// The DingTalk row of the chat roads: the DingTalk open platform's HTTP API
// and its stream WebSocket, reached through MIRBEX_DINGTALK_HOST. The stream
// is registered with the client's credentials and opened with its ticket;
// every callback is acknowledged; the reply is an AI card created, delivered,
// streamed and finalised with its buttons, whose "New Session" button starts
// a fresh session.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chat_road.hpp"
#include "chat_road_line.hpp"
#include "platform_standin.hpp"

namespace mirbex::app::testing::e2e::dingtalk_road {

// A one-to-one chat message of the newcomer.
inline Json dt_message(const std::string& n, const std::string& text,
                       const std::string& conversation = "cid-1", const std::string& staff = "staff-new") {
  return Json{{"conversationId", conversation},
              {"msgId", "msg-" + n},
              {"msgtype", "text"},
              {"text", {{"content", text}}},
              {"senderId", staff == "staff-new" ? std::string("u-new") : "u-" + staff},
              {"senderStaffId", staff},
              {"senderNick", "Newcomer"},
              {"conversationType", "1"},
              {"createAt", 1700000002999}};
}

// A CALLBACK frame of `topic` carrying `data`; the client acknowledges it
// with its message id.
inline LineFrame dt_callback(const std::string& topic, const std::string& message_id, const Json& data) {
  Json frame{{"type", "CALLBACK"},
             {"headers", {{"topic", topic}, {"messageId", message_id}, {"contentType", "application/json"}}},
             {"data", data.dump()}};
  return {frame.dump(), false, [message_id](const StandInLine::Msg& m) {
            if (m.kind != StandInLine::Msg::Kind::Text) return false;
            const Json ack = json_of(m.data);
            return ack.value("code", 0) == 200 &&
                   ack.value("headers", Json::object()).value("messageId", "") == message_id;
          }};
}

inline constexpr const char* kMessageTopic = "/v1.0/im/bot/messages/get";

// The AI card writes of the stand-in, in order: what each carried (those it
// refused left out).
struct CardWrite {
  std::string method;
  std::string path;
  Json body;
};

inline std::vector<CardWrite> card_writes(const channel::standin::PlatformStandIn& dt) {
  std::vector<CardWrite> out;
  for (const auto& req : dt.accepted()) {
    const auto path = req.target.substr(0, req.target.find('?'));
    if (!path.starts_with("/v1.0/card/") && !path.starts_with("/v1.0/robot/")) continue;
    out.push_back({req.method, path, json_of(req.body)});
  }
  return out;
}

// The text all card writes and robot messages carry, for finding a line.
inline std::string all_card_text(const channel::standin::PlatformStandIn& dt) {
  std::string out;
  for (const auto& w : card_writes(dt)) out += w.body.dump() + "\n";
  return out;
}

}  // namespace mirbex::app::testing::e2e::dingtalk_road

namespace mirbex::app::testing::e2e::road {

class DingtalkPlatform final : public LinePlatform {
 public:
  using CardWrite = dingtalk_road::CardWrite;

  explicit DingtalkPlatform(const fs::path& ca_dir) : LinePlatform(ca_dir) {
    api.reply("POST /v1.0/oauth2/accessToken", R"({"accessToken":"dt-road","expireIn":7200})");
    api.reply("POST /v1.0/im/robot/info", R"({"nick":"Road Bot","robotUserId":"robot-1"})");
    api.reply("POST /v1.0/gateway/connections/open",
              R"({"endpoint":")" + api.ws_base() + R"(/connect","ticket":"tk-road"})");
    api.reply("POST /v1.0/card/instances", R"({"success":true})");
    api.reply("POST /v1.0/card/instances/deliver", R"({"success":true,"result":[]})");
    api.reply("PUT /v1.0/card/instances", R"({"success":true})");
    api.reply("PUT /v1.0/card/streaming", R"({"success":true})");
    api.reply("POST /v1.0/robot/groupMessages/send", R"({"processQueryKey":"pq-1"})");
    api.reply("POST /v1.0/robot/oToMessages/batchSend", R"({"processQueryKey":"pq-2"})");
    // DingTalk's words for the faults: its QPS limit (HTTP 429 with its
    // error object, no retry time); a card's final update refused for its
    // access token, and a new token refused meanwhile for the app's
    // credentials (an app whose secret was reset: the token in hand still
    // serves the other calls); its internal error, by turns with a
    // gateway's page.
    api.speak(
        {.rate_limited = {429, R"({"code":"Forbidden.AccessDenied.QpsLimitForApi","requestid":"rq-road",)"
                               R"("message":"The request has exceeded the QPS limit for this API."})"},
         .refused_final = {401, R"({"code":"InvalidAuthentication","requestid":"rq-road",)"
                                R"("message":"access token is invalid"})"},
         .failed_final = {500,
                          R"({"code":"InternalError","requestid":"rq-road","message":"internal error"})"},
         .storm = {{500, R"({"code":"InternalError","requestid":"rq-road","message":"internal error"})"},
                   server_error_page()},
         .is_final = carries_a_final,
         .refused_besides =
             [](const http::testing::RecordedRequest& req) -> std::optional<channel::standin::Reply> {
           if (req.target.substr(0, req.target.find('?')) != "/v1.0/oauth2/accessToken") return std::nullopt;
           return channel::standin::Reply{
               401,
               R"({"code":"InvalidAuthentication","requestid":"rq-road","message":"appSecret is invalid"})"};
         }});
  }

  std::string type() const override { return "dingtalk"; }
  std::vector<std::string> env() const override {
    return {"MIRBEX_DINGTALK_HOST=" + api.base(), "SSL_CERT_FILE=" + ca.ca_file().string()};
  }
  Json credentials(ChatRoad&) override {
    return {{"client_id", "ding-road"}, {"client_secret", "road-secret"}};
  }
  std::string user_id_of(int user) const override {
    return user == 0 ? "staff-new" : "staff-" + std::to_string(user);
  }

  // Whether `req` carries a reply's final: an AI card's final update, or a
  // robot message.
  static bool carries_a_final(const http::testing::RecordedRequest& req) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    const auto params =
        json_of(req.body).value("cardData", Json::object()).value("cardParamMap", Json::object());
    return (req.method == "PUT" && path == "/v1.0/card/instances" && params.value("flowStatus", "") == "3") ||
           path.starts_with("/v1.0/robot/");
  }
  // A one-to-one reply goes to the sender's robot space.
  std::string chat_key(int, int user) const override { return "dtv1.card//IM_ROBOT." + user_id_of(user); }
  // Chat `chat` is conversation "cid-<chat + 1>".
  void say_in(int chat, int user, const std::string& text) override {
    const auto n = std::to_string(++said_);
    line.push(dingtalk_road::dt_callback(
        dingtalk_road::kMessageTopic, "cb-" + n,
        dingtalk_road::dt_message(n, text, "cid-" + std::to_string(chat + 1), user_id_of(user))));
  }
  // A callback whose data is not JSON (acknowledged all the same).
  void say_unreadable() override {
    const std::string id = "cb-unreadable-" + std::to_string(++said_);
    Json frame{{"type", "CALLBACK"},
               {"headers", {{"topic", dingtalk_road::kMessageTopic}, {"messageId", id}}},
               {"data", "{not json"}};
    line.push({frame.dump(), false, [id](const StandInLine::Msg& m) {
                 return m.kind == StandInLine::Msg::Kind::Text &&
                        json_of(m.data).value("headers", Json::object()).value("messageId", "") == id;
               }});
  }
  // A card created is a placeholder, one finalised a final message; its
  // chat is the space it was delivered to.
  ReplyTally tally(std::size_t from) const override {
    ReplyTally out;
    const auto all = dingtalk_road::card_writes(api);
    std::map<std::string, std::string> space_of;  // track: space
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].path == "/v1.0/card/instances/deliver")
        space_of[all[i].body.value("outTrackId", "")] = all[i].body.value("openSpaceId", "");
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto text = all[i].body.dump();
      if (text.find("❌") != std::string::npos) out.errors.push_back(text);
      const std::string space = space_of[all[i].body.value("outTrackId", "")];
      if (all[i].method == "POST" && all[i].path == "/v1.0/card/instances") out.placeholder(space);
      // A reply is an AI card: a robot message is one in place of it (not
      // the plain notice that a held reply could not be saved, which a
      // full disk may bring beside the reply's own card).
      if (all[i].path.starts_with("/v1.0/robot/") &&
          text.find("A reply could not be saved") == std::string::npos)
        ++out.lost_replies;
      const auto params = all[i].body.value("cardData", Json::object()).value("cardParamMap", Json::object());
      if (all[i].method == "PUT" && all[i].path == "/v1.0/card/instances" &&
          params.value("flowStatus", "") == "3") {
        out.final_message(space);
      }
    }
    return out;
  }
  std::optional<int> acks() const override { return line.acks(); }
  // The card's creation once, the next two streaming writes and the next
  // two card updates (its progress or its final state) too, as DingTalk
  // answers a caller over its QPS limit: HTTP 429 with its error object,
  // and no retry time.
  bool push_back_replies() override {
    api.faults().rate_limit("POST /v1.0/card/instances", 1, 0);
    api.faults().rate_limit("PUT /v1.0/card/streaming", 2, 0);
    api.faults().rate_limit("PUT /v1.0/card/instances", 2, 0);
    return true;
  }
  // While `refuse` holds, DingTalk answers as for an app whose secret was
  // reset (the words given to speak()).
  void refuse_finals(bool refuse) { api.faults().refuse_finals(refuse); }
  bool hold_finals(bool refuse) override {
    refuse_finals(refuse);
    return true;
  }
  // The cards' final updates and robot messages answered with DingTalk's
  // internal error (500).
  bool fail_finals(bool fail) override {
    api.faults().fail_finals(fail);
    return true;
  }
  bool fail_sends(bool fail) override {
    api.faults().go_down({"POST /v1.0/card/instances", "POST /v1.0/card/instances/deliver",
                          "PUT /v1.0/card/instances", "PUT /v1.0/card/streaming", "POST /v1.0/robot/"},
                         fail);
    return true;
  }
  // The cards' final updates (their chat: the space the card was delivered
  // to) and the robot messages sent in their place (to a user's space).
  std::vector<SentFinal> sent_finals(std::size_t from) const override {
    std::vector<SentFinal> out;
    const auto all = dingtalk_road::card_writes(api);
    std::map<std::string, std::string> space_of;  // track: space
    std::map<std::string, long long> placed_at;   // track: where its card was delivered
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].path == "/v1.0/card/instances/deliver") {
        const std::string track = all[i].body.value("outTrackId", "");
        space_of[track] = all[i].body.value("openSpaceId", "");
        placed_at.try_emplace(track, static_cast<long long>(i));
      }
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto params = all[i].body.value("cardData", Json::object()).value("cardParamMap", Json::object());
      if (all[i].method == "PUT" && all[i].path == "/v1.0/card/instances" &&
          params.value("flowStatus", "") == "3") {
        const std::string track = all[i].body.value("outTrackId", "");
        const auto at = placed_at.find(track);
        out.push_back({space_of[track], params.value("msgContent", ""), FinalAnswer::Taken,
                       at == placed_at.end() ? -1 : at->second});
      }
      if (all[i].path.starts_with("/v1.0/robot/")) {
        const Json users = all[i].body.value("userIds", Json::array());
        const std::string user =
            users.is_array() && !users.empty() && users[0].is_string() ? users[0].get<std::string>() : "";
        out.push_back({"dtv1.card//IM_ROBOT." + user,
                       json_of(all[i].body.value("msgParam", "")).value("text", ""), FinalAnswer::Taken,
                       static_cast<long long>(i)});
      }
    }
    return out;
  }
  // A placeholder is a card created.
  bool storm_placeholders(std::chrono::milliseconds length) override {
    api.faults().storm({"POST /v1.0/card/instances"}, length);
    return true;
  }
  // What each final message from index `from` on carries: a card's final
  // update, or a robot message sent in its place.
  std::vector<std::string> finals_from(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = dingtalk_road::card_writes(api);
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto params = all[i].body.value("cardData", Json::object()).value("cardParamMap", Json::object());
      if (all[i].method == "PUT" && all[i].path == "/v1.0/card/instances" &&
          params.value("flowStatus", "") == "3")
        out.push_back(params.value("msgContent", ""));
      if (all[i].path.starts_with("/v1.0/robot/"))
        out.push_back(json_of(all[i].body.value("msgParam", "")).value("text", ""));
    }
    return out;
  }
  std::size_t mark() const override { return dingtalk_road::card_writes(api).size(); }
  std::vector<std::string> texts_from(std::size_t from) const override {
    std::vector<std::string> out;
    const auto all = dingtalk_road::card_writes(api);
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].body.dump());
    return out;
  }
  // The reply's final: its AI card's final update, or a robot message of
  // its own where the card could not take it.
  std::optional<FinalReply> final_reply(std::size_t from) override {
    const auto done = finalised_from(from, true);
    if (!done) return std::nullopt;
    if (done->path.starts_with("/v1.0/robot/"))
      return FinalReply{json_of(done->body.value("msgParam", "")).value("text", ""), done->body};
    return FinalReply{done->body["cardData"]["cardParamMap"].value("msgContent", ""), done->body};
  }

  // The final update of an AI card (flowStatus "3") among the writes from
  // index `from` on (or, `as_message`, a robot message carrying a final:
  // its text ends with the reply's footer), once there is one.
  std::optional<CardWrite> finalised_from(std::size_t from, bool as_message = false) const {
    std::optional<CardWrite> out;
    wait_until([&] {
      const auto all = dingtalk_road::card_writes(api);
      for (std::size_t i = from; i < all.size(); ++i) {
        const auto params =
            all[i].body.value("cardData", Json::object()).value("cardParamMap", Json::object());
        const bool card_final = all[i].method == "PUT" && all[i].path == "/v1.0/card/instances" &&
                                params.value("flowStatus", "") == "3";
        const bool message_final =
            as_message && all[i].path.starts_with("/v1.0/robot/") &&
            json_of(all[i].body.value("msgParam", "")).value("text", "").find("\n\n[") != std::string::npos;
        if (card_final || message_final) {
          out = all[i];
          return true;
        }
      }
      return false;
    });
    return out;
  }
  // A turn's card (writes from index `from` on): created in progress,
  // delivered to the newcomer, streamed, finalised; its track id.
  std::string expect_streamed_card(std::size_t from, const Json& final_body) const {
    const auto all = dingtalk_road::card_writes(api);
    const std::string track = final_body.value("outTrackId", "");
    EXPECT_FALSE(track.empty());
    bool created = false, delivered = false, streamed = false;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].body.value("outTrackId", "") != track) continue;
      if (all[i].method == "POST" && all[i].path == "/v1.0/card/instances") created = true;
      if (all[i].path == "/v1.0/card/instances/deliver") {
        delivered = true;
        EXPECT_EQ(all[i].body.value("openSpaceId", ""), "dtv1.card//IM_ROBOT.staff-new");
      }
      if (all[i].path == "/v1.0/card/streaming") streamed = true;
    }
    EXPECT_TRUE(created && delivered && streamed) << dingtalk_road::all_card_text(api);
    return track;
  }

  // A card's streaming writes and updates: held (the first streaming
  // write), stormed (DingTalk's error object, a gateway's HTML page); the
  // card's text is cut at 4,000 characters.
  bool hold_next_edit() override {
    api.hold_next("PUT /v1.0/card/streaming");
    return true;
  }
  int edits_held() const override { return api.held(); }
  void release_edit() override { api.release_held(); }
  bool storm_edits(std::chrono::milliseconds length) override {
    api.faults().storm({"PUT /v1.0/card/streaming", "PUT /v1.0/card/instances"}, length, 2);
    return true;
  }
  int storm_answered() const override { return api.storm_answered(); }
  std::size_t final_room(const FinalReply&) const override { return 4000; }

  // The stream registered with the client id and opened with its ticket.
  void expect_enabled(ChatRoad& road) override {
    ASSERT_NO_FATAL_FAILURE(LinePlatform::expect_enabled(road));
    const auto opened = api.ws_requests();
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].target, "/connect?ticket=tk-road");
    const auto registered = api.requests_to("/v1.0/gateway/connections/open");
    ASSERT_EQ(registered.size(), 1U);
    EXPECT_NE(registered[0].body.find(R"("clientId":"ding-road")"), std::string::npos) << registered[0].body;
  }
  void expect_pairing_message(ChatRoad&, std::size_t, const std::string&) override {
    EXPECT_NE(dingtalk_road::all_card_text(api).find("pairing code"), std::string::npos)
        << dingtalk_road::all_card_text(api);
  }
  void expect_first_reply(ChatRoad&, std::size_t from, const FinalReply& reply) override {
    expect_streamed_card(from, reply.body);
    const auto params = reply.body["cardData"]["cardParamMap"];
    EXPECT_NE(reply.text.find("hello from the"), std::string::npos) << params.dump();
    std::vector<std::string> buttons;
    for (const auto& b : params.value("actions", Json::array())) buttons.push_back(b.value("action", ""));
    ASSERT_NE(std::ranges::find(buttons, "system:session.new"), buttons.end()) << params.dump();
  }
  // Its "New Session" button pressed: a fresh session, told in the chat;
  // every callback was acknowledged.
  void after_first_turn(ChatRoad&, std::size_t, const FinalReply& reply) override {
    const auto before_press = mark();
    line.push(dingtalk_road::dt_callback("/v1.0/card/instances/callback", "cb-press",
                                         Json{{"userId", "staff-new"},
                                              {"outTrackId", reply.body.value("outTrackId", "")},
                                              {"content", Json{{"action", "system:session.new"}}.dump()}}));
    ASSERT_TRUE(wait_until([&] {
      const auto all = dingtalk_road::card_writes(api);
      for (std::size_t i = before_press; i < all.size(); ++i)
        if (all[i].body.dump().find("New session created.") != std::string::npos) return true;
      return false;
    })) << dingtalk_road::all_card_text(api);
    EXPECT_EQ(line.acks(), 3);
  }
  void after_turn_after_restart(ChatRoad&, std::size_t from, const FinalReply& reply) override {
    expect_streamed_card(from, reply.body);
  }

 private:
  int said_ = 0;
};

}  // namespace mirbex::app::testing::e2e::road
