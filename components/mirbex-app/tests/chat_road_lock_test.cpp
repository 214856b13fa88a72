// Every chat platform while another process holds the database's WAL index
// locks, on the real mirbex-core executable (chat_road.hpp): live messages
// said while the store cannot be read or written, and a held final drained
// meanwhile, are answered once each when the locks go, by the same server;
// no chat is shown the database's own words, and a request of the desktop
// meanwhile is answered 503 with a time to try again, never 500.
//
// The locks are held by a child process (HeldFileLock) from before the
// first message until the server has logged that the store refused them,
// and let go only then: nothing here waits on a clock.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "chat_road_held_finals.hpp"
#include "chat_road_platforms.hpp"
#include "mirbex/common/testing/held_file_lock.hpp"

namespace chat_road_lock_tests {

using namespace mirbex;
using namespace mirbex::app::testing::e2e;
using namespace mirbex::app::testing::e2e::road;
using mirbex::app::testing::backend_log_text;
using mirbex::common::testing::HeldFileLock;
using namespace std::chrono_literals;

// Said in chat 0 while the locks are held.
const int kSaid = size_from_env("MIRBEX_LOCK_TEST_MESSAGES", 12);

// Words of the database's own errors that no chat may be shown.
constexpr std::string_view kStoreWords[] = {"Database error", "locking protocol", "database is locked",
                                            "(code:", "Internal error"};

std::string row_name(const ::testing::TestParamInfo<ChatRow>& info) { return info.param.name; }

class ChatRoadLockedStore : public ::testing::TestWithParam<ChatRow> {};

TEST_P(ChatRoadLockedStore, MessagesSaidWhileTheWalIndexIsLockedAreAnsweredOnceWhenItIsFree) {
  ChatRoad road(GetParam());
  ChatPlatform& platform = *road.platform;
  road.llm.set_fallback(ScriptedReply::text_reply("ok"));
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair_user(0, 0));
  ASSERT_NO_FATAL_FAILURE(road.pair_user(1, 1));
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  const pid_t pid = road.server.pid();

  // Chat 1 holds a final while the platform refuses it, where the
  // platform's stand-in can refuse; it is drained while the store is locked.
  const auto finals_from = platform.finals_mark();
  const bool drains = platform.hold_finals(true);
  if (drains) {
    road.llm.push(ScriptedReply::text_reply(round_reply(1)));
    platform.say_in(1, 1, "question 1");
    ASSERT_TRUE(wait_until([&] { return road.held_finals() == 1; }, 120s))
        << road.open_replies_text() << "\n"
        << backend_log_text(road.server.data() / "logs");
  }
  const auto from = platform.mark();
  const int refused_before = log_lines(road, "chat messages not kept, held and tried again");

  std::vector<std::string> said;
  {
    // The WAL index's locks (bytes 120 to 127 of the "-shm" file: the write,
    // checkpoint and recovery locks and every read mark).
    HeldFileLock held(road.server.data() / "mirbex-backend.db-shm", 120, 8);
    ASSERT_TRUE(held.held());
    if (drains) {
      ASSERT_TRUE(platform.hold_finals(false));
    }
    for (int i = 0; i < kSaid; ++i) {
      said.push_back(fmt::format("lock-{:05}", i));
      platform.say_in(0, 0, said.back());
    }
    // A request of the desktop that reads the store: told to come back.
    const auto providers = road.server.send(RequestBuilder::get("/api/providers"));
    EXPECT_EQ(providers.status, 503) << providers.body;
    EXPECT_TRUE(providers.header("Retry-After").has_value()) << providers.body;
    ASSERT_TRUE(wait_until(
        [&] { return log_lines(road, "chat messages not kept, held and tried again") > refused_before; },
        180s))
        << backend_log_text(road.server.data() / "logs");
  }

  // Free again: everything said is answered, by the same server.
  std::map<std::string, int> stored;
  std::map<std::string, int> to_model;
  const auto final_of_chat_1 = [&] {
    int n = 0;
    for (const auto& f : platform.sent_finals(finals_from))
      if (f.answer == FinalAnswer::Taken && f.text == round_reply(1)) ++n;
    return n;
  };
  const auto all_answered = [&] {
    stored = road.stored_user_texts();
    to_model = model_counts(road, "lock");
    for (const auto& text : said)
      if (!stored.contains(text) || !to_model.contains(text)) return false;
    if (drains && final_of_chat_1() == 0) return false;
    return kept_waiting(road).empty() && road.replies_closed();
  };
  EXPECT_TRUE(wait_until(all_answered, 300s))
      << stored.size() << " stored, " << to_model.size() << " sent to the model\n"
      << road.open_replies_text() << "\n"
      << backend_log_text(road.server.data() / "logs");
  EXPECT_EQ(road.server.pid(), pid);
  int lost = 0;
  int twice = 0;
  for (const auto& text : said) {
    const int in_store = stored.contains(text) ? stored.at(text) : 0;
    const int in_model = to_model.contains(text) ? to_model.at(text) : 0;
    EXPECT_EQ(in_store, 1) << text;
    EXPECT_EQ(in_model, 1) << text;
    lost += in_store == 0 ? 1 : 0;
    twice += in_store > 1 || in_model > 1 ? 1 : 0;
  }
  if (drains) {
    EXPECT_EQ(final_of_chat_1(), 1);
  }
  // No chat shows the database's words; no error line was sent.
  for (const auto& text : platform.texts_from(from))
    for (const auto word : kStoreWords) EXPECT_EQ(text.find(word), std::string::npos) << text;
  const ReplyTally tally = platform.tally(from);
  EXPECT_TRUE(tally.errors.empty()) << tally.errors.front();
  EXPECT_EQ(tally.lost_replies, 0);
  const std::string counts =
      fmt::format("{}: {} said while locked, lost {}, twice {}, held final drained {}", platform.type(),
                  kSaid, lost, twice, drains ? std::to_string(final_of_chat_1()) : "-");
  RecordProperty("counts", counts);
  std::printf("[ counts   ] %s\n", counts.c_str());
  road.server.stop();
}

INSTANTIATE_TEST_SUITE_P(EveryPlatform, ChatRoadLockedStore, ::testing::ValuesIn(chat_platforms()), row_name);

}  // namespace chat_road_lock_tests
