// Every reply ends whole on the platforms that edit a reply in place, on the
// real mirbex-core executable against their stand-ins (Telegram's own case,
// with a plugin's return, is in chat_road_test.cpp): replies of 300 to 5,000
// words, streamed a word at a time and in larger pieces, the first edit held
// by the stand-in until the reply is stored or let go at once, end with the
// stored reply, cut where the platform's limit says in its own units with
// the cut mark; after 25 s of server errors on every edit (the platform's
// JSON error and a gateway's HTML page by turns) the final still arrives.
// Where a reply is sent whole (Weixin), 25 s of server errors on every send
// still let the final through, once.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat_road_dingtalk.hpp"
#include "chat_road_discord.hpp"
#include "chat_road_lark.hpp"
#include "chat_road_platforms.hpp"
#include "chat_road_slack.hpp"
#include "chat_road_telegram.hpp"
#include "chat_road_wecom.hpp"
#include "chat_road_weixin.hpp"

namespace chat_road_end_tests {

using namespace mirbex;
using namespace mirbex::app::testing::e2e;
using namespace mirbex::app::testing::e2e::road;
using mirbex::app::testing::backend_log_text;
using namespace std::chrono_literals;

// `text` as a platform's limit of `room` `units` leaves it: whole when it
// fits, else cut at a character with "..." (counted in the room) after it.
std::string cut(const std::string& text, std::size_t room, LengthUnits units) {
  const auto length_at = [&](std::size_t at) -> std::size_t {
    const auto lead = static_cast<unsigned char>(text[at]);
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  };
  const auto units_of = [&](std::size_t bytes) -> std::size_t {
    switch (units) {
      case LengthUnits::Bytes:
        return bytes;
      case LengthUnits::Utf16:
        return bytes == 4 ? 2 : 1;
      case LengthUnits::Characters:
        break;
    }
    return 1;
  };
  std::size_t total = 0;
  for (std::size_t at = 0; at < text.size(); at += length_at(at)) total += units_of(length_at(at));
  if (total <= room) return text;
  std::size_t used = 0;
  std::size_t at = 0;
  while (at < text.size() && used + units_of(length_at(at)) <= room - 3) {
    used += units_of(length_at(at));
    at += length_at(at);
  }
  return text.substr(0, at) + "...";
}

std::string row_name(const ::testing::TestParamInfo<ChatRow>& info) { return info.param.name; }

// The final of the reply "after the storm" to a message said once the
// stand-in storms (`from`: the mark before it): the server tries it until it
// passes (its own back-off, in real time: up to about 46 s).
std::optional<FinalReply> final_through_the_storm(ChatRoad& road, std::size_t& from) {
  ScriptedReply reply;
  reply.text = {"after ", "the storm"};
  road.llm.push(reply);
  from = road.platform->mark();
  road.platform->say("during the storm");
  std::optional<FinalReply> final_reply;
  EXPECT_TRUE(wait_until(
      [&] {
        final_reply = road.platform->final_reply(from);
        return final_reply.has_value();
      },
      150s))
      << backend_log_text(road.server.data() / "logs");
  return final_reply;
}

class ChatReplyEnd : public ::testing::TestWithParam<ChatRow> {};

TEST_P(ChatReplyEnd, EveryFinalIsTheStoredReplyAfterAHeldEditAndAStormOfServerErrors) {
  ChatRoad road(GetParam());
  ChatPlatform& platform = *road.platform;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());

  // Words of two kinds of character, so that bytes and characters differ.
  for (const int words : {300, 700, 2000, 5000}) {
    for (const auto& [per_piece, release_at_store] :
         {std::pair{1, true}, {1, false}, {40, true}, {40, false}}) {
      SCOPED_TRACE(fmt::format("{} words, {} a piece, the edit let go {}", words, per_piece,
                               release_at_store ? "once the reply is stored" : "at once"));
      ScriptedReply reply;
      reply.text = word_pieces(words, per_piece, "字w");
      std::string expected;
      for (const auto& piece : reply.text) expected += piece;
      road.llm.push(reply);
      ASSERT_TRUE(platform.hold_next_edit());
      const auto from = platform.mark();
      platform.say(fmt::format("write {} words", words));
      ASSERT_TRUE(wait_until([&] { return platform.edits_held() == 1; })) << road.chat_plugin_text();
      if (release_at_store) {
        ASSERT_TRUE(wait_until([&] { return road.latest_stored_reply() == expected; }))
            << road.latest_stored_reply().size() << " of " << expected.size();
      }
      platform.release_edit();
      const auto final_reply = platform.final_reply(from);
      ASSERT_TRUE(wait_until([&] { return road.latest_stored_reply() == expected; }));
      ASSERT_TRUE(final_reply) << backend_log_text(road.server.data() / "logs");
      EXPECT_EQ(platform.final_text(*final_reply),
                cut(expected, platform.final_room(*final_reply), platform.length_units()));
      ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
    }
  }

  // Every edit answered with a server error for 25 s from the first one
  // after the reply's first edit, which is held until the storm begins (so
  // the placeholder was placed: a turn that ended before it would send its
  // final as a message of its own, which meets no storm of edits): the
  // final is tried until it passes.
  {
    ScriptedReply reply;
    reply.text = word_pieces(300, 1, "字w");
    std::string expected;
    for (const auto& piece : reply.text) expected += piece;
    road.llm.push(reply);
    ASSERT_TRUE(platform.hold_next_edit());
    const auto from = platform.mark();
    platform.say("during the storm");
    ASSERT_TRUE(wait_until([&] { return platform.edits_held() == 1; })) << road.chat_plugin_text();
    const bool storms = platform.storm_edits(25s);
    platform.release_edit();
    std::optional<FinalReply> final_reply;
    EXPECT_TRUE(wait_until(
        [&] {
          final_reply = platform.final_reply(from);
          return final_reply.has_value();
        },
        150s))
        << backend_log_text(road.server.data() / "logs");
    ASSERT_TRUE(final_reply);
    EXPECT_EQ(platform.final_text(*final_reply),
              cut(expected, platform.final_room(*final_reply), platform.length_units()));
    // Both kinds of answer were given (where the platform has two).
    if (storms) {
      EXPECT_GE(platform.storm_answered(), 2);
    }
  }
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();
  EXPECT_EQ(backend_log_text(road.server.data() / "logs").find("channel reply could not be delivered"),
            std::string::npos);
  road.server.stop();
}

INSTANTIATE_TEST_SUITE_P(EditablePlatforms, ChatReplyEnd,
                         ::testing::Values(chat_row<SlackPlatform>("slack"),
                                           chat_row<DiscordPlatform>("discord"),
                                           chat_row<LarkPlatform>("lark"),
                                           chat_row<DingtalkPlatform>("dingtalk"),
                                           chat_row<WecomPlatform>("wecom")),
                         row_name);

class ChatWholeReplyEnd : public ::testing::TestWithParam<ChatRow> {};

// Every send answered with a server error for 25 s from the final's first
// try on (the platform's JSON error and a gateway's HTML page by turns): the
// final is tried until it passes, and goes out once: a later turn's reply
// comes after it with no second copy between.
TEST_P(ChatWholeReplyEnd, TheFinalArrivesOnceAfterAStormOfServerErrors) {
  ChatRoad road(GetParam());
  ChatPlatform& platform = *road.platform;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_NO_FATAL_FAILURE(road.pair());
  ASSERT_TRUE(platform.storm_sends(25s));
  std::size_t from = 0;
  const auto final_reply = final_through_the_storm(road, from);
  ASSERT_TRUE(final_reply);
  EXPECT_EQ(final_reply->text, "after the storm");
  // Both kinds of answer were given.
  EXPECT_GE(platform.storm_answered(), 2);
  ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();

  ScriptedReply next;
  next.text = {"and then"};
  road.llm.push(next);
  platform.say("after the storm");
  ASSERT_TRUE(wait_until([&] {
    const auto texts = platform.texts_from(from);
    return std::ranges::find(texts, "and then") != texts.end();
  })) << backend_log_text(road.server.data() / "logs");
  const auto texts = platform.texts_from(from);
  EXPECT_EQ(std::ranges::count(texts, std::string("after the storm")), 1) << fmt::format("{}", texts);
  const ReplyTally tally = platform.tally(from);
  EXPECT_EQ(tally.finals, 2);
  EXPECT_TRUE(tally.errors.empty()) << fmt::format("{}", tally.errors);
  const std::string log = backend_log_text(road.server.data() / "logs");
  EXPECT_EQ(log.find("channel reply could not be delivered"), std::string::npos);
  EXPECT_EQ(log.find("weixin visible text send FAILED"), std::string::npos) << log;
  road.server.stop();
}

INSTANTIATE_TEST_SUITE_P(WholeReplyPlatforms, ChatWholeReplyEnd,
                         ::testing::Values(chat_row<WeixinPlatform>("weixin")), row_name);

}  // namespace chat_road_end_tests
