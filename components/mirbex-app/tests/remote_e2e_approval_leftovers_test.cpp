// What a revoked phone left running, on the real server: the phone started
// a turn that still waits, approved a scheduled job and granted an always
// rule; the desktop revokes it, lists them, stops the turn, disables the job
// and takes the rule back, while the desktop's own turn and job run on; the
// job is still listed once the phone's row is removed.

#include <gtest/gtest.h>

#include <string>

#include "conversation_e2e.hpp"
#include "remote_e2e_approval.hpp"

namespace remote_e2e_approval_leftovers_tests {

using namespace mirbex::app::testing::remote;
using mirbex::Json;
using mirbex::common::testing::wait_until;

class RemoteLeftovers : public RemoteEngineRoad {
 protected:
  RemoteLeftovers() : RemoteEngineRoad("mirbex-remote-leftovers") {}

  // The card of the conversation's newest "approval.added" approved from
  // the phone; the job's id.
  std::string phone_job(const std::string& conversation, int n) {
    EXPECT_EQ(ended(conversation, n), "ok");
    const Json card = added(conversation, n);
    EXPECT_EQ(card["kind"], "cron") << card.dump();
    EXPECT_EQ(result_of(decide(conversation, card["id"], "allow")), Json({{"outcome", "allowed"}}));
    return artifact(conversation, card["id"]).value("cron_job_id", "");
  }
  bool job_enabled(const std::string& job_id) const {
    for (const auto& job : jobs())
      if (job.value("id", "") == job_id) return job.value("enabled", false);
    return false;
  }
  // The turn the conversation runs ("" when none).
  std::string running(const std::string& conversation) const {
    const std::string record = server.turn_record(conversation);
    return record.substr(0, record.find('|'));
  }
  // The desktop's pending confirmations of the conversation.
  Json confirmations(const std::string& conversation) const {
    return json_of(server.send(RequestBuilder::get("/api/conversations/" + conversation + "/confirmations"))
                       .body)["data"];
  }
};

TEST_F(RemoteLeftovers, ARevokedPhonesTurnJobAndRuleAreListedStoppedDisabledAndTakenBack) {
  const std::string rules_id = create("Rules");
  const std::string jobs_id = create("Jobs");
  const std::string long_id = create("Long");
  const std::string desk_id = create("Desk");
  for (const auto& conversation : {rules_id, jobs_id, long_id}) ASSERT_NO_FATAL_FAILURE(follow(conversation));

  // The phone's rule: edits allowed always.
  ASSERT_NO_FATAL_FAILURE(send_writes(rules_id, {"r1.txt"}));
  const Json asked = added(rules_id);
  ASSERT_TRUE(asked.is_object()) << "no approval.added";
  ASSERT_EQ(result_of(decide(rules_id, asked["id"], "allow_always")),
            Json({{"outcome", "allowed"}, {"always", true}}));
  ASSERT_EQ(ended(rules_id), "ok");
  // The phone's job, and one the desktop approves.
  ASSERT_NO_FATAL_FAILURE(send_card(jobs_id, "phone digest"));
  const std::string job = phone_job(jobs_id, 1);
  ASSERT_FALSE(job.empty());
  ASSERT_NO_FATAL_FAILURE(send_card(jobs_id, "desk digest"));
  ASSERT_EQ(ended(jobs_id, 2), "ok");
  const std::string desk_card = added(jobs_id, 2).value("id", "");
  const auto approved = server.send(RequestBuilder::post("/api/cron/confirmations/" + desk_card + "/approve")
                                        .json(Json{{"conversation_id", jobs_id}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;
  const std::string desk_job = json_of(approved.body)["data"].value("cron_job_id", "");
  // The phone's long turn: sent from the phone, its write waits.
  script_writes({"long.txt"}, false);
  const Json sent = phone.call("session.send", {{"session_id", long_id}, {"text", "write it"}}, true);
  const std::string turn = result_of(sent).value("turn_id", "");
  ASSERT_FALSE(turn.empty()) << sent.dump();
  ASSERT_TRUE(added(long_id).is_object());
  // The desktop's long turn.
  ASSERT_NO_FATAL_FAILURE(send_writes(desk_id, {"desk.txt"}, "write it", false));
  ASSERT_TRUE(wait_until([&] { return confirmations(desk_id).size() == 1; }));
  const std::string desk_turn = running(desk_id);
  ASSERT_FALSE(desk_turn.empty());

  // Revoked: the phone is told.
  const Reply revoked = manage_post(server, "/api/tunnel/devices/" + device + "/revoke");
  ASSERT_EQ(data_of(revoked)["status"], "revoked") << revoked.body;
  ASSERT_TRUE(wait_until([&] { return !phone.read([](PhoneRoad& r) { return r.notices; }).empty(); }));

  const Json left = data_of(leftovers());
  EXPECT_EQ(left["turns"], Json::parse(R"([{"session_id":")" + long_id + R"(","turn_id":")" + turn +
                                       R"(","title":"Long","auto_approve":false}])"))
      << left.dump();
  ASSERT_EQ(left["jobs"].size(), 1u) << left.dump();
  EXPECT_EQ(left["jobs"][0]["job_id"], job);
  EXPECT_EQ(left["jobs"][0]["name"], "phone digest");
  EXPECT_EQ(left["jobs"][0]["enabled"], true);
  EXPECT_TRUE(left["jobs"][0]["next_run_at"].is_number_integer()) << left.dump();
  ASSERT_EQ(left["rules"].size(), 1u) << left.dump();
  EXPECT_EQ(left["rules"][0]["session_id"], rules_id);
  EXPECT_EQ(left["rules"][0]["title"], "Rules");
  EXPECT_EQ(left["rules"][0]["scope"], "edit");
  EXPECT_EQ(left["rules"][0]["decision"], "allow_always");
  EXPECT_EQ(left["failed"], 0);

  const Reply stopped = manage_post(server, "/api/tunnel/devices/" + device + "/leftovers/stop",
                                    R"({"turns":true,"jobs":true,"rules":true})");
  EXPECT_EQ(stopped.body, R"({"success":true,"data":{"turns":1,"jobs":1,"rules":1,"failed":0}})");

  // Stopped, disabled, taken back; the desktop's own turn and job go on.
  EXPECT_TRUE(wait_until([&] { return running(long_id).empty(); })) << server.turn_record(long_id);
  EXPECT_FALSE(job_enabled(job));
  EXPECT_TRUE(job_enabled(desk_job));
  EXPECT_EQ(approving_device(desk_job), "");
  EXPECT_EQ(rules()["items"], Json::array());
  EXPECT_EQ(running(desk_id), desk_turn);
  EXPECT_EQ(confirmations(desk_id).size(), 1u);

  // What is left is the disabled job; a second stop stops nothing.
  const Json after = data_of(leftovers());
  EXPECT_EQ(after["turns"], Json::array()) << after.dump();
  EXPECT_EQ(after["rules"], Json::array()) << after.dump();
  ASSERT_EQ(after["jobs"].size(), 1u) << after.dump();
  EXPECT_EQ(after["jobs"][0]["enabled"], false);
  EXPECT_EQ(manage_post(server, "/api/tunnel/devices/" + device + "/leftovers/stop",
                        R"({"turns":true,"jobs":true,"rules":true})")
                .body,
            R"({"success":true,"data":{"turns":0,"jobs":0,"rules":0,"failed":0}})");

  // The rule taken back, the agent asks the desktop again.
  ASSERT_NO_FATAL_FAILURE(send_writes(rules_id, {"r2.txt"}, "write again", false));
  EXPECT_TRUE(wait_until([&] { return confirmations(rules_id).size() == 1; }))
      << confirmations(rules_id).dump();

  // The phone's row removed: its job is still listed.
  ASSERT_TRUE(wait_until([&] { return device_item(server, device)["declared"] == false; }));
  EXPECT_EQ(manage(server, RequestBuilder::del("/api/tunnel/devices/" + device)).status, 200);
  EXPECT_TRUE(device_item(server, device).is_null());
  const Json gone = data_of(leftovers());
  ASSERT_EQ(gone["jobs"].size(), 1u) << leftovers().body;
  EXPECT_EQ(gone["jobs"][0]["job_id"], job);
}

}  // namespace remote_e2e_approval_leftovers_tests
