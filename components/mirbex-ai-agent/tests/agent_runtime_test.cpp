// The run state of an agent: one terminal event per turn, tips that follow a
// finish, and a broadcast that only reaches those already subscribed.

#include "mirbex/ai_agent/agent_runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "mirbex/common/timestamp.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using common::ConversationStatus;
using T = protocol::events::AgentStreamEventType;

std::vector<AgentStreamEvent> drain(EventReceiver& rx) {
  std::vector<AgentStreamEvent> out;
  while (auto got = rx.try_recv()) {
    if (!got->has_value()) break;
    out.push_back(std::move(**got));
  }
  return out;
}

TEST(AgentRuntime, FreshRuntimeHasNoStatusAndActivityAtCreation) {
  const auto before = common::now_ms();
  AgentRuntime runtime("c1", "/w", kEngineEventCapacity);
  EXPECT_EQ(runtime.status(), std::nullopt);
  EXPECT_GE(runtime.last_activity_ms(), before);
  EXPECT_LE(runtime.last_activity_ms(), common::now_ms());
  EXPECT_EQ(runtime.conversation_id(), "c1");
  EXPECT_EQ(runtime.workspace(), "/w");
}

TEST(AgentRuntime, FirstTerminalEventOfATurnWins) {
  AgentRuntime runtime("c", "/w", 8);
  auto rx = runtime.subscribe();
  runtime.begin_turn();
  EXPECT_TRUE(runtime.emit_error_data(AgentStreamErrorData::message_only("boom")));
  EXPECT_FALSE(runtime.emit_finish("s"));
  EXPECT_FALSE(runtime.emit_error_data(AgentStreamErrorData::message_only("again")));
  runtime.emit_tip("after", TipType::Info, "CODE");
  EXPECT_EQ(runtime.status(), ConversationStatus::Finished);
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type(), T::Error);
  EXPECT_EQ(events[1].type(), T::Tips);
  EXPECT_EQ(events[1].data<T::Tips>().code, "CODE");

  // The next turn may end again.
  runtime.begin_turn();
  EXPECT_EQ(runtime.status(), ConversationStatus::Running);
  EXPECT_TRUE(runtime.emit_finish(std::nullopt));
  ASSERT_EQ(drain(rx).size(), 1u);
}

TEST(AgentRuntime, TransitionNeverLeavesFinished) {
  AgentRuntime runtime("c", "/w", 8);
  runtime.transition_to(ConversationStatus::Pending);
  EXPECT_EQ(runtime.status(), ConversationStatus::Pending);
  runtime.emit_finish(std::nullopt);
  runtime.transition_to(ConversationStatus::Running);
  EXPECT_EQ(runtime.status(), ConversationStatus::Finished);
}

TEST(AgentRuntime, EventsBeforeSubscribingAreLost) {
  AgentRuntime runtime("c", "/w", 8);
  runtime.emit_tip("early", TipType::Info, std::nullopt);
  auto rx = runtime.subscribe();
  runtime.emit_tip("late", TipType::Info, std::nullopt);
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data<T::Tips>().content, "late");
}

// Many tasks racing to end one turn (prompt, cancel, kill, crash) send one
// terminal event between them.
TEST(AgentRuntime, RacingEndsSendOneTerminalEvent) {
  for (int round = 0; round < 50; ++round) {
    AgentRuntime runtime("c", "/w", 64);
    auto rx = runtime.subscribe();
    runtime.begin_turn();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (i % 2 == 0) {
          runtime.emit_finish(std::nullopt);
        } else {
          runtime.emit_error_data(AgentStreamErrorData::message_only("x"));
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(drain(rx).size(), 1u) << "round " << round;
  }
}

}  // namespace

namespace {

// Waits (busy, a few milliseconds at most) until the wall clock has moved
// past `ms`.
void clock_moves_past(std::int64_t ms) {
  while (common::now_ms() <= ms) std::this_thread::yield();
}

TEST(AgentRuntime, EveryEventOfATurnAndItsEndCountAsActivity) {
  // The idle scanner reads the last activity: a turn that streams for long,
  // or has just ended, is not idle since its start.
  AgentRuntime runtime("c", "/w", 8);
  auto rx = runtime.subscribe();
  runtime.begin_turn();
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Step> steps = {
      {"a streamed piece",
       [&] { runtime.send(AgentStreamEvent::make<T::Content>(protocol::events::TextEventData{"x"})); }},
      {"a tip", [&] { runtime.emit_tip("note", protocol::events::TipType::Info, std::nullopt); }},
      {"the end of the turn", [&] { runtime.emit_finish(std::nullopt); }},
  };
  for (const auto& step : steps) {
    const auto before = runtime.last_activity_ms();
    clock_moves_past(before);
    step.act();
    EXPECT_GT(runtime.last_activity_ms(), before) << step.what;
  }
}

}  // namespace
