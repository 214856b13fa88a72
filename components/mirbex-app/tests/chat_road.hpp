#pragma once
// The chat roads on the real mirbex-core executable, one harness for every
// platform: a row per platform names its loopback stand-in (behind TLS with
// a test CA the child trusts through SSL_CERT_FILE), how the plugin is
// enabled against it, how the stand-in plays a chat user and reads what the
// bot sent; the shared cases (chat_road_test.cpp) run over the rows.
//
//   ChatRoad road(row);                     // stand-in, model service, server
//   ASSERT_NO_FATAL_FAILURE(road.bring_up());
//   road.platform->say("hello?");
//   const auto reply = road.platform->final_reply(from);
//
// A platform's own checks sit in its hooks, called by the shared cases at
// the step they belong to; its own cases are tests of their own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/channel/testing/fault_plan.hpp"
#include "mirbex/channel/testing/outbox_rows.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/testing/stand_in_group.hpp"

namespace mirbex::app::testing::e2e::road {

namespace fs = std::filesystem;
using common::testing::wait_until;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::StandInLlm;

inline Json data_of(const http::testing::Reply& reply) { return json_of(reply.body)["data"]; }

// The entry of plugin type `type` in the server's plugin list (null when none).
inline Json plugin_entry(const CoreServer& server, const std::string& type) {
  for (const auto& entry : data_of(server.send(RequestBuilder::get("/api/channel/plugins"))))
    if (entry.value("type", "") == type) return entry;
  return Json();
}

// The final message of one reply as the chat shows it: its text (button
// labels included where the platform writes them into it) and the body the
// stand-in received.
struct FinalReply {
  std::string text;
  Json body;
};

// What the stand-in saw of the bot's replies: placeholders sent, final
// messages (with their buttons), the chats a final message reached, and
// every error line sent.
struct ReplyTally {
  int placeholders = 0;
  int finals = 0;
  std::map<std::string, int> placeholders_in;  // chat: how many
  std::map<std::string, int> finals_in;        // chat: how many
  std::vector<std::string> errors;
  // Replies that did not reach the chat as they should: a refused reply
  // never sent again, or a final text sent as a new message instead of
  // the edit of its placeholder (where the stand-in tells these apart).
  int lost_replies = 0;

  void placeholder(const std::string& chat) {
    ++placeholders;
    ++placeholders_in[chat];
  }
  void final_message(const std::string& chat) {
    ++finals;
    ++finals_in[chat];
  }
};

// How long a stand-in's connection waited for the bot's acknowledgements:
// `frames` acknowledged, `waited_ms` spent blocked on the bot with a frame
// unacknowledged, `busy_ms` from each first frame sent to the
// acknowledgement that left none unanswered (the difference is the
// stand-in's own time: sending, matching).
struct AckWaits {
  int frames = 0;
  double waited_ms = 0;
  double busy_ms = 0;
};

// One message's way into the bot as the stand-in saw it: when the platform
// handed it over, and when the bot acknowledged it (none while it has not).
struct Acknowledgement {
  std::chrono::steady_clock::time_point handed;
  std::optional<std::chrono::steady_clock::time_point> acknowledged;
};

// A reply's final message as the platform got it (ChatPlatform::sent_finals):
// the chat it went to (as chat_key names it), its text without the button
// labels, and how the platform answered it.
enum class FinalAnswer {
  Taken,
  Unchanged,  // refused as changing nothing: the same final sent again
  Refused,    // refused for another cause
};
struct SentFinal {
  std::string chat;
  std::string text;
  FinalAnswer answer = FinalAnswer::Taken;
  // Where it shows in its chat: the order in which its message was first
  // posted there (an edit shows where the message it edits was posted); -1
  // where the stand-in does not tell.
  long long place = -1;
};

class ChatRoad;

// How a platform counts the length of a message for its limit.
enum class LengthUnits { Bytes, Characters, Utf16 };

// One platform's stand-in and what the shared cases need of it. Marks are
// positions in what the stand-in has seen; "from `mark` on" reads what came
// after.
class ChatPlatform {
 public:
  virtual ~ChatPlatform() = default;

  // ---- the row ----
  // The plugin's type ("telegram"), also the settings' prefix.
  virtual std::string type() const = 0;
  // The server's environment that points the plugin at the stand-in.
  virtual std::vector<std::string> env() const = 0;
  // The provider platform of the model service's stand-in ("openai" speaks
  // under "/v1").
  virtual std::string provider_platform() const { return "openai"; }
  // The credentials the plugin is enabled with (the Weixin login first gets them).
  virtual Json credentials(ChatRoad& road) = 0;
  // The first reply's pieces as the model streams them.
  virtual std::vector<std::string> first_reply() const { return {"hello ", "from the ", "**engine**"}; }

  // ---- the chat users ----
  // A message of user `user` in chat `chat`; user 0 in chat 0 is the test
  // user of the shared road.
  virtual void say_in(int chat, int user, const std::string& text) = 0;
  void say(const std::string& text) { say_in(0, 0, text); }
  // The platform user id of user `user`.
  virtual std::string user_id_of(int user) const = 0;
  // The chat of a tally where user `user` writes in chat `chat` is answered.
  virtual std::string chat_key(int chat, int user) const = 0;
  std::string user_id() const { return user_id_of(0); }
  virtual std::size_t mark() const = 0;
  // The texts the bot sent to the chat from `from` on (edits included).
  virtual std::vector<std::string> texts_from(std::size_t from) const = 0;
  // Waits for the final message of a reply from `from` on.
  virtual std::optional<FinalReply> final_reply(std::size_t from) = 0;

  // The replies from `from` on, as the stand-in saw them.
  virtual ReplyTally tally(std::size_t from) const = 0;
  // Whether the platform sends a reply whole (no placeholder to edit).
  virtual bool sends_whole() const { return false; }
  // Makes the stand-in answer the next placeholder and the next edits with
  // the platform's rate limit and its retry time; false where the
  // platform's stand-in has no such answer.
  virtual bool push_back_replies() { return false; }
  // One update, event or frame the bot cannot read, as the platform could
  // deliver it among good ones.
  virtual void say_unreadable() = 0;
  // The acknowledgements of the bot's intake so far (frames, envelopes),
  // where the platform acknowledges each message.
  virtual std::optional<int> acks() const { return std::nullopt; }
  // Lets the stand-in hand over up to `frames` messages before the bot
  // acknowledged them, as a platform that pushes what comes; false where
  // it never waits for an acknowledgement before the next.
  virtual bool send_ahead(std::size_t /*frames*/) { return false; }
  // How long the stand-in waited for the bot's acknowledgements, where it
  // waits for them.
  virtual std::optional<AckWaits> ack_waits() const { return std::nullopt; }
  // Each message handed to the bot so far, in order, and its
  // acknowledgement, where the stand-in sees when the bot acknowledges a
  // message (a poll's offset past it).
  virtual std::optional<std::vector<Acknowledgement>> acknowledgements() const { return std::nullopt; }
  // Lets the stand-in's API keep its connections open for the bot's next
  // requests, as the platform's servers do; false where it always does (or
  // has no HTTP API).
  virtual bool keep_connections() { return false; }

  // ---- a reply's end, where the platform edits a reply in place ----
  // The next edit of a reply (streaming or final) waits, unanswered, until
  // release_edit(); false where the stand-in cannot hold one.
  virtual bool hold_next_edit() { return false; }
  virtual int edits_held() const { return 0; }
  virtual void release_edit() {}
  // Every edit of a reply is answered with a server error, by turns the
  // platform's JSON error and a gateway's HTML page, from the first one on
  // for `length` of real time and until both kinds were given (a try that a
  // busy machine holds past `length` still meets the second); false where
  // the platform has no such answer.
  virtual bool storm_edits(std::chrono::milliseconds /*length*/) { return false; }
  // Every send of a reply is answered so, where the platform sends a reply
  // whole; false where it does not.
  virtual bool storm_sends(std::chrono::milliseconds /*length*/) { return false; }
  // The storm's answers so far.
  virtual int storm_answered() const { return 0; }
  // A final reply's text without the button labels written into it.
  virtual std::string final_text(const FinalReply& reply) const { return reply.text; }
  // The room the platform's limit leaves that text (beside the labels),
  // in the platform's units (no cut where the row names none).
  virtual std::size_t final_room(const FinalReply&) const { return std::numeric_limits<std::size_t>::max(); }
  virtual LengthUnits length_units() const { return LengthUnits::Characters; }

  // ---- held finals (the outbox) ----
  // While `refuse` holds, the platform refuses every reply's final (its
  // other calls pass) with an answer the relay does not try again, so the
  // final is held for the outbox at once: a revoked token, or a retry time
  // longer than the relay waits; false where the stand-in has no such answer.
  virtual bool hold_finals(bool /*refuse*/) { return false; }
  // The same finals answered with a server error while `fail` (the
  // platform's sends out, its polls and long connection answering); false
  // where the stand-in has no such answer.
  virtual bool fail_finals(bool /*fail*/) { return false; }
  // Every send and edit of a reply (placeholders, streaming edits, finals)
  // answered with a server error while `fail`, the platform's polls and
  // long connection answering; false where the stand-in has no such answer.
  virtual bool fail_sends(bool /*fail*/) { return false; }
  // A mark in the finals the bot sent, and those from it on, in the order
  // the platform got them.
  virtual std::size_t finals_mark() const { return mark(); }
  virtual std::vector<SentFinal> sent_finals(std::size_t /*from*/) const { return {}; }
  // Every reply's placeholder is answered with a server error from the
  // first one on for `length` of real time (zero: the storm ends); false
  // where the platform has no placeholder or the stand-in no such answer.
  virtual bool storm_placeholders(std::chrono::milliseconds /*length*/) { return false; }
  // The placeholders refused so far.
  virtual int placeholders_refused() const { return storm_answered(); }
  // The platform down as a whole (`down`) or back: while down, every call
  // is answered with a server error and the bot's long connection, if any,
  // is dropped and cannot open again; false where the stand-in cannot.
  virtual bool go_down(bool /*down*/) { return false; }
  // The calls the platform answered with success so far (a poll once it
  // was answered): its return after go_down shows as a rise.
  virtual std::size_t answered_calls() const { return 0; }

  // ---- hooks: the platform's own checks at each step ----
  // Enabled (its answer checked): waits until the bot is connected.
  virtual void expect_enabled(ChatRoad& road) = 0;
  // The pairing message carrying `code` has come.
  virtual void expect_pairing_message(ChatRoad&, std::size_t /*from*/, const std::string& /*code*/) {}
  // The first turn's reply, from `from` on.
  virtual void expect_first_reply(ChatRoad& road, std::size_t from, const FinalReply& reply) = 0;
  // What the platform does more before the restart (buttons, acknowledgements).
  virtual void after_first_turn(ChatRoad&, std::size_t /*from*/, const FinalReply&) {}
  // Before the server stops for the restart, and once it has stopped.
  virtual void before_restart(ChatRoad&) {}
  virtual void after_stop(ChatRoad&) {}
  // Started again: waits until the bot is back.
  virtual void expect_back(ChatRoad& road) = 0;
  // Before the turn after the restart is asked (rate limits, say).
  virtual void before_turn_after_restart(ChatRoad&) {}
  // The turn after the restart, and what the platform does more then.
  virtual void after_turn_after_restart(ChatRoad&, std::size_t /*from*/, const FinalReply&) {}
  // Before disabling; disabled (its answer checked); stopped for good.
  virtual void before_disable(ChatRoad&) {}
  virtual void expect_disabled(ChatRoad&, const Json& /*entry*/) {}
  virtual void expect_gone(ChatRoad&) {}
};

// A final text without the button labels written after it ("\n\n[...]").
inline std::string without_labels(const std::string& text) {
  const auto at = text.rfind("\n\n[");
  return at == std::string::npos ? text : text.substr(0, at);
}

// `words` words "<stem><n>" (nothing a formatter changes), in pieces of
// `per_piece` words.
inline std::vector<std::string> word_pieces(int words, int per_piece, const std::string& stem = "word") {
  std::vector<std::string> pieces;
  for (int i = 0; i < words; i += per_piece) {
    std::string piece;
    for (int w = i; w < std::min(words, i + per_piece); ++w)
      piece += (w ? " " : "") + stem + std::to_string(w);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// One row of the platform table.
struct ChatRow {
  const char* name;
  std::function<std::unique_ptr<ChatPlatform>(const fs::path& ca_dir)> make;
  // Whether its stand-in waits for each acknowledgement before the next
  // message, unless told to send ahead (send_ahead).
  bool waits_for_acks = false;
};
inline void PrintTo(const ChatRow& row, std::ostream* os) { *os << row.name; }

// The stand-in of one row, the model service's stand-in and the server that
// reaches both, in a folder of the test. (The server goes first: the
// stand-ins' connections end once it is gone.) Each stop or kill of the
// server returns once the stand-ins have taken in all it sent, so that what
// a test reads of them after it (and marks as the restart's start) holds
// none of the ended run's calls arriving late.
class ChatRoad {
 public:
  // `more_env`: variables of the server's environment beside the
  // platform's.
  explicit ChatRoad(const ChatRow& row, const std::vector<std::string>& more_env = {})
      : tmp(std::string("mirbex-road-") + row.name),
        platform(row.make(tmp.path / "ca")),
        server(tmp.path, with_env(platform->env(), more_env)) {
    ::signal(SIGPIPE, SIG_IGN);
    stand_ins.close();
    server.on_end([this] {
      if (const auto left = stand_ins.settle(std::chrono::seconds(60)); !left.empty()) ADD_FAILURE() << left;
    });
  }

  // A provider on the model service's stand-in and the chats' agent (and
  // model, unless `choose_model` is false), as the settings page sets them.
  void add_provider(bool choose_model = true) {
    const bool openai = platform->provider_platform() == "openai";
    const auto created =
        server.send(RequestBuilder::post("/api/providers")
                        .json(Json{{"platform", platform->provider_platform()},
                                   {"name", "Stand-in"},
                                   {"base_url", openai ? llm.base_url() + "/v1" : llm.base_url()},
                                   {"api_key", "sk-stand-in-0123456789"},
                                   {"models", {"stand-in-model"}}}
                                  .dump()));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string provider = data_of(created).value("id", "");
    const std::string prefix = "assistant." + platform->type();
    Json settings{{prefix + ".agent", {{"agent_type", "mirbex"}}}};
    if (choose_model)
      settings[prefix + ".defaultModel"] = {{"id", provider}, {"use_model", "stand-in-model"}};
    const auto prefs = server.send(RequestBuilder::put("/api/settings/client").json(settings.dump()));
    ASSERT_EQ(prefs.status, 200) << prefs.body;
  }

  // POST /api/channel/plugins/enable with `credentials`.
  http::testing::Reply enable(const Json& credentials) const {
    return server.send(
        RequestBuilder::post("/api/channel/plugins/enable")
            .json(Json{{"plugin_id", platform->type()}, {"config", {{"credentials", credentials}}}}.dump()));
  }

  // Started, a provider added, the plugin enabled and connected.
  void bring_up(bool choose_model = true) {
    ASSERT_NO_FATAL_FAILURE(server.start());
    ASSERT_NO_FATAL_FAILURE(add_provider(choose_model));
    Json credentials;
    ASSERT_NO_FATAL_FAILURE(credentials = platform->credentials(*this));
    enabled = enable(credentials);
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    ASSERT_TRUE(json_of(enabled.body).value("success", false)) << enabled.body;
    ASSERT_NO_FATAL_FAILURE(platform->expect_enabled(*this));
    plugin_id = plugin_entry(server, platform->type()).value("plugin_id", "");
    ASSERT_FALSE(plugin_id.empty()) << plugin_entry(server, platform->type()).dump();
  }

  // The pending pairing code of the first stranger ("" while none).
  std::string pending_code() const {
    const Json pending = data_of(server.send(RequestBuilder::get("/api/channel/pairings")));
    return pending.is_array() && pending.size() == 1 ? pending[0].value("code", "") : std::string();
  }

  // A stranger's first message: a pairing code in the chat, pending on the
  // desktop, approved there.
  void pair() {
    const auto from = platform->mark();
    platform->say("hello?");
    std::string code;
    ASSERT_TRUE(wait_until([&] {
      if (code.empty()) code = pending_code();
      if (code.empty()) return false;
      for (const auto& text : platform->texts_from(from))
        if (text.find(code) != std::string::npos) return true;
      return false;
    })) << code
        << " " << chat_plugin_text();
    const auto pending = data_of(server.send(RequestBuilder::get("/api/channel/pairings")));
    ASSERT_TRUE(pending.is_array() && pending.size() == 1) << pending.dump();
    EXPECT_EQ(pending[0].value("platform_user_id", ""), platform->user_id()) << pending.dump();
    ASSERT_EQ(code.size(), 6U) << pending.dump();
    ASSERT_NO_FATAL_FAILURE(platform->expect_pairing_message(*this, from, code));
    const auto approved =
        server.send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()));
    ASSERT_EQ(approved.status, 200) << approved.body;
    ASSERT_TRUE(data_of(approved).value("success", false)) << approved.body;
    EXPECT_EQ(data_of(approved).value("message", ""), "Pairing approved") << approved.body;
    const auto users = data_of(server.send(RequestBuilder::get("/api/channel/users")));
    EXPECT_TRUE(users.is_array() && users.size() == 1) << users.dump();
  }

  // User `user`'s first message in chat `chat`: a pairing code in the chat,
  // approved on the desktop.
  void pair_user(int chat, int user) {
    const auto from = platform->mark();
    const std::string id = platform->user_id_of(user);
    platform->say_in(chat, user, "hello?");
    std::string code;
    ASSERT_TRUE(wait_until([&] {
      if (code.empty())
        for (const auto& p : data_of(server.send(RequestBuilder::get("/api/channel/pairings"))))
          if (p.value("platform_user_id", "") == id) code = p.value("code", "");
      if (code.empty()) return false;
      for (const auto& text : platform->texts_from(from))
        if (text.find(code) != std::string::npos) return true;
      return false;
    })) << id
        << " " << code << " " << chat_plugin_text();
    const auto approved =
        server.send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()));
    ASSERT_EQ(approved.status, 200) << approved.body;
  }

  // Each message stored in the conversations of the chats' sessions, oldest
  // first within each, with the session it belongs to.
  void for_each_stored_message(const std::function<void(const Json& session, const Json& item)>& each) const {
    for (const auto& session : data_of(server.send(RequestBuilder::get("/api/channel/sessions")))) {
      const Json id = session.value("conversation_id", Json());
      if (!id.is_string()) continue;
      for (int page = 1;; ++page) {
        const auto reply = server.send(
            RequestBuilder::get("/api/conversations/" + id.get<std::string>() +
                                "/messages?order=asc&page_size=200&page=" + std::to_string(page)));
        const Json items = data_of(reply).value("items", Json::array());
        if (!items.is_array() || items.empty()) break;
        for (const auto& item : items) each(session, item);
      }
    }
  }

  // The user texts stored in the conversations of the chats' sessions,
  // each merged turn split back into the messages it joined: how often each.
  std::map<std::string, int> stored_user_texts() const {
    std::map<std::string, int> out;
    for_each_stored_message([&](const Json&, const Json& item) {
      if (item.value("position", "") != "right") return;
      Json content = item["content"];
      if (content.is_string()) content = json_of(content.get<std::string>());
      if (!content.is_object() || !content["content"].is_string()) return;
      const std::string text = content["content"].get<std::string>();
      for (std::size_t at = 0; at <= text.size();) {
        const auto end = std::min(text.find("\n\n", at), text.size());
        ++out[text.substr(at, end - at)];
        at = end + 2;
      }
    });
    return out;
  }

  // The replies stored in each chat's conversation (a reply: the text rows
  // after a user message), by the chat id of its session.
  std::map<std::string, int> stored_replies_by_chat() const {
    std::map<std::string, int> out;
    Json conversation;
    bool in_reply = false;
    for_each_stored_message([&](const Json& session, const Json& item) {
      if (session.value("conversation_id", Json()) != conversation) in_reply = false;
      conversation = session.value("conversation_id", Json());
      if (item.value("position", "") == "right") {
        in_reply = false;
      } else if (item.value("type", "") == "text" && !in_reply) {
        in_reply = true;
        const Json chat = session.value("chat_id", Json());
        ++out[chat.is_string() ? chat.get<std::string>() : std::string()];
      }
    });
    return out;
  }

  // The text of the latest reply stored in the conversation of the latest
  // chat session ("" while none): the reply rows after the last user message.
  std::string latest_stored_reply() const {
    const Json sessions = data_of(server.send(RequestBuilder::get("/api/channel/sessions")));
    if (!sessions.is_array() || sessions.empty()) return {};
    const Json id = sessions.back().value("conversation_id", Json());
    if (!id.is_string()) return {};
    std::string text;
    for (const auto& item : server.messages(id.get<std::string>())) {
      if (item.value("position", "") == "right") {
        text.clear();
        continue;
      }
      if (item.value("type", "") != "text") continue;
      Json content = item["content"];
      if (content.is_string()) content = json_of(content.get<std::string>());
      if (content.is_object() && content["content"].is_string())
        text += content["content"].get<std::string>();
    }
    return text;
  }

  // One turn whose reply the model streams as `pieces`, asked by `said`:
  // the mark before it and its final message.
  std::pair<std::size_t, std::optional<FinalReply>> turn(std::vector<std::string> pieces,
                                                         const std::string& said) {
    ScriptedReply reply;
    reply.text = std::move(pieces);
    llm.push(reply);
    const auto from = platform->mark();
    platform->say(said);
    return {from, platform->final_reply(from)};
  }

  // Waits until the server has crossed every reply off its open replies (a
  // stop before that would rightly mark a reply interrupted at the next
  // start); a platform that sends replies whole keeps none.
  bool replies_closed() const {
    return wait_until(
        [&] { return mirbex::channel::testing::outbox_rows(server.data() / "mirbex-backend.db") <= 0; });
  }

  std::string open_replies_text() const {
    return mirbex::channel::testing::outbox_text(server.data() / "mirbex-backend.db");
  }
  // The finals held for the outbox right now.
  int held_finals() const {
    const auto text = open_replies_text();
    int n = 0;
    for (auto at = text.find("\"undelivered\":true"); at != std::string::npos;
         at = text.find("\"undelivered\":true", at + 1))
      ++n;
    return n;
  }
  std::string chat_plugin_text() const { return plugin_entry(server, platform->type()).dump(); }

  // Opened first: the platform's and the model service's stand-ins join it
  // as they are made.
  http::testing::StandInGroup stand_ins;
  common::testing::TempDir tmp;
  std::unique_ptr<ChatPlatform> platform;
  StandInLlm llm;
  CoreServer server;
  std::string plugin_id;
  http::testing::Reply enabled;  // the answer to enabling the plugin

 private:
  static std::vector<std::string> with_env(std::vector<std::string> env,
                                           const std::vector<std::string>& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
};

// A size a test or benchmark takes from the environment variable `name`
// (`fallback` when it is unset or not a number from 1 to 1,000,000).
inline int size_from_env(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  return end != value && *end == '\0' && n > 0 && n <= 1'000'000 ? static_cast<int>(n) : fallback;
}

// The server ended by `sig` (SIGTERM: stopped, SIGKILL: killed), the
// platform's stand-in told first as before any restart.
inline void end_server(ChatRoad& road, int sig) {
  road.platform->before_restart(road);
  if (sig == SIGTERM) {
    road.server.stop();
  } else {
    road.server.kill();
  }
}

// How often the server's log says `line`, over every run of its data folder.
inline int log_lines(const ChatRoad& road, std::string_view line) {
  const std::string log = app::testing::backend_log_text(road.server.data() / "logs");
  int n = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

// The messages intake keeps waiting in the server's database (by text),
// read beside the running server or after it ended.
// (`sending` alone: those whose turn was being sent, under way at a signal).
inline std::map<std::string, int> kept_waiting(const ChatRoad& road, bool sending = false) {
  std::map<std::string, int> out;
  auto db = road.server.database();
  auto rows = db.fetch_all(
      sending ? "SELECT payload FROM channel_intake WHERE done_at IS NULL AND sending_at IS NOT NULL"
              : "SELECT payload FROM channel_intake WHERE done_at IS NULL",
      [](const db::Row& row) { return row.get<std::string>("payload"); });
  if (!rows) return out;
  for (const auto& payload : *rows) {
    const Json m = json_of(payload);
    if (m.is_object() && m.contains("content")) ++out[m["content"].value("text", "")];
  }
  return out;
}
inline std::int64_t intake_rows(const ChatRoad& road) {
  auto rows = road.server.database().query_scalar<std::int64_t>("SELECT count(*) FROM channel_intake");
  return rows && *rows ? **rows : 0;
}

// The last user message of a model request's body (none: "").
inline std::string last_user_text(const Json& body) {
  const Json& messages = body.is_object() ? body["messages"] : Json();
  if (!messages.is_array()) return {};
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->value("role", "") != "user") continue;
    const Json& content = (*it)["content"];
    return content.is_string() ? content.get<std::string>() : content.dump();
  }
  return {};
}

// How often each message of a burst tagged `tag` ("<tag>-<digits>") is the
// last user message of a model request, or one of the messages it joined.
inline std::map<std::string, int> model_counts(const ChatRoad& road, const std::string& tag) {
  std::map<std::string, int> out;
  const std::string mark = tag + "-";
  for (const auto& request : road.llm.requests()) {
    const std::string said = last_user_text(request.body);
    for (auto at = said.find(mark); at != std::string::npos; at = said.find(mark, at + 1)) {
      auto end = at + mark.size();
      while (end < said.size() && said[end] >= '0' && said[end] <= '9') ++end;
      if (end > at + mark.size()) ++out[said.substr(at, end - at)];
    }
  }
  return out;
}

}  // namespace mirbex::app::testing::e2e::road
