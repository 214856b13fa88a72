#pragma once
// The WeCom row of the chat roads: the bot's long connection goes to a
// secure WebSocket stand-in reached through MIRBEX_WECOM_WS_URL. The bot
// subscribes with its id and secret (once to check them, then on its long
// connection); a pairing code is markdown to the chat; the reply is streamed
// to the message's callback and closed by the last edit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat_road.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "support/platform_stand_in.hpp"

namespace mirbex::app::testing::e2e::wecom {

using channel::testing::WsServerConn;
using channel::testing::WsStandIn;
namespace ht = http::testing;

// The frame service: a subscription is answered with success, every command
// the bot sends is recorded and acknowledged, and the callbacks a test
// queues go out on the live connection.
class WecomStandIn {
 public:
  explicit WecomStandIn(const fs::path& ca_dir)
      : ca_(ca_dir), server_([this](WsServerConn& conn) { serve(conn); }), front_(ca_, server_.port()) {}
  ~WecomStandIn() {
    {
      std::lock_guard hold(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
  }

  std::string url() const { return "wss://127.0.0.1:" + std::to_string(front_.port()); }
  std::string ca_file() const { return ca_.ca_file().string(); }

  // A text message from `user` in a one-to-one chat; its callback's req_id.
  std::string say(const std::string& user, const std::string& text) { return say_in(user, user, text); }
  // A text message from `user` in chat `chat`; its callback's req_id.
  std::string say_in(const std::string& chat, const std::string& user, const std::string& text) {
    std::string req_id;
    {
      std::lock_guard hold(mutex_);
      const auto n = ++said_;
      req_id = "cb-" + std::to_string(n);
      chat_of_callback_[req_id] = chat;
      outgoing_.push_back(Json{{"cmd", "aibot_msg_callback"},
                               {"headers", {{"req_id", req_id}}},
                               {"body",
                                {{"msgid", "msg-" + std::to_string(n)},
                                 {"chatid", chat},
                                 {"chattype", "single"},
                                 {"from", {{"userid", user}}},
                                 {"msgtype", "text"},
                                 {"text", {{"content", text}}}}}}
                              .dump());
    }
    wake_.notify_all();
    return req_id;
  }
  // A frame as given.
  void say_raw(const Json& frame) {
    {
      std::lock_guard hold(mutex_);
      outgoing_.push_back(frame.dump());
    }
    wake_.notify_all();
  }
  // The faults of a reply's frames (FaultPlan), by verb: "stream/open" (a
  // stream's first frame), "stream/edit", "last/close" (its closing frame)
  // and "last/send" (a markdown message); a final is a last one. Each is
  // answered in WeCom's words: a rate limit as over its frequency limit
  // (errcode 45009, no retry time), anything else as a busy service
  // (errcode -1, "system busy").
  channel::testing::FaultPlan& faults() { return faults_; }
  // The next `streaming` frames of a reply that do not end it (its
  // placeholder, its edits) and the next `last` ones that do are refused
  // as over the frequency limit.
  void refuse(int streaming, int last) {
    faults_.rate_limit("stream/", streaming, 0);
    faults_.rate_limit("last/", last, 0);
  }
  // The frames of a reply after its stream's first one are answered as a
  // busy service from the first such frame on for `length` of real time.
  void storm(std::chrono::milliseconds length, int at_least = 0) {
    faults_.storm({"stream/edit", "last/close"}, length, at_least);
  }
  int storm_answered() const { return faults_.storm_answered(); }
  // The answers of a connection are held while more frames come (up to
  // 100 ms after the oldest one held) and then sent latest first: the
  // platform's answers out of the order of the frames.
  void answer_latest_first() {
    std::lock_guard hold(mutex_);
    latest_first_ = true;
  }
  // Every answer, the subscription's too, is sent twice (one right after
  // the other).
  void answer_twice() {
    std::lock_guard hold(mutex_);
    twice_ = true;
  }
  // The answer to the next frame that edits a reply's stream (neither its
  // first frame nor its closing one) is held until release_held(); the
  // bot writes a reply's frames one at a time, so the reply waits too.
  void hold_next_edit() {
    std::lock_guard hold(mutex_);
    hold_edit_ = true;
  }
  void release_held() {
    {
      std::lock_guard hold(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }
  // From now on every answer to the bot's commands goes out late, by a
  // time drawn at random up to `most` (zero: at once again), in the order of
  // those times: WeCom under load.
  void answer_late(std::chrono::milliseconds most) {
    {
      std::lock_guard hold(mutex_);
      late_most_ = most;
    }
    wake_.notify_all();
  }
  // From now on the answers to the frames that end a reply (a stream's
  // closing frame, a markdown message) are held on their connection, never
  // sent, until drop() ends it: WeCom answers a frame on its own connection
  // only, so they are gone with it.
  void hold_final_answers() {
    std::lock_guard hold(mutex_);
    hold_finals_ = true;
  }
  // The request ids whose final frames have their answers held on the live
  // connections.
  std::set<std::string> final_answers_held() const {
    std::lock_guard hold(mutex_);
    std::set<std::string> out;
    for (const auto& [generation, live] : open_)
      for (const auto& req_id : live.held_finals) out.insert(req_id);
    return out;
  }
  // Drops every live connection without a close frame (the answers held on
  // them are never sent), and holds no more answers.
  void drop() {
    std::lock_guard hold(mutex_);
    hold_finals_ = false;
    drops_ += fmt::format(" {:.1f}",
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count());
    for (auto& [generation, live] : open_) {
      lose_answers(live);
      live.conn->drop();
    }
  }
  // By chat: the writes of a reply's final frame that were taken (shown)
  // and whose connection ended before their answer was sent. Each is one
  // the bot must write again, and so one copy it may show more.
  std::map<std::string, int> taken_finals_unanswered_at_drop() const {
    std::lock_guard hold(mutex_);
    return lost_answers_;
  }
  // The writes of the frames that end a reply in `chat` (its pairing
  // message too): when, on which connection, which, taken or refused.
  std::string final_writes(const std::string& chat) const {
    std::lock_guard hold(mutex_);
    const auto it = final_writes_.find(chat);
    return it == final_writes_.end() ? std::string() : it->second;
  }
  // When drop() dropped the connections, on the same time as final_writes().
  std::string drop_times() const {
    std::lock_guard hold(mutex_);
    return drops_;
  }
  // Answers held right now.
  int held() const {
    std::lock_guard hold(mutex_);
    return held_;
  }
  std::size_t refused() const {
    std::lock_guard hold(mutex_);
    return refused_.size();
  }
  std::size_t subscriptions() const {
    std::lock_guard hold(mutex_);
    return subscribed_.size();
  }
  std::vector<Json> subscribed() const {
    std::lock_guard hold(mutex_);
    return subscribed_;
  }
  // The reply frames (cmd "aibot_respond_msg") to the callback `req_id`.
  std::vector<Json> replies_to(const std::string& req_id) const {
    std::lock_guard hold(mutex_);
    std::vector<Json> out;
    for (const auto& frame : accepted()) {
      if (frame.value("cmd", "") == "aibot_respond_msg" && frame["headers"].value("req_id", "") == req_id)
        out.push_back(frame);
    }
    return out;
  }
  // The markdown messages (cmd "aibot_send_msg") to the one-to-one chat of `user`.
  std::vector<std::string> markdown_to(const std::string& user) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> out;
    for (const auto& frame : accepted()) {
      if (frame.value("cmd", "") != "aibot_send_msg") continue;
      const auto& body = frame["body"];
      if (body.value("chatid", "") == user && body.value("chat_type", 0) == 1 &&
          body.value("msgtype", "") == "markdown")
        out.push_back(body["markdown"].value("content", ""));
    }
    return out;
  }
  // The markdown messages (cmd "aibot_send_msg") to any chat.
  std::vector<std::string> markdown_sent() const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> out;
    for (const auto& frame : accepted())
      if (frame.value("cmd", "") == "aibot_send_msg" && frame["body"].value("msgtype", "") == "markdown")
        out.push_back(frame["body"]["markdown"].value("content", ""));
    return out;
  }
  // The content of the closing stream frame to `req_id` ("" while none).
  std::string finished_reply(const std::string& req_id) const {
    for (const auto& frame : replies_to(req_id)) {
      const auto& stream = frame["body"]["stream"];
      if (stream.value("finish", false)) return stream.value("content", "");
    }
    return {};
  }
  // Frames received so far: a mark for finals_since().
  std::size_t frames_received() const {
    std::lock_guard hold(mutex_);
    return received_.size();
  }
  // The frames received from index `from` on, each with whether it was
  // refused.
  std::vector<std::pair<Json, bool>> frames_since(std::size_t from) const {
    std::lock_guard hold(mutex_);
    std::vector<std::pair<Json, bool>> out;
    for (std::size_t i = from; i < received_.size(); ++i)
      out.emplace_back(received_[i], refused_.contains(i));
    return out;
  }
  // What each final message taken from frame `from` on carries: a stream's
  // closing frame, or a markdown message.
  std::vector<std::string> finals_since(std::size_t from) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < received_.size(); ++i) {
      if (refused_.contains(i)) continue;
      const Json& frame = received_[i];
      const std::string cmd = frame.value("cmd", "");
      const Json body = frame.value("body", Json::object());
      if (cmd == "aibot_send_msg" && body.value("msgtype", "") == "markdown")
        out.push_back(body["markdown"].value("content", ""));
      const Json stream = body.value("stream", Json::object());
      if (cmd == "aibot_respond_msg" && stream.value("finish", false))
        out.push_back(stream.value("content", ""));
    }
    return out;
  }
  std::string all_received() const {
    std::lock_guard hold(mutex_);
    std::string out;
    for (const auto& frame : received_) out += frame.dump() + "\n";
    return out;
  }

 private:
  // The frames received that were not refused (mutex_ held).
  std::vector<Json> accepted() const {
    std::vector<Json> out;
    for (std::size_t i = 0; i < received_.size(); ++i)
      if (!refused_.contains(i)) out.push_back(received_[i]);
    return out;
  }
  // Whether `frame` ends a reply: a stream's closing frame, a markdown
  // message.
  static bool ends_reply(const Json& frame) {
    const std::string cmd = frame.value("cmd", "");
    return cmd == "aibot_send_msg" ||
           (cmd == "aibot_respond_msg" &&
            frame.value("body", Json::object()).value("stream", Json::object()).value("finish", false));
  }
  // The fault `frame` meets, if any (mutex_ held; before is_stream_edit
  // counts its stream as opened): kept as refused then.
  std::optional<channel::testing::Fault> take_fault(const Json& frame) {
    const std::string cmd = frame.value("cmd", "");
    std::string verb;
    if (cmd == "aibot_send_msg") {
      verb = "last/send";
    } else if (cmd == "aibot_respond_msg") {
      const Json stream = frame.value("body", Json::object()).value("stream", Json::object());
      verb = stream.value("finish", false)               ? "last/close"
             : streams_.contains(stream.value("id", "")) ? "stream/edit"
                                                         : "stream/open";
    } else {
      return std::nullopt;
    }
    auto fault = faults_.judge(verb, verb.starts_with("last/"));
    if (fault) refused_.insert(received_.size() - 1);
    return fault;
  }
  // Whether `frame` edits a stream already opened and does not close it
  // (mutex_ held; counts the stream as opened).
  bool is_stream_edit(const Json& frame) {
    if (frame.value("cmd", "") != "aibot_respond_msg") return false;
    const Json stream = frame.value("body", Json::object()).value("stream", Json::object());
    const bool opened = !streams_.insert(stream.value("id", "")).second;
    return opened && !stream.value("finish", false);
  }
  static std::string req_id_of(const Json& frame) {
    if (!frame.is_object() || !frame.contains("headers") || !frame["headers"].is_object()) return {};
    return frame["headers"].value("req_id", "");
  }

  void serve(WsServerConn& conn) {
    const auto first = conn.read_text();
    if (!first) return;
    const auto subscribe = json_of(*first);
    std::size_t generation = 0;
    std::deque<std::string> acks;         // of this connection; guarded by mutex_
    std::optional<std::string> held_ack;  // the answer hold_next_edit() holds; guarded by mutex_
    // The answers answer_late() delays, by when each goes; guarded by mutex_.
    std::multimap<std::chrono::steady_clock::time_point, std::string> late;
    bool twice = false;
    {
      std::lock_guard hold(mutex_);
      subscribed_.push_back(subscribe);
      generation = subscribed_.size();
      live_.insert(generation);
      open_[generation].conn = &conn;
      twice = twice_;
    }
    const std::string subscribed =
        Json{{"headers", {{"req_id", req_id_of(subscribe)}}}, {"errcode", 0}, {"errmsg", "ok"}}.dump();
    conn.send_text(subscribed);
    if (twice) conn.send_text(subscribed);
    std::atomic<bool> ended{false};
    // One writer: the acknowledgements of this connection's commands, and
    // the queued callbacks while this is the newest open connection (the
    // bot's credential check subscribes on a connection of its own, and one
    // the server left may not have been seen to end yet).
    std::thread sender([&] {
      std::unique_lock hold(mutex_);
      for (;;) {
        const auto latest = [&] { return generation == *live_.rbegin() && !outgoing_.empty(); };
        const auto let_go = [&] { return held_ack && released_; };
        const auto due = [&] {
          return !late.empty() && late.begin()->first <= std::chrono::steady_clock::now();
        };
        const auto ready = [&] {
          return closing_ || ended.load() || !acks.empty() || latest() || let_go() || due();
        };
        // A late answer queued meanwhile that goes before the one waited
        // for (or the first one) ends the wait too: it is waited for next.
        const auto first_late = late.empty() ? std::optional<std::chrono::steady_clock::time_point>()
                                             : std::optional(late.begin()->first);
        const auto ready_or_sooner = [&] {
          return ready() || (!late.empty() && (!first_late || late.begin()->first < *first_late));
        };
        if (!first_late) {
          wake_.wait(hold, ready_or_sooner);
        } else if (!wake_.wait_until(hold, *first_late, ready_or_sooner)) {
          continue;
        }
        if (closing_ || ended.load()) return;
        while (due()) {
          acks.push_back(std::move(late.begin()->second));
          late.erase(late.begin());
        }
        if (acks.empty() && !latest() && !let_go()) continue;
        if (let_go()) {
          acks.push_front(std::move(*held_ack));
          held_ack.reset();
          --held_;
        }
        if (latest_first_ && !acks.empty()) {
          const auto oldest = held_since_;
          wake_.wait_until(hold, oldest + std::chrono::milliseconds(100),
                           [&] { return closing_ || ended.load(); });
          if (closing_ || ended.load()) return;
          std::deque<std::string> reversed(acks.rbegin(), acks.rend());
          acks.clear();
          hold.unlock();
          for (const auto& ack : reversed) {
            if (ack.starts_with(kPong)) {
              conn.send(10, std::string_view(ack).substr(kPong.size()));
            } else {
              conn.send_text(std::string(without_mark(ack)));
            }
          }
          hold.lock();
          continue;
        }
        auto& from = acks.empty() ? outgoing_ : acks;
        std::string frame = std::move(from.front());
        from.pop_front();
        // (Counted answered as it goes: a drop meanwhile is not counted.)
        if (frame.starts_with(kFinalAnswer)) answered(generation, frame);
        hold.unlock();
        if (frame.starts_with(kPong)) {
          conn.send(10, std::string_view(frame).substr(kPong.size()));
        } else {
          conn.send_text(std::string(without_mark(frame)));
        }
        hold.lock();
      }
    });
    for (;;) {
      auto frame = conn.read();
      if (!frame || frame->opcode == 8) break;
      if (frame->opcode == 9) {
        // A ping is answered as any WebSocket peer does (by the one writer).
        {
          std::lock_guard hold(mutex_);
          acks.push_front(std::string(kPong) + frame->payload);
        }
        wake_.notify_all();
        continue;
      }
      if (frame->opcode != 1) continue;
      auto json = json_of(frame->payload);
      {
        std::lock_guard hold(mutex_);
        received_.push_back(json);
        const auto fault = take_fault(json);
        if (ends_reply(json)) {
          const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
          final_writes_[chat_of(json)] +=
              fmt::format(" [{:.1f} s conn {} {} {}{}]", at, generation,
                          json.value("cmd", "") == "aibot_send_msg" ? "message" : "close", req_id_of(json),
                          fault ? " refused" : " taken");
        }
        const bool refused = fault && fault->kind == channel::testing::Fault::Kind::RateLimited;
        const bool stormed = fault && !refused;
        if (acks.empty()) held_since_ = std::chrono::steady_clock::now();
        std::string ack = Json{{"headers", {{"req_id", req_id_of(json)}}},
                               {"errcode", stormed   ? -1
                                           : refused ? 45009
                                                     : 0},
                               {"errmsg", stormed   ? "system busy"
                                          : refused ? "api freq out of limit"
                                                    : "ok"}}
                              .dump();
        if (is_stream_edit(json) && hold_edit_) {
          hold_edit_ = false;
          released_ = false;
          ++held_;
          held_ack = std::move(ack);
        } else if (hold_finals_ && ends_reply(json)) {
          open_[generation].held_finals.push_back(req_id_of(json));
        } else if (late_most_.count() > 0) {
          const auto by = std::chrono::milliseconds(
              std::uniform_int_distribution<std::int64_t>(0, late_most_.count())(late_random_));
          if (ends_reply(json) && !fault) {
            // Numbered: the answers of one request id read alike.
            ack = std::string(kFinalAnswer) + std::to_string(++finals_answered_) + ">" + ack;
            open_[generation].unanswered_finals.emplace(ack, chat_of(json));
          }
          late.emplace(std::chrono::steady_clock::now() + by, std::move(ack));
        } else {
          if (twice_) acks.push_back(ack);
          acks.push_back(std::move(ack));
        }
      }
      wake_.notify_all();
    }
    {
      std::lock_guard hold(mutex_);
      live_.erase(generation);
      lose_answers(open_[generation]);
      open_.erase(generation);
      ended.store(true);
    }
    wake_.notify_all();
    sender.join();
  }

  // Marks a pong among the texts the writer sends (a frame of WeCom's is
  // JSON, never this).
  static constexpr std::string_view kPong = "<pong>";
  // Marks the answer of a final frame taken ("<final N>" before it).
  static constexpr std::string_view kFinalAnswer = "<final ";
  static std::string_view without_mark(std::string_view text) {
    if (!text.starts_with(kFinalAnswer)) return text;
    return text.substr(text.find('>') + 1);
  }
  std::uint64_t finals_answered_ = 0;
  ht::TestCa ca_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  int said_ = 0;
  std::deque<std::string> outgoing_;
  std::vector<Json> subscribed_;
  std::set<std::size_t> live_;  // the connections still open, by subscription
  // Of each connection still open: itself, and the request ids of the final
  // frames whose answers it holds.
  struct Open {
    WsServerConn* conn = nullptr;
    std::vector<std::string> held_finals;
    // The chats of the final frames taken whose answers were not sent yet,
    // by their answer (marked kFinalAnswer).
    std::multimap<std::string, std::string> unanswered_finals;
  };
  // The taken final frames of `live` whose answers will not be sent any
  // more (mutex_ held).
  void lose_answers(Open& live) {
    for (const auto& [ack, chat] : live.unanswered_finals) ++lost_answers_[chat];
    live.unanswered_finals.clear();
  }
  // The chat of a frame that ends a reply (mutex_ held).
  std::string chat_of(const Json& frame) const {
    if (frame.value("cmd", "") == "aibot_send_msg")
      return frame.value("body", Json::object()).value("chatid", "");
    const auto it = chat_of_callback_.find(req_id_of(frame));
    return it == chat_of_callback_.end() ? std::string() : it->second;
  }
  // The answer `text` went out on connection `generation` (mutex_ held):
  // its final frame is answered.
  void answered(std::size_t generation, const std::string& text) {
    const auto live = open_.find(generation);
    if (live == open_.end()) return;
    if (const auto it = live->second.unanswered_finals.find(text); it != live->second.unanswered_finals.end())
      live->second.unanswered_finals.erase(it);
  }
  std::map<std::string, std::string> chat_of_callback_;  // by callback req_id
  // By chat: when each write of a final frame came (since the stand-in
  // began), on which connection, and whether it was refused.
  std::map<std::string, std::string> final_writes_;
  std::string drops_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::map<std::string, int> lost_answers_;
  std::map<std::size_t, Open> open_;
  bool hold_finals_ = false;
  std::chrono::milliseconds late_most_{0};
  std::minstd_rand late_random_{7};
  std::vector<Json> received_;
  // Indices in received_ of the frames refused (over the rate, or in a storm).
  std::set<std::size_t> refused_;
  channel::testing::FaultPlan faults_;
  bool latest_first_ = false;
  bool twice_ = false;
  bool hold_edit_ = false;
  bool released_ = false;
  int held_ = 0;
  std::set<std::string> streams_;  // the ids of the streams opened
  std::chrono::steady_clock::time_point held_since_{};
  WsStandIn server_;
  ht::TlsFront front_;
};

}  // namespace mirbex::app::testing::e2e::wecom

namespace mirbex::app::testing::e2e::road {

class WecomPlatform final : public ChatPlatform {
 public:
  explicit WecomPlatform(const fs::path& ca_dir) : wecom(ca_dir) {}

  std::string type() const override { return "wecom"; }
  std::vector<std::string> env() const override {
    return {"MIRBEX_WECOM_WS_URL=" + wecom.url(), "SSL_CERT_FILE=" + wecom.ca_file()};
  }
  Json credentials(ChatRoad&) override { return {{"bot_id", "bot-7"}, {"secret", "s3cret"}}; }
  std::string user_id_of(int user) const override {
    return user == 0 ? std::string(kUser) : "lisi" + std::to_string(user);
  }
  std::vector<std::string> first_reply() const override { return {"hello ", "from the ", "engine"}; }

  // A mark is the count of messages said; the reply to the next one is
  // streamed to its callback.
  std::string chat_key(int chat, int) const override {
    return chat == 0 ? std::string(kUser) : "chat-" + std::to_string(chat);
  }
  // Chat `chat` is the one-to-one chat of user 0 (then "chat-<chat>").
  void say_in(int chat, int user, const std::string& text) override {
    const std::string chat_id = chat_key(chat, user);
    wecom.say_in(chat_id, user_id_of(user), text);
    chat_of_.push_back(chat_id);
  }
  std::size_t mark() const override { return chat_of_.size(); }
  // A callback whose body cannot be read.
  void say_unreadable() override {
    wecom.say_raw(Json{{"cmd", "aibot_msg_callback"},
                       {"headers", {{"req_id", "cb-unreadable"}}},
                       {"body", {{"msgid", Json::array({"x"})}, {"from", 7}}}});
  }
  // The markdown messages, and the stream frames answering the callbacks
  // from `from` on.
  std::vector<std::string> texts_from(std::size_t from) const override {
    auto out = wecom.markdown_sent();
    for (std::size_t i = from; i < chat_of_.size(); ++i)
      for (const auto& frame : wecom.replies_to("cb-" + std::to_string(i + 1)))
        out.push_back(frame["body"]["stream"].value("content", ""));
    return out;
  }
  // Every frame that ends a reply (a stream's closing frame, a markdown
  // message) refused as over the frequency limit.
  bool hold_finals(bool refuse) override {
    wecom.refuse(0, refuse ? 1'000'000 : 0);
    return true;
  }
  std::size_t finals_mark() const override { return wecom.frames_received(); }
  // The closing frames (their chat: the callback's) and markdown messages.
  // A stream's closing frame shows where its first frame was taken; a
  // markdown message where it was.
  std::vector<SentFinal> sent_finals(std::size_t from) const override {
    std::vector<SentFinal> out;
    const auto frames = wecom.frames_since(0);
    std::map<std::string, long long> opened;  // stream id: where its first frame was taken
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& [frame, refused] = frames[i];
      const std::string cmd = frame.value("cmd", "");
      const Json body = frame.value("body", Json::object());
      const auto answer = refused ? FinalAnswer::Refused : FinalAnswer::Taken;
      const long long at = static_cast<long long>(i);
      if (cmd == "aibot_send_msg" && body.value("msgtype", "") == "markdown") {
        if (i >= from)
          out.push_back({body.value("chatid", ""), without_labels(body["markdown"].value("content", "")),
                         answer, refused ? -1 : at});
        continue;
      }
      const Json stream = body.value("stream", Json::object());
      if (cmd != "aibot_respond_msg") continue;
      if (!refused) opened.try_emplace(stream.value("id", ""), at);
      if (!stream.value("finish", false) || i < from) continue;
      const std::string req_id = frame.value("headers", Json::object()).value("req_id", "");
      const auto n = req_id.starts_with("cb-") ? std::strtoul(req_id.c_str() + 3, nullptr, 10) : 0;
      const std::string chat = n >= 1 && n <= chat_of_.size() ? chat_of_[n - 1] : std::string();
      const auto first = opened.find(stream.value("id", ""));
      out.push_back({chat, without_labels(stream.value("content", "")), answer,
                     first == opened.end() ? -1 : first->second});
    }
    return out;
  }
  bool fail_finals(bool fail) override {
    wecom.faults().fail_finals(fail);
    return true;
  }
  bool fail_sends(bool fail) override {
    wecom.faults().go_down({"stream/", "last/"}, fail);
    return true;
  }
  // A placeholder is a stream's first frame, which every later frame of
  // the reply waits behind: every frame of a reply refused as over the
  // frequency limit.
  bool storm_placeholders(std::chrono::milliseconds length) override {
    const int frames = length.count() > 0 ? 1'000'000 : 0;
    wecom.refuse(frames, frames);
    return true;
  }
  int placeholders_refused() const override { return static_cast<int>(wecom.refused()); }
  // A placeholder and an edit of the next replies, and the next two frames
  // that end one.
  bool push_back_replies() override {
    wecom.refuse(2, 2);
    return true;
  }
  // The reply streams to the callbacks from `from` on (a chat's later turns
  // answer its latest callback): each opened with the placeholder, closed
  // with the final text.
  ReplyTally tally(std::size_t from) const override {
    ReplyTally out;
    for (std::size_t i = from; i < chat_of_.size(); ++i) {
      const auto frames = wecom.replies_to("cb-" + std::to_string(i + 1));
      std::set<std::string> streams;  // each opens with its first frame taken
      for (const auto& frame : frames) {
        const auto& stream = frame["body"]["stream"];
        const std::string text = stream.value("content", "");
        if (text.starts_with("❌")) out.errors.push_back(text);
        if (streams.insert(stream.value("id", "")).second) out.placeholder(chat_of_[i]);
        if (stream.value("finish", false)) out.final_message(chat_of_[i]);
      }
    }
    for (const auto& text : wecom.markdown_sent())
      if (text.starts_with("❌")) out.errors.push_back(text);
    return out;
  }
  std::optional<FinalReply> final_reply(std::size_t from) override {
    const std::string ask = "cb-" + std::to_string(from + 1);
    if (!wait_until([&] { return !wecom.finished_reply(ask).empty(); })) return std::nullopt;
    return FinalReply{wecom.finished_reply(ask), Json(ask)};
  }

  // A stream's edits: the answer to one held, stormed (WeCom's error of a
  // busy service: a server error has no other form on the frame
  // connection); the closing frame's text is cut at 4,000 bytes, the button
  // labels after it.
  bool hold_next_edit() override {
    wecom.hold_next_edit();
    return true;
  }
  int edits_held() const override { return wecom.held(); }
  void release_edit() override { wecom.release_held(); }
  bool storm_edits(std::chrono::milliseconds length) override {
    wecom.storm(length, 2);
    return true;
  }
  int storm_answered() const override { return wecom.storm_answered(); }
  std::string final_text(const FinalReply& reply) const override { return without_labels(reply.text); }
  std::size_t final_room(const FinalReply&) const override { return 4000; }
  LengthUnits length_units() const override { return LengthUnits::Bytes; }

  void expect_enabled(ChatRoad& road) override {
    ASSERT_TRUE(data_of(road.enabled).value("success", false)) << road.enabled.body;
    ASSERT_TRUE(wait_until([&] { return wecom.subscriptions() >= 2; }));
    for (const auto& subscribe : wecom.subscribed()) {
      EXPECT_EQ(subscribe.value("cmd", ""), "aibot_subscribe");
      EXPECT_EQ(subscribe["body"], (Json{{"bot_id", "bot-7"}, {"secret", "s3cret"}}));
    }
    EXPECT_TRUE(plugin_entry(road.server, "wecom").value("enabled", false));
  }
  void expect_pairing_message(ChatRoad&, std::size_t, const std::string& code) override {
    const auto welcome = wecom.markdown_to(kUser)[0];
    EXPECT_TRUE(welcome.starts_with("Welcome! To use this bot, you need authorization.")) << welcome;
    EXPECT_NE(welcome.find(code), std::string::npos) << welcome;
  }
  // Streamed to the message's callback, closed by the last edit.
  void expect_first_reply(ChatRoad&, std::size_t, const FinalReply& reply) override {
    const std::string ask = reply.body.get<std::string>();
    EXPECT_TRUE(reply.text.starts_with("hello from the engine")) << reply.text;
    const auto frames = wecom.replies_to(ask);
    ASSERT_GE(frames.size(), 2U);
    EXPECT_EQ(frames[0]["body"]["stream"].value("content", ""), "⏳ Thinking...");
    EXPECT_FALSE(frames[0]["body"]["stream"].value("finish", true));
    for (const auto& frame : frames) {
      EXPECT_EQ(frame["body"].value("msgtype", ""), "stream");
      EXPECT_EQ(frame["body"]["stream"].value("id", ""), frames[0]["body"]["stream"].value("id", "-"));
    }
    EXPECT_TRUE(frames.back()["body"]["stream"].value("finish", false)) << wecom.all_received();
  }
  void after_stop(ChatRoad&) override { subscriptions_ = wecom.subscriptions(); }
  // Restored: it subscribes again (its check and its connection).
  void expect_back(ChatRoad&) override {
    ASSERT_TRUE(wait_until([&] { return wecom.subscriptions() >= subscriptions_ + 2; }));
  }
  void after_turn_after_restart(ChatRoad&, std::size_t, const FinalReply& reply) override {
    EXPECT_TRUE(reply.text.starts_with("back again")) << reply.text;
  }
  void expect_gone(ChatRoad& road) override {
    EXPECT_TRUE(CoreServer::descendants(road.server.pid()).empty());
  }

  static constexpr const char* kUser = "zhangsan";
  wecom::WecomStandIn wecom;

 private:
  std::vector<std::string> chat_of_;  // the chat of each message said, in order
  std::size_t subscriptions_ = 0;
};

}  // namespace mirbex::app::testing::e2e::road
