/*
 * Pins the JSON that the remote answers turn into, mostly as whole texts, so that an extra,
 * missing or renamed key fails the test.
 */
#include <gtest/gtest.h>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/remote/ports.hpp"

namespace mirbex::tunnel::remote {
namespace {

std::string answer_text(const Json& value) { return common::json::to_text(value); }

TEST(RemoteAnswers, DecideOutcomeWritesAlwaysOnlyWhenSet) {
  EXPECT_EQ(answer_text(DecideOutcome{true, true}.to_json()), R"({"always":true,"outcome":"allowed"})");
  EXPECT_EQ(answer_text(DecideOutcome{false, false}.to_json()), R"({"outcome":"denied"})");
  // The first value picks the outcome and the second adds the "always" key; as the two differ
  // here, swapping them would give a plain "allowed" and fail.
  EXPECT_EQ(answer_text(DecideOutcome{false, true}.to_json()), R"({"always":true,"outcome":"denied"})");
}

TEST(RemoteAnswers, SendReceiptAndCreateAnswer) {
  SendReceipt receipt;
  receipt.message_id = "m1";
  receipt.turn_id = "t1";
  EXPECT_EQ(answer_text(receipt.to_json()), R"({"message_id":"m1","turn_id":"t1"})");

  CreateAnswer answer;
  answer.session.id = "c1";
  answer.session.title = "New";
  // No first message was set, so both id keys must be absent, not null or empty.
  EXPECT_EQ(answer_text(answer.to_json()),
            R"({"session":{"auto_approve":false,"can_send":false,"created_at":0,"id":"c1",)"
            R"("pending_approvals":0,"pinned":false,"status":"idle","title":"New","updated_at":0}})");
  // With the ids set they join the answer beside the session, whose own JSON stays the same.
  answer.message_id = "m1";
  answer.turn_id = "t1";
  const Json with_first = answer.to_json();
  EXPECT_EQ(with_first["message_id"], "m1");
  EXPECT_EQ(with_first["turn_id"], "t1");
  EXPECT_EQ(with_first["session"], answer.session.to_json());
}

}  // namespace
}  // namespace mirbex::tunnel::remote
