// Approvals answered from a paired phone, on the real server with the
// built-in engine against its loopback stand-in model service: a write the
// agent asks permission for reaches the phone as an event and in its list,
// and is allowed once, rejected, or allowed always (the agent stops asking
// for edits; the desktop lists the rule with its device and takes it back,
// and the agent asks again); an approval that appears while the phone is
// away is pushed through the relay; a scheduled-job card approved from the
// phone arms its job with the phone as its decider.

#include <gtest/gtest.h>

#include <string>

#include "remote_e2e_approval.hpp"

namespace remote_e2e_approval_engine_tests {

using namespace mirbex::app::testing::remote;
using mirbex::Json;
using mirbex::common::testing::wait_until;

class RemoteEngineApprovals : public RemoteEngineRoad {
 protected:
  RemoteEngineApprovals() : RemoteEngineRoad("mirbex-remote-approvals-engine") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RemoteEngineRoad::SetUp());
    id = create("Approvals");
    ASSERT_FALSE(id.empty());
    ASSERT_NO_FATAL_FAILURE(follow(id));
  }

  std::string id;
};

TEST_F(RemoteEngineApprovals, AWriteReachesThePhoneAndIsAllowedOnceThenRejected) {
  ASSERT_NO_FATAL_FAILURE(send_writes(id, {"first.txt"}));
  const Json asked = added(id);
  ASSERT_TRUE(asked.is_object()) << "no approval.added";
  EXPECT_EQ(asked["kind"], "tool") << asked.dump();
  EXPECT_EQ(asked["session_id"], id);
  EXPECT_EQ(asked["can_allow"], true) << asked.dump();
  EXPECT_EQ(asked["can_reject"], true) << asked.dump();
  EXPECT_EQ(asked["can_allow_always"], true) << asked.dump();
  EXPECT_EQ(asked["always_scope"], "edit") << asked.dump();
  EXPECT_NE(asked["tool"]["detail"].dump().find("first.txt"), std::string::npos) << asked.dump();
  const std::string approval = asked["id"];

  // Listed alike, for the conversation and for all.
  const Json mine = listed(id);
  ASSERT_EQ(mine["items"].size(), 1u) << mine.dump();
  EXPECT_EQ(mine["items"][0], asked);
  EXPECT_EQ(mine["has_more"], false);
  EXPECT_EQ(listed()["items"], mine["items"]);

  // Allowed once: the write runs, the turn ends, the approval is gone; the
  // same answer again is answered as the first.
  EXPECT_EQ(result_of(decide(id, approval, "allow")), Json({{"outcome", "allowed"}}));
  EXPECT_EQ(ended(id), "ok");
  EXPECT_TRUE(written("first.txt"));
  const Json removed = nth_event("approval.removed", id, 1);
  EXPECT_EQ(removed["d"]["approval_id"], approval) << removed.dump();
  EXPECT_EQ(removed["d"]["outcome"], "allowed") << removed.dump();
  EXPECT_EQ(removed["d"]["by"], "device") << removed.dump();
  EXPECT_EQ(listed(id)["items"], Json::array());
  EXPECT_EQ(result_of(decide(id, approval, "allow")), Json({{"outcome", "allowed"}}));

  // Rejected: nothing is written and the agent asks no more.
  ASSERT_NO_FATAL_FAILURE(send_writes(id, {"second.txt"}));
  const Json again = added(id, 2);
  ASSERT_TRUE(again.is_object()) << "no second approval.added";
  EXPECT_NE(again["id"], asked["id"]);
  EXPECT_EQ(result_of(decide(id, again["id"], "deny")), Json({{"outcome", "denied"}}));
  EXPECT_EQ(ended(id, 2), "ok");
  EXPECT_FALSE(written("second.txt"));
  EXPECT_EQ(nth_event("approval.removed", id, 2)["d"]["outcome"], "denied");
  // Settled by this phone: another answer of it gets the first one again.
  EXPECT_EQ(result_of(decide(id, again["id"], "allow")), Json({{"outcome", "denied"}}));
  EXPECT_EQ(error_of(decide(id, "no-such-approval", "allow")), "not_found");
}

TEST_F(RemoteEngineApprovals, AllowAlwaysStopsTheAskingUntilTheDesktopTakesTheRuleBack) {
  ASSERT_NO_FATAL_FAILURE(send_writes(id, {"a.txt", "b.txt"}));
  const Json asked = added(id);
  ASSERT_TRUE(asked.is_object()) << "no approval.added";
  EXPECT_EQ(result_of(decide(id, asked["id"], "allow_always")),
            Json({{"outcome", "allowed"}, {"always", true}}));
  EXPECT_EQ(ended(id), "ok");
  // The second write of the turn was not asked for.
  EXPECT_TRUE(written("a.txt"));
  EXPECT_TRUE(written("b.txt"));
  EXPECT_EQ(events_of("approval.added", id), 1);

  // The desktop lists the rule with the phone that granted it.
  const Json items = rules()["items"];
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["session_id"], id);
  EXPECT_EQ(items[0]["scope"], "edit");
  EXPECT_EQ(items[0]["decision"], "allow_always");
  EXPECT_EQ(items[0]["device_ref"], device.substr(0, 8));
  EXPECT_TRUE(items[0]["set_at"].is_number_integer());
  // As it does among what the phone left.
  const Json left = data_of(leftovers());
  ASSERT_EQ(left["rules"].size(), 1u) << left.dump();
  EXPECT_EQ(left["rules"][0]["title"], "Approvals");

  // The next turn's write runs unasked.
  ASSERT_NO_FATAL_FAILURE(send_writes(id, {"c.txt"}, "once more"));
  EXPECT_EQ(ended(id, 2), "ok");
  EXPECT_TRUE(written("c.txt"));
  EXPECT_EQ(events_of("approval.added", id), 1);

  // Taken back at the desktop: the agent asks again.
  const Reply revoked = manage_post(server, "/api/tunnel/always-rules/revoke",
                                    Json{{"session_id", id}, {"scope", "edit"}}.dump());
  EXPECT_EQ(revoked.body, R"({"success":true,"data":{"revoked":true,"still_unasked":false}})");
  EXPECT_EQ(rules()["items"], Json::array());
  EXPECT_EQ(code_of(manage_post(server, "/api/tunnel/always-rules/revoke",
                                Json{{"session_id", id}, {"scope", "edit"}}.dump())),
            "rule_not_found");
  ASSERT_NO_FATAL_FAILURE(send_writes(id, {"d.txt"}, "and again"));
  const Json asked_again = added(id, 2);
  ASSERT_TRUE(asked_again.is_object()) << "the agent did not ask again";
  EXPECT_EQ(result_of(decide(id, asked_again["id"], "deny")), Json({{"outcome", "denied"}}));
  EXPECT_EQ(ended(id, 3), "ok");
  EXPECT_FALSE(written("d.txt"));
}

// A reply that schedules a job parks a card; the phone sees it, may not
// allow it always, and its allow arms the job with the phone as the job's
// approving device and the card's decider. A second card is rejected.
TEST_F(RemoteEngineApprovals, ACardApprovedFromThePhoneArmsItsJobWithThePhoneAsDecider) {
  ASSERT_NO_FATAL_FAILURE(send_card(id, "morning digest"));
  ASSERT_EQ(ended(id), "ok");
  const Json card = added(id);
  ASSERT_TRUE(card.is_object()) << "no approval.added: " << Json(phone.events_from(0)).dump();
  EXPECT_EQ(card["kind"], "cron") << card.dump();
  const std::string card_id = card["id"];
  EXPECT_TRUE(card_id.starts_with(id + ":cron_confirm:")) << card_id;
  EXPECT_EQ(card["can_allow"], true) << card.dump();
  EXPECT_EQ(card["can_allow_always"], false) << card.dump();
  EXPECT_EQ(card["cron"]["action"], "create") << card.dump();
  EXPECT_EQ(card["cron"]["name"], "morning digest") << card.dump();
  EXPECT_EQ(card["cron"]["schedule"], "0 8 * * *") << card.dump();
  EXPECT_EQ(card["cron"]["next_runs"].size(), 3u) << card.dump();
  const Json mine = listed(id);
  ASSERT_EQ(mine["items"].size(), 1u) << mine.dump();
  EXPECT_EQ(mine["items"][0]["id"], card_id);
  EXPECT_TRUE(jobs().empty());

  EXPECT_EQ(error_of(decide(id, card_id, "allow_always")), "not_allowed");
  // Allowed; the same request again (its key kept, as a phone retries)
  // gets the same answer and arms nothing more.
  const std::string key = phone.idem_key();
  const Json params = {{"session_id", id}, {"approval_id", card_id}, {"decision", "allow"}};
  EXPECT_EQ(result_of(phone.answer(phone.request("approval.decide", params, key))),
            Json({{"outcome", "allowed"}}));
  EXPECT_EQ(result_of(phone.answer(phone.request("approval.decide", params, key))),
            Json({{"outcome", "allowed"}}));
  const Json armed = jobs();
  ASSERT_EQ(armed.size(), 1u) << armed.dump();
  EXPECT_EQ(armed[0]["name"], "morning digest");
  EXPECT_EQ(armed[0]["enabled"], true);
  const std::string job_id = armed[0]["id"];
  EXPECT_EQ(approving_device(job_id), device);
  const Json saved = artifact(id, card_id);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["status"], "saved") << saved.dump();
  EXPECT_EQ(saved["payload"]["decided_by"], Json({{"by", "device"}, {"device", device.substr(0, 8)}}))
      << saved.dump();
  // Decided: a new answer is refused; the card is no longer listed.
  EXPECT_EQ(error_of(decide(id, card_id, "allow")), "already_handled");
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(listed(id)["items"], Json::array());
  // The desktop sees the job among what the phone left.
  const Json left = data_of(leftovers());
  ASSERT_EQ(left["jobs"].size(), 1u) << left.dump();
  EXPECT_EQ(left["jobs"][0]["job_id"], job_id);

  // Rejected: dismissed, nothing scheduled.
  ASSERT_NO_FATAL_FAILURE(send_card(id, "evening digest"));
  ASSERT_EQ(ended(id, 2), "ok");
  const Json second = added(id, 2);
  ASSERT_TRUE(second.is_object()) << "no second approval.added";
  EXPECT_EQ(result_of(decide(id, second["id"], "deny")), Json({{"outcome", "denied"}}));
  EXPECT_EQ(artifact(id, second["id"])["status"], "dismissed");
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(error_of(decide(id, second["id"], "allow")), "already_handled");
}

// The phone registered for push and went away: the card parked meanwhile
// is pushed through the relay; back after the desktop's restart, the phone
// lists the card and approves it.
TEST_F(RemoteEngineApprovals, ACardParkedWhileThePhoneIsAwayIsPushedAndApprovedOnItsReturn) {
  const Json registered = phone.call("push.register", {{"provider", "fcm"}, {"token", "phone-push-token-1"}});
  ASSERT_TRUE(registered.value("ok", false)) << registered.dump();
  EXPECT_EQ(phone.count("push.send"), 0u);
  ASSERT_TRUE(leave());
  ASSERT_TRUE(wait_until([&] { return device_item(server, device)["connected"] == false; }));

  ASSERT_NO_FATAL_FAILURE(send_card(id, "away digest"));
  EXPECT_TRUE(wait_until([&] { return phone.count("push.send") == 1; }))
      << Json(phone.read([](PhoneRoad& r) { return r.types; })).dump();

  server.stop();
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(phone.wait_session(2));
  const Json waiting = listed();
  ASSERT_EQ(waiting["items"].size(), 1u) << waiting.dump();
  const Json card = waiting["items"][0];
  EXPECT_EQ(card["kind"], "cron");
  EXPECT_EQ(card["cron"]["name"], "away digest");
  EXPECT_EQ(result_of(decide(id, card["id"], "allow")), Json({{"outcome", "allowed"}}));
  const Json armed = jobs();
  ASSERT_EQ(armed.size(), 1u) << armed.dump();
  EXPECT_EQ(approving_device(armed[0]["id"]), device);
}

}  // namespace remote_e2e_approval_engine_tests
