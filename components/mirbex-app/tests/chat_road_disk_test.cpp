// Every chat platform on a full disk, on the real mirbex-core executable
// (chat_road.hpp): the server's data folder is a small disk of its own,
// which the test fills in the middle of a burst and frees again while the
// server runs on. Nothing the platform was told arrived is lost, every
// message is answered once when there is room again, without a restart, and
// the chats of the platforms that would not deliver a message again are
// told once, in plain words, that it could not be saved meanwhile.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "chat_road_held_finals.hpp"
#include "chat_road_platforms.hpp"
#include "chat_road_telegram.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/small_disk.hpp"

namespace chat_road_disk_tests {

using namespace mirbex;
using namespace mirbex::app::testing::e2e;
using namespace mirbex::app::testing::e2e::road;
using mirbex::app::testing::backend_log_text;
using namespace std::chrono_literals;

// Room for the server's files of a few hundred messages, their database's
// log too, which grows with the machine's load (25 MB on a calm machine,
// more than 48 on a loaded one); the test fills what is left.
constexpr std::size_t kDisk = 256U * 1024U * 1024U;

// What a platform whose chats are told a message could not be saved shows
// them (the platforms that deliver it again are not told). A held reply
// that could not be saved says so in words of its own ("A reply could not
// be saved"), on every platform.
constexpr std::string_view kUnsaved = "message could not be saved: the disk is full";

// The platforms that do not deliver a message again that was not
// acknowledged (or whose delivery again lasts one run only).
bool tells_the_chat(const std::string& type) { return type == "wecom" || type == "weixin" || type == "discord"; }

std::string row_name(const ::testing::TestParamInfo<ChatRow>& info) { return info.param.name; }

class ChatRoadFullDisk : public ::testing::TestWithParam<ChatRow> {};

TEST_P(ChatRoadFullDisk, ADiskFullInABurstLosesNothingAndAnswersEachMessageOnceWhenThereIsRoomAgain) {
  // One sender, so one chat on every platform (on Weixin each sender's
  // chat is a chat of its own).
  constexpr int kBurst = 240;  // half said before the disk is full, half after
  ChatRoad road(GetParam());
  ChatPlatform& platform = *road.platform;
  const common::testing::SmallDisk disk(road.server.data(), kDisk);
  if (!disk.mounted()) GTEST_SKIP() << "no small disk can be mounted here (mounting a tmpfs needs root)";
  // The server's log on a disk of its own: the test reads there that the
  // store failed while the data folder's disk is full.
  const common::testing::SmallDisk logs(road.server.data() / "logs", kDisk);
  ASSERT_TRUE(logs.mounted());
  road.llm.set_fallback(ScriptedReply::text_reply("ok"));
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair_user(0, 0));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  const pid_t pid = road.server.pid();
  const auto from = platform.mark();
  const auto acks_before = platform.acks();
  const auto rows_before = intake_rows(road);

  // Each message fills pages of the database's log of its own: what is
  // left there from the start holds only a few.
  const std::string padding(1200, 'p');
  std::vector<std::string> said;
  const auto say = [&](int i) {
    said.push_back(fmt::format("disk-{:05} {}", i, padding));
    platform.say_in(0, 0, said.back());
  };
  for (int i = 0; i < kBurst / 2; ++i) say(i);
  // Filled once some of the first half was taken in, the rest on its way.
  ASSERT_TRUE(wait_until([&] { return intake_rows(road) - rows_before >= kBurst / 8; }, 120s))
      << backend_log_text(road.server.data() / "logs");
  ASSERT_TRUE(disk.fill());
  for (int i = kBurst / 2; i < kBurst; ++i) say(i);
  const auto told = [&] {
    int n = 0;
    for (const auto& text : platform.texts_from(from)) n += text.find(kUnsaved) != std::string::npos ? 1 : 0;
    return n;
  };
  // What the chat was sent that was not a reply ("ok").
  const auto notices = [&] {
    std::string out;
    for (const auto& text : platform.texts_from(from))
      if (text != "ok") out += text.substr(0, 200) + "\n";
    return out;
  };
  // The store fails: the server logs it (and tells the chats where the
  // platform would not deliver again).
  ASSERT_TRUE(wait_until(
      [&] {
        return backend_log_text(road.server.data() / "logs").find("chat messages not kept") != std::string::npos;
      },
      120s));
  const bool tells = tells_the_chat(platform.type());
  if (tells) {
    EXPECT_TRUE(wait_until([&] { return told() == 1; }, 120s)) << notices();
  }

  // Room again: everything said is answered, by the same server.
  disk.unfill();
  std::map<std::string, int> stored;
  std::map<std::string, int> to_model;
  const auto all_answered = [&] {
    stored = road.stored_user_texts();
    to_model = model_counts(road, "disk");
    for (int i = 0; i < kBurst; ++i)
      if (!stored.contains(said[i]) || !to_model.contains(fmt::format("disk-{:05}", i))) return false;
    return kept_waiting(road).empty() && road.replies_closed();
  };
  EXPECT_TRUE(wait_until(all_answered, 300s))
      << stored.size() << " stored, " << to_model.size() << " sent to the model\n"
      << backend_log_text(road.server.data() / "logs");
  EXPECT_EQ(road.server.pid(), pid);
  EXPECT_FALSE(mirbex::common::testing::process_gone(pid));
  int lost = 0;
  int twice = 0;
  for (int i = 0; i < kBurst; ++i) {
    const std::string key = fmt::format("disk-{:05}", i);
    const int in_store = stored.contains(said[i]) ? stored.at(said[i]) : 0;
    const int in_model = to_model.contains(key) ? to_model.at(key) : 0;
    EXPECT_EQ(in_store, 1) << key;
    EXPECT_EQ(in_model, 1) << key;
    lost += in_store == 0 ? 1 : 0;
    twice += in_store > 1 || in_model > 1 ? 1 : 0;
  }
  // Every message the platform acknowledges is acknowledged once, after it
  // was kept.
  std::optional<int> acked;
  if (const auto acks = platform.acks(); acks && acks_before) {
    acked = *acks - *acks_before;
    EXPECT_EQ(*acked, kBurst);
  }
  // Told once while the disk was full; not where the platform delivers again.
  EXPECT_EQ(told(), tells ? 1 : 0) << notices();
  const ReplyTally tally = platform.tally(from);
  EXPECT_TRUE(tally.errors.empty()) << tally.errors.front();
  EXPECT_EQ(tally.lost_replies, 0);
  // Every reply (and the notice) that opened a message the platform shows
  // being written ended it.
  if (!platform.sends_whole()) {
    EXPECT_EQ(tally.finals, tally.placeholders);
  }
  const std::string counts =
      fmt::format("{}: {} said, acknowledged {}, lost {}, twice {}, told {}, {} placeholders, {} finals",
                  platform.type(), kBurst, acked ? std::to_string(*acked) : "-", lost, twice, told(),
                  tally.placeholders, tally.finals);
  RecordProperty("counts", counts);
  std::printf("[ counts   ] %s\n", counts.c_str());
  road.server.stop();
}

INSTANTIATE_TEST_SUITE_P(EveryPlatform, ChatRoadFullDisk, ::testing::ValuesIn(chat_platforms()), row_name);

// Finals of many chats held while Telegram refused them (kept for the
// outbox at once), the server stopped and started again while they are
// still refused; the disk then full, the platform takes them again and the
// server is killed once the first ones arrived, while the record of what is
// still held cannot be written; then given room and started once more.
// Every held final reaches its chat once, known by its chat and its round's
// text (it edits its placeholder, or goes as a message of its own where the
// turn ended before its placeholder was placed), and a chat gets at most
// one of them sent twice: the one that was on its way in the chat at the
// kill (each chat's next final waits until the one before it was crossed
// off the record).
TEST(TelegramFullDisk, HeldFinalsOfManyChatsDrainedOnAFullDiskThroughAKillArriveAndRepeatOnlyTheOneInFlight) {
  constexpr int kChats = 100;
  constexpr int kRounds = 6;  // finals held in each chat
  constexpr int kHeld = kChats * kRounds;
  constexpr int kBeforeKill = kChats / 2;  // finals arrived before the kill
  ChatRoad road(chat_row<TelegramPlatform>("telegram-drain"));
  auto& api = static_cast<TelegramPlatform&>(*road.platform).api;
  const common::testing::SmallDisk disk(road.server.data(), kDisk);
  if (!disk.mounted()) GTEST_SKIP() << "no small disk can be mounted here (mounting a tmpfs needs root)";
  const common::testing::SmallDisk logs(road.server.data() / "logs", kDisk);
  ASSERT_TRUE(logs.mounted());
  road.llm.set_recording(false);
  road.llm.set_fallback(ScriptedReply::text_reply("a reply of no round"));
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  for (int chat = 0; chat < kChats; ++chat) ASSERT_NO_FATAL_FAILURE(road.pair_user(chat, chat));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();

  const auto held = [&] {
    const auto text = road.open_replies_text();
    int n = 0;
    for (auto at = text.find("\"undelivered\":true"); at != std::string::npos;
         at = text.find("\"undelivered\":true", at + 1))
      ++n;
    return n;
  };
  api.refuse_finals(true);
  const auto asked_from = api.calls().size();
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
  // Nothing arrived while the platform refused.
  EXPECT_TRUE(shown_by_chat_and_round(held_finals_from(api, asked_from, kRounds)).empty());
  road.server.stop();

  // The held finals shown from `from` on, by chat and round: those the
  // platform took or, with `sent`, also those it refused as changing
  // nothing (the same final sent again).
  const auto finals = [&](std::size_t from, bool sent = false) {
    return shown_by_chat_and_round(held_finals_from(api, from, kRounds, sent));
  };
  const auto delivered = [&](std::size_t from) {
    int n = 0;
    for (const auto& [final, count] : finals(from)) n += count;
    return n;
  };

  // Started while the platform still refuses: each chat's first held final
  // is tried and kept for the outbox. Then the disk is full, and the
  // platform takes the finals again; killed once the first ones arrived.
  const auto kept_lines = [&] { return log_lines(road, "chat reply of the last run kept for the outbox"); };
  const int kept_before = kept_lines();
  road.platform->after_stop(road);
  ASSERT_NO_FATAL_FAILURE(road.server.start());
  ASSERT_TRUE(wait_until([&] { return kept_lines() - kept_before >= kChats; }, 120s))
      << kept_lines() - kept_before << " kept\n"
      << backend_log_text(road.server.data() / "logs");
  ASSERT_TRUE(disk.fill());
  const auto from = api.calls().size();
  api.refuse_finals(false);
  // (The crossing off of the first ones failed for want of room. Where the
  // database's log still had room of its own from before the disk filled, a
  // checkpoint having just let it start over, the cross-offs fit in it and
  // every final is delivered and crossed off before the kill: what follows
  // holds the same.)
  const auto unwritten = [&] {
    return backend_log_text(road.server.data() / "logs")
               .find("held chat replies not written, trying again") != std::string::npos;
  };
  ASSERT_TRUE(wait_until(
      [&] { return (delivered(from) >= kBeforeKill && unwritten()) || delivered(from) >= kHeld; }, 120s))
      << delivered(from) << " finals\n"
      << backend_log_text(road.server.data() / "logs");
  road.server.kill();
  const int before_kill = delivered(from);

  // Room again, started once more: the rest arrive.
  disk.unfill();
  road.platform->after_stop(road);
  ASSERT_NO_FATAL_FAILURE(road.server.start());
  const auto all_arrived = [&] { return finals(from).size() == std::size_t{kHeld}; };
  EXPECT_TRUE(wait_until(all_arrived, 180s)) << finals(from).size() << " of " << kHeld << " arrived\n"
                                             << backend_log_text(road.server.data() / "logs");
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();

  std::map<std::string, int> twice_in;  // chat -> finals shown more than once
  int twice = 0;
  for (const auto& [final, count] : finals(from))
    EXPECT_EQ(count, 1) << "chat " << final.first << " round " << final.second;
  for (const auto& [final, count] : finals(from, true)) {
    EXPECT_LE(count, 2) << "chat " << final.first << " round " << final.second;
    if (count > 1) {
      twice += count - 1;
      twice_in[final.first] += count - 1;
    }
  }
  for (const auto& [chat, n] : twice_in) EXPECT_LE(n, 1) << "chat " << chat;
  EXPECT_LE(twice, kChats);
  // No final of a turn that was not held, nor one with another's text (a
  // notice of the server's own aside).
  for (const auto& f : held_finals_from(api, from, kRounds)) {
    EXPECT_TRUE(f.round > 0 || f.text.starts_with("⚠️")) << "chat " << f.chat << ": " << f.text;
  }
  const std::string counts =
      fmt::format("telegram: {} finals held in {} chats, {} arrived before the kill, {} twice in {} chats",
                  kHeld, kChats, before_kill, twice, twice_in.size());
  RecordProperty("counts", counts);
  std::printf("[ counts   ] %s\n", counts.c_str());
  road.server.stop();
}

}  // namespace chat_road_disk_tests
