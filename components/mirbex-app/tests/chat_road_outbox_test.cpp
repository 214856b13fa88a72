// Held chat replies on the real mirbex-core executable, through Telegram's
// stand-in (chat_road.hpp): the finals of many chats held while the
// platform refuses them reach their chats once each, in each chat's turn
// order, after a stop or a crash; a stop in the middle of their drain shows
// none twice; a reply stored whole whose placeholder the platform was still
// refusing at a stop arrives whole after it, not marked interrupted.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "chat_road_held_finals.hpp"
#include "chat_road_platforms.hpp"

namespace chat_road_outbox_tests {

using namespace mirbex;
using namespace mirbex::app::testing::e2e;
using namespace mirbex::app::testing::e2e::road;
using mirbex::app::testing::backend_log_text;
using namespace std::chrono_literals;

// The size run here: 300 finals over 100 chats keeps a run within CI's
// minute on two loaded CPUs. The drain of 5,000 over 1,000 chats is
// channel_bridge_bench's; raise these two to try it on real processes.
constexpr int kChats = 100;
constexpr int kRounds = 3;  // finals held in each chat
constexpr int kHeld = kChats * kRounds;

constexpr std::string_view kInterrupted = "This reply was interrupted";

int log_lines(const ChatRoad& road, std::string_view line) {
  const std::string log = backend_log_text(road.server.data() / "logs");
  int n = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

// The finals the server holds for the outbox right now.
int held_finals(const ChatRoad& road) {
  const auto text = road.open_replies_text();
  int n = 0;
  for (auto at = text.find("\"undelivered\":true"); at != std::string::npos;
       at = text.find("\"undelivered\":true", at + 1))
    ++n;
  return n;
}

// A Telegram road whose kChats chats each hold kRounds finals the platform
// refused (a revoked token: kept for the outbox at once). A final edits its
// turn's placeholder, or is sent as a message of its own where the turn
// ended before its placeholder was placed.
class HeldFinals {
 public:
  HeldFinals() : road(chat_row<TelegramPlatform>("telegram-outbox")), api(static_cast<TelegramPlatform&>(*road.platform).api) {}

  void hold() {
    road.llm.set_recording(false);
    // (A reply nobody asked for would say so in a chat.)
    road.llm.set_fallback(ScriptedReply::text_reply("a reply of no round"));
    ASSERT_NO_FATAL_FAILURE(road.bring_up());
    for (int chat = 0; chat < kChats; ++chat) ASSERT_NO_FATAL_FAILURE(road.pair_user(chat, chat));
    ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
    api.refuse_finals(true);
    // A round at a time: a chat's next message while its turn runs would
    // join that turn.
    for (int round = 1; round <= kRounds; ++round) {
      for (int chat = 0; chat < kChats; ++chat) road.llm.push(ScriptedReply::text_reply(round_reply(round)));
      for (int chat = 0; chat < kChats; ++chat)
        road.platform->say_in(chat, chat, fmt::format("question {}", round));
      ASSERT_TRUE(wait_until([&] { return held() == kChats * round; }, 120s))
          << held() << " held of " << kChats * round << "\n"
          << backend_log_text(road.server.data() / "logs");
    }
  }

  int held() const { return held_finals(road); }

  // The finals (sends or edits with the reply's buttons) from call `from`
  // on, in the order the platform got them: those it took or, with `sent`,
  // also those it refused as changing nothing (the same final sent again).
  std::vector<HeldFinal> finals(std::size_t from, bool sent = false) const {
    return held_finals_from(api, from, kRounds, sent);
  }
  // The held finals arrived from `from` on, each counted once.
  std::size_t arrived(std::size_t from) const { return shown_by_chat_and_round(finals(from)).size(); }

  // Waits until every held final arrived from `from` on and none is held
  // any more, then checks them (expect_each_once_in_order).
  void expect_all_arrived(std::size_t from) const {
    ASSERT_TRUE(wait_until([&] { return arrived(from) == std::size_t{kHeld}; }, 180s))
        << arrived(from) << " of " << kHeld << " arrived\n"
        << backend_log_text(road.server.data() / "logs");
    ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
    expect_each_once_in_order(from);
  }

  // Every held final arrived from `from` on exactly once (none sent again,
  // not even one the platform refused as unchanged), with its own round's
  // text, each chat's in the order of its turns, and nothing else.
  void expect_each_once_in_order(std::size_t from) const {
    std::map<std::pair<std::string, int>, int> shown;
    int foreign = 0;
    for (const auto& f : finals(from, true)) {
      if (f.round == 0) ++foreign;
      ++shown[{f.chat, f.round}];
    }
    int twice = 0;
    for (const auto& [final, n] : shown) twice += n > 1 && final.second > 0 ? n - 1 : 0;
    EXPECT_EQ(twice, 0) << "finals shown more than once";
    EXPECT_EQ(foreign, 0) << "finals of no held turn";
    std::map<std::string, int> last_round;  // chat -> round of its latest final
    int out_of_order = 0;
    for (const auto& f : finals(from)) {
      if (f.round <= last_round[f.chat]) ++out_of_order;
      last_round[f.chat] = f.round;
    }
    EXPECT_EQ(out_of_order, 0) << "finals ahead of an older one of their chat";
    EXPECT_EQ(last_round.size(), std::size_t{kChats});
  }

  // The platform taking finals again from the next start on: the mark of
  // that run's first call.
  std::size_t accept_from_the_next_start() {
    api.refuse_finals(false);
    road.platform->after_stop(road);
    return api.calls().size();
  }

  ChatRoad road;
  telegram::BotApiStandIn& api;
};

class ManyHeldFinals : public ::testing::TestWithParam<int> {};

// Held through a stop (SIGTERM) or a crash (SIGKILL), then started with the
// platform taking finals again: every final arrives once, in turn order.
TEST_P(ManyHeldFinals, EachArrivesOnceInItsChatsTurnOrderAfterTheNextStart) {
  const int sig = GetParam();
  HeldFinals held;
  ASSERT_NO_FATAL_FAILURE(held.hold());
  held.road.platform->before_restart(held.road);
  if (sig == SIGTERM) {
    held.road.server.stop();
  } else {
    held.road.server.kill();
  }
  const auto from = held.accept_from_the_next_start();
  ASSERT_NO_FATAL_FAILURE(held.road.server.start());
  ASSERT_NO_FATAL_FAILURE(held.expect_all_arrived(from));
  held.road.server.stop();
}

INSTANTIATE_TEST_SUITE_P(TelegramRoadProcess, ManyHeldFinals, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Stopped" : "Killed");
                         });

// A stop (SIGTERM) while the held finals are being sent: the sends on the
// wire finish, what is left goes at the next start, and the platform shows
// none twice; the stop logs no error for what it leaves.
TEST(TelegramRoadProcess, AStopDuringTheDrainOfHeldFinalsShowsNoneTwice) {
  HeldFinals held;
  ASSERT_NO_FATAL_FAILURE(held.hold());
  held.road.platform->before_restart(held.road);
  held.road.server.stop();
  const auto from = held.accept_from_the_next_start();
  ASSERT_NO_FATAL_FAILURE(held.road.server.start());
  ASSERT_TRUE(wait_until([&] { return held.arrived(from) >= kChats / 2; }, 120s))
      << held.arrived(from) << " arrived\n"
      << backend_log_text(held.road.server.data() / "logs");
  const int given_up = log_lines(held.road, "undelivered chat reply given up");
  held.road.platform->before_restart(held.road);
  held.road.server.stop();
  const auto before_stop = held.arrived(from);
  EXPECT_EQ(log_lines(held.road, "undelivered chat reply given up"), given_up);
  held.road.platform->after_stop(held.road);
  ASSERT_NO_FATAL_FAILURE(held.road.server.start());
  ASSERT_NO_FATAL_FAILURE(held.expect_all_arrived(from));
  RecordProperty("counts", fmt::format("{} of {} arrived before the stop", before_stop, kHeld));
  held.road.server.stop();
}

// A reply the engine ended and stored whole while every send of the
// platform failed (its placeholder still being tried), the server then
// stopped: after the next start the chat gets the whole reply once, with no
// note that it was interrupted.
TEST(TelegramRoadProcess, AWholeStoredReplyHeldAtAStopArrivesWholeWithoutTheInterruptedNote) {
  ChatRoad road(chat_row<TelegramPlatform>("telegram-whole-held"));
  auto& api = static_cast<TelegramPlatform&>(*road.platform).api;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  const std::string whole = "the whole reply, stored before the stop";
  road.llm.push(ScriptedReply::text_reply(whole));
  api.outage("sendMessage", 30min);
  const auto asked = api.calls().size();
  api.say("a question during the outage");
  ASSERT_TRUE(wait_until([&] { return road.latest_stored_reply() == whole; }, 60s))
      << road.latest_stored_reply();
  // Its turn ended (the text is stored a moment before the turn's end is
  // written with its held reply): a stop before that interrupts the turn.
  ASSERT_TRUE(wait_until([&] { return road.open_replies_text().find("\"undelivered\":true") != std::string::npos; },
                         60s))
      << road.open_replies_text();
  // The placeholder was refused, and is still being tried.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& c : api.calls_from(asked))
      if (c.method == "sendMessage" && !c.refused.empty()) return true;
    return false;
  }));
  road.platform->before_restart(road);
  road.server.stop();
  api.end_outage("sendMessage");
  const auto from = api.calls().size();
  road.platform->after_stop(road);
  ASSERT_NO_FATAL_FAILURE(road.server.start());
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& c : api.calls_from(from))
          if (c.refused.empty() && (c.method == "sendMessage" || c.method == "editMessageText") && c.body.value("text", "").find(whole) != std::string::npos)
            return true;
        return false;
      },
      60s))
      << telegram::calls_text(api, from) << backend_log_text(road.server.data() / "logs");
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  int shown = 0;
  for (const auto& c : api.calls_from(asked)) {
    if (!c.refused.empty() || (c.method != "sendMessage" && c.method != "editMessageText")) continue;
    const std::string text = c.body.value("text", "");
    EXPECT_EQ(text.find(kInterrupted), std::string::npos) << text;
    if (c.body.contains("reply_markup") && text == whole) ++shown;
  }
  EXPECT_EQ(shown, 1) << telegram::calls_text(api, from);
  road.server.stop();
}

// The platform's return wakes a held final whose waits have grown: a chat's
// final refused four times (its next try 20 s or more off), the platform then
// taking finals again and another chat's reply delivered: the held final is
// tried at once, woken by that delivery, not when its wait ends.
TEST(TelegramRoadProcess, AHeldFinalWhoseWaitsGrewIsTriedAtOnceWhenThePlatformAnswersAgain) {
  ChatRoad road(chat_row<TelegramPlatform>("telegram-return"));
  auto& api = static_cast<TelegramPlatform&>(*road.platform).api;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair_user(0, 0));
  ASSERT_NO_FATAL_FAILURE(road.pair_user(1, 1));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  api.refuse_finals(true);
  const auto asked = api.calls().size();
  road.llm.push(ScriptedReply::text_reply("the held reply"));
  road.platform->say_in(0, 0, "the question held");
  // Its final's tries the platform refused: the relay's own, the outbox's
  // first at once, then two after waits of its own; the next wait is some
  // 20 s or more.
  const auto refused_tries = [&] {
    int n = 0;
    for (const auto& c : api.calls_from(asked))
      if (c.body.contains("reply_markup") && c.refused == "Unauthorized") ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return refused_tries() >= 4; }, 90s))
      << refused_tries() << " tries\n"
      << telegram::calls_text(api, asked);
  const int woken_before = log_lines(road, "plugin back, trying the held chat reply now");
  api.refuse_finals(false);
  const auto from = api.calls().size();
  road.llm.push(ScriptedReply::text_reply("the reply after the return"));
  road.platform->say_in(1, 1, "a question after the return");
  const auto accepted = [&](const std::string& text) {
    for (std::size_t i = 0; const auto& c : api.calls_from(from)) {
      if (c.refused.empty() && c.body.contains("reply_markup") && c.body.value("text", "") == text) return static_cast<long>(i);
      ++i;
    }
    return -1L;
  };
  ASSERT_TRUE(wait_until([&] { return accepted("the held reply") >= 0; }, 60s))
      << telegram::calls_text(api, from) << backend_log_text(road.server.data() / "logs");
  // Tried on the return's word: the wait before it was cut short.
  EXPECT_GT(log_lines(road, "plugin back, trying the held chat reply now"), woken_before)
      << backend_log_text(road.server.data() / "logs");
  ASSERT_TRUE(wait_until([&] { return accepted("the reply after the return") >= 0; }, 60s));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  road.server.stop();
}

// Weixin's account switch: finals held for account A's user while the
// service refused A's sends, the bot then logged in as account B with B's
// own token: nothing held for A goes through B, though B's own replies are
// delivered meanwhile; logged in as A again, each held final arrives once,
// in order, with A's token. (The stand-in's QR login always confirms A, so
// B's login is enabled with B's credentials, as the desktop does after a
// QR login.)
TEST(WeixinRoadProcess, FinalsHeldForOneAccountAreNeverSentThroughAnotherAccountLoggedInMeanwhile) {
  using StandIn = WeixinPlatform::StandIn;
  ChatRoad road(chat_row<WeixinPlatform>("weixin-accounts"));
  auto& platform = static_cast<WeixinPlatform&>(*road.platform);
  auto& weixin = platform.weixin;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  const auto held = [&] { return held_finals(road); };
  weixin.expire_sends(true);
  const std::vector<std::string> held_texts = {"held for the first account 1", "held for the first account 2"};
  for (int i = 0; i < 2; ++i) {
    road.llm.push(ScriptedReply::text_reply(held_texts[static_cast<std::size_t>(i)]));
    platform.say(fmt::format("question {}", i + 1));
    ASSERT_TRUE(wait_until([&] { return held() == i + 1; }, 60s)) << road.open_replies_text();
  }
  const auto through = [&](const std::string& text, const std::string& token) {
    int n = 0;
    for (const auto& send : weixin.sends_in_order())
      if (!send.refused && send.text == text && send.token == token) ++n;
    return n;
  };
  const auto switch_to = [&](const char* account, const char* token) {
    const auto disabled = road.server.send(
        RequestBuilder::post("/api/channel/plugins/disable").json(Json{{"plugin_id", road.plugin_id}}.dump()));
    ASSERT_EQ(disabled.status, 200) << disabled.body;
    const auto enabled =
        road.enable(Json{{"account_id", account}, {"bot_token", token}, {"baseUrl", weixin.base()}});
    ASSERT_EQ(enabled.status, 200) << enabled.body;
  };

  // As B, with the service taking sends: B answers its chat, A's finals wait.
  const int woken_before = log_lines(road, "plugin back, trying the held chat reply now");
  weixin.expire_sends(false);
  ASSERT_NO_FATAL_FAILURE(switch_to(StandIn::kOtherAccount, StandIn::kOtherToken));
  road.llm.push(ScriptedReply::text_reply("answered as the second account"));
  platform.say("a question to the second account");
  ASSERT_TRUE(wait_until([&] { return through("answered as the second account", StandIn::kOtherToken) == 1; }, 60s))
      << backend_log_text(road.server.data() / "logs");
  // B's login and its delivered reply woke the held finals, which found
  // their account away.
  ASSERT_TRUE(wait_until(
      [&] { return log_lines(road, "plugin back, trying the held chat reply now") > woken_before; }, 60s))
      << backend_log_text(road.server.data() / "logs");
  for (const auto& text : held_texts) EXPECT_EQ(through(text, StandIn::kOtherToken), 0) << text;
  // (B's own reply is crossed off once delivered.)
  EXPECT_TRUE(wait_until([&] { return held() == 2; })) << road.open_replies_text();

  // As A again: each held final arrives once, in order, through A.
  ASSERT_NO_FATAL_FAILURE(switch_to(StandIn::kAccount, StandIn::kToken));
  for (const auto& text : held_texts)
    ASSERT_TRUE(wait_until([&] { return through(text, StandIn::kToken) >= 1; }, 120s))
        << text << "\n"
        << backend_log_text(road.server.data() / "logs");
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  std::vector<std::string> to_a;
  for (const auto& send : weixin.sends_in_order())
    if (!send.refused && send.to == WeixinPlatform::kUser &&
        std::ranges::find(held_texts, send.text) != held_texts.end()) {
      EXPECT_EQ(send.token, StandIn::kToken) << send.text;
      to_a.push_back(send.text);
    }
  EXPECT_EQ(to_a, held_texts);
  road.server.stop();
}

}  // namespace chat_road_outbox_tests
