// Every chat platform tried as a new user would, on the real mirbex-core
// executable, its service a loopback stand-in (chat_road.hpp): the plugin
// enabled over HTTP with its credentials; an unknown chat user's first
// message gets a pairing code, which the desktop user approves; a message
// becomes a turn of the built-in engine whose reply reaches the chat as the
// platform shows a streamed reply, with its buttons; after a restart the
// bot is back and answers again; disabled, it stops; the server stops with
// nothing of it left. Each platform's own cases follow the shared ones.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat_road_dingtalk.hpp"
#include "chat_road_lark.hpp"
#include "chat_road_platforms.hpp"
#include "chat_road_telegram.hpp"
#include "chat_road_wecom.hpp"
#include "chat_road_weixin.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/text.hpp"
#include "support/telegram_html.hpp"

namespace chat_road_tests {

using namespace mirbex;
using namespace mirbex::app::testing::e2e;
using namespace mirbex::app::testing::e2e::road;
using mirbex::app::testing::backend_log_text;
using namespace std::chrono_literals;

std::string row_name(const ::testing::TestParamInfo<ChatRow>& info) { return info.param.name; }

class ChatRoadProcess : public ::testing::TestWithParam<ChatRow> {};

TEST_P(ChatRoadProcess, ANewUserPairsTalksToTheEngineAndTheBotComesBackAfterARestart) {
  ChatRoad road(GetParam());
  ChatPlatform& platform = *road.platform;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());

  // A message: a turn of the built-in engine, its reply streamed into the
  // chat and ended with its buttons.
  const auto [from, reply] = road.turn(platform.first_reply(), "say hello");
  ASSERT_TRUE(reply) << road.chat_plugin_text();
  ASSERT_NO_FATAL_FAILURE(platform.expect_first_reply(road, from, *reply));
  ASSERT_NO_FATAL_FAILURE(platform.after_first_turn(road, from, *reply));

  // Restarted: the bot is restored from its sealed row and answers again,
  // the user still paired.
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  platform.before_restart(road);
  road.server.stop();
  ASSERT_NO_FATAL_FAILURE(platform.after_stop(road));
  ASSERT_NO_FATAL_FAILURE(road.server.start());
  ASSERT_NO_FATAL_FAILURE(platform.expect_back(road));
  platform.before_turn_after_restart(road);
  const auto [again_from, again] = road.turn({"back ", "again"}, "are you back?");
  ASSERT_TRUE(again) << backend_log_text(road.server.data() / "logs");
  EXPECT_NE(again->text.find("back again"), std::string::npos) << again->text;
  ASSERT_NO_FATAL_FAILURE(platform.after_turn_after_restart(road, again_from, *again));

  // Disabled: stopped and stored so.
  platform.before_disable(road);
  const auto disabled = road.server.send(
      RequestBuilder::post("/api/channel/plugins/disable").json(Json{{"plugin_id", road.plugin_id}}.dump()));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_TRUE(data_of(disabled).value("success", false)) << disabled.body;
  const Json off = plugin_entry(road.server, platform.type());
  EXPECT_FALSE(off.value("enabled", true)) << off.dump();
  ASSERT_NO_FATAL_FAILURE(platform.expect_disabled(road, off));

  // Stopped: the process exits cleanly and nothing it started (its helper
  // processes included) outlives it.
  const auto pid = road.server.pid();
  const auto server = common::testing::FoundProcess::of(pid);
  const auto helpers = common::testing::found_processes(CoreServer::descendants(pid));
  road.server.stop();
  EXPECT_FALSE(server.runs());
  for (const auto& helper : helpers) EXPECT_TRUE(helper.wait_gone(20000)) << helper;
  platform.expect_gone(road);
}

// A burst from several senders in one chat while other chats talk at once,
// the platform pushing back on the first replies where its stand-in can:
// every message is stored once in its conversation (none lost, none twice),
// every one the platform acknowledges is acknowledged once, no chat gets an
// error line, and every turn's reply ends in its chat with its final text.
TEST_P(ChatRoadProcess, ABurstInOneChatAndManyChatsAtOnceLoseNothing) {
  constexpr int kSenders = 4;  // in chat 0
  constexpr int kChats = 12;   // chats 1..kChats, one user each
  constexpr int kBurst = 240;  // messages in chat 0
  ChatRoad road(GetParam());
  ChatPlatform& platform = *road.platform;
  road.llm.set_recording(false);
  road.llm.set_fallback(ScriptedReply::text_reply("ok"));
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  for (int user = 0; user < kSenders; ++user) ASSERT_NO_FATAL_FAILURE(road.pair_user(0, user));
  for (int chat = 1; chat <= kChats; ++chat)
    ASSERT_NO_FATAL_FAILURE(road.pair_user(chat, kSenders + chat - 1));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();

  const bool pushed_back = platform.push_back_replies();
  SCOPED_TRACE(pushed_back ? "with 429s on the first replies" : "without 429s");
  const auto from = platform.mark();
  const auto acks_before = platform.acks();
  std::vector<std::string> said;
  for (int i = 0; i < kBurst; ++i) {
    said.push_back(fmt::format("burst-{:03}", i));
    platform.say_in(0, i % kSenders, said.back());
    if (i % (kBurst / kChats) != 0) continue;
    const int chat = 1 + i / (kBurst / kChats);
    said.push_back(fmt::format("chat-{:02}", chat));
    platform.say_in(chat, kSenders + chat - 1, said.back());
  }

  std::map<std::string, int> stored;
  const auto all_stored = [&] {
    stored = road.stored_user_texts();
    return std::ranges::all_of(said, [&](const std::string& text) { return stored.contains(text); });
  };
  EXPECT_TRUE(wait_until(all_stored, 180s)) << stored.size() << " of " << said.size() << " stored";
  ReplyTally tally;
  // Where a reply is sent whole, each chat got as many as its conversation
  // stores (a refused one made good by a later turn's would show as one short).
  std::map<std::string, int> short_of;
  const auto all_answered = [&] {
    tally = platform.tally(from);
    short_of.clear();
    if (platform.sends_whole())
      for (const auto& [chat, replies] : road.stored_replies_by_chat()) {
        const auto got = tally.finals_in.find(chat);
        const int finals = got == tally.finals_in.end() ? 0 : got->second;
        if (finals < replies) short_of[chat] = replies - finals;
      }
    const bool ended =
        platform.sends_whole() || (tally.placeholders > 0 && tally.finals == tally.placeholders);
    return ended && short_of.empty() && tally.finals_in.size() >= std::size_t{kChats + 1} &&
           tally.lost_replies == 0;
  };
  EXPECT_TRUE(wait_until(all_answered, 120s))
      << tally.placeholders << " placeholders, " << tally.finals << " final messages in "
      << tally.finals_in.size() << " chats, " << tally.lost_replies << " replies lost, chats short of "
      << fmt::format("{}", short_of) << "\n"
      << backend_log_text(road.server.data() / "logs");
  for (const auto& text : said) EXPECT_EQ(stored[text], 1) << text;
  EXPECT_TRUE(tally.errors.empty()) << tally.errors.front();
  if (const auto acks = platform.acks(); acks && acks_before) {
    EXPECT_EQ(*acks - *acks_before, static_cast<int>(said.size()));
  }
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  road.server.stop();
}

// One update the bot cannot read among good ones: skipped, and the good
// ones before and after it are answered, the bot still running.
TEST_P(ChatRoadProcess, OneUnreadableUpdateAmongGoodOnesLeavesTheGoodOnesAnswered) {
  ChatRoad road(GetParam());
  ChatPlatform& platform = *road.platform;
  road.llm.set_fallback(ScriptedReply::text_reply("ok"));
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  const auto from = platform.mark();
  platform.say("before the bad one");
  platform.say_unreadable();
  platform.say("after the bad one");
  std::map<std::string, int> stored;
  EXPECT_TRUE(wait_until([&] {
    stored = road.stored_user_texts();
    return stored.contains("before the bad one") && stored.contains("after the bad one");
  })) << stored.size();
  ReplyTally tally;
  EXPECT_TRUE(wait_until([&] {
    tally = platform.tally(from);
    return platform.sends_whole() ? tally.finals >= 1
                                  : tally.placeholders > 0 && tally.finals == tally.placeholders;
  })) << tally.placeholders
      << " placeholders, " << tally.finals << " final messages";
  EXPECT_EQ(stored["before the bad one"], 1);
  EXPECT_EQ(stored["after the bad one"], 1);
  EXPECT_TRUE(tally.errors.empty()) << tally.errors.front();
  EXPECT_EQ(plugin_entry(road.server, platform.type()).value("status", ""), "running")
      << road.chat_plugin_text();
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  road.server.stop();
}

// The model requests whose last user message is `text` (a turn's own message).
int model_requests_for(const ChatRoad& road, const std::string& text) {
  int n = 0;
  for (const auto& request : road.llm.requests())
    if (last_user_text(request.body).find(text) != std::string::npos) ++n;
  return n;
}

// A start while the platform still refuses the held finals, ended by `sig`
// once it has handed them to its outbox and the platform refused the first
// (the others of the chat wait behind it): nothing of them may be lost.
void stop_during_the_start(ChatRoad& road, int sig) {
  const int refused_before = log_lines(road, "chat reply of the last run kept for the outbox");
  road.platform->after_stop(road);
  ASSERT_NO_FATAL_FAILURE(road.server.start());
  ASSERT_TRUE(wait_until(
      [&] { return log_lines(road, "chat reply of the last run kept for the outbox") > refused_before; },
      60s))
      << road.open_replies_text();
  end_server(road, sig);
}

// A message written while its chat's reply is still being made waits behind
// it (the platform was told it arrived). The server is then stopped
// (SIGTERM) or killed (SIGKILL) and started on the same folder: the waiting
// message reaches the model once, is stored once and is answered in the
// chat; the slow one, whose turn the signal cut off, is run again once for
// its stored message (not stored again) and answered in the chat too.
TEST_P(ChatRoadProcess, AMessageWaitingBehindASlowReplyIsAnsweredOnceAfterAStopOrACrash) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    const std::string tag = sig == SIGTERM ? "term" : "kill";
    SCOPED_TRACE(tag);
    ChatRoad road(GetParam());
    ChatPlatform& platform = *road.platform;
    road.llm.set_fallback(ScriptedReply::text_reply("ok"));
    ASSERT_NO_FATAL_FAILURE(road.bring_up());
    ASSERT_NO_FATAL_FAILURE(road.pair());
    ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
    std::promise<void> hold;
    ScriptedReply slow = ScriptedReply::text_reply("slow");
    slow.release = hold.get_future().share();
    const auto asked = road.llm.request_count();
    road.llm.push(slow);
    platform.say("slow-" + tag);
    ASSERT_TRUE(wait_until([&] { return road.llm.request_count() > asked; }, 60s));
    platform.say("waiting-" + tag);
    ASSERT_TRUE(wait_until([&] { return kept_waiting(road).contains("waiting-" + tag); }, 60s))
        << backend_log_text(road.server.data() / "logs");
    end_server(road, sig);
    hold.set_value();
    EXPECT_EQ(kept_waiting(road)["waiting-" + tag], 1);
    // Its turn never ended: its row still waits, marked as being sent.
    EXPECT_EQ(kept_waiting(road, true)["slow-" + tag], 1);
    // The first turn after the start: the slow one run again.
    road.llm.push(ScriptedReply::text_reply("again-" + tag));
    const auto from = platform.mark();
    platform.after_stop(road);
    ASSERT_NO_FATAL_FAILURE(road.server.start());
    ASSERT_NO_FATAL_FAILURE(platform.expect_back(road));
    std::map<std::string, int> stored;
    EXPECT_TRUE(wait_until(
        [&] {
          stored = road.stored_user_texts();
          return stored.contains("waiting-" + tag) && model_requests_for(road, "waiting-" + tag) >= 1 &&
                 kept_waiting(road).empty();
        },
        90s))
        << backend_log_text(road.server.data() / "logs");
    // Its reply reaches the chat (on WeCom as a message of its own: the
    // callback it came with belonged to the run before).
    const auto answered = [&](const std::string& reply) {
      return std::ranges::any_of(platform.texts_from(from),
                                 [&](const std::string& t) { return t.find(reply) != std::string::npos; });
    };
    EXPECT_TRUE(wait_until([&] { return answered("ok"); })) << backend_log_text(road.server.data() / "logs");
    EXPECT_TRUE(wait_until([&] { return answered("again-" + tag); }))
        << backend_log_text(road.server.data() / "logs");
    ASSERT_TRUE(wait_until([&] { return road.replies_closed(); }, 60s)) << road.open_replies_text();
    stored = road.stored_user_texts();
    EXPECT_EQ(stored["waiting-" + tag], 1);
    EXPECT_EQ(stored["slow-" + tag], 1);
    EXPECT_EQ(model_requests_for(road, "waiting-" + tag), 1);
    // Its call before the signal, and the one after the start.
    EXPECT_EQ(model_requests_for(road, "slow-" + tag), 2);
    EXPECT_TRUE(platform.tally(from).errors.empty()) << platform.tally(from).errors.front();
    road.server.stop();
  }
}

// The size of the stop-and-crash burst: MIRBEX_ROAD_BURST="<messages>x<senders>"
// (400x4 unless set; the long runs take 10000x50).
std::pair<int, int> burst_size() {
  int messages = 400;
  int senders = 4;
  if (const char* given = std::getenv("MIRBEX_ROAD_BURST"); given != nullptr) {
    int m = 0;
    int s = 0;
    if (std::sscanf(given, "%dx%d", &m, &s) == 2 && m >= 8 && s >= 1 && s <= m) {
      messages = m;
      senders = s;
    }
  }
  return {messages, senders};
}

// The model requests that hold `text` anywhere: the role and the start of
// each of their last three messages.
std::string model_requests_naming(const ChatRoad& road, const std::string& text) {
  std::string out;
  for (const auto& request : road.llm.requests()) {
    const Json& messages = request.body.is_object() ? request.body["messages"] : Json();
    if (!messages.is_array() || messages.dump().find(text) == std::string::npos) continue;
    out += "request:";
    for (std::size_t i = messages.size() > 3 ? messages.size() - 3 : 0; i < messages.size(); ++i)
      out += " [" + messages[i].value("role", "") + "] " + messages[i]["content"].dump().substr(0, 160);
    out += "\n";
  }
  return out.empty() ? "in no model request" : out;
}

// A burst of MIRBEX_ROAD_BURST's messages from its senders in one chat,
// the server stopped (SIGTERM) or killed (SIGKILL, its keeper alive) while
// it takes it in, then started on the same folder: every message intake
// kept (and so every one the platform was told arrived) is stored once and
// reaches the model once, the one whose turn the signal cut off included
// (its stored message is run again), and none is stored or sent twice; the
// chat's replies all end. The counts are recorded as the test's properties.
TEST_P(ChatRoadProcess, AStopOrACrashInABurstLosesNothingAcknowledgedAndHandlesNothingTwice) {
  const auto [kBurst, kSenders] = burst_size();
  // Waits grow with the burst (400 messages: the base).
  const auto scaled = [&](std::chrono::seconds base) { return base * std::max(1, kBurst / 400); };
  for (const int sig : {SIGTERM, SIGKILL}) {
    const std::string tag = sig == SIGTERM ? "term" : "kill";
    SCOPED_TRACE(tag);
    ChatRoad road(GetParam());
    ChatPlatform& platform = *road.platform;
    road.llm.set_fallback(ScriptedReply::text_reply("ok"));
    ASSERT_NO_FATAL_FAILURE(road.bring_up());
    for (int user = 0; user < kSenders; ++user) ASSERT_NO_FATAL_FAILURE(road.pair_user(0, user));
    ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
    const auto rows_before = intake_rows(road);
    const auto acks_before = platform.acks();
    std::vector<std::string> said;
    for (int i = 0; i < kBurst; ++i) {
      said.push_back(fmt::format("{}-{:05}", tag, i));
      platform.say_in(0, i % kSenders, said.back());
    }
    // Stopped once a quarter of the burst was taken in.
    ASSERT_TRUE(wait_until([&] { return intake_rows(road) - rows_before >= kBurst / 4; }, scaled(120s)));
    end_server(road, sig);
    // What was kept (a row each), what still waited, and what the platform
    // was told arrived: each told one was kept first.
    const auto kept = intake_rows(road) - rows_before;
    const auto waiting = kept_waiting(road);
    const auto under_way = kept_waiting(road, true);
    std::optional<int> acked;
    if (const auto acks = platform.acks(); acks && acks_before) acked = *acks - *acks_before;
    if (acked) {
      EXPECT_LE(*acked, kept);
    }
    platform.after_stop(road);
    ASSERT_NO_FATAL_FAILURE(road.server.start());
    ASSERT_NO_FATAL_FAILURE(platform.expect_back(road));
    std::map<std::string, int> stored;
    EXPECT_TRUE(wait_until(
        [&] {
          stored = road.stored_user_texts();
          for (const auto& [text, n] : waiting)
            if (!stored.contains(text)) return false;
          if (!kept_waiting(road).empty()) return false;
          // Stored as their turns begin, then sent to the model by them
          // (one cut off by the signal: run again).
          const auto sent = model_counts(road, tag);
          for (const auto& [text, n] : waiting)
            if (!sent.contains(text)) return false;
          return road.replies_closed();
        },
        scaled(180s)))
        << backend_log_text(road.server.data() / "logs");
    stored = road.stored_user_texts();
    const auto to_model = model_counts(road, tag);
    int here = 0;
    int reached = 0;
    int twice = 0;
    int again = 0;
    int unsent = 0;
    for (const auto& text : said) {
      const int in_store = stored.contains(text) ? stored.at(text) : 0;
      const int in_model = to_model.contains(text) ? to_model.at(text) : 0;
      EXPECT_LE(in_store, 1) << text;
      const std::string naming = in_model != 1 ? "\n" + model_requests_naming(road, text) : "";
      if (under_way.contains(text)) {
        // Its turn had not ended (or had, not yet crossed off) at the
        // signal: run again at the start unless found answered, so it
        // reaches the model, a second time only when the first call had gone
        // out before the signal cut it off.
        EXPECT_GE(in_model, 1) << text << " (under way at the signal)" << naming;
        EXPECT_LE(in_model, 2) << text << " (under way at the signal)" << naming;
        again += in_model > 1 ? 1 : 0;
      } else if (waiting.contains(text)) {
        // Taken up after the start.
        EXPECT_EQ(in_model, 1) << text << naming;
      } else if (in_store > 0) {
        // Its turn ended and was crossed off before the signal: sent once.
        EXPECT_EQ(in_model, 1) << text << naming;
      } else {
        EXPECT_LE(in_model, 1) << text << naming;
      }
      here += in_store > 0 ? 1 : 0;
      reached += in_model > 0 ? 1 : 0;
      twice += in_store > 1 || (in_model > 1 && !under_way.contains(text)) ? 1 : 0;
      unsent += in_store > 0 && in_model == 0 ? 1 : 0;
    }
    // Every kept one is stored: before the signal, or taken up after it.
    EXPECT_GE(here, kept);
    // And every stored one is answered.
    EXPECT_EQ(unsent, 0);
    int lost = 0;
    for (const auto& [text, n] : waiting) {
      EXPECT_EQ(stored[text], 1) << text;
      lost += stored[text] == 0 ? 1 : 0;
    }
    const std::string counts = fmt::format(
        "{} {}x{}: acknowledged {}, kept {}, waiting {} ({} with their turn under way), stored {}, sent to "
        "the "
        "model {}, lost {}, twice {}, cut off and sent again {}, stored but not sent {}",
        tag, kBurst, kSenders, acked ? std::to_string(*acked) : "-", kept, waiting.size(), under_way.size(),
        here, reached, std::max<std::int64_t>(lost, kept - here), twice, again, unsent);
    RecordProperty(tag, counts);
    std::printf("[ counts   ] %s %s\n", GetParam().name, counts.c_str());
    road.server.stop();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlatform, ChatRoadProcess, ::testing::ValuesIn(chat_platforms()), row_name);

// Replies near Telegram's limit and under its rate limits, on the strict
// stand-in: every length from just under to well over the limit arrives
// whole and balanced with its buttons; 429s on the placeholder, the
// streaming edits and the final edit are waited out and the final text
// arrives; markup Telegram cannot read arrives as the plain text.
TEST(TelegramRoadProcess, RepliesNearTheLimitAndUnderRateLimitsArriveWhole) {
  namespace tg_html = mirbex::channel::testing::telegram_html;
  ChatRoad road(chat_row<TelegramPlatform>("telegram-replies"));
  auto& api = static_cast<TelegramPlatform&>(*road.platform).api;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());

  // One turn whose reply is `text` in pieces: its final message. With
  // `release`, the model answers only once it is fulfilled (the turn lasts
  // until then).
  const auto turn = [&](const std::string& text, std::shared_future<void> release = {}) {
    ScriptedReply reply;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t size = common::text::utf8_prefix(text.substr(at), 1500).size();
      reply.text.push_back(text.substr(at, size));
      at += size;
    }
    reply.release = std::move(release);
    road.llm.push(reply);
    const auto before = api.calls().size();
    api.say("once more");
    // The reply's placeholder, then its final message.
    long placeholder_at = -1;
    wait_until([&] {
      placeholder_at = telegram::find_call(api, before, "sendMessage", [](const Json& b) {
                         return b.value("text", "") == "⏳ Thinking...";
                       }).first;
      return placeholder_at >= 0;
    });
    const std::size_t from =
        placeholder_at < 0 ? api.calls().size() : static_cast<std::size_t>(placeholder_at);
    return std::pair{before, telegram::wait_final_reply(api, from)};
  };

  // Source lengths whose formatted reply shows from about 3,900 to about
  // 4,300 UTF-16 units.
  for (const std::size_t units : {5050, 5150, 5250, 5300, 5350, 5450, 5600}) {
    SCOPED_TRACE(units);
    const std::string source = tg_html::html_heavy_source(units);
    const auto [before, final_message] = turn(source);
    ASSERT_FALSE(final_message.is_null()) << telegram::calls_text(api, before);
    EXPECT_EQ(final_message.value("parse_mode", ""), "HTML");
    const auto shown = tg_html::read(final_message.value("text", ""), true);
    ASSERT_TRUE(shown) << shown.error();
    // The start of the reply, whole or cut with "...".
    EXPECT_TRUE(shown->shown.starts_with("Here is the plan & the <b>code</b>:"))
        << shown->shown.substr(0, 80);
    EXPECT_TRUE(api.refusals().empty()) << telegram::calls_text(api, before);
  }

  // Rate limits: the placeholder twice (the turn still running: a
  // placeholder whose turn is over is not tried again), then every edit
  // twice (streaming edits are skipped meanwhile, the final edit waits):
  // the final text comes.
  api.rate_limit("sendMessage", 2, 1);
  api.rate_limit("editMessageText", 2, 1);
  {
    std::promise<void> answer;
    const auto before_limits = api.calls().size();
    std::thread release([&] {
      (void)wait_until([&] {
        return telegram::find_call(api, before_limits, "sendMessage", [](const Json& b) {
                 return b.value("text", "") == "⏳ Thinking...";
               }).first >= 0;
      });
      answer.set_value();
    });
    const auto [before, final_message] = turn("**limited** but whole", answer.get_future().share());
    release.join();
    ASSERT_FALSE(final_message.is_null()) << telegram::calls_text(api, before);
    EXPECT_EQ(final_message.value("text", ""), "<b>limited</b> but whole");
    EXPECT_EQ(api.refusals().size(), 4u) << telegram::calls_text(api, before);
  }

  // Markup Telegram cannot read (the formatter's bold and italic cross):
  // refused, then the text as written, the reason in the log.
  {
    const auto refused_before = api.refusals().size();
    const auto [before, final_message] = turn("**a _b** c_ d");
    ASSERT_FALSE(final_message.is_null()) << telegram::calls_text(api, before);
    EXPECT_EQ(final_message.value("text", ""), "**a _b** c_ d");
    EXPECT_FALSE(final_message.contains("parse_mode"));
    EXPECT_GT(api.refusals().size(), refused_before);
    EXPECT_NE(backend_log_text(road.server.data() / "logs")
                  .find("formatted reply refused, sending it as plain text"),
              std::string::npos);
  }

  // A refused token: the plugin in error says why.
  const auto refused = road.enable(Json{{"token", "999:wrong"}});
  ASSERT_EQ(refused.status, 200) << refused.body;
  const Json in_error = plugin_entry(road.server, "telegram");
  EXPECT_EQ(in_error.value("status", ""), "error") << in_error.dump();
  EXPECT_EQ(in_error.value("last_error", ""), "Plugin connection failed: Telegram getMe failed: Unauthorized")
      << in_error.dump();
  road.server.stop();
}

// Telegram's final of a stored reply of plain text: the whole of it, or cut
// at 4,096 shown units with the cut mark.
std::string telegram_final_of(const std::string& stored) {
  if (stored.size() <= 4096) return stored;
  return stored.substr(0, 4093) + "...";
}

// Every reply ends whole, on the real executable: replies of 300 to 5,000
// words, streamed a word at a time (the relay falls far behind and loses
// events) and in larger pieces, with the first streaming edit held by the
// stand-in until the reply is stored, end with the stored reply, cut where
// Telegram's limit says with the cut mark; a final edit refused for 25 s
// arrives after the outage; a plugin disabled and enabled again while its
// turn ran still gets that turn's reply.
TEST(TelegramRoadProcess, EveryFinalIsTheStoredReplyAfterAHeldEditAnOutageAndAPluginsReturn) {
  ChatRoad road(chat_row<TelegramPlatform>("telegram-whole"));
  auto& api = static_cast<TelegramPlatform&>(*road.platform).api;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  const auto final_after = [&](std::size_t from) { return telegram::wait_final_reply(api, from); };
  // The call (from call `from` on) of the accepted final with the buttons
  // that shows `text`: the edit of its placeholder, or a message of its own
  // where the turn ended before its placeholder was placed ("" while none).
  const auto final_showing = [&](std::size_t from, const std::string& text) {
    std::string method;
    (void)wait_until([&] {
      for (const auto& c : api.calls_from(from))
        if ((c.method == "editMessageText" || c.method == "sendMessage") && c.refused.empty() &&
            c.body.contains("reply_markup") && c.body.value("text", "") == text) {
          method = c.method;
          return true;
        }
      return false;
    });
    return method;
  };

  for (const int words : {300, 700, 2000, 5000}) {
    for (const auto& [per_piece, release_at_store] :
         {std::pair{1, true}, {1, false}, {40, true}, {40, false}}) {
      SCOPED_TRACE(fmt::format("{} words, {} a piece, the edit let go {}", words, per_piece,
                               release_at_store ? "once the reply is stored" : "at once"));
      ScriptedReply reply;
      reply.text = word_pieces(words, per_piece);
      std::string expected;
      for (const auto& piece : reply.text) expected += piece;
      road.llm.push(reply);
      api.hold_next("editMessageText");
      const auto from = api.calls().size();
      api.say(fmt::format("write {} words", words));
      ASSERT_TRUE(wait_until([&] { return api.held() == 1; })) << telegram::calls_text(api, from);
      // Let go at once, or once the reply is stored.
      if (release_at_store) {
        ASSERT_TRUE(wait_until([&] { return road.latest_stored_reply() == expected; }))
            << road.latest_stored_reply().size() << " of " << expected.size();
      }
      api.release_held();
      const Json final_message = final_after(from);
      ASSERT_TRUE(wait_until([&] { return road.latest_stored_reply() == expected; }));
      ASSERT_FALSE(final_message.is_null()) << telegram::calls_text(api, from);
      EXPECT_EQ(final_message.value("text", ""), telegram_final_of(expected));
      EXPECT_TRUE(final_message.contains("message_id")) << "the final is the placeholder's edit";
      ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
    }
  }

  // The word-at-a-time replies lost events on the way to the chat.
  EXPECT_NE(backend_log_text(road.server.data() / "logs").find("channel stream relay lagged"),
            std::string::npos);

  // Every edit refused 500 for 25 s from the first one on: the final edit
  // is tried until it passes.
  {
    api.outage("editMessageText", 25s);
    ScriptedReply reply;
    reply.text = {"after ", "the outage"};
    road.llm.push(reply);
    const auto from = api.calls().size();
    api.say("during the outage");
    const std::string final_by = final_showing(from, "after the outage");
    EXPECT_FALSE(final_by.empty()) << telegram::calls_text(api, from);
    // (A final sent as a message of its own met no outage of edits.)
    if (final_by == "editMessageText") {
      EXPECT_FALSE(api.refusals().empty());
    }
  }

  // Disabled while its turn runs, enabled again once the turn ended.
  {
    std::promise<void> go;
    ScriptedReply reply;
    reply.text = {"the reply of the turn ", "that ran meanwhile"};
    reply.release = go.get_future().share();
    road.llm.push(reply);
    const auto from = api.calls().size();
    api.say("are you there?");
    ASSERT_TRUE(wait_until([&] {
      return telegram::find_call(api, from, "sendMessage", [](const Json& b) {
               return b.value("text", "") == "⏳ Thinking...";
             }).first >= 0;
    }));
    const auto disabled = road.server.send(
        RequestBuilder::post("/api/channel/plugins/disable").json(R"({"plugin_id":"telegram"})"));
    ASSERT_EQ(disabled.status, 200) << disabled.body;
    go.set_value();
    ASSERT_TRUE(
        wait_until([&] { return road.latest_stored_reply() == "the reply of the turn that ran meanwhile"; }));
    // Its final, refused while the plugin is not running, is held for the
    // outbox, which sends it once the plugin is back.
    ASSERT_TRUE(wait_until([&] {
      return backend_log_text(road.server.data() / "logs")
                 .find("channel reply not delivered yet, kept for the outbox") != std::string::npos;
    }));
    const auto enabled = road.enable(Json{{"token", telegram::kBotToken}});
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    EXPECT_FALSE(final_showing(from, "the reply of the turn that ran meanwhile").empty())
        << telegram::calls_text(api, from);
  }
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  EXPECT_EQ(backend_log_text(road.server.data() / "logs").find("channel reply could not be delivered"),
            std::string::npos);
  road.server.stop();
}

// Two and three turns of one chat whose finals the platform refused (a
// revoked token, kept for the outbox at once), the server then stopped
// (SIGTERM) or killed (SIGKILL), started again while the token is still
// refused and ended the same way once it tried them (or not), and started
// with the token working again: each turn's placeholder is edited once into
// its own turn's stored reply, never into another's, in the turns' order.
TEST(TelegramRoadProcess, HeldFinalsOfOneChatEachArriveOnceWithTheirOwnTextAfterAStopOrACrash) {
  struct Run {
    int turns;
    bool stopped_during_start;
  };
  for (const int sig : {SIGTERM, SIGKILL}) {
    for (const Run run : {Run{2, false}, Run{2, true}, Run{3, true}}) {
      const int turns = run.turns;
      const std::string tag = fmt::format("{}-{}{}", sig == SIGTERM ? "term" : "kill", turns,
                                          run.stopped_during_start ? "-again" : "");
      SCOPED_TRACE(tag);
      ChatRoad road(chat_row<TelegramPlatform>("telegram-held"));
      auto& api = static_cast<TelegramPlatform&>(*road.platform).api;
      ASSERT_NO_FATAL_FAILURE(road.bring_up());
      ASSERT_NO_FATAL_FAILURE(road.pair());
      api.refuse_finals(true);
      std::vector<long long> placeholders;
      for (int i = 1; i <= turns; ++i) {
        road.llm.push(ScriptedReply::text_reply(fmt::format("own reply {} of {}", i, tag)));
        const auto from = api.calls().size();
        api.say(fmt::format("question {}", i));
        ASSERT_TRUE(wait_until(
            [&] {
              const auto placed = telegram::find_call(api, from, "sendMessage", [](const Json& b) {
                return b.value("text", "") == "⏳ Thinking...";
              });
              if (placed.first < 0) return false;
              // Each held with its placeholder's id (written once the
              // platform's answer is read, which may come after the turn's
              // end): a kill before that sends the final as a message of its
              // own.
              const auto text = road.open_replies_text();
              std::size_t held = 0;
              std::size_t placed_ids = 0;
              for (auto at = text.find("\"undelivered\":true"); at != std::string::npos;
                   at = text.find("\"undelivered\":true", at + 1))
                ++held;
              for (auto at = text.find("\"message_id\":"); at != std::string::npos;
                   at = text.find("\"message_id\":", at + 1))
                ++placed_ids;
              return held == static_cast<std::size_t>(i) && placed_ids == static_cast<std::size_t>(i);
            },
            60s))
            << road.open_replies_text() << telegram::calls_text(api, from);
        const auto placed = telegram::find_call(
            api, from, "sendMessage", [](const Json& b) { return b.value("text", "") == "⏳ Thinking..."; });
        placeholders.push_back(api.calls()[static_cast<std::size_t>(placed.first)].message_id);
      }
      end_server(road, sig);
      if (run.stopped_during_start) {
        ASSERT_NO_FATAL_FAILURE(stop_during_the_start(road, sig));
      }
      api.refuse_finals(false);
      const auto from = api.calls().size();
      road.platform->after_stop(road);
      ASSERT_NO_FATAL_FAILURE(road.server.start());
      ASSERT_NO_FATAL_FAILURE(road.platform->expect_back(road));
      // What each placeholder was edited into, once the start told them all.
      const auto told = [&] {
        const std::string log = backend_log_text(road.server.data() / "logs");
        int n = 0;
        for (auto at = log.find("undelivered chat reply delivered"); at != std::string::npos;
             at = log.find("undelivered chat reply delivered", at + 1))
          ++n;
        return n;
      };
      ASSERT_TRUE(wait_until([&] { return told() >= turns; }, 60s)) << telegram::calls_text(api, from);
      ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
      std::map<long long, std::vector<std::string>> edits;
      std::vector<long long> edited_in_order;
      for (const auto& c : api.calls_from(from)) {
        if (c.method == "editMessageText" && c.refused.empty() && c.body.contains("reply_markup")) {
          edits[c.body.value("message_id", 0LL)].push_back(c.body.value("text", ""));
          edited_in_order.push_back(c.body.value("message_id", 0LL));
        }
      }
      EXPECT_EQ(told(), turns);
      EXPECT_EQ(edited_in_order, placeholders);
      for (int i = 1; i <= turns; ++i) {
        SCOPED_TRACE(i);
        const auto own = fmt::format("own reply {} of {}", i, tag);
        EXPECT_EQ(edits[placeholders[static_cast<std::size_t>(i - 1)]], std::vector<std::string>{own})
            << telegram::calls_text(api, from);
      }
      road.server.stop();
    }
  }
}

// Two and three turns of one chat whose finals the platform refused
// (`refuse(true)`: for the bot's credentials, kept for the outbox at once),
// the server stopped (SIGTERM) or killed (SIGKILL), then started with them
// taken again (`refuse(false)`): each turn's stored reply reaches the chat
// once, none another's, in the order of the turns. With `again`, a start
// while the platform still refuses comes between, ended the same way once
// it tried them. `finals` reads the final texts the chat got from a mark on
// (`mark`: the platform's own, unless given).
template <class Platform>
void expect_held_finals_each_arrive_once(
    const char* name, const std::function<void(Platform&, bool)>& refuse,
    const std::function<std::vector<std::string>(const Platform&, std::size_t)>& finals,
    std::function<std::size_t(const Platform&)> mark = {}, bool again = false) {
  if (!mark) mark = [](const Platform& p) { return p.mark(); };
  struct Run {
    int turns;
    bool stopped_during_start;
  };
  std::vector<Run> runs = {{2, false}, {3, false}};
  if (again) runs = {{2, false}, {2, true}, {3, true}};
  for (const int sig : {SIGTERM, SIGKILL}) {
    for (const Run& run : runs) {
      const int turns = run.turns;
      const std::string tag = fmt::format("{}-{}{}", sig == SIGTERM ? "term" : "kill", turns,
                                          run.stopped_during_start ? "-again" : "");
      SCOPED_TRACE(tag);
      ChatRoad road(chat_row<Platform>(name));
      auto& platform = static_cast<Platform&>(*road.platform);
      ASSERT_NO_FATAL_FAILURE(road.bring_up());
      ASSERT_NO_FATAL_FAILURE(road.pair());
      refuse(platform, true);
      const auto held = [&] {
        const auto text = road.open_replies_text();
        int n = 0;
        for (auto at = text.find("\"undelivered\":true"); at != std::string::npos;
             at = text.find("\"undelivered\":true", at + 1))
          ++n;
        return n;
      };
      for (int i = 1; i <= turns; ++i) {
        road.llm.push(ScriptedReply::text_reply(fmt::format("own reply {} of {}", i, tag)));
        platform.say(fmt::format("question {}", i));
        ASSERT_TRUE(wait_until([&] { return held() == i; }, 60s)) << road.open_replies_text();
      }
      end_server(road, sig);
      if (run.stopped_during_start) {
        ASSERT_NO_FATAL_FAILURE(stop_during_the_start(road, sig));
      }
      refuse(platform, false);
      const auto from = mark(platform);
      platform.after_stop(road);
      ASSERT_NO_FATAL_FAILURE(road.server.start());
      // (A platform counts its connections from the first start: the finals
      // arriving say the bot is back.)
      if (!run.stopped_during_start) {
        ASSERT_NO_FATAL_FAILURE(platform.expect_back(road));
      }
      const auto got = [&] { return fmt::format("{}", fmt::join(finals(platform, from), " | ")); };
      const auto sent = [&](const std::string& text) {
        const auto texts = finals(platform, from);
        return std::ranges::count(texts, text);
      };
      for (int i = 1; i <= turns; ++i)
        EXPECT_TRUE(wait_until([&] { return sent(fmt::format("own reply {} of {}", i, tag)) >= 1; }, 60s))
            << i << ": " << got();
      ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
      for (int i = 1; i <= turns; ++i) EXPECT_EQ(sent(fmt::format("own reply {} of {}", i, tag)), 1) << i;
      std::vector<std::string> in_turn_order;
      for (int i = 1; i <= turns; ++i) in_turn_order.push_back(fmt::format("own reply {} of {}", i, tag));
      EXPECT_EQ(finals(platform, from), in_turn_order) << got();
      road.server.stop();
    }
  }
}

// The same on Weixin, whose replies go whole as new messages (refused for
// the expired session).
TEST(WeixinRoadProcess, HeldRepliesOfOneChatEachArriveOnceWithTheirOwnTextAfterAStopOrACrash) {
  expect_held_finals_each_arrive_once<WeixinPlatform>(
      "weixin-held", [](WeixinPlatform& p, bool refuse) { p.weixin.expire_sends(refuse); },
      [](const WeixinPlatform& p, std::size_t from) { return p.texts_from(from); }, {}, true);
}

// A reply the service refuses over its frequency limit is sent again, once
// the limit passes, with the sender's latest context token: the one of a
// message that came while it waited, not the refused send's.
TEST(WeixinRoadProcess, AReplyRefusedOverTheFrequencyLimitIsSentAgainWithTheSendersLatestContext) {
  ChatRoad road(chat_row<WeixinPlatform>("weixin-limit"));
  auto& platform = static_cast<WeixinPlatform&>(*road.platform);
  auto& weixin = platform.weixin;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  const auto from = platform.mark();
  const auto sent = [&](const std::string& text, bool refused) {
    std::vector<WeixinPlatform::StandIn::Send> out;
    for (const auto& send : weixin.sends_in_order())
      if (send.text == text && send.refused == refused) out.push_back(send);
    return out;
  };
  weixin.limit_sends(true);
  road.llm.push(ScriptedReply::text_reply("the first reply"));
  road.llm.push(ScriptedReply::text_reply("the second reply"));
  platform.say("the first question");
  const auto first_context = weixin.latest_context();
  ASSERT_TRUE(wait_until([&] { return !sent("the first reply", true).empty(); }, 60s))
      << backend_log_text(road.server.data() / "logs");
  EXPECT_EQ(sent("the first reply", true).front().context, first_context);

  // The next message is handed to the bot while its reply waits: the poll
  // after it asks from the cursor past it.
  platform.say("the second question");
  const auto second_context = weixin.latest_context();
  const auto past_it = "cursor-" + second_context.substr(4);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& poll : weixin.requests("/ilink/bot/getupdates"))
          if (json_of(poll.body).value("get_updates_buf", "") == past_it) return true;
        return false;
      },
      60s));
  weixin.limit_sends(false);

  for (const auto* text : {"the first reply", "the second reply"}) {
    ASSERT_TRUE(wait_until([&] { return !sent(text, false).empty(); }, 120s))
        << text << "\n"
        << backend_log_text(road.server.data() / "logs");
    EXPECT_EQ(sent(text, false).size(), 1U) << text;
    EXPECT_EQ(sent(text, false).front().context, second_context) << text;
    EXPECT_EQ(sent(text, false).front().to, std::string(WeixinPlatform::kUser)) << text;
  }
  // Counted as sent again, not as lost: each stored reply sent once.
  EXPECT_EQ(platform.tally(from).lost_replies, 0);
  EXPECT_EQ(road.stored_replies_by_chat(), (std::map<std::string, int>{{WeixinPlatform::kUser, 2}}));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  road.server.stop();
}

// Weixin's kept cursor: a row spoiled while the server is down (not text)
// is set aside at the start, with a log line, and the poll goes on from the
// empty cursor; the bot enabled again with another account's login polls
// from the empty cursor, never the first account's, and enabled once more
// with the first account's goes on from the cursor that account kept.
// After each the chat's next message is answered.
TEST(WeixinRoadProcess,
     AnUnreadableCursorAndAnotherAccountPollFromTheEmptyCursorAndTheFirstAccountFromItsOwn) {
  ChatRoad road(chat_row<WeixinPlatform>("weixin-cursor"));
  auto& platform = static_cast<WeixinPlatform&>(*road.platform);
  auto& weixin = platform.weixin;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  const auto db_path = road.server.data() / "mirbex-backend.db";
  // The cursor row of the plugin's account, as text ("" while none).
  const auto kept_row = [&](const std::string& account = WeixinPlatform::StandIn::kAccount) {
    auto db = mirbex::db::Database::open(db_path);
    if (!db) return std::string();
    auto row = db->query_scalar<std::optional<std::string>>(
        "SELECT CAST(cursor AS TEXT) FROM channel_platform_cursors WHERE plugin_id = ? AND account = ?",
        road.plugin_id, account);
    return row && *row && **row ? ***row : std::string();
  };
  const auto first_poll_from = [&](std::size_t mark) -> std::optional<std::string> {
    const auto polls = weixin.requests("/ilink/bot/getupdates");
    if (polls.size() <= mark) return std::nullopt;
    return json_of(polls[mark].body).value("get_updates_buf", "?");
  };
  const auto answered = [&](const std::string& question, const std::string& reply) {
    road.llm.push(ScriptedReply::text_reply(reply));
    const auto from = platform.mark();
    platform.say_in(0, 0, question);
    return wait_until(
        [&] {
          const auto texts = platform.texts_from(from);
          return std::ranges::find(texts, reply) != texts.end();
        },
        60s);
  };
  ASSERT_TRUE(wait_until([&] {
    return kept_row().find(WeixinPlatform::StandIn::kAccount) != std::string::npos;
  })) << kept_row();

  road.server.stop();
  {
    auto db = mirbex::db::Database::open(db_path);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute("UPDATE channel_platform_cursors SET cursor = X'00FF' WHERE plugin_id = ?",
                            road.plugin_id));
  }
  auto mark = weixin.requests("/ilink/bot/getupdates").size();
  ASSERT_NO_FATAL_FAILURE(road.server.start());
  ASSERT_TRUE(wait_until([&] { return first_poll_from(mark).has_value(); }, 60s));
  EXPECT_EQ(*first_poll_from(mark), "");
  EXPECT_NE(
      backend_log_text(road.server.data() / "logs").find("WeChat kept cursor cannot be read, set aside"),
      std::string::npos);
  {
    auto db = mirbex::db::Database::open(db_path);
    ASSERT_TRUE(db.has_value());
    auto aside = db->query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM channel_platform_cursors WHERE plugin_id LIKE ? || '.unreadable.%'",
        road.plugin_id);
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->value_or(0), 1);
  }
  ASSERT_TRUE(answered("after the spoiled cursor", "answered after the spoiled cursor"));
  ASSERT_TRUE(wait_until([&] {
    return kept_row().find(WeixinPlatform::StandIn::kAccount) != std::string::npos;
  })) << kept_row();

  // Another account's login: its bot starts from the empty cursor.
  const auto disabled = road.server.send(
      RequestBuilder::post("/api/channel/plugins/disable").json(Json{{"plugin_id", road.plugin_id}}.dump()));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  mark = weixin.requests("/ilink/bot/getupdates").size();
  const auto enabled = road.enable(Json{{"account_id", "bot-acc-2@im.bot"},
                                        {"bot_token", WeixinPlatform::StandIn::kToken},
                                        {"baseUrl", weixin.base()}});
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(wait_until([&] { return first_poll_from(mark).has_value(); }, 60s));
  EXPECT_EQ(*first_poll_from(mark), "");
  ASSERT_TRUE(answered("as the other account", "answered as the other account"));
  ASSERT_TRUE(wait_until([&] { return !kept_row("bot-acc-2@im.bot").empty(); }))
      << kept_row("bot-acc-2@im.bot");

  // Back to the first account: it goes on from its own cursor.
  const std::string first_kept = json_of(kept_row()).value("cursor", "?");
  EXPECT_NE(first_kept, "?") << kept_row();
  const auto disabled_again = road.server.send(
      RequestBuilder::post("/api/channel/plugins/disable").json(Json{{"plugin_id", road.plugin_id}}.dump()));
  ASSERT_EQ(disabled_again.status, 200) << disabled_again.body;
  mark = weixin.requests("/ilink/bot/getupdates").size();
  const auto back = road.enable(Json{{"account_id", WeixinPlatform::StandIn::kAccount},
                                     {"bot_token", WeixinPlatform::StandIn::kToken},
                                     {"baseUrl", weixin.base()}});
  ASSERT_EQ(back.status, 200) << back.body;
  ASSERT_TRUE(wait_until([&] { return first_poll_from(mark).has_value(); }, 60s));
  EXPECT_EQ(*first_poll_from(mark), first_kept);
  ASSERT_TRUE(answered("as the first account again", "answered as the first account again"));
  road.server.stop();
}

// On Lark, whose reply is a card updated in place (refused as for a reset
// app secret).
TEST(LarkRoadProcess, HeldFinalCardsOfOneChatEachArriveOnceWithTheirOwnTextAfterAStopOrACrash) {
  expect_held_finals_each_arrive_once<LarkPlatform>(
      "lark-held", [](LarkPlatform& p, bool refuse) { p.refuse_finals(refuse); },
      [](const LarkPlatform& p, std::size_t from) { return p.finals_from(from); }, {}, true);
}

// On DingTalk, whose reply is an AI card streamed and finalised (refused as
// for a reset app secret).
TEST(DingtalkRoadProcess, HeldFinalCardsOfOneChatEachArriveOnceWithTheirOwnTextAfterAStopOrACrash) {
  expect_held_finals_each_arrive_once<DingtalkPlatform>(
      "dingtalk-held", [](DingtalkPlatform& p, bool refuse) { p.refuse_finals(refuse); },
      [](const DingtalkPlatform& p, std::size_t from) { return p.finals_from(from); }, {}, true);
}

// On WeCom, whose reply is a stream answering its callback (every closing
// frame refused as over the frequency limit): a callback of the connection
// before cannot be answered any more, so each stored reply comes as a
// message of its own.
TEST(WecomRoadProcess, HeldFinalsOfOneChatEachArriveOnceWithTheirOwnTextAfterAStopOrACrash) {
  expect_held_finals_each_arrive_once<WecomPlatform>(
      "wecom-held", [](WecomPlatform& p, bool refuse) { p.wecom.refuse(0, refuse ? 1'000'000 : 0); },
      [](const WecomPlatform& p, std::size_t from) {
        auto texts = p.wecom.finals_since(from);
        for (auto& text : texts) text = without_labels(text);
        return texts;
      },
      [](const WecomPlatform& p) { return p.wecom.frames_received(); });
}

// A WeCom outage of every send (each frame answered 45009 while the long
// connection works): each turn's final, refused through the retries as
// the closing frame and again as a message of its own, is kept for the
// outbox (the next turn's waiting behind it, in turn order), and no
// placeholder note goes without it. The status says error
// throughout. Then the server is stopped (SIGTERM), killed (SIGKILL) or
// left running while WeCom takes replies again: each turn's stored reply
// reaches the chat once.
// (One test per way the outage ends. The retries of every refused send,
// minutes of them, run on the server's chat clock sped up ten times: the
// Test build's knob.)
class WecomOutage : public ::testing::TestWithParam<int> {};

constexpr std::string_view kFastChatClock = "MIRBEX_TEST_CLOCK_SPEED=10";

TEST_P(WecomOutage, EachFinalOfAnOutageOfEverySendIsShownOnceAfterIt) {
  constexpr int kTurns = 2;
  {
    const int sig = GetParam();
    const std::string tag = sig == SIGTERM ? "term" : sig == SIGKILL ? "kill" : "running";
    ChatRoad road(chat_row<WecomPlatform>("wecom-outage"), {std::string(kFastChatClock)});
    auto& platform = static_cast<WecomPlatform&>(*road.platform);
    auto& wecom = platform.wecom;
    ASSERT_NO_FATAL_FAILURE(road.bring_up());
    ASSERT_NO_FATAL_FAILURE(road.pair());
    const auto outage_from = wecom.frames_received();
    wecom.refuse(1'000'000, 1'000'000);
    const auto held = [&] {
      const auto text = road.open_replies_text();
      int n = 0;
      for (auto at = text.find("\"undelivered\":true"); at != std::string::npos;
           at = text.find("\"undelivered\":true", at + 1))
        ++n;
      return n;
    };
    const auto status = [&] { return plugin_entry(road.server, "wecom").value("status", ""); };
    // Each turn after the one before ended (its final left to be finished).
    for (int i = 1; i <= kTurns; ++i) {
      road.llm.push(ScriptedReply::text_reply(fmt::format("own reply {} of {}", i, tag)));
      platform.say(fmt::format("question {}", i));
      ASSERT_TRUE(wait_until([&] { return held() == i; }, 60s)) << road.open_replies_text();
    }
    // Refused at once: failing from the first answer on, through the outage.
    ASSERT_TRUE(wait_until([&] { return status() == "error"; }, 60s)) << status();
    int samples = 0;
    int running = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          ++samples;
          if (status() != "error") ++running;
          // The first refused through the retries; the next waits behind it
          // (a chat's finals go in turn order).
          return log_lines(road, "channel reply not delivered yet, kept for the outbox") +
                     log_lines(road, "reply waits behind the chat's held replies, kept for the outbox") >=
                 kTurns;
        },
        300s))
        << backend_log_text(road.server.data() / "logs");
    EXPECT_EQ(running, 0) << samples;
    EXPECT_TRUE(wecom.finals_since(outage_from).empty());
    const auto from = wecom.frames_received();
    if (sig != 0) {
      end_server(road, sig);
      wecom.refuse(0, 0);
      platform.after_stop(road);
      ASSERT_NO_FATAL_FAILURE(road.server.start());
      ASSERT_NO_FATAL_FAILURE(platform.expect_back(road));
    } else {
      wecom.refuse(0, 0);
    }
    const auto finals = [&] {
      auto texts = wecom.finals_since(from);
      for (auto& text : texts) text = without_labels(text);
      return texts;
    };
    const auto sent = [&](const std::string& text) { return std::ranges::count(finals(), text); };
    for (int i = 1; i <= kTurns; ++i)
      EXPECT_TRUE(wait_until([&] { return sent(fmt::format("own reply {} of {}", i, tag)) >= 1; }, 300s))
          << i << ": " << fmt::format("{}", fmt::join(finals(), " | "));
    ASSERT_TRUE(wait_until([&] { return road.replies_closed(); }, 120s)) << road.open_replies_text();
    for (int i = 1; i <= kTurns; ++i) EXPECT_EQ(sent(fmt::format("own reply {} of {}", i, tag)), 1) << i;
    // The note says the reply follows: only beside a reply sent so.
    EXPECT_EQ(finals().size(), static_cast<std::size_t>(kTurns))
        << fmt::format("{}", fmt::join(finals(), " | "));
    EXPECT_EQ(plugin_entry(road.server, "wecom").value("status", ""), "running");
    road.server.stop();
  }
}

INSTANTIATE_TEST_SUITE_P(WecomRoadProcess, WecomOutage, ::testing::Values(SIGTERM, SIGKILL, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM   ? std::string("Sigterm")
                                  : info.param == SIGKILL ? std::string("Sigkill")
                                                          : std::string("NoStop");
                         });

// WeCom answers out of the frames' order (latest first), the reply's
// closing frame refused once as over the rate: the refusal reaches the
// closing frame, which is written again, and the reply ends whole.
TEST(WecomRoadProcess, AnswersOutOfOrderStillEndTheReply) {
  ChatRoad road(chat_row<WecomPlatform>("wecom-order"));
  auto& wecom = static_cast<WecomPlatform&>(*road.platform).wecom;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  wecom.answer_latest_first();
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    wecom.refuse(0, 1);
    const auto refused_before = wecom.refused();
    const auto [from, final_reply] = road.turn({"in ", "any ", "order"}, fmt::format("turn {}", turn));
    ASSERT_TRUE(final_reply) << wecom.all_received();
    EXPECT_TRUE(final_reply->text.starts_with("in any order\n\n[")) << final_reply->text;
    EXPECT_EQ(wecom.refused(), refused_before + 1);
  }
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  road.server.stop();
}

// An edit's answer held (late): the reply's closing frame waits for it,
// however late (nothing in an answer tells the edit's from the close's);
// once it is let go the close goes, is refused as over the rate, is written
// again and taken, and the chat shows the final once.
TEST(WecomRoadProcess, AClosingFrameAfterAnEditsLateAnswerIsRefusedWrittenAgainAndShownOnce) {
  ChatRoad road(chat_row<WecomPlatform>("wecom-late"));
  auto& wecom = static_cast<WecomPlatform&>(*road.platform).wecom;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  ScriptedReply reply;
  reply.text = word_pieces(300, 1);
  std::string expected;
  for (const auto& piece : reply.text) expected += piece;
  road.llm.push(reply);
  wecom.refuse(0, 1);
  wecom.hold_next_edit();
  const auto refused_before = wecom.refused();
  const auto from = wecom.frames_received();
  road.platform->say("answer late");
  ASSERT_TRUE(wait_until([&] { return wecom.held() == 1; }, 60s)) << wecom.all_received();
  EXPECT_EQ(wecom.refused(), refused_before);
  wecom.release_held();
  ASSERT_TRUE(wait_until([&] { return wecom.refused() == refused_before + 1; }, 60s)) << wecom.all_received();
  ASSERT_TRUE(wait_until([&] { return !wecom.finals_since(from).empty() && road.replies_closed(); }, 60s))
      << road.open_replies_text() << wecom.all_received();
  const auto finals = wecom.finals_since(from);
  ASSERT_EQ(finals.size(), 1U) << wecom.all_received();
  EXPECT_TRUE(finals[0].starts_with(expected)) << finals[0];
  EXPECT_EQ(plugin_entry(road.server, "wecom").value("status", ""), "running");
  road.server.stop();
}

// WeCom answers every write twice (its subscription too), each reply's
// closing frame refused once as over the rate: an earlier frame's second
// answer is never taken for the closing frame's, so every stream is closed,
// once.
TEST(WecomRoadProcess, AnswersSentTwiceStillCloseEveryStreamOnce) {
  ChatRoad road(chat_row<WecomPlatform>("wecom-twice"));
  auto& wecom = static_cast<WecomPlatform&>(*road.platform).wecom;
  wecom.answer_twice();
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    wecom.refuse(0, 1);
    const auto refused_before = wecom.refused();
    const auto [from, final_reply] = road.turn({"twice ", "over"}, fmt::format("turn {}", turn));
    ASSERT_TRUE(final_reply) << wecom.all_received();
    EXPECT_TRUE(final_reply->text.starts_with("twice over\n\n[")) << final_reply->text;
    EXPECT_EQ(wecom.refused(), refused_before + 1);
    int closed = 0;
    for (const auto& frame : wecom.replies_to(final_reply->body.get<std::string>()))
      closed += frame["body"]["stream"].value("finish", false) ? 1 : 0;
    EXPECT_EQ(closed, 1) << wecom.all_received();
  }
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  road.server.stop();
}

// WeCom refuses the replies' last frames for now (45009) while its long
// connection flaps. The first connection's refusals never reach the server
// (their answers held, the connection dropped); the frames go again on the
// second, whose refusals come (each that write's own), and that connection
// is dropped too; the third takes them. Every chat's final arrives, taken
// once, and none was counted delivered on a refusal: each reply is over
// only once WeCom took its last frame.
TEST(WecomRoadProcess, FinalsRefusedWhileTheConnectionFlapsAreEachDeliveredOnceTaken) {
  constexpr int kChats = 6;
  ChatRoad road(chat_row<WecomPlatform>("wecom-flap"));
  auto& platform = static_cast<WecomPlatform&>(*road.platform);
  auto& wecom = platform.wecom;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  for (int c = 0; c < kChats; ++c) ASSERT_NO_FATAL_FAILURE(road.pair_user(c, c));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  // The final frames refused on the connections from frame `mark` on, by
  // request id.
  const auto refused_since = [&](std::size_t mark) {
    std::set<std::string> out;
    for (const auto& [frame, refused] : wecom.frames_since(mark)) {
      const bool last =
          frame.value("cmd", "") == "aibot_send_msg" ||
          frame.value("body", Json::object()).value("stream", Json::object()).value("finish", false);
      if (refused && last) out.insert(frame.value("headers", Json::object()).value("req_id", ""));
    }
    return out;
  };
  const auto reconnected = [&](std::size_t subscriptions) {
    return wait_until([&] { return wecom.subscriptions() > subscriptions; }, 60s);
  };
  const auto from = platform.finals_mark();
  std::vector<std::string> texts;
  wecom.refuse(0, 1'000'000);
  wecom.hold_final_answers();
  for (int c = 0; c < kChats; ++c) {
    texts.push_back(fmt::format("the reply through the flaps {}", c));
    road.llm.push(ScriptedReply::text_reply(texts.back()));
    platform.say_in(c, c, fmt::format("question {}", c));
  }
  // Each chat's last frame written, its refusal held on the connection.
  ASSERT_TRUE(
      wait_until([&] { return wecom.final_answers_held().size() == static_cast<std::size_t>(kChats); }, 120s))
      << wecom.all_received();
  auto subscriptions = wecom.subscriptions();
  auto mark = wecom.frames_received();
  wecom.drop();
  ASSERT_TRUE(reconnected(subscriptions));
  // Written again on the next connection, each refused there.
  ASSERT_TRUE(
      wait_until([&] { return refused_since(mark).size() == static_cast<std::size_t>(kChats); }, 120s))
      << wecom.all_received();
  subscriptions = wecom.subscriptions();
  wecom.drop();
  wecom.refuse(0, 0);
  ASSERT_TRUE(reconnected(subscriptions));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text() << wecom.all_received();
  std::map<std::string, int> taken_in;
  std::vector<std::string> taken;
  for (const auto& final_sent : platform.sent_finals(from)) {
    if (final_sent.answer != FinalAnswer::Taken) continue;
    ++taken_in[final_sent.chat];
    taken.push_back(final_sent.text);
  }
  std::ranges::sort(taken);
  EXPECT_EQ(taken, texts) << wecom.all_received();
  for (int c = 0; c < kChats; ++c) EXPECT_EQ(taken_in[platform.chat_key(c, c)], 1) << c;
  EXPECT_EQ(log_lines(road, "counted delivered"), 0) << backend_log_text(road.server.data() / "logs");
  EXPECT_TRUE(
      wait_until([&] { return plugin_entry(road.server, "wecom").value("status", "") == "running"; }));
  road.server.stop();
}

// The figures of two manual runs against WeCom under load, timed, so run
// only when asked (each size from the environment): MIRBEX_WECOM_FLAP_FINALS
// chats, one turn each, while WeCom refuses the replies' last frames for
// 1.5 s of every 4.5 s, answers 0 to 1.5 s late, and its long connection is
// replaced twice; MIRBEX_WECOM_DRAIN_FINALS finals held for the outbox, then
// drained with answers 0 to 6 s late and the server stopped (SIGTERM)
// during the drain and started again. Each prints what arrived: every final
// once, none counted delivered that WeCom refused, none repeated by the
// stop.
struct WecomFigure {
  explicit WecomFigure(const char* tag) : road(chat_row<WecomPlatform>(tag)) {}
  WecomPlatform& platform() { return static_cast<WecomPlatform&>(*road.platform); }
  // Each chat's finals WeCom took from `from` on, by chat.
  std::map<std::string, int> taken(std::size_t from) {
    std::map<std::string, int> out;
    for (const auto& sent : platform().sent_finals(from))
      if (sent.answer == FinalAnswer::Taken) ++out[sent.chat];
    return out;
  }
  void report(const char* what, int chats, std::size_t from) {
    const auto by_chat = taken(from);
    // A copy more is one the bot could not tell from a frame not taken:
    // one for each write of its final taken whose connection dropped before
    // its answer.
    const auto dropped = platform().wecom.taken_finals_unanswered_at_drop();
    int once = 0, twice = 0, thrice = 0, unexplained = 0, writes_dropped = 0, chats_dropped = 0;
    for (const auto& [chat, n] : by_chat) {
      (n == 1 ? once : twice) += 1;
      thrice += n >= 3 ? 1 : 0;
      const auto it = dropped.find(chat);
      const int lost_answers = it == dropped.end() ? 0 : it->second;
      unexplained += std::max(0, n - 1 - lost_answers);
      if (n >= 3 && thrice == 1) std::printf("(drops at%s s)\n", platform().wecom.drop_times().c_str());
      if (n >= 3)
        std::printf("%s shown %d times:%s\n", chat.c_str(), n, platform().wecom.final_writes(chat).c_str());
    }
    for (const auto& [chat, n] : dropped) {
      writes_dropped += n;
      chats_dropped += 1;
    }
    const int lost = chats - static_cast<int>(by_chat.size());
    std::printf(
        "%s: %d finals, %d delivered once, %d more than once (%d three times or more), %d not delivered, %d "
        "counted delivered; %d taken final writes of %d chats had their connection dropped before their "
        "answer, %d copies beyond those\n",
        what, chats, once, twice, thrice, lost, log_lines(road, "counted delivered"), writes_dropped,
        chats_dropped, unexplained);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(unexplained, 0);
  }
  ChatRoad road;
};

TEST(WecomRoadProcess, FiguresOfFinalsThroughFlappingRefusalsAndLateAnswers) {
  const int chats = size_from_env("MIRBEX_WECOM_FLAP_FINALS", 0);
  if (chats == 0) GTEST_SKIP() << "a manual figure: MIRBEX_WECOM_FLAP_FINALS=<chats>";
  WecomFigure figure("wecom-flap-figure");
  auto& wecom = figure.platform().wecom;
  ASSERT_NO_FATAL_FAILURE(figure.road.bring_up());
  for (int c = 0; c < chats; ++c) ASSERT_NO_FATAL_FAILURE(figure.road.pair_user(c, c));
  figure.road.llm.set_fallback(ScriptedReply::text_reply("a reply through the flaps"));
  const auto from = figure.platform().finals_mark();
  // (MIRBEX_WECOM_FLAP_LATE_MS: how late the answers come at most, 1500 by
  // default; MIRBEX_WECOM_FLAP_DROPS: how often the connection is dropped,
  // MIRBEX_WECOM_FLAP_DROP_EVERY_S seconds apart, 2 and 5 by default.)
  wecom.answer_late(std::chrono::milliseconds(size_from_env("MIRBEX_WECOM_FLAP_LATE_MS", 1500)));
  const int drops = size_from_env("MIRBEX_WECOM_FLAP_DROPS", 2);
  const std::chrono::seconds drop_every(size_from_env("MIRBEX_WECOM_FLAP_DROP_EVERY_S", 5));
  const auto asked = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread flap([&] {
    while (!done.load()) {
      wecom.refuse(0, 1'000'000);
      std::this_thread::sleep_for(1500ms);
      wecom.refuse(0, 0);
      std::this_thread::sleep_for(3000ms);
    }
  });
  for (int c = 0; c < chats; ++c) figure.platform().say_in(c, c, fmt::format("question {}", c));
  // (Dropped beside the watch below, so that it sees each chat's first
  // final when it comes.)
  const auto since_asked = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  };
  // When each drop came (seconds after the questions).
  std::mutex dropped_mutex;
  std::vector<double> dropped_at;
  std::thread dropper([&] {
    for (int replaced = 0; replaced < drops; ++replaced) {
      std::this_thread::sleep_for(drop_every);
      wecom.drop();
      std::lock_guard hold(dropped_mutex);
      dropped_at.push_back(since_asked());
    }
  });
  // When the last chat first got its final, and when the last copy of any
  // final came (seconds after the questions).
  std::set<std::string> got;
  double last_first = 0;
  double last_copy = 0;
  int copies = 0;
  const bool closed = wait_until(
      [&] {
        const auto by_chat = figure.taken(from);
        int now_copies = 0;
        for (const auto& [chat, n] : by_chat) {
          now_copies += n;
          if (got.insert(chat).second) last_first = since_asked();
        }
        if (now_copies > std::exchange(copies, now_copies)) last_copy = since_asked();
        return static_cast<int>(got.size()) == chats && figure.road.replies_closed();
      },
      1800s);
  const double over = since_asked();
  dropper.join();
  // The return: the connection back after the last drop before the last
  // final.
  double returned = 0;
  std::string drop_times;
  for (const double at : dropped_at) {
    drop_times += fmt::format(" {:.1f}", at);
    if (at <= last_copy) returned = at;
  }
  std::printf(
      "flapping: drops at%s s; the last chat's first final %.1f s after the questions, the last copy of any "
      "final %.1f s (%.1f s after the last drop before it), every reply over at %.1f s\n",
      drop_times.c_str(), last_first, last_copy, last_copy - returned, over);
  done.store(true);
  flap.join();
  EXPECT_TRUE(closed) << figure.road.open_replies_text();
  figure.report("flapping", chats, from);
  figure.road.server.stop();
}

TEST(WecomRoadProcess, FiguresOfAStopDuringTheDrainWithLateAnswers) {
  const int chats = size_from_env("MIRBEX_WECOM_DRAIN_FINALS", 0);
  if (chats == 0) GTEST_SKIP() << "a manual figure: MIRBEX_WECOM_DRAIN_FINALS=<chats>";
  WecomFigure figure("wecom-drain-figure");
  auto& platform = figure.platform();
  auto& wecom = platform.wecom;
  ASSERT_NO_FATAL_FAILURE(figure.road.bring_up());
  for (int c = 0; c < chats; ++c) ASSERT_NO_FATAL_FAILURE(figure.road.pair_user(c, c));
  figure.road.llm.set_fallback(ScriptedReply::text_reply("a reply held for the drain"));
  wecom.answer_late(6000ms);
  wecom.refuse(0, 1'000'000);
  for (int c = 0; c < chats; ++c) platform.say_in(c, c, fmt::format("question {}", c));
  ASSERT_TRUE(wait_until([&] { return figure.road.held_finals() == chats; }, 1800s))
      << figure.road.open_replies_text();
  const auto from = platform.finals_mark();
  wecom.refuse(0, 0);
  ASSERT_TRUE(wait_until([&] { return static_cast<int>(figure.taken(from).size()) >= chats / 4; }, 600s));
  end_server(figure.road, SIGTERM);
  platform.after_stop(figure.road);
  ASSERT_NO_FATAL_FAILURE(figure.road.server.start());
  ASSERT_NO_FATAL_FAILURE(platform.expect_back(figure.road));
  EXPECT_TRUE(wait_until([&] { return figure.road.replies_closed(); }, 1800s))
      << figure.road.open_replies_text();
  figure.report("stopped during the drain", chats, from);
  figure.road.server.stop();
}

// With no model chosen for Lark chats, a paired user's image message is a
// turn of the engine on the desktop's default model, its text naming the
// image: no failed send in the chat.
TEST(LarkRoadProcess, AnImageWithNoModelChosenIsATurnOnTheDefaultModel) {
  ChatRoad road(chat_row<LarkPlatform>("lark-image"));
  auto& lark = static_cast<LarkPlatform&>(*road.platform);
  ASSERT_NO_FATAL_FAILURE(road.bring_up(false));
  ASSERT_NO_FATAL_FAILURE(road.pair());

  engine_agent::testing::ScriptedReply reply;
  reply.text = {"a fine picture"};
  road.llm.push(reply);
  auto image = lark_road::lark_message("2", "");
  Json event = json_of(image.payload);
  event["event"]["message"]["message_type"] = "image";
  event["event"]["message"]["content"] = Json{{"image_key", "img_v2_road"}}.dump();
  image.payload = event.dump();
  const auto before = lark.mark();
  lark.send(image);
  const auto turn = lark.final_card_from(before);
  ASSERT_TRUE(turn) << lark.mark();
  ASSERT_NO_FATAL_FAILURE(lark.expect_card_updated_in_place(before));
  EXPECT_NE(turn->back().text.find("a fine picture"), std::string::npos) << turn->back().text;
  for (const auto& card : *turn) EXPECT_EQ(card.text.find("❌"), std::string::npos) << card.text;
  const auto requests = road.llm.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().body.value("model", ""), "stand-in-model");
  EXPECT_NE(requests.back().body.dump().find("[Image]"), std::string::npos) << requests.back().body.dump();
  lark.line.release_all();
  road.server.stop();
}

}  // namespace chat_road_tests
