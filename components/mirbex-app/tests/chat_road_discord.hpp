#pragma once
// The Discord row of the chat roads: the REST API (version 10) and the
// gateway of one bot, reached through MIRBEX_DISCORD_API_URL. The bot is
// checked with its token and identifies on the gateway; the reply is a
// placeholder edited into the final text with its button labels.

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chat_road.hpp"
#include "mirbex/channel/testing/fault_plan.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/http/testing/ws_script.hpp"
#include "support/call_hold.hpp"

namespace mirbex::app::testing::e2e::discord {

using common::testing::wait_until;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;
using http::testing::ScriptedWsConnection;

inline const std::string kToken = "road.discord.SECRET";
inline const std::string kChannel = "900";

inline std::string reply_of(const std::string& body, int status = 200, bool keep = false) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::reason_phrase(status)) +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         (keep ? "\r\n\r\n" : "\r\nconnection: close\r\n\r\n") + body;
}

// A gateway's HTML error page with `status`.
inline std::string html_page(int status) {
  const std::string body = "<html><body><h1>" + std::to_string(status) + " " +
                           std::string(http::reason_phrase(status)) + "</h1></body></html>";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::reason_phrase(status)) +
         "\r\ncontent-type: text/html\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + body;
}

// Discord's REST API (version 10) and gateway for one bot. The gateway
// dispatches each message the test says as it is said, on the connection
// whose session is identified (or resumed), with the session's sequence
// numbers; it requires the bot's heartbeats and acknowledges each, and a
// resume replays what the session sent after the client's sequence number.
// REST calls are recorded and answered as Discord does, as strictly: a
// content over 2,000 characters is refused (50035), an edit of a message the
// bot never posted too (404, 10008), and rate_limit() makes the next calls
// of a verb answer 429 with "retry_after" in seconds.
class DiscordStandIn {
 public:
  struct Call {
    std::string verb;
    std::string path;  // after "/api/v10/"
    Json body;
    int refused = 0;  // the status of a refusal (0: accepted)
    std::string id;   // the message a post made
  };

  // The faults of the calls on messages, by verb ("POST", "PATCH";
  // FaultPlan), each answered in Discord's words: a storm or a verb down by
  // turns Discord's JSON server error and a gateway's HTML page, a refused
  // final 401 as for a reset token, a failed final 500, a rate limit 429 with
  // "retry_after". A final is a post or edit that carries the button labels.
  channel::testing::FaultPlan& faults() { return faults_; }
  void rate_limit(const std::string& verb, int times, double seconds) {
    faults_.rate_limit(verb, times, seconds);
  }
  void refuse_finals(bool refuse) { faults_.refuse_finals(refuse); }
  void storm(const std::string& verb, std::chrono::milliseconds length, int at_least = 0) {
    faults_.storm({verb}, length, at_least);
  }
  int storm_answered() const { return faults_.storm_answered(); }
  // The next call of `verb` on messages waits, unanswered and unjudged,
  // until release_held().
  void hold_next(const std::string& verb) { hold_.hold_next(verb); }
  void release_held() { hold_.release(); }
  // Calls held right now.
  int held() const { return hold_.held(); }

  explicit DiscordStandIn(const http::testing::TestCa& ca)
      : rest_([this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }),
        gateway_([this](const RecordedRequest&, ScriptedWsConnection& conn) { play(conn); }),
        rest_tls_(ca, rest_.port()),
        gateway_tls_(ca, gateway_.port()) {}
  ~DiscordStandIn() {
    {
      std::lock_guard hold(mutex_);
      closing_ = true;
    }
    hold_.release();
  }

  std::string base() const { return rest_tls_.base(); }

  // A message of the test user in the bot's channel.
  void say(const std::string& text) { say_in(kChannel, "31337", text); }
  // A MESSAGE_CREATE whose data is as given.
  void say_raw(Json data) {
    std::lock_guard hold(mutex_);
    ++next_event_;
    queue(std::move(data));
  }
  // A message of user `author` in channel `channel`.
  void say_in(const std::string& channel, const std::string& author, const std::string& text) {
    std::lock_guard hold(mutex_);
    const auto id = next_event_++;
    queue(Json{{"id", std::to_string(7000 + id)},
               {"channel_id", channel},
               {"content", text},
               {"author", {{"id", author}, {"username", "newuser"}}}});
  }
  // Gateway connections opened so far.
  std::size_t gateway_connections() const { return gateway_.connections(); }

  std::vector<Call> calls() const {
    std::lock_guard hold(mutex_);
    return calls_;
  }
  std::vector<Call> calls_from(std::size_t from) const { return tail_from(calls(), from); }
  // The REST connections stay open for the bot's next calls, as Discord's
  // servers keep them (by default each answer closes its connection, so
  // each call opens and secures one anew).
  void keep_connections() {
    std::lock_guard hold(mutex_);
    keep_ = true;
  }
  // The IDENTIFY payloads received.
  std::vector<Json> identifies() const {
    std::lock_guard hold(mutex_);
    std::vector<Json> out;
    for (const auto& f : frames_)
      if (f.value("op", -1) == 2) out.push_back(f);
    return out;
  }

 private:
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    const std::string prefix = "/api/v10/";
    const std::string path = req.target.starts_with(prefix) ? req.target.substr(prefix.size()) : req.target;
    std::string id;
    std::optional<std::pair<int, Json>> refusal;
    std::optional<bool> storm_html;  // a storm's answer: HTML or JSON
    const bool message_call = path.starts_with("channels/");
    bool keep = false;
    if (message_call) hold_.pass([&](const std::string& verb) { return verb == req.method; });
    {
      std::lock_guard hold(mutex_);
      keep = keep_;
      calls_.push_back({req.method, path, req.body.empty() ? Json() : json_of(req.body)});
      const bool final_call = (req.method == "POST" || req.method == "PATCH") &&
                              calls_.back().body.value("content", "").find("\n\n[") != std::string::npos;
      const auto fault = message_call ? faults_.judge(req.method, final_call) : std::nullopt;
      using Kind = channel::testing::Fault::Kind;
      if (fault &&
          (fault->kind == Kind::Storm || fault->kind == Kind::Down || fault->kind == Kind::FailedFinal)) {
        storm_html = fault->kind != Kind::FailedFinal && fault->html;
        calls_.back().refused = *storm_html ? 502 : 500;
      } else if (fault && fault->kind == Kind::RefusedFinal) {
        refusal = std::pair{401, Json{{"message", "401: Unauthorized"}, {"code", 0}}};
        calls_.back().refused = refusal->first;
      } else if (fault) {
        refusal = std::pair{429, Json{{"message", "You are being rate limited."},
                                      {"retry_after", fault->retry_after_s},
                                      {"global", false}}};
        calls_.back().refused = refusal->first;
      } else if (message_call && (refusal = judge(req.method, path, calls_.back().body))) {
        calls_.back().refused = refusal->first;
      } else if (req.method == "POST") {
        id = std::to_string(next_message_++);
        posted_.insert(id);
        calls_.back().id = id;
      }
    }
    if (storm_html) {
      conn.send(*storm_html ? html_page(502)
                            : reply_of(R"({"message":"500: Internal Server Error","code":0})", 500));
      return;
    }
    if (refusal) {
      conn.send(reply_of(refusal->second.dump(), refusal->first, keep));
    } else if (req.headers.get("authorization").value_or("") != "Bot " + kToken) {
      conn.send(reply_of(R"({"message":"401: Unauthorized","code":0})", 200, keep));
    } else if (path == "users/@me") {
      conn.send(reply_of(R"({"id":"42","username":"road_bot","bot":true})", 200, keep));
    } else if (path == "gateway/bot") {
      conn.send(reply_of(Json{{"url", "wss://127.0.0.1:" + std::to_string(gateway_tls_.port())}}.dump(), 200,
                         keep));
    } else if (req.method == "PATCH") {
      conn.send(reply_of(Json{{"id", path.substr(path.rfind('/') + 1)}}.dump(), 200, keep));
    } else {
      conn.send(reply_of(Json{{"id", id}}.dump(), 200, keep));
    }
    if (keep) conn.keep_alive();
  }

  // Discord's refusal of a message call past its faults (under the mutex),
  // if any.
  std::optional<std::pair<int, Json>> judge(const std::string& verb, const std::string& path,
                                            const Json& body) {
    if (common::text::utf8_length(body.value("content", "")) > 2000)
      return std::pair{400, Json{{"message", "Invalid Form Body"}, {"code", 50035}}};
    if (verb == "PATCH" && !posted_.contains(path.substr(path.rfind('/') + 1)))
      return std::pair{404, Json{{"message", "Unknown Message"}, {"code", 10008}}};
    return std::nullopt;
  }

  // Under the mutex: a MESSAGE_CREATE for the session, pushed at once by
  // the connection that carries it (kept for the next one if none does).
  void queue(Json data) {
    events_.push_back(std::move(data));
    if (current_ != nullptr) current_->wake();
  }

  // A dispatch of the session, kept (under the mutex) until a heartbeat
  // confirms it, so that a resume can send it again.
  struct Dispatch {
    long long seq = 0;
    std::string type;
    Json data;
    bool written = false;
  };
  static std::string frame_of(const Dispatch& d) {
    return Json{{"op", 0}, {"s", d.seq}, {"t", d.type}, {"d", d.data}}.dump();
  }
  // Under the mutex: a dispatch of the session, its sequence number the next.
  std::size_t dispatch(std::string type, Json data) {
    sent_.push_back(Dispatch{++seq_, std::move(type), std::move(data), false});
    return sent_.size() - 1;
  }
  // Writes the session's dispatches from number `from_seq` on (under no
  // lock): false when one could not be written.
  bool write_from(ScriptedWsConnection& conn, long long from_seq) {
    for (;;) {
      std::string frame;
      {
        std::lock_guard hold(mutex_);
        // (The dispatches kept are the session's, their numbers in a row.)
        if (sent_.empty() || from_seq > sent_.back().seq) return true;
        from_seq = std::max(from_seq, sent_.front().seq);
        frame = frame_of(sent_[static_cast<std::size_t>(from_seq - sent_.front().seq)]);
      }
      if (!conn.send_text(frame)) return false;
      std::lock_guard hold(mutex_);
      if (!sent_.empty() && from_seq >= sent_.front().seq)
        sent_[static_cast<std::size_t>(from_seq - sent_.front().seq)].written = true;
      ++from_seq;
    }
  }
  // The messages said since, pushed on `conn` if it carries the session.
  bool push(ScriptedWsConnection& conn) {
    long long from = 0;
    {
      std::lock_guard hold(mutex_);
      if (current_ != &conn || events_.empty()) return true;
      from = seq_ + 1;
      for (auto& e : events_) dispatch("MESSAGE_CREATE", std::move(e));
      events_.clear();
    }
    return write_from(conn, from);
  }

  // One gateway connection, driven by what the client sends and by what
  // the test says: an IDENTIFY starts a session (READY, its sequence
  // numbers from 1), a RESUME of it replays the dispatches after the
  // client's sequence number (then RESUMED), each heartbeat is
  // acknowledged (and confirms the dispatches up to its number), each
  // message said is pushed as it comes, and a close frame is answered with
  // the closing handshake (the read answers it).
  void play(ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    struct Leave {
      DiscordStandIn& api;
      ScriptedWsConnection& conn;
      ~Leave() {
        std::lock_guard hold(api.mutex_);
        if (api.current_ == &conn) api.current_ = nullptr;
      }
    } leave{*this, conn};
    if (!conn.send_text(R"({"op":10,"d":{"heartbeat_interval":1000}})")) return;
    for (;;) {
      const auto got = conn.read_or_woken();
      if (got.kind == ScriptedWsConnection::Message::Kind::Woken) {
        if (!push(conn)) return;
        continue;
      }
      if (got.kind != ScriptedWsConnection::Message::Kind::Text) return;
      const Json frame = json_of(got.data);
      const int op = frame.value("op", -1);
      long long from = -1;  // the first dispatch to write, if any
      {
        std::lock_guard hold(mutex_);
        if (closing_) return;
        frames_.push_back(frame);
        if (op == 2 || op == 6) {
          if (op == 2) {
            // A new session: what the last one had not written goes out in it.
            std::deque<Json> unsent;
            for (auto& d : sent_)
              if (!d.written && d.type == "MESSAGE_CREATE") unsent.push_back(std::move(d.data));
            events_.insert(events_.begin(), std::make_move_iterator(unsent.begin()),
                           std::make_move_iterator(unsent.end()));
            sent_.clear();
            seq_ = 0;
            from = 1;
            dispatch("READY", {{"session_id", "road-session"}});
          } else {
            const Json d = frame.value("d", Json::object());
            const Json s = d.is_object() ? d.value("seq", Json()) : Json();
            from = s.is_number_integer() ? s.get<long long>() + 1 : 1;
            dispatch("RESUMED", nullptr);
          }
          current_ = &conn;
          for (auto& e : events_) dispatch("MESSAGE_CREATE", std::move(e));
          events_.clear();
        } else if (op == 1) {
          const Json d = frame.value("d", Json());
          while (d.is_number_integer() && !sent_.empty() && sent_.front().seq <= d.get<long long>())
            sent_.pop_front();
        }
      }
      if (op == 1 && !conn.send_text(R"({"op":11})")) return;
      if (from >= 0 && !write_from(conn, from)) return;
    }
  }

  mutable std::mutex mutex_;
  channel::testing::CallHold hold_;
  channel::testing::FaultPlan faults_;
  bool closing_ = false;
  bool keep_ = false;
  long long next_event_ = 1;
  long long next_message_ = 5000;
  std::deque<Json> events_;                  // said, not yet dispatched in a session
  std::deque<Dispatch> sent_;                // the session's dispatches not confirmed
  long long seq_ = 0;                        // the session's last sequence number
  ScriptedWsConnection* current_ = nullptr;  // the connection of the session
  std::vector<Call> calls_;
  std::set<std::string> posted_;  // ids of the messages posted
  std::vector<Json> frames_;      // every gateway frame of the client
  http::testing::ScriptedServer rest_;
  http::testing::ScriptedWsServer gateway_;
  http::testing::TlsFront rest_tls_;
  http::testing::TlsFront gateway_tls_;
};

inline std::string calls_text(const DiscordStandIn& api, std::size_t from) {
  std::string out;
  for (const auto& c : api.calls_from(from)) out += c.verb + " " + c.path + " " + c.body.dump() + "\n";
  return out;
}

// The first call `verb path` from `from` on whose body `match` accepts: its
// index (-1 when none) and body.
template <class Match>
std::pair<long, Json> find_call(const DiscordStandIn& api, std::size_t from, const std::string& verb,
                                const std::string& path_prefix, Match match) {
  const auto calls = api.calls_from(from);
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].verb == verb && calls[i].refused == 0 && calls[i].path.starts_with(path_prefix) &&
        match(calls[i].body))
      return {static_cast<long>(from + i), calls[i].body};
  return {-1, Json()};
}

}  // namespace mirbex::app::testing::e2e::discord

namespace mirbex::app::testing::e2e::road {

class DiscordPlatform final : public ChatPlatform {
 public:
  explicit DiscordPlatform(const fs::path& ca_dir) : ca(ca_dir), api(ca) {}

  std::string type() const override { return "discord"; }
  std::vector<std::string> env() const override {
    return {"SSL_CERT_FILE=" + ca.ca_file().string(), "MIRBEX_DISCORD_API_URL=" + api.base()};
  }
  Json credentials(ChatRoad&) override { return {{"bot_token", discord::kToken}}; }
  std::string user_id_of(int user) const override { return std::to_string(31337 + 1000 * user); }

  std::string chat_key(int chat, int) const override {
    return "channels/" + std::to_string(std::stoll(discord::kChannel) + chat);
  }
  // Channel `chat` is kChannel + chat.
  void say_in(int chat, int user, const std::string& text) override {
    api.say_in(std::to_string(std::stoll(discord::kChannel) + chat), user_id_of(user), text);
  }
  // A message whose channel and author cannot be read.
  void say_unreadable() override {
    api.say_raw(Json{{"id", 7}, {"channel_id", Json::array({"x"})}, {"content", 5}, {"author", "nobody"}});
  }
  std::size_t mark() const override { return api.calls().size(); }
  bool keep_connections() override {
    api.keep_connections();
    return true;
  }
  std::vector<std::string> texts_from(std::size_t from) const override {
    std::vector<std::string> out;
    for (const auto& c : api.calls_from(from))
      if ((c.verb == "POST" || c.verb == "PATCH") && c.refused == 0 && c.path.starts_with("channels/"))
        out.push_back(c.body.value("content", ""));
    return out;
  }
  // The reply's final: the edit of its placeholder, or a message of its own
  // where the turn ended before its placeholder was placed.
  std::optional<FinalReply> final_reply(std::size_t from) override {
    const auto is_final = [](const Json& b) {
      return b.value("content", "").find("\n\n[") != std::string::npos;
    };
    const std::string messages = "channels/" + discord::kChannel + "/messages";
    const Json edit = wait_found([&] {
      const auto edited = discord::find_call(api, from, "PATCH", messages + "/", is_final);
      const auto posted = discord::find_call(api, from, "POST", messages, is_final);
      if (edited.first < 0) return posted.second;
      if (posted.first < 0) return edited.second;
      return edited.first < posted.first ? edited.second : posted.second;
    });
    if (edit.is_null()) return std::nullopt;
    return FinalReply{edit.value("content", ""), edit};
  }

  ReplyTally tally(std::size_t from) const override {
    ReplyTally out;
    for (const auto& c : api.calls_from(from)) {
      if ((c.verb != "POST" && c.verb != "PATCH") || c.refused != 0 || !c.path.starts_with("channels/"))
        continue;
      const std::string text = c.body.value("content", "");
      if (text.starts_with("❌")) out.errors.push_back(text);
      const std::string chat = c.path.substr(0, c.path.find("/messages"));
      if (c.verb == "POST" && text == "⏳ Thinking...") out.placeholder(chat);
      if (c.verb == "PATCH" && text.find("\n\n[") != std::string::npos) out.final_message(chat);
    }
    return out;
  }
  bool hold_finals(bool refuse) override {
    api.refuse_finals(refuse);
    return true;
  }
  // The posts and edits with the button labels.
  std::vector<SentFinal> sent_finals(std::size_t from) const override {
    std::vector<SentFinal> out;
    for (const auto& c : api.calls_from(from)) {
      if ((c.verb != "POST" && c.verb != "PATCH") || !c.path.starts_with("channels/")) continue;
      const std::string text = c.body.value("content", "");
      // Message ids rise in the order the messages were posted.
      const std::string id = c.verb == "PATCH" ? c.path.substr(c.path.rfind('/') + 1) : c.id;
      if (text.find("\n\n[") != std::string::npos)
        out.push_back({c.path.substr(0, c.path.find("/messages")), without_labels(text),
                       c.refused == 0 ? FinalAnswer::Taken : FinalAnswer::Refused,
                       id.empty() ? -1 : std::stoll(id)});
    }
    return out;
  }
  bool fail_finals(bool fail) override {
    api.faults().fail_finals(fail);
    return true;
  }
  bool fail_sends(bool fail) override {
    api.faults().go_down({"POST", "PATCH"}, fail);
    return true;
  }
  bool storm_placeholders(std::chrono::milliseconds length) override {
    api.storm("POST", length);
    return true;
  }
  // The placeholder once, the next two edits too, each with "retry_after".
  bool push_back_replies() override {
    api.rate_limit("POST", 1, 0.05);
    api.rate_limit("PATCH", 2, 0.05);
    return true;
  }

  // A reply's edits: held, stormed; its content, button labels included,
  // is cut at 2,000 characters.
  bool hold_next_edit() override {
    api.hold_next("PATCH");
    return true;
  }
  int edits_held() const override { return api.held(); }
  void release_edit() override { api.release_held(); }
  bool storm_edits(std::chrono::milliseconds length) override {
    api.storm("PATCH", length, 2);
    return true;
  }
  int storm_answered() const override { return api.storm_answered(); }
  std::string final_text(const FinalReply& reply) const override { return without_labels(reply.text); }
  std::size_t final_room(const FinalReply& reply) const override {
    return 2000 - common::text::utf8_length(reply.text.substr(without_labels(reply.text).size()));
  }

  // Checked, then the gateway is identified with the token.
  void expect_enabled(ChatRoad& road) override {
    ASSERT_TRUE(wait_until([&] { return api.identifies().size() == 1; })) << discord::calls_text(api, 0);
    EXPECT_EQ(api.identifies()[0]["op"], 2);
    EXPECT_EQ(api.identifies()[0]["d"]["token"], discord::kToken);
    EXPECT_EQ(api.calls()[0].path, "users/@me");
    const Json running = plugin_entry(road.server, "discord");
    EXPECT_EQ(running.value("status", ""), "running") << running.dump();
  }
  void expect_pairing_message(ChatRoad&, std::size_t from, const std::string& code) override {
    const Json sent =
        discord::find_call(api, from, "POST", "channels/" + discord::kChannel + "/messages", [](const Json&) {
          return true;
        }).second;
    EXPECT_NE(sent.value("content", "").find(code), std::string::npos) << sent.dump();
  }
  // A placeholder edited into the reply with the labels of its buttons.
  void expect_first_reply(ChatRoad& road, std::size_t from, const FinalReply& reply) override {
    EXPECT_TRUE(reply.text.starts_with("hello from the **engine**\n\n[")) << reply.body.dump();
    const auto [placeholder_at, placeholder] = discord::find_call(
        api, from, "POST", "channels/" + discord::kChannel + "/messages", [](const Json&) { return true; });
    ASSERT_GE(placeholder_at, 0);
    EXPECT_EQ(placeholder.value("content", ""), "⏳ Thinking...") << placeholder.dump();
    EXPECT_EQ(road.llm.request_count(), 1u);
  }
  // Identified afresh.
  void expect_back(ChatRoad&) override {
    ASSERT_TRUE(wait_until([&] { return api.identifies().size() == 2; }));
    EXPECT_EQ(api.identifies()[1]["op"], 2);
  }
  void after_turn_after_restart(ChatRoad& road, std::size_t, const FinalReply& reply) override {
    EXPECT_TRUE(reply.text.starts_with("back again\n\n[")) << reply.body.dump();
    // Pushed back: the placeholder and the final edit are refused twice each
    // (the client's own retry and the relay's), then arrive.
    api.rate_limit("POST", 2, 0.05);
    api.rate_limit("PATCH", 2, 0.05);
    const auto [limited_from, limited] = road.turn({"limited ", "but whole"}, "and under a limit?");
    ASSERT_TRUE(limited) << discord::calls_text(api, limited_from);
    EXPECT_TRUE(limited->text.starts_with("limited but whole\n\n[")) << limited->body.dump();
    // A reply near the limit keeps its button labels; the text gives way.
    const auto [near_from, near] = road.turn({std::string(1990, 'a')}, "a long one");
    ASSERT_TRUE(near) << discord::calls_text(api, near_from);
    const std::string& near_text = near->text;
    EXPECT_LE(common::text::utf8_length(near_text), 2000u);
    EXPECT_TRUE(near_text.ends_with("➕ New Session]")) << near_text.substr(near_text.size() - 80);
    EXPECT_TRUE(near_text.starts_with(std::string(1900, 'a')));
  }
  void expect_disabled(ChatRoad&, const Json& entry) override {
    EXPECT_EQ(entry.value("status", ""), "stopped") << entry.dump();
  }

  http::testing::TestCa ca;
  discord::DiscordStandIn api;
};

}  // namespace mirbex::app::testing::e2e::road
