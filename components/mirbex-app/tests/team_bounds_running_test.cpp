// A teammate that floods the lead, over the application's real services:
// slot conversations on the built-in engine against the loopback stand-in
// model service, and the teammate's connection to the team endpoint. What a
// message may hold is answered to the agent; the mail reaches the model in
// turns of bounded prompts, every message read, none dropped.

#include <gtest/gtest.h>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/team/limits.hpp"
#include "team_real_services.hpp"

namespace mirbex::app {
namespace {

using common::testing::wait_until;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::StandInLlm;

// The largest single message of a model request, as JSON text.
std::size_t largest_message(const Json& body) {
  std::size_t largest = 0;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return largest;
  for (const auto& message : body["messages"]) largest = std::max(largest, common::json::to_text(message).size());
  return largest;
}

TEST(TeamBoundsRunningTeam, AFloodOfMailReachesTheModelInBoundedTurns) {
  common::testing::ScopedEnv env;
  env.set("GTEST_FILTER", "-*");
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("Noted."));
  testing::RealTeam team;
  ASSERT_NO_FATAL_FAILURE(team.open(llm.base_url()));
  const auto lead = team.provision("Lead", team::TeammateRole::Lead);
  const auto mate = team.provision("Mate", team::TeammateRole::Teammate);
  ASSERT_NO_FATAL_FAILURE(team.start_session({lead, mate}));
  ASSERT_NO_FATAL_FAILURE(team.hold_run_open(lead));
  const auto as_mate = team.connect_as(mate);

  // The flood is in the lead's mailbox before the message that wakes it.
  constexpr int kFlood = 30;
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(team.rt.block_on(team.session->mailbox()->write(team.team_id, lead.slot_id, mate.slot_id,
                                                                team::MailboxMessageType::Message,
                                                                std::to_string(i) + std::string(30 * 1024, 'f'),
                                                                std::nullopt)));
  }
  const std::size_t max = team::limits::kMaxMessageBytes;
  EXPECT_EQ(as_mate->tool_text(2, "team_send_message", {{"to", "lead"}, {"message", std::string(max, 'a')}}),
            "Message sent to lead");
  EXPECT_EQ(as_mate->tool_text(3, "team_send_message", {{"to", "lead"}, {"message", std::string(max + 1, 'a')}}),
            "ERROR: Message not sent: it is 32769 bytes and a team message holds at most 32768 bytes. Send a "
            "shorter message, or write the details to a file in the workspace and send its path.");
  auto unread = [&] {
    auto count = team.rt.block_on(team.session->mailbox()->count_unread(team.team_id, lead.slot_id));
    return count ? *count : std::size_t{1};
  };
  ASSERT_TRUE(wait_until([&] { return unread() == 0; }, std::chrono::seconds(120)));
  // A turn reads at most 4 of these messages: 31 of them take 8 turns at least.
  EXPECT_GE(team.counted->calls_for(lead.slot_id), 8U);
  std::size_t largest = 0;
  for (const auto& request : llm.requests()) largest = std::max(largest, largest_message(request.body));
  EXPECT_GT(largest, std::size_t{90} * 1024);
  EXPECT_LE(largest, team::limits::kWakeMailBudget + team::limits::kWakeBoardBudget + 16 * 1024);
}

}  // namespace
}  // namespace mirbex::app
