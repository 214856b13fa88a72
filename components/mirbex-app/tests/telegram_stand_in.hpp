#pragma once
// A loopback stand-in for the Telegram Bot API of one bot (token kBotToken),
// behind TLS with a test CA: getUpdates is long-polled, sendMessage and
// editMessageText answered as Telegram does, every call recorded; the test
// plays the chat user (kChat) with say() and press().
//
// As strict as Telegram: a text in the "HTML" parse mode is read by
// Telegram's rules (only its tags, each closed in order; tags take no room)
// and refused with Telegram's description otherwise; the shown text may
// hold at most 4096 UTF-16 units and must not be empty; an edit of a message
// the bot never sent is refused ("message to edit not found"), one that
// changes nothing too ("message is not modified"); rate_limit() makes the
// next calls of a method answer 429 with "parameters.retry_after"; outage()
// answers a method 500 for a while (getUpdates and getMe too); hold_next() keeps the next call of a
// method unanswered until the test lets it go.
//
//   BotApiStandIn api(ca);  // MIRBEX_TELEGRAM_API_URL=api.base()
//   api.say("hello?");
//   const Json edit = wait_final_edit(api, from);

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/channel/testing/fault_plan.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "support/call_hold.hpp"
#include "support/telegram_html.hpp"

namespace mirbex::app::testing::e2e::telegram {

using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;

inline const std::string kBotToken = "123456:road-secret-token";
inline constexpr long long kChat = 5551234;

inline std::string reply_of(const std::string& body, int status = 200, bool keep = false) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         (keep ? "\r\n\r\n" : "\r\nconnection: close\r\n\r\n") + body;
}

// The most updates one getUpdates answer brings (Telegram's limit, also
// its default).
inline constexpr std::size_t kUpdatesLimit = 100;

// The Bot API of one bot: getUpdates is held open until the test queues an
// update (or a long-poll round ends empty) and brings at most the call's
// "limit" of them (100 without one, as Telegram); every other call is
// recorded and answered as Telegram does.
class BotApiStandIn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // When an update was first handed to the bot in a poll's answer, and when
  // a later poll's offset confirmed it (none while not confirmed).
  struct Handover {
    long long update_id = 0;
    TimePoint handed;
    std::optional<TimePoint> confirmed;
  };

  struct Call {
    std::string method;        // "sendMessage", "editMessageText", ...
    Json body;                 // null for a call without a JSON body
    std::string refused;       // the description of a refusal ("" when accepted)
    long long message_id = 0;  // of an accepted send or edit
  };

  explicit BotApiStandIn(const http::testing::TestCa& ca)
      : server_([this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }),
        front_(ca, server_.port()) {}
  ~BotApiStandIn() {
    {
      std::lock_guard hold(mutex_);
      closing_ = true;
    }
    queued_.notify_all();
    hold_.release();
  }

  std::string base() const { return front_.base(); }

  // A chat message of the test user.
  void say(const std::string& text) { say_in(kChat, kChat, text); }
  // An update as given, under the next update id.
  void say_raw(Json update) {
    std::lock_guard hold(mutex_);
    update["update_id"] = next_update_++;
    updates_.push_back(std::move(update));
    queued_.notify_all();
  }
  // A message of user `from` in chat `chat`.
  void say_in(long long chat, long long from, const std::string& text) {
    std::lock_guard hold(mutex_);
    const auto id = next_update_++;
    updates_.push_back(Json{{"update_id", id},
                            {"message",
                             {{"message_id", 100 + id},
                              {"from", {{"id", from}, {"first_name", "New"}, {"last_name", "User"}}},
                              {"chat", {{"id", chat}, {"type", "private"}}},
                              {"date", 1767000000},
                              {"text", text}}}});
    queued_.notify_all();
  }
  // A press of a button carrying `data` on the bot's message `message_id`.
  void press(const std::string& data, long long message_id) {
    std::lock_guard hold(mutex_);
    const auto id = next_update_++;
    updates_.push_back(Json{{"update_id", id},
                            {"callback_query",
                             {{"id", "press-" + std::to_string(id)},
                              {"from", {{"id", kChat}, {"first_name", "New"}, {"last_name", "User"}}},
                              {"message",
                               {{"message_id", message_id},
                                {"chat", {{"id", kChat}, {"type", "private"}}},
                                {"date", 1767000000}}},
                              {"data", data}}}});
    queued_.notify_all();
  }

  // The faults of the Bot API's methods (FaultPlan), each answered in
  // Telegram's words: a storm or a method down 500 (Telegram's JSON error),
  // a refused final 401 as for a revoked token, a failed final 502, a rate
  // limit 429 with "parameters.retry_after". A final is a send or edit with
  // buttons.
  channel::testing::FaultPlan& faults() { return faults_; }
  // The next `times` calls of `method` are answered 429, retry after `seconds`.
  void rate_limit(const std::string& method, int times, int seconds) {
    faults_.rate_limit(method, times, seconds);
  }
  // Calls of `method` are answered 500 from the first such call on, for
  // `length` of real time.
  void outage(const std::string& method, std::chrono::milliseconds length) {
    faults_.storm({method}, length);
  }
  // Ends an outage of `method` before its length ran out.
  void end_outage(const std::string& method) { faults_.storm({method}, std::chrono::milliseconds(0)); }
  void refuse_finals(bool refuse) { faults_.refuse_finals(refuse); }
  void fail_finals(bool fail) { faults_.fail_finals(fail); }
  // The next call of `method` waits, unanswered and unjudged, until
  // release_held().
  void hold_next(const std::string& method) { hold_.hold_next(method); }
  void release_held() { hold_.release(); }
  // Calls held right now.
  int held() const { return hold_.held(); }
  // Called with each call refused from now on, under the stand-in's lock,
  // before the refusal is answered (nothing of the stand-in's may be
  // called from it).
  void on_refusal(std::function<void(const Call&)> seen) {
    std::lock_guard hold(mutex_);
    on_refusal_ = std::move(seen);
  }
  // The refused calls so far.
  std::vector<Call> refusals() const {
    std::vector<Call> out;
    for (const auto& c : calls())
      if (!c.refused.empty()) out.push_back(c);
    return out;
  }

  std::vector<Call> calls() const {
    std::lock_guard hold(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.method == method ? 1 : 0;
    return n;
  }
  // The calls after the first `from`.
  std::vector<Call> calls_from(std::size_t from) const { return tail_from(calls(), from); }
  // Every request target seen, for the token check.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  // The connections stay open for the bot's next requests, as Telegram's
  // servers keep them (by default each answer closes its connection, so
  // each call opens and secures one anew).
  void keep_connections() {
    std::lock_guard hold(mutex_);
    keep_ = true;
  }
  // The updates handed to the bot so far, in their order.
  std::vector<Handover> handovers() const {
    std::lock_guard hold(mutex_);
    return handovers_;
  }

  // How long a getUpdates without updates is held before it is answered
  // empty (20 s at first).
  void set_poll_round(std::chrono::milliseconds round) {
    std::lock_guard hold(mutex_);
    poll_round_ = round;
  }
  // getUpdates requests answered with updates (or none) so far.
  std::size_t polls_answered() const {
    std::lock_guard hold(mutex_);
    return polls_answered_;
  }
  // getUpdates requests held open right now.
  int polls_open() const {
    std::lock_guard hold(mutex_);
    return polls_open_;
  }

 private:
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    const std::string prefix = "/bot" + kBotToken + "/";
    if (!req.target.starts_with(prefix)) {
      conn.send(reply_of(R"({"ok":false,"error_code":401,"description":"Unauthorized"})"));
      return;
    }
    const std::string method = req.target.substr(prefix.size(), req.target.find('?') - prefix.size());
    std::string refused;
    Json answer;
    hold_.pass([&](const std::string& key) { return key == method; });
    {
      std::lock_guard hold(mutex_);
      calls_.push_back({method, req.body.empty() ? Json() : json_of(req.body), ""});
      if (method == "getUpdates") calls_.back().body = Json{{"target", req.target.substr(prefix.size())}};
      // (Sends and edits are judged below, their faults among the rest.)
      if (method != "sendMessage" && method != "editMessageText" && faults_.judge(method, false)) {
        calls_.back().refused = "Internal Server Error";
        answer = Json{{"ok", false}, {"error_code", 500}, {"description", "Internal Server Error"}};
      }
      if (method == "sendMessage" || method == "editMessageText") {
        answer = judge(method, calls_.back().body);
        if (!answer.value("ok", false)) {
          calls_.back().refused = answer.value("description", "?");
        } else {
          calls_.back().message_id = answer["result"].value("message_id", 0LL);
        }
      }
      if (!calls_.back().refused.empty() && on_refusal_) on_refusal_(calls_.back());
    }
    if (!answer.is_null() && !answer.value("ok", false)) {
      send(conn, answer.dump(), answer.value("error_code", 500));
    } else if (method == "getUpdates") {
      poll(req.target, conn);
    } else if (method == "getMe") {
      send(conn, R"({"ok":true,"result":{"id":42,"is_bot":true,"first_name":"Road","username":"road_bot"}})");
    } else if (method == "sendMessage" || method == "editMessageText") {
      send(conn, answer.dump(), answer.value("error_code", 200));
    } else {
      send(conn, R"({"ok":true,"result":true})");
    }
  }

  void send(ScriptedConnection& conn, const std::string& body, int status = 200) {
    bool keep = false;
    {
      std::lock_guard hold(mutex_);
      keep = keep_;
    }
    conn.send(reply_of(body, status, keep));
    if (keep) conn.keep_alive();
  }

  // The number after `name=` in a request target (none when absent).
  static std::optional<long long> query_number(const std::string& target, const std::string& name) {
    for (auto at = target.find(name + "="); at != std::string::npos; at = target.find(name + "=", at + 1)) {
      if (at == 0 || (target[at - 1] != '?' && target[at - 1] != '&')) continue;
      return std::stoll(target.substr(at + name.size() + 1));
    }
    return std::nullopt;
  }

  // Telegram's answer to a send or an edit (under the mutex).
  Json judge(const std::string& method, const Json& sent) {
    const auto refuse = [](int code, std::string description) {
      return Json{{"ok", false}, {"error_code", code}, {"description", std::move(description)}};
    };
    if (const auto fault = faults_.judge(method, sent.contains("reply_markup"))) {
      switch (fault->kind) {
        case channel::testing::Fault::Kind::RefusedFinal:
          return refuse(401, "Unauthorized");
        case channel::testing::Fault::Kind::FailedFinal:
          return refuse(502, "Bad Gateway");
        case channel::testing::Fault::Kind::RateLimited: {
          const int seconds = static_cast<int>(fault->retry_after_s);
          Json out = refuse(429, "Too Many Requests: retry after " + std::to_string(seconds));
          out["parameters"] = {{"retry_after", seconds}};
          return out;
        }
        default:
          return refuse(500, "Internal Server Error");
      }
    }
    const std::string text = sent.value("text", "");
    const auto read =
        mirbex::channel::testing::telegram_html::read(text, sent.value("parse_mode", "") == "HTML");
    if (!read) return refuse(400, read.error());
    const Json markup = sent.value("reply_markup", Json());
    long long id = 0;
    if (method == "sendMessage") {
      id = next_message_++;
    } else {
      id = sent.value("message_id", 0LL);
      auto shown = shown_.find(id);
      if (shown == shown_.end()) return refuse(400, "Bad Request: message to edit not found");
      if (shown->second == Json{text, markup})
        return refuse(400,
                      "Bad Request: message is not modified: specified new message content and reply markup "
                      "are exactly the same as a current content and reply markup of the message");
    }
    shown_[id] = Json{text, markup};
    return Json{{"ok", true},
                {"result",
                 {{"message_id", id},
                  {"chat", {{"id", kChat}, {"type", "private"}}},
                  {"date", 1767000001},
                  {"text", read->shown}}}};
  }

  // A long poll as the Bot API answers it: the updates from the request's
  // offset on (those before it are confirmed and forgotten) at once, else
  // held until one is queued (answered as it comes), the poller lets go
  // (looked for every 50 ms), or a round of the long poll ends empty. An
  // answer that never arrived is given again.
  void poll(const std::string& target, ScriptedConnection& conn) {
    const long long offset = query_number(target, "offset").value_or(0);
    const auto limit = static_cast<std::size_t>(
        std::clamp<long long>(query_number(target, "limit").value_or(kUpdatesLimit), 1, kUpdatesLimit));
    std::unique_lock hold(mutex_);
    const auto asked_at = std::chrono::steady_clock::now();
    for (; confirmed_ < handovers_.size() && handovers_[confirmed_].update_id < offset; ++confirmed_)
      handovers_[confirmed_].confirmed = asked_at;
    std::erase_if(updates_, [&](const Json& u) { return u["update_id"].get<long long>() < offset; });
    ++polls_open_;
    const auto round_end = std::chrono::steady_clock::now() + poll_round_;
    while (updates_.empty() && !closing_ && std::chrono::steady_clock::now() < round_end) {
      if (queued_.wait_for(hold, 50ms, [&] { return !updates_.empty() || closing_; })) break;
      hold.unlock();
      const bool gone = conn.wait_peer_closed(1ms);
      hold.lock();
      if (gone) {
        --polls_open_;
        return;
      }
    }
    Json batch = Json::array();
    const auto handed_at = std::chrono::steady_clock::now();
    for (const auto& u : updates_) {
      if (batch.size() == limit) break;
      batch.push_back(u);
      const long long id = u["update_id"].get<long long>();
      if (handovers_.empty() || handovers_.back().update_id < id) handovers_.push_back({id, handed_at, {}});
    }
    --polls_open_;
    const bool keep = keep_;
    ++polls_answered_;
    hold.unlock();
    conn.send(reply_of(Json{{"ok", true}, {"result", batch}}.dump(), 200, keep));
    if (keep) conn.keep_alive();
  }

  mutable std::mutex mutex_;
  std::condition_variable queued_;  // rings as an update is queued, and at the end
  bool closing_ = false;
  int polls_open_ = 0;
  std::size_t polls_answered_ = 0;
  std::chrono::milliseconds poll_round_{20'000};
  long long next_update_ = 1000;
  long long next_message_ = 1;
  channel::testing::FaultPlan faults_;
  channel::testing::CallHold hold_;
  std::map<long long, Json> shown_;  // message id: [text, markup]
  std::deque<Json> updates_;
  std::vector<Handover> handovers_;  // in update order
  std::size_t confirmed_ = 0;        // the handovers confirmed, the first ones
  bool keep_ = false;
  std::vector<Call> calls_;
  std::function<void(const Call&)> on_refusal_;
  http::testing::ScriptedServer server_;
  http::testing::TlsFront front_;
};

// The index and body of the first call `method` from `from` on for which
// `match` holds (index -1 when none).
template <class Match>
std::pair<long, Json> find_call(const BotApiStandIn& api, std::size_t from, const std::string& method,
                                Match match) {
  const auto calls = api.calls_from(from);
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].method == method && calls[i].refused.empty() && match(calls[i].body))
      return {static_cast<long>(from + i), calls[i].body};
  return {-1, Json()};
}

// Waits for the final edit of a reply (the edit that carries buttons) from
// call `from` on; its body (null when none came).
inline Json wait_final_edit(const BotApiStandIn& api, std::size_t from) {
  return wait_found([&] {
    return find_call(api, from, "editMessageText", [](const Json& b) { return b.contains("reply_markup"); })
        .second;
  });
}

// Waits for the final message of a reply from call `from` on, the accepted
// send or edit that carries the inline buttons; its body (null when none came).
inline Json wait_final_reply(const BotApiStandIn& api, std::size_t from) {
  Json found;
  common::testing::wait_until([&] {
    for (const auto& c : api.calls_from(from)) {
      if ((c.method == "sendMessage" || c.method == "editMessageText") && c.refused.empty() &&
          c.body.value("reply_markup", Json()).contains("inline_keyboard"))
        found = c.body;
    }
    return !found.is_null();
  });
  return found;
}

// The calls from `from` on, one a line, for failure messages.
inline std::string calls_text(const BotApiStandIn& api, std::size_t from) {
  std::string out;
  for (const auto& c : api.calls_from(from))
    out += c.method + " " + c.body.dump().substr(0, 300) +
           (c.refused.empty() ? "" : " REFUSED " + c.refused) + "\n";
  return out;
}

}  // namespace mirbex::app::testing::e2e::telegram
