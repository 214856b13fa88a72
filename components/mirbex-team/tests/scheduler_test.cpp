// The teammate manager over a real database file: slot statuses, the idle
// notices and the all-settled rule, renames, and the scheduler actions of
// the team tools with their error texts.

#include "mirbex/team/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "team_test_support.hpp"

namespace mirbex::team {
namespace {

using testing::RecordingEvents;
using testing::run_to_end;

TeamAgent agent_of(std::string slot, std::string name, TeammateRole role,
                   std::optional<TeammateStatus> status = std::nullopt) {
  return TeamAgent{slot, std::move(name), role,   "conv-" + slot, "claude",
                   "m",  std::nullopt,    status, std::nullopt,   std::nullopt};
}

class SchedulerTest : public ::testing::Test {
 protected:
  // A lead "lead" and teammates "s1".."sN" named "Agent 1".."Agent N".
  std::shared_ptr<TeammateManager> team_of(int teammates, bool with_lead = true) {
    std::vector<TeamAgent> agents;
    if (with_lead) agents.push_back(agent_of("lead", "Lead", TeammateRole::Lead, TeammateStatus::Working));
    for (int i = 1; i <= teammates; ++i) {
      agents.push_back(agent_of("s" + std::to_string(i), "Agent " + std::to_string(i), TeammateRole::Teammate,
                                TeammateStatus::Error));
    }
    return std::make_shared<TeammateManager>("t1", std::move(agents), mailbox, board, events, "u1");
  }
  std::vector<MailboxMessage> unread(const std::string& slot) {
    return run_to_end(mailbox->peek_unread("t1", slot)).value_or(std::vector<MailboxMessage>{});
  }

  testing::TeamDatabase db;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(db.repository);
  std::shared_ptr<TaskBoard> board = std::make_shared<TaskBoard>(db.repository);
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

TEST_F(SchedulerTest, SlotsStartIdleAndAddedSlotsKeepTheirRecordStatus) {
  auto team = team_of(2);
  const auto agents = run_to_end(team->list_agents());
  for (const auto& agent : agents) EXPECT_EQ(agent.status, TeammateStatus::Idle);
  run_to_end(team->add_agent(agent_of("s3", "New", TeammateRole::Teammate, TeammateStatus::Working)));
  EXPECT_EQ(run_to_end(team->get_agent("s3"))->status, TeammateStatus::Working);
  auto spawned = events->take();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].name, "team.agentSpawned");
  EXPECT_EQ(spawned[0].owner_id, "u1");
  EXPECT_EQ(spawned[0].data["agent"]["status"], "working");
  EXPECT_FALSE(spawned[0].data["agent"].contains("icon"));
  // Its slot status is idle: with every other teammate idle it does not hold the lead back.
  auto woken = run_to_end(team->mark_idle("s1", std::nullopt));
  EXPECT_EQ(woken.value(), "lead");

  EXPECT_TRUE(run_to_end(team->take_first_turn("s3")));
  EXPECT_FALSE(run_to_end(team->take_first_turn("s3")));
  run_to_end(team->add_agent(agent_of("s3", "Again", TeammateRole::Teammate)));
  EXPECT_TRUE(run_to_end(team->take_first_turn("s3")));
}

// With 1, 3 and 10 teammates: the lead is named only by the last teammate
// to settle, and only while the lead is idle.
TEST_F(SchedulerTest, AllSettledRuleWithOneThreeAndTenTeammates) {
  for (int n : {1, 3, 10}) {
    SCOPED_TRACE(n);
    auto team = team_of(n);
    const TeammateStatus busy[] = {TeammateStatus::Working, TeammateStatus::Thinking,
                                   TeammateStatus::ToolUse};
    for (int i = 1; i <= n; ++i)
      ASSERT_TRUE(run_to_end(team->set_status("s" + std::to_string(i), busy[i % 3])));
    for (int i = 1; i < n; ++i) {
      auto woken = run_to_end(team->mark_idle("s" + std::to_string(i), std::nullopt));
      ASSERT_TRUE(woken);
      EXPECT_EQ(*woken, std::nullopt) << "teammate " << i;
    }
    // Completed and error count as settled.
    if (n > 1) {
      ASSERT_TRUE(run_to_end(team->set_status("s1", TeammateStatus::Completed)));
    }
    if (n > 2) {
      ASSERT_TRUE(run_to_end(team->set_status("s2", TeammateStatus::Error)));
    }
    ASSERT_TRUE(run_to_end(team->set_status("lead", TeammateStatus::Working)));
    auto lead_busy = run_to_end(team->mark_idle("s" + std::to_string(n), std::nullopt));
    EXPECT_EQ(lead_busy.value(), std::nullopt);
    ASSERT_TRUE(run_to_end(team->set_status("lead", TeammateStatus::Idle)));
    auto woken = run_to_end(team->mark_idle("s" + std::to_string(n), "done"));
    EXPECT_EQ(woken.value(), "lead");
    // One idle notice per mark_idle of a teammate, in the lead's mailbox.
    EXPECT_EQ(unread("lead").size(), static_cast<std::size_t>(n + 1));
    ASSERT_TRUE(run_to_end(mailbox->mark_all_unread_for_agents_read("t1", {"lead"})));
  }
}

TEST_F(SchedulerTest, IdleNoticesToTheLead) {
  auto team = team_of(1);
  struct Case {
    std::string slot;
    std::optional<std::string> summary;
    std::size_t notices;
    std::string content;
    std::optional<std::string> stored_summary;
  };
  const Case cases[] = {
      {"s1", std::nullopt, 1, "idle", std::nullopt},
      {"s1", "wrote the parser", 1, "wrote the parser", "wrote the parser"},
      {"lead", "ignored", 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    events->take();
    auto woken = run_to_end(team->mark_idle(c.slot, c.summary));
    ASSERT_TRUE(woken);
    if (c.slot == "lead") {
      EXPECT_EQ(*woken, std::nullopt);
    }
    EXPECT_EQ(events->take_names(), std::vector<std::string>{"team.agentStatusChanged"});
    auto notices = unread("lead");
    ASSERT_EQ(notices.size(), c.notices);
    if (notices.empty()) continue;
    EXPECT_EQ(notices[0].msg_type, MailboxMessageType::IdleNotification);
    EXPECT_EQ(notices[0].from_agent_id, "s1");
    EXPECT_EQ(notices[0].content, c.content);
    EXPECT_EQ(notices[0].summary, c.stored_summary);
    ASSERT_TRUE(run_to_end(mailbox->mark_read_batch({notices[0].id})));
  }
  // Without a lead: no notice and nobody to wake; without teammates: nobody to wake.
  auto no_lead = team_of(2, false);
  EXPECT_EQ(run_to_end(no_lead->mark_idle("s1", std::nullopt)).value(), std::nullopt);
  auto only_lead = team_of(0);
  EXPECT_EQ(run_to_end(only_lead->mark_idle("lead", std::nullopt)).value(), std::nullopt);
  auto unknown = run_to_end(team->mark_idle("nobody", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Agent not found: nobody");
}

TEST_F(SchedulerTest, StatusEventsAndRemoval) {
  auto team = team_of(1);
  events->take();
  ASSERT_TRUE(run_to_end(team->set_status("s1", TeammateStatus::Idle)));  // unchanged, still published
  auto published = events->take();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].data, Json({{"slot_id", "s1"}, {"status", "idle"}, {"team_id", "t1"}}));
  EXPECT_FALSE(run_to_end(team->set_status("nobody", TeammateStatus::Working)));
  EXPECT_FALSE(run_to_end(team->remove_agent("nobody")));
  EXPECT_TRUE(events->take().empty());

  EXPECT_EQ(run_to_end(team->remove_agent("lead")).value(), "conv-lead");
  EXPECT_EQ(events->take_names(), std::vector<std::string>{"team.agentRemoved"});
  EXPECT_EQ(run_to_end(team->find_lead_slot_id()), std::nullopt);
  EXPECT_EQ(run_to_end(team->list_agents()).size(), 1u);
}

TEST(NormalizeName, TrimsDropsControlsAndLowerCases) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Alice  ", "alice"},
      {"Al\x01i\x7f"
       "ce",
       "alice"},
      {"\u00a0ÉLODIE\u3000", "élodie"},
      {" \x01 \x02 ", ""},
      {"\xc2\x85"
       "Bob",
       "bob"},
      {"ALICE", "alice"},
      {"Ä\xc2\x9f", "ä"},
  };
  for (const auto& [name, normalized] : cases) EXPECT_EQ(scheduler::normalize_name(name), normalized) << name;
}

TEST_F(SchedulerTest, RenameRules) {
  auto team = team_of(2);
  ASSERT_TRUE(run_to_end(team->rename_agent("s1", "alice")));
  struct Case {
    std::string slot;
    std::string name;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"s2", "  Alice ", "Agent name already taken:   Alice "},
      {"nobody", " \x01\t", "Invalid request: rename_agent.new_name is empty after normalization"},
      {"nobody", "Carol", "Agent not found: nobody"},
      {"s1", "ALICE", std::nullopt},  // its own name does not count
      {"s2", "Bob", std::nullopt},
  };
  for (const auto& c : cases) {
    events->take();
    auto renamed = run_to_end(team->rename_agent(c.slot, c.name));
    if (c.error) {
      ASSERT_FALSE(renamed) << c.name;
      EXPECT_EQ(renamed.error().to_string(), *c.error);
      EXPECT_TRUE(events->take().empty());
    } else {
      ASSERT_TRUE(renamed) << c.name;
      EXPECT_EQ(run_to_end(team->get_agent(c.slot))->name, c.name);
      auto published = events->take();
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].data["name"], c.name);
    }
  }
}

TEST_F(SchedulerTest, ListTasksLeavesOutRowsThatCannotBeRead) {
  auto team = team_of(1);
  auto first = run_to_end(board->create_task("t1", "first", std::nullopt, std::nullopt, {}));
  auto second = run_to_end(board->create_task("t1", "second", std::nullopt, std::nullopt, {}));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(db.database->execute("UPDATE team_tasks SET blocked_by = 'nope' WHERE id = ?", first->id));
  auto tasks = run_to_end(team->list_tasks());
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].subject, "second");
}

// Each action for an acting slot: what reaches the mailboxes or the task
// board, or the error text.
TEST_F(SchedulerTest, ActionsAsATable) {
  struct Case {
    std::string name;
    std::string from;
    SchedulerAction action;
    std::optional<std::string> error;
    // Unread messages per slot afterwards, as "type:from:content".
    std::map<std::string, std::vector<std::string>> mail;
  };
  const std::vector<Case> cases = {
      {"message to a slot",
       "s1",
       actions::SendMessage{"s2", "hi"},
       std::nullopt,
       {{"s2", {"message:s1:hi"}}}},
      {"message to an unknown slot",
       "s1",
       actions::SendMessage{"ghost", "hi"},
       std::nullopt,
       {{"ghost", {"message:s1:hi"}}}},
      {"broadcast",
       "s1",
       actions::SendMessage{"*", "all"},
       std::nullopt,
       {{"lead", {"message:s1:all"}}, {"s1", {}}, {"s2", {"message:s1:all"}}}},
      {"broadcast from outside the team",
       "outsider",
       actions::SendMessage{"*", "x"},
       std::nullopt,
       {{"lead", {"message:outsider:x"}}, {"s1", {"message:outsider:x"}}, {"s2", {"message:outsider:x"}}}},
      {"not quite a broadcast",
       "s1",
       actions::SendMessage{" *", "x"},
       std::nullopt,
       {{" *", {"message:s1:x"}}}},
      {"two asterisks", "s1", actions::SendMessage{"**", "x"}, std::nullopt, {{"**", {"message:s1:x"}}}},
      {"shutdown with a reason",
       "lead",
       actions::ShutdownAgent{"s1", "done"},
       std::nullopt,
       {{"s1", {"shutdown_request:lead:done"}}}},
      {"shutdown with an empty reason",
       "lead",
       actions::ShutdownAgent{"s1", ""},
       std::nullopt,
       {{"s1", {"shutdown_request:lead:"}}}},
      {"shutdown without a reason",
       "lead",
       actions::ShutdownAgent{"s1", std::nullopt},
       std::nullopt,
       {{"s1", {"shutdown_request:lead:shutdown requested"}}}},
      {"shutdown asked by a teammate",
       "s1",
       actions::ShutdownAgent{"ghost", std::nullopt},
       "Invalid request: only lead can shutdown agents",
       {}},
      {"shutdown asked by a stranger",
       "ghost",
       actions::ShutdownAgent{"s1", std::nullopt},
       "Agent not found: ghost",
       {}},
      {"shutdown of an unknown slot",
       "lead",
       actions::ShutdownAgent{"ghost", std::nullopt},
       "Agent not found: ghost",
       {}},
      {"shutdown of the lead",
       "lead",
       actions::ShutdownAgent{"lead", std::nullopt},
       "Invalid request: cannot shutdown the team lead",
       {}},
      {"task waiting for an unknown task",
       "s1",
       actions::CreateTask{"x", std::nullopt, std::nullopt, {"ghost"}},
       "Blocked task not found: ghost",
       {}},
      {"update of an unknown task",
       "s1",
       actions::UpdateTask{"ghost", "completed", {}, {}, {}},
       "Task not found: ghost",
       {}},
      {"rename to a taken name",
       "s1",
       actions::RenameAgent{"s2", "agent 1"},
       "Agent name already taken: agent 1",
       {}},
      {"spawn is only logged", "lead", actions::SpawnAgent{"", "", ""}, std::nullopt, {}},
  };
  // One team per case, all in the fixture's database.
  int team_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto team_id = "team-" + std::to_string(++team_number);
    auto box = mailbox;
    TeammateManager team(
        team_id,
        {agent_of("lead", "Lead", TeammateRole::Lead), agent_of("s1", "Agent 1", TeammateRole::Teammate),
         agent_of("s2", "Agent 2", TeammateRole::Teammate)},
        box, board, events, "u1");
    auto applied = run_to_end(team.execute_action(c.from, c.action));
    if (c.error) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(applied) << applied.error().to_string();
      EXPECT_EQ(*applied, std::nullopt);
    }
    for (const auto& [slot, expected] : c.mail) {
      std::vector<std::string> got;
      const auto messages = run_to_end(box->peek_unread(team_id, slot)).value();
      for (const auto& m : messages) {
        got.push_back(std::string(to_string(m.msg_type)) + ":" + m.from_agent_id + ":" + m.content);
      }
      EXPECT_EQ(got, expected) << slot;
    }
    EXPECT_EQ(
        db.database->query_scalar<std::int64_t>("SELECT COUNT(*) FROM mailbox WHERE team_id = ?", team_id)
            ->value(),
        [&] {
          std::int64_t n = 0;
          for (const auto& [slot, expected] : c.mail) n += static_cast<std::int64_t>(expected.size());
          return n;
        }());
  }
}

TEST_F(SchedulerTest, TaskActionsAndFinalizeTurn) {
  auto team = team_of(1);
  ASSERT_TRUE(run_to_end(team->execute_action("s1", actions::CreateTask{"blocker", "why", "s1", {}})));
  auto tasks = run_to_end(team->list_tasks()).value();
  ASSERT_EQ(tasks.size(), 1u);
  const auto blocker = tasks[0].id;
  ASSERT_TRUE(run_to_end(team->execute_action("lead", actions::CreateTask{"waiting", {}, {}, {blocker}})));

  // A status text that is not exactly one of the four changes nothing.
  ASSERT_TRUE(run_to_end(team->execute_action("s1", actions::UpdateTask{blocker, "Completed", {}, {}, {}})));
  EXPECT_EQ(run_to_end(team->list_tasks())->at(0).status, TaskStatus::Pending);

  // finalize_turn applies the actions, keeps the first idle summary and ends with mark_idle.
  std::vector<SchedulerAction> turn = {actions::MarkIdle{"first"},
                                       actions::UpdateTask{blocker, "completed", {}, {}, {}},
                                       actions::MarkIdle{"second"}};
  auto woken = run_to_end(team->finalize_turn("s1", std::move(turn)));
  ASSERT_TRUE(woken);
  EXPECT_EQ(*woken, "lead");
  auto after = run_to_end(team->list_tasks()).value();
  EXPECT_EQ(after[0].status, TaskStatus::Completed);
  EXPECT_TRUE(after[1].blocked_by.empty());
  auto notices = unread("lead");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].content, "first");

  std::vector<SchedulerAction> failing = {actions::ShutdownAgent{"lead", std::nullopt}};
  auto refused = run_to_end(team->finalize_turn("s1", std::move(failing)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(unread("lead").size(), 1u);  // mark_idle did not run
}

TEST_F(SchedulerTest, ShutdownRejectionTellsTheLead) {
  auto team = team_of(1);
  ASSERT_TRUE(run_to_end(team->notify_shutdown_rejected("s1", "still testing")));
  ASSERT_TRUE(run_to_end(team->notify_shutdown_rejected("lead", "no")));
  auto mail = unread("lead");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].content, "Teammate 'Agent 1' declined shutdown: still testing");
  EXPECT_EQ(mail[0].msg_type, MailboxMessageType::Message);
}

}  // namespace
}  // namespace mirbex::team
