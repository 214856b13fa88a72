// Held chat replies on the real mirbex-core executable, on every platform's
// stand-in (chat_road.hpp): the finals of many chats held while the
// platform refuses them reach their chats once each, in each chat's turn
// order, after a stop or a crash; a stop in the middle of their drain shows
// none twice; a reply stored whole whose placeholder the platform was still
// refusing at a stop arrives whole after it, not marked interrupted.
//
// The size run here keeps each test within CI's minute on two loaded CPUs;
// MIRBEX_OUTBOX_TEST_CHATS and MIRBEX_OUTBOX_TEST_ROUNDS set another (the
// full one: 1,000 chats, 5 rounds).

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "chat_road_held_finals.hpp"
#include "chat_road_platforms.hpp"
#include "chat_road_telegram.hpp"
#include "chat_road_weixin.hpp"
#include "held_read_marks.hpp"

namespace chat_road_outbox_tests {

using namespace mirbex;
using namespace mirbex::app::testing::e2e;
using namespace mirbex::app::testing::e2e::road;
using mirbex::app::testing::backend_log_text;
using mirbex::channel::testing::outbox_rows;
using namespace std::chrono_literals;

// Chats, and finals held in each.
const int kChats = size_from_env("MIRBEX_OUTBOX_TEST_CHATS", 24);
const int kRounds = size_from_env("MIRBEX_OUTBOX_TEST_ROUNDS", 3);
const int kHeld = kChats * kRounds;
// Waits that grow with the size: a round's hold, the whole drain.
const auto kRoundWait = 120s + std::chrono::milliseconds(100) * kChats;
const auto kDrainWait = 180s + std::chrono::milliseconds(50) * kHeld;

constexpr std::string_view kInterrupted = "This reply was interrupted";

std::string row_name(const ::testing::TestParamInfo<ChatRow>& info) { return info.param.name; }

// A road whose kChats chats each hold kRounds finals the platform refused
// (ChatPlatform::hold_finals: kept for the outbox at once, or, on WeCom,
// after the connection's own tries). A final edits its turn's placeholder,
// or is sent as a message of its own where the turn ended before its
// placeholder was placed, or where the platform sends replies whole; it is
// known by its chat and its round's text, never by its placeholder.
class HeldFinals {
 public:
  // (`chats` and `rounds`: another size than the run's.)
  explicit HeldFinals(const ChatRow& row, int chat_count = kChats, int round_count = kRounds)
      : road(row),
        platform(*road.platform),
        chats(chat_count),
        rounds(round_count),
        total(chat_count * round_count) {}

  void hold() {
    road.llm.set_recording(false);
    // (A reply nobody asked for would say so in a chat.)
    road.llm.set_fallback(ScriptedReply::text_reply("a reply of no round"));
    ASSERT_NO_FATAL_FAILURE(road.bring_up());
    for (int chat = 0; chat < chats; ++chat) ASSERT_NO_FATAL_FAILURE(road.pair_user(chat, chat));
    ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
    const auto asked = platform.finals_mark();
    ASSERT_TRUE(platform.hold_finals(true));
    // A round at a time, once each chat's final of the round before was
    // tried (its turn ended): a chat's next message while its turn runs
    // would join that turn.
    for (int round = 1; round <= rounds; ++round) {
      for (int chat = 0; chat < chats; ++chat) road.llm.push(ScriptedReply::text_reply(round_reply(round)));
      for (int chat = 0; chat < chats; ++chat) platform.say_in(chat, chat, fmt::format("question {}", round));
      ASSERT_TRUE(
          wait_until([&] { return tried(asked, round) == chats || held() == chats * round; }, kRoundWait))
          << tried(asked, round) << " tried, " << held() << " held of " << chats * round << "\n"
          << backend_log_text(road.server.data() / "logs");
    }
    ASSERT_TRUE(wait_until([&] { return held() == total; }, kRoundWait))
        << held() << " held of " << total << "\n"
        << backend_log_text(road.server.data() / "logs");
  }

  int held() const { return road.held_finals(); }

  // The chats whose final of `round` the platform was sent from `from` on,
  // however it answered.
  int tried(std::size_t from, int round) const {
    std::map<std::string, int> per_chat;
    for (const auto& f : platform.sent_finals(from))
      if (round_of(f.text, rounds) == round) ++per_chat[f.chat];
    return static_cast<int>(per_chat.size());
  }

  // The finals from mark `from` on that the platform took, in the order it
  // got them, or, with `shown`, also those it refused as changing nothing
  // (the same final sent again).
  std::vector<SentFinal> finals(std::size_t from, bool shown = false) const {
    auto out = platform.sent_finals(from);
    std::erase_if(out, [&](const SentFinal& f) {
      return f.answer == FinalAnswer::Refused || (!shown && f.answer == FinalAnswer::Unchanged);
    });
    return out;
  }
  // The held finals arrived from `from` on, each counted once.
  std::size_t arrived(std::size_t from) const {
    std::map<std::pair<std::string, int>, int> once;
    for (const auto& f : finals(from))
      if (const int round = round_of(f.text, rounds); round > 0) ++once[{f.chat, round}];
    return once.size();
  }

  // Waits until every held final arrived from `from` on and none is held
  // any more, then checks them (expect_each_once_in_order).
  void expect_all_arrived(std::size_t from) const {
    ASSERT_TRUE(wait_until([&] { return arrived(from) == std::size_t(total); }, kDrainWait))
        << arrived(from) << " of " << total << " arrived\n"
        << backend_log_text(road.server.data() / "logs");
    ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
    expect_each_once_in_order(from);
  }

  // Every held final arrived from `from` on exactly once (none sent again,
  // not even one the platform refused as unchanged), with its own round's
  // text, each chat's in the order of its turns, in the chats that asked,
  // and nothing else.
  void expect_each_once_in_order(std::size_t from) const {
    std::map<std::pair<std::string, int>, int> shown;
    int foreign = 0;
    for (const auto& f : finals(from, true)) {
      const int round = round_of(f.text, rounds);
      if (round == 0) ++foreign;
      ++shown[{f.chat, round}];
    }
    int twice = 0;
    for (const auto& [final, n] : shown) twice += n > 1 && final.second > 0 ? n - 1 : 0;
    EXPECT_EQ(twice, 0) << "finals shown more than once";
    EXPECT_EQ(foreign, 0) << "finals of no held turn";
    std::map<std::string, int> last_round;  // chat -> round of its latest final
    int out_of_order = 0;
    for (const auto& f : finals(from)) {
      const int round = round_of(f.text, rounds);
      if (round <= last_round[f.chat]) ++out_of_order;
      last_round[f.chat] = round;
    }
    EXPECT_EQ(out_of_order, 0) << "finals ahead of an older one of their chat";
    std::map<std::string, int> asked;
    for (int chat = 0; chat < chats; ++chat) asked[platform.chat_key(chat, chat)] = rounds;
    EXPECT_EQ(last_round, asked) << "a chat's last final is not its last round's, or went to another chat";
  }

  // The platform taking finals again from the next start on: the mark of
  // that run's first final.
  std::size_t accept_from_the_next_start() {
    platform.hold_finals(false);
    platform.after_stop(road);
    return platform.finals_mark();
  }

  ChatRoad road;
  ChatPlatform& platform;
  const int chats;
  const int rounds;
  const int total;
};

class HeldFinalsRoad : public ::testing::TestWithParam<ChatRow> {};

// Held through a stop (SIGTERM) or a crash (SIGKILL), then started with the
// platform taking finals again: every final arrives once, in turn order.
void expect_each_arrives_once_after(const ChatRow& row, int sig) {
  HeldFinals held(row);
  ASSERT_NO_FATAL_FAILURE(held.hold());
  end_server(held.road, sig);
  const auto from = held.accept_from_the_next_start();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(held.road.server.start());
  ASSERT_NO_FATAL_FAILURE(held.expect_all_arrived(from));
  // (The start and the drain, for a run at another size.)
  ::testing::Test::RecordProperty(
      "finals",
      fmt::format("{} over {} chats, all arrived {:.1f} s after the start was asked", kHeld, kChats,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  held.road.server.stop();
}

TEST_P(HeldFinalsRoad, EachArrivesOnceInItsChatsTurnOrderAfterAStop) {
  expect_each_arrives_once_after(GetParam(), SIGTERM);
}

TEST_P(HeldFinalsRoad, EachArrivesOnceInItsChatsTurnOrderAfterAKill) {
  expect_each_arrives_once_after(GetParam(), SIGKILL);
}

// A stop (SIGTERM) while the held finals are being sent: the sends on the
// wire finish, what is left goes at the next start, and the platform shows
// none twice; the stop logs no error for what it leaves.
TEST_P(HeldFinalsRoad, AStopDuringTheDrainOfHeldFinalsShowsNoneTwice) {
  HeldFinals held(GetParam());
  ASSERT_NO_FATAL_FAILURE(held.hold());
  held.platform.before_restart(held.road);
  held.road.server.stop();
  const auto from = held.accept_from_the_next_start();
  ASSERT_NO_FATAL_FAILURE(held.road.server.start());
  ASSERT_TRUE(wait_until([&] { return held.arrived(from) >= std::size_t(kChats / 2); }, kDrainWait))
      << held.arrived(from) << " arrived\n"
      << backend_log_text(held.road.server.data() / "logs");
  const int given_up = log_lines(held.road, "undelivered chat reply given up");
  held.platform.before_restart(held.road);
  held.road.server.stop();
  const auto before_stop = held.arrived(from);
  EXPECT_EQ(log_lines(held.road, "undelivered chat reply given up"), given_up);
  held.platform.after_stop(held.road);
  ASSERT_NO_FATAL_FAILURE(held.road.server.start());
  ASSERT_NO_FATAL_FAILURE(held.expect_all_arrived(from));
  RecordProperty("counts", fmt::format("{} of {} arrived before the stop", before_stop, kHeld));
  held.road.server.stop();
}

// A reply the engine ended and stored whole while every placeholder of the
// platform failed (still being tried), the server then stopped: after the
// next start the chat gets the whole reply once, with no note that it was
// interrupted.
TEST_P(HeldFinalsRoad, AWholeStoredReplyHeldAtAStopArrivesWholeWithoutTheInterruptedNote) {
  ChatRoad road(GetParam());
  ChatPlatform& platform = *road.platform;
  if (!platform.storm_placeholders(0ms))
    GTEST_SKIP() << "the platform sends each reply whole, without a placeholder: a held whole reply is the "
                    "held finals' case";
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  const std::string whole = "the whole reply, stored before the stop";
  road.llm.push(ScriptedReply::text_reply(whole));
  ASSERT_TRUE(platform.storm_placeholders(30min));
  const auto asked = platform.mark();
  const auto asked_finals = platform.finals_mark();
  platform.say("a question during the outage");
  ASSERT_TRUE(wait_until([&] { return road.latest_stored_reply() == whole; }, 60s))
      << road.latest_stored_reply();
  // Its turn ended (the text is stored a moment before the turn's end is
  // written with its held reply): a stop before that interrupts the turn.
  ASSERT_TRUE(wait_until([&] { return road.held_finals() == 1; }, 60s)) << road.open_replies_text();
  // The placeholder was refused, and is still being tried.
  ASSERT_TRUE(wait_until([&] { return platform.placeholders_refused() > 0; }));
  platform.before_restart(road);
  road.server.stop();
  platform.storm_placeholders(0ms);
  const auto from = platform.finals_mark();
  platform.after_stop(road);
  ASSERT_NO_FATAL_FAILURE(road.server.start());
  const auto whole_finals = [&](std::size_t mark) {
    int n = 0;
    for (const auto& f : platform.sent_finals(mark))
      n += f.answer == FinalAnswer::Taken && f.text == whole ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return whole_finals(from) >= 1; }, 60s))
      << backend_log_text(road.server.data() / "logs");
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  for (const auto& text : platform.texts_from(asked))
    EXPECT_EQ(text.find(kInterrupted), std::string::npos) << text;
  EXPECT_EQ(whole_finals(asked_finals), 1);
  road.server.stop();
}

// The road up with `chats` chats of a user each paired, the model's
// replies unrecorded (one nobody asked for says so in its chat).
void bring_up_chats(ChatRoad& road, int chats) {
  road.llm.set_recording(false);
  road.llm.set_fallback(ScriptedReply::text_reply("a reply of no round"));
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  for (int chat = 0; chat < chats; ++chat) ASSERT_NO_FATAL_FAILURE(road.pair_user(chat, chat));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
}

// The platform's sends and edits out (its polls and long connection up)
// while two rounds of every chat's turns run, a third round asked as they
// come back: each chat reads its answers in turn order by place, top to
// bottom, each shown once. (A newer turn's placeholder posted at the return
// above the held finals of the older ones would show its answer above
// theirs.)
TEST_P(HeldFinalsRoad, AfterTheSendsComeBackEachChatReadsInTurnOrderByPlace) {
  constexpr int kRoundsHere = 3;
  // (MIRBEX_ORDER_TEST_CHATS sets another number of chats.)
  const int chats = size_from_env("MIRBEX_ORDER_TEST_CHATS", 12);
  ChatRoad road(GetParam());
  ChatPlatform& platform = *road.platform;
  if (!platform.fail_sends(false)) GTEST_SKIP() << "the stand-in has no outage of its sends alone";
  ASSERT_NO_FATAL_FAILURE(bring_up_chats(road, chats));
  const auto from = platform.finals_mark();
  ASSERT_TRUE(platform.fail_sends(true));
  const auto ask = [&](int round) {
    for (int chat = 0; chat < chats; ++chat) road.llm.push(ScriptedReply::text_reply(round_reply(round)));
    for (int chat = 0; chat < chats; ++chat) platform.say_in(chat, chat, fmt::format("question {}", round));
  };
  // Two rounds held: each turn's final held once its turn is over (a
  // chat's next message joins no turn).
  for (int round = 1; round < kRoundsHere; ++round) {
    ask(round);
    ASSERT_TRUE(wait_until([&] { return road.held_finals() == chats * round; }, kRoundWait))
        << road.held_finals() << " held of " << chats * round << "\n"
        << backend_log_text(road.server.data() / "logs");
  }
  // The third asked as the sends come back.
  ask(kRoundsHere);
  ASSERT_TRUE(platform.fail_sends(false));
  std::map<std::pair<std::string, int>, std::vector<long long>> places;  // chat, round: where it shows
  const auto shown = [&] {
    places.clear();
    for (const auto& f : platform.sent_finals(from)) {
      const int round = round_of(f.text, kRoundsHere);
      if (f.answer == FinalAnswer::Taken && round > 0) places[{f.chat, round}].push_back(f.place);
    }
    return places.size();
  };
  ASSERT_TRUE(
      wait_until([&] { return shown() == static_cast<std::size_t>(chats * kRoundsHere); }, kDrainWait))
      << shown() << " of " << chats * kRoundsHere << " shown\n"
      << backend_log_text(road.server.data() / "logs");
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  (void)shown();
  int twice = 0;
  int unplaced = 0;
  int out_of_order = 0;
  std::map<std::string, std::vector<std::pair<long long, int>>> by_chat;  // chat: place, round
  for (const auto& [key, at] : places) {
    twice += static_cast<int>(at.size()) - 1;
    unplaced += at.front() < 0 ? 1 : 0;
    by_chat[key.first].emplace_back(at.front(), key.second);
  }
  std::string read;  // each chat's rounds top to bottom, for the failure's message
  for (auto& [chat, shown_in] : by_chat) {
    std::ranges::sort(shown_in);
    read += chat + ":";
    for (std::size_t i = 0; i < shown_in.size(); ++i) {
      read += " " + std::to_string(shown_in[i].second) + "@" + std::to_string(shown_in[i].first);
      if (i > 0) out_of_order += shown_in[i].second < shown_in[i - 1].second;
    }
    read += "\n";
  }
  EXPECT_EQ(twice, 0) << "answers shown more than once";
  EXPECT_EQ(unplaced, 0) << "answers the stand-in could not place";
  EXPECT_EQ(out_of_order, 0) << "answers above an older one of their chat:\n" << read;
  EXPECT_EQ(by_chat.size(), static_cast<std::size_t>(chats));
  road.server.stop();
}

// The conversations a turn holds now (-1: unreadable).
long turns_running(const ChatRoad& road) {
  sqlite3* db = nullptr;
  long out = -1;
  const auto file = road.server.data() / "mirbex-backend.db";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM conversations WHERE running_turn_id IS NOT NULL", -1,
                           &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = static_cast<long>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Whole replies of many chats stopped (SIGTERM) while their relays were
// still at work: the platform's sends out, every turn streamed its reply a
// piece at a time and ended, the last round's relays still trying their
// placeholders and finals at the stop. After the next start, with the
// sends back, every chat gets each round's reply whole, once, in turn
// order; none is marked interrupted. (At the full size, 1,000 chats and 5
// rounds, the turns' streams overflow the conversation bus the relays watch
// for the turns' ends.)
TEST_P(HeldFinalsRoad, WholeRepliesStoppedWhileTheirRelaysWorkArriveWholeWithoutTheNote) {
  ChatRoad road(GetParam());
  ChatPlatform& platform = *road.platform;
  if (!platform.fail_sends(false)) GTEST_SKIP() << "the stand-in has no outage of its sends alone";
  ASSERT_NO_FATAL_FAILURE(bring_up_chats(road, kChats));
  ASSERT_TRUE(platform.fail_sends(true));
  for (int round = 1; round <= kRounds; ++round) {
    // A character at a time: the stream's events crowd the bus.
    const std::string text = round_reply(round);
    ScriptedReply reply;
    for (const char c : text) reply.text.emplace_back(1, c);
    for (int chat = 0; chat < kChats; ++chat) road.llm.push(reply);
    for (int chat = 0; chat < kChats; ++chat) platform.say_in(chat, chat, fmt::format("question {}", round));
    if (round < kRounds) {
      ASSERT_TRUE(wait_until([&] { return road.held_finals() == kChats * round; }, kRoundWait))
          << road.held_finals() << " held of " << kChats * round << "\n"
          << backend_log_text(road.server.data() / "logs");
    }
  }
  // Every turn over, its reply stored (the last round's relays may be
  // anywhere): the stop.
  ASSERT_TRUE(wait_until(
      [&] {
        return road.llm.pending_replies() == 0 &&
               outbox_rows(road.server.data() / "mirbex-backend.db") == kHeld && turns_running(road) == 0;
      },
      kRoundWait))
      << turns_running(road) << " turns running\n"
      << road.open_replies_text().substr(0, 2000);
  platform.before_restart(road);
  road.server.stop();
  platform.fail_sends(false);
  platform.after_stop(road);
  const auto from = platform.finals_mark();
  ASSERT_NO_FATAL_FAILURE(road.server.start());
  std::map<std::pair<std::string, int>, int> shown;
  int noted = 0;
  const auto arrived = [&] {
    shown.clear();
    noted = 0;
    for (const auto& f : platform.sent_finals(from)) {
      if (f.answer != FinalAnswer::Taken) continue;
      if (f.text.find(kInterrupted) != std::string::npos) ++noted;
      if (const int round = round_of(f.text, kRounds); round > 0) ++shown[{f.chat, round}];
    }
    return shown.size();
  };
  ASSERT_TRUE(wait_until([&] { return arrived() + noted >= static_cast<std::size_t>(kHeld); }, kDrainWait))
      << arrived() << " of " << kHeld << " arrived whole, " << noted << " marked interrupted\n"
      << backend_log_text(road.server.data() / "logs");
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  (void)arrived();
  EXPECT_EQ(noted, 0) << "whole replies marked interrupted";
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kHeld));
  int twice = 0;
  for (const auto& [final, n] : shown) twice += n - 1;
  EXPECT_EQ(twice, 0);
  RecordProperty("finals",
                 fmt::format("{} over {} chats through a stop, {} marked interrupted", kHeld, kChats, noted));
  road.server.stop();
}

INSTANTIATE_TEST_SUITE_P(EveryPlatform, HeldFinalsRoad, ::testing::ValuesIn(chat_platforms()), row_name);

// The platform's return wakes a held final whose waits have grown: a chat's
// final refused five times (its next try 40 s or more off), the platform
// then taking finals again and another chat's reply delivered: the held
// final is tried at once, woken by that delivery, not when its wait ends.
// (The chat waits' clock runs a hundred times as fast through the first
// waits and stands still from the fifth refusal on, held by the stand-in
// before it answers: the wait after it cannot end, however long the other
// chat's turn takes.)
TEST(TelegramRoadProcess, AHeldFinalWhoseWaitsGrewIsTriedAtOnceWhenThePlatformAnswersAgain) {
  const common::testing::TempDir clock_dir("mirbex-road-clock");
  const auto clock_held = clock_dir.path / "held";
  ChatRoad road(chat_row<TelegramPlatform>("telegram-return"),
                {"MIRBEX_TEST_CLOCK_SPEED=100", "MIRBEX_TEST_CLOCK_HOLD=" + clock_held.string()});
  auto& api = static_cast<TelegramPlatform&>(*road.platform).api;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair_user(0, 0));
  ASSERT_NO_FATAL_FAILURE(road.pair_user(1, 1));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  // Its final's tries the platform refused: the relay's own, the outbox's
  // first at once, then three after waits of its own (5, 10 and 20 s and
  // their jitter); the next wait is some 40 s or more.
  std::atomic<int> refused_tries{0};
  api.on_refusal([&](const telegram::BotApiStandIn::Call& c) {
    if (!c.body.contains("reply_markup") || c.refused != "Unauthorized") return;
    if (refused_tries.fetch_add(1) + 1 == 5) std::ofstream(clock_held).put('\n');
  });
  api.refuse_finals(true);
  const auto asked = api.calls().size();
  road.llm.push(ScriptedReply::text_reply("the held reply"));
  road.platform->say_in(0, 0, "the question held");
  ASSERT_TRUE(wait_until([&] { return refused_tries.load() >= 5; }, 60s))
      << refused_tries.load() << " tries\n"
      << telegram::calls_text(api, asked);
  const int woken_before = log_lines(road, "plugin back, trying the held chat reply now");
  api.refuse_finals(false);
  const auto from = api.calls().size();
  road.llm.push(ScriptedReply::text_reply("the reply after the return"));
  road.platform->say_in(1, 1, "a question after the return");
  // Tried on the return's word while its clock stands still: nothing else
  // ends that wait.
  ASSERT_TRUE(wait_until(
      [&] { return log_lines(road, "plugin back, trying the held chat reply now") > woken_before; }, 60s))
      << telegram::calls_text(api, from) << backend_log_text(road.server.data() / "logs");
  EXPECT_EQ(refused_tries.load(), 5) << telegram::calls_text(api, asked);
  std::filesystem::remove(clock_held);
  const auto accepted = [&](const std::string& text) {
    for (std::size_t i = 0; const auto& c : api.calls_from(from)) {
      if (c.refused.empty() && c.body.contains("reply_markup") && c.body.value("text", "") == text)
        return static_cast<long>(i);
      ++i;
    }
    return -1L;
  };
  ASSERT_TRUE(wait_until([&] { return accepted("the held reply") >= 0; }, 60s))
      << telegram::calls_text(api, from) << backend_log_text(road.server.data() / "logs");
  ASSERT_TRUE(wait_until([&] { return accepted("the reply after the return") >= 0; }, 60s));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  road.server.stop();
}

// Weixin's account switch: finals held for account A's user while the
// service refused A's sends, the bot then logged in as account B with B's
// own token: nothing held for A goes through B, though B's own replies are
// delivered meanwhile; logged in as A again, each held final arrives once,
// in order, with A's token and the chat's latest context token with A
// (each login makes a new plugin instance). (The stand-in's QR login always
// confirms A, so B's login is enabled with B's credentials, as the desktop
// does after a QR login.)
TEST(WeixinRoadProcess, FinalsHeldForOneAccountAreNeverSentThroughAnotherAccountLoggedInMeanwhile) {
  using StandIn = WeixinPlatform::StandIn;
  ChatRoad road(chat_row<WeixinPlatform>("weixin-accounts"));
  auto& platform = static_cast<WeixinPlatform&>(*road.platform);
  auto& weixin = platform.weixin;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  const auto held = [&] { return road.held_finals(); };
  weixin.expire_sends(true);
  const std::vector<std::string> held_texts = {"held for the first account 1",
                                               "held for the first account 2"};
  for (int i = 0; i < 2; ++i) {
    road.llm.push(ScriptedReply::text_reply(held_texts[static_cast<std::size_t>(i)]));
    platform.say(fmt::format("question {}", i + 1));
    ASSERT_TRUE(wait_until([&] { return held() == i + 1; }, 60s)) << road.open_replies_text();
  }
  // The chat's latest context with the first account (its second message's).
  const std::string latest_context = weixin.latest_context();
  const auto through = [&](const std::string& text, const std::string& token) {
    int n = 0;
    for (const auto& send : weixin.sends_in_order())
      if (!send.refused && send.text == text && send.token == token) ++n;
    return n;
  };
  const auto switch_to = [&](const char* account, const char* token) {
    const auto disabled = road.server.send(RequestBuilder::post("/api/channel/plugins/disable")
                                               .json(Json{{"plugin_id", road.plugin_id}}.dump()));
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
  ASSERT_TRUE(
      wait_until([&] { return through("answered as the second account", StandIn::kOtherToken) == 1; }, 60s))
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
      // Each with the chat's latest context, the first one's turn older.
      EXPECT_EQ(send.context, latest_context) << send.text;
      to_a.push_back(send.text);
    }
  EXPECT_EQ(to_a, held_texts);
  road.server.stop();
}

// Held finals drained while the store's reads fail for a while (another
// process holds the read marks of the database's WAL index from the moment
// each chat's first final was refused at the start until the failures are
// logged): every final arrives once, whole with its own turn's text (none as
// the bare interrupted notice), in its chat's turn order.
TEST(HeldFinalsUnreadable, EachArrivesWholeOnceThoughTheStoresReadsFailInTheDrain) {
  const auto& rows = chat_platforms();
  const auto row =
      std::ranges::find_if(rows, [](const ChatRow& r) { return std::string_view(r.name) == "telegram"; });
  ASSERT_NE(row, rows.end());
  // Few chats: while the marks are held each read of the store waits out
  // SQLite's own waits (about 10 s) on the database's one or two threads.
  HeldFinals held(*row, 2, 3);
  ASSERT_NO_FATAL_FAILURE(held.hold());
  held.platform.before_restart(held.road);
  held.road.server.stop();
  // Still refused at the start: each chat's first final is read and tried,
  // then waits.
  held.platform.after_stop(held.road);
  const auto from = held.platform.finals_mark();
  ASSERT_NO_FATAL_FAILURE(held.road.server.start());
  ASSERT_TRUE(wait_until([&] { return held.tried(from, 1) == held.chats; }, kRoundWait))
      << backend_log_text(held.road.server.data() / "logs");
  const auto failed_reads = [&] {
    return log_lines(held.road, "stored chat reply unreadable, tried again") +
           log_lines(held.road, "held chat replies not read, tried again");
  };
  const int failed_before = failed_reads();
  {
    HeldReadMarks marks(held.road.server.data() / "mirbex-backend.db");
    // The platform takes finals again: the next of each chat is to be read.
    ASSERT_TRUE(held.platform.hold_finals(false));
    ASSERT_TRUE(wait_until([&] { return failed_reads() > failed_before; }, kRoundWait))
        << backend_log_text(held.road.server.data() / "logs");
  }
  ASSERT_NO_FATAL_FAILURE(held.expect_all_arrived(from));
  held.road.server.stop();
}

}  // namespace chat_road_outbox_tests
