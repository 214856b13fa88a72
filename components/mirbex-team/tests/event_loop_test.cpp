// The per-slot loops of a running team on a real database file: the
// registry, a user message running the lead's turn through the turn port,
// a teammate woken by mail and then the lead, mail and its wake landing
// between a loop's read and its claim, wakes that wait for their loop, wakes
// outside a run, and the failure roads (the port refusing turns,
// a slot gone from the scheduler) that must neither spin nor flood the lead.

#include "mirbex/team/event_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/step_clock.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/team/service.hpp"
#include "team_test_support.hpp"

namespace mirbex::team {
namespace {

namespace asio = boost::asio;
using common::testing::wait_until;
using testing::RecordingEvents;

// Runs turns as a conversation would: reports the child's start, then ends
// the turn; or refuses it as a busy conversation does.
class ScriptedTurns final : public AgentTurnExecutionPort {
 public:
  asio::awaitable<std::expected<AgentTurnOutcome, AgentTurnExecutionError>> run_agent_turn(
      AgentTurnRequest request) override {
    int n = 0;
    bool refuse = false;
    {
      std::lock_guard lock(mutex_);
      n = ++calls_;
      refuse = refuse_.contains(request.slot_id);
      AgentTurnRequest kept = request;
      kept.on_child_started.reset();
      requests_.push_back(std::move(kept));
    }
    if (refuse)
      co_return std::unexpected(AgentTurnExecutionError::skipped("Conversation is busy: turn running"));
    const std::string turn_id = "turn-" + std::to_string(n);
    if (request.on_child_started && request.team_run_id) {
      ActiveChildTurn child{*request.team_run_id, request.slot_id, request.role, request.conversation_id,
                            turn_id};
      co_await (*request.on_child_started)(std::move(child));
    }
    co_return AgentTurnOutcome{request.conversation_id, turn_id, std::nullopt, AgentTurnStatus::Completed};
  }

  void refuse(const std::string& slot) {
    std::lock_guard lock(mutex_);
    refuse_.insert(slot);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<AgentTurnRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<AgentTurnRequest> requests_for(const std::string& slot) const {
    std::vector<AgentTurnRequest> out;
    for (auto& r : requests()) {
      if (r.slot_id == slot) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::set<std::string> refuse_;
  std::vector<AgentTurnRequest> requests_;
};

// Projected rows kept in memory.
class KeptRows final : public TeamProjectionMessageStore {
 public:
  std::string mint_message_id() override { return "m" + std::to_string(++minted_); }
  asio::awaitable<TeamResult<std::optional<db::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string msg_id, std::string) override {
    std::lock_guard lock(mutex_);
    for (const auto& row : rows_) {
      if (row.conversation_id == conversation_id && row.msg_id == msg_id) co_return row;
    }
    co_return std::nullopt;
  }
  asio::awaitable<TeamResult<void>> insert_projected_message(const db::MessageRow& row,
                                                             std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    rows_.push_back(row);
    co_return TeamResult<void>{};
  }
  asio::awaitable<TeamResult<std::optional<db::MessageRow>>> insert_projected_message_once(
      const db::MessageRow& row, std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    for (const auto& kept : rows_) {
      if (kept.conversation_id == row.conversation_id && kept.msg_id == row.msg_id) co_return kept;
    }
    rows_.push_back(row);
    co_return std::nullopt;
  }
  std::vector<db::MessageRow> rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<int> minted_{0};
  std::vector<db::MessageRow> rows_;
};

// The team's rows over the real database; once armed, the next read of one
// slot's unread mail is held after it has read, until released.
class HeldMailReads final : public db::ITeamRepository {
 public:
  explicit HeldMailReads(std::shared_ptr<const db::ITeamRepository> inner) : inner_(std::move(inner)) {}

  void hold_next_read_of(std::string slot) {
    std::lock_guard lock(mutex_);
    held_slot_ = std::move(slot);
  }
  bool holding() const { return holding_.load(); }
  void release() { released_.set(); }

  db::DbAwaitable<std::vector<db::MailboxMessageRow>> peek_unread(std::string team_id,
                                                                  std::string to_agent_id) const override {
    auto rows = co_await inner_->peek_unread(std::move(team_id), to_agent_id);
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      hold = held_slot_ == to_agent_id;
      if (hold) held_slot_.reset();
    }
    if (hold) {
      holding_.store(true);
      co_await released_.wait();
    }
    co_return rows;
  }

  db::DbAwaitable<void> create_team(db::TeamRow team) const override {
    return inner_->create_team(std::move(team));
  }
  db::DbAwaitable<std::vector<db::TeamRow>> list_teams() const override { return inner_->list_teams(); }
  db::DbAwaitable<std::vector<db::TeamRow>> list_teams_by_user(std::string user_id) const override {
    return inner_->list_teams_by_user(std::move(user_id));
  }
  db::DbAwaitable<std::optional<db::TeamRow>> get_team(std::string id) const override {
    return inner_->get_team(std::move(id));
  }
  db::DbAwaitable<void> update_team(std::string id, db::UpdateTeamParams changes) const override {
    return inner_->update_team(std::move(id), std::move(changes));
  }
  db::DbAwaitable<void> delete_team(std::string id) const override {
    return inner_->delete_team(std::move(id));
  }
  db::DbAwaitable<void> write_message(db::MailboxMessageRow message) const override {
    return inner_->write_message(std::move(message));
  }
  db::DbAwaitable<std::vector<db::MailboxMessageRow>> read_unread_and_mark(
      std::string team_id, std::string to_agent_id) const override {
    return inner_->read_unread_and_mark(std::move(team_id), std::move(to_agent_id));
  }
  db::DbAwaitable<std::int64_t> count_unread(std::string team_id, std::string to_agent_id) const override {
    return inner_->count_unread(std::move(team_id), std::move(to_agent_id));
  }
  db::DbAwaitable<void> mark_read_batch(std::vector<std::string> ids) const override {
    return inner_->mark_read_batch(std::move(ids));
  }
  db::DbAwaitable<std::vector<db::MailboxMessageRow>> get_history(
      std::string team_id, std::string to_agent_id, std::optional<std::int64_t> limit) const override {
    return inner_->get_history(std::move(team_id), std::move(to_agent_id), limit);
  }
  db::DbAwaitable<void> delete_mailbox_by_team(std::string team_id) const override {
    return inner_->delete_mailbox_by_team(std::move(team_id));
  }
  db::DbAwaitable<void> create_task(db::TeamTaskRow task) const override {
    return inner_->create_task(std::move(task));
  }
  db::DbAwaitable<std::optional<db::TeamTaskRow>> find_task_by_id(std::string team_id,
                                                                  std::string task_id) const override {
    return inner_->find_task_by_id(std::move(team_id), std::move(task_id));
  }
  db::DbAwaitable<void> update_task(std::string task_id, db::UpdateTaskParams changes) const override {
    return inner_->update_task(std::move(task_id), std::move(changes));
  }
  db::DbAwaitable<std::vector<db::TeamTaskRow>> list_tasks(std::string team_id) const override {
    return inner_->list_tasks(std::move(team_id));
  }
  db::DbAwaitable<void> append_to_blocks(std::string task_id, std::string blocked_task_id) const override {
    return inner_->append_to_blocks(std::move(task_id), std::move(blocked_task_id));
  }
  db::DbAwaitable<void> remove_from_blocked_by(std::string task_id,
                                               std::string blocking_task_id) const override {
    return inner_->remove_from_blocked_by(std::move(task_id), std::move(blocking_task_id));
  }
  db::DbAwaitable<void> delete_tasks_by_team(std::string team_id) const override {
    return inner_->delete_tasks_by_team(std::move(team_id));
  }

 private:
  std::shared_ptr<const db::ITeamRepository> inner_;
  mutable std::mutex mutex_;
  mutable std::optional<std::string> held_slot_;  // guarded by mutex_
  mutable std::atomic<bool> holding_{false};
  mutable common::async::Event released_;
};

TeamAgent slot(std::string id, std::string name, TeammateRole role, std::string backend) {
  return TeamAgent{id,  std::move(name), role,         "c-" + id,    std::move(backend),
                   "m", std::nullopt,    std::nullopt, std::nullopt, std::nullopt};
}

// A running team "Alpha" with a lead and one teammate "Ada", assembled as
// the session start assembles it.
class TeamLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    start({slot("lead", "Lead", TeammateRole::Lead, "claude"),
           slot("s1", "Ada", TeammateRole::Teammate, "codex")});
  }
  void TearDown() override {
    mail_rows->release();
    if (!session) return;
    rt.block_on(service->stop_session_unchecked("t1"));
    auto left = rt.block_on(session->loops()->join(std::chrono::seconds(60)));
    EXPECT_TRUE(left.empty());
  }

  void start(std::vector<TeamAgent> agents, bool spawn_loops = true) {
    Team team;
    team.id = "t1";
    team.name = "Alpha";
    team.agents = agents;
    mailbox = std::make_shared<Mailbox>(mail_rows);
    auto board = std::make_shared<TaskBoard>(db.repository);
    scheduler = std::make_shared<TeammateManager>("t1", agents, mailbox, board, events, "u1");
    runs = std::make_shared<TeamRunManager>("t1", scheduler->emitter());
    TeamSession::Parts parts{.team = team,
                             .user_id = "u1",
                             .slot_tokens = std::make_shared<SlotTokens>(),
                             .mailbox = mailbox,
                             .task_board = board,
                             .scheduler = scheduler,
                             .run_manager = runs,
                             .loops = std::make_shared<EventLoopRegistry>(rt.executor(), "t1"),
                             .events = events,
                             .turn_execution = port,
                             .projection_store = store,
                             .service = service,
                             .loop_clock = clock};
    session = std::make_shared<TeamSession>(std::move(parts));
    ASSERT_TRUE(service->register_session(session));
    if (spawn_loops) service->spawn_event_loops(session, agents);
  }

  // The user writes to a slot: the run opens (or is joined), the message is
  // stored and its target woken.
  void user_writes(const std::string& to, TeammateRole role, const std::string& text) {
    auto ack = rt.block_on(runs->accept_user_delivery(to, role, true));
    ASSERT_TRUE(ack);
    ASSERT_TRUE(
        rt.block_on(mailbox->write("t1", to, "user", MailboxMessageType::Message, text, std::nullopt)));
    ASSERT_TRUE(rt.block_on(session->wake_for_queued_user_message(to, TeamWakeSource::UserMessage)));
    rt.block_on(runs->end_delivery(ack->team_run_id));
  }
  std::vector<MailboxMessage> unread(const std::string& slot_id) {
    return rt.block_on(mailbox->peek_unread("t1", slot_id)).value_or(std::vector<MailboxMessage>{});
  }
  bool run_open() { return rt.block_on(runs->active_run_id()).has_value(); }
  int count_events(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }

  common::async::Runtime rt{3};
  testing::TeamDatabase db;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<ScriptedTurns> port = std::make_shared<ScriptedTurns>();
  std::shared_ptr<KeptRows> store = std::make_shared<KeptRows>();
  std::shared_ptr<HeldMailReads> mail_rows = std::make_shared<HeldMailReads>(db.repository);
  // What the loops pause on: moved by hand.
  std::shared_ptr<common::testing::StepClock> clock = std::make_shared<common::testing::StepClock>();
  std::shared_ptr<TeamSessionService> service =
      TeamSessionService::create({.teams = db.repository, .events = events, .turn_execution = port});
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<TeammateManager> scheduler;
  std::shared_ptr<TeamRunManager> runs;
  std::shared_ptr<TeamSession> session;
};

TEST_F(TeamLoops, AUserMessageRunsTheLeadsTurnAndCompletesTheRun) {
  user_writes("lead", TeammateRole::Lead, "Plan the release");
  ASSERT_TRUE(wait_until([&] { return !run_open(); }));

  const auto requests = port->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& turn = requests[0];
  EXPECT_EQ(turn.conversation_id, "c-lead");
  EXPECT_EQ(turn.user_id, "u1");
  EXPECT_EQ(turn.role, TeammateRole::Lead);
  EXPECT_TRUE(turn.team_run_id.has_value());
  EXPECT_EQ(turn.source.unread_count, 1u);
  // First turn: the lead prompt, two line feeds, then the payload with the mail.
  EXPECT_TRUE(turn.prompt.starts_with("Team: \"Alpha\"\n\n# You are the Team Leader\n"));
  EXPECT_NE(turn.prompt.find("- Lead (claude, status: "), std::string::npos);
  EXPECT_NE(turn.prompt.find("- `codebuddy` \u2014 Codebuddy"), std::string::npos);
  EXPECT_NE(turn.prompt.find("not done\n\n> Role reminder: you are the team leader."), std::string::npos);
  EXPECT_NE(turn.prompt.find("- From `user` [message]: Plan the release\n"), std::string::npos);
  // The user's own message is not mirrored again; the mail is read.
  EXPECT_TRUE(store->rows().empty());
  EXPECT_TRUE(unread("lead").empty());

  const auto names = events->take_names();
  EXPECT_EQ(count_events(names, "team.runAccepted"), 1);
  EXPECT_EQ(count_events(names, "team.childTurnStarted"), 1);
  EXPECT_EQ(count_events(names, "team.childTurnCompleted"), 1);
  EXPECT_EQ(count_events(names, "team.runCompleted"), 1);

  // The next turn gets the payload alone.
  user_writes("lead", TeammateRole::Lead, "And the notes");
  ASSERT_TRUE(wait_until([&] { return port->calls() == 2 && !run_open(); }));
  EXPECT_TRUE(port->requests()[1].prompt.starts_with("> Role reminder: you are the team leader."));
}

TEST_F(TeamLoops, AnEmptyFirstWakeLeavesTheLeadItsRolePromptForItsFirstRealTurn) {
  ASSERT_TRUE(rt.block_on(runs->accept_user_message(std::nullopt, "lead", TeammateRole::Lead, true)));
  ASSERT_TRUE(rt.block_on(session->wake_agent_for_team_work("lead", TeamWakeSource::UserMessage)));
  // No mail: the wake is used up, the run settles, no turn runs.
  ASSERT_TRUE(wait_until([&] { return !run_open(); }));
  EXPECT_EQ(port->calls(), 0);

  user_writes("lead", TeammateRole::Lead, "Now the real work");
  ASSERT_TRUE(wait_until([&] { return port->calls() == 1 && !run_open(); }));
  EXPECT_TRUE(port->requests()[0].prompt.starts_with("Team: \"Alpha\"\n\n# You are the Team Leader\n"));
}

TEST_F(TeamLoops, MailToATeammateRunsItsTurnAndThenWakesTheLead) {
  ASSERT_TRUE(rt.block_on(runs->accept_user_message(std::nullopt, "lead", TeammateRole::Lead, true)));
  // The lead (its tool call) writes to the teammate and wakes it.
  ASSERT_TRUE(rt.block_on(
      mailbox->write("t1", "s1", "lead", MailboxMessageType::Message, "Write the tests", std::nullopt)));
  ASSERT_TRUE(rt.block_on(service->wake_agent_for_team_work("t1", "s1", TeamWakeSource::McpSendMessage)));

  ASSERT_TRUE(wait_until([&] { return !run_open(); }));
  const auto teammate = port->requests_for("s1");
  ASSERT_EQ(teammate.size(), 1u);
  EXPECT_TRUE(teammate[0].prompt.starts_with(
      "You are **Ada**, a Teammate Agent in team \"Alpha\". Your slot ID is `s1`.\n\n"));
  // Mirrored into each recipient's conversation once, the text unchanged (one message each).
  std::map<std::string, std::vector<std::string>> mirrored;
  for (const auto& row : store->rows()) mirrored[row.conversation_id].push_back(row.content);
  ASSERT_EQ(mirrored["c-s1"].size(), 1u);
  EXPECT_NE(mirrored["c-s1"][0].find("Write the tests"), std::string::npos);
  ASSERT_EQ(mirrored["c-lead"].size(), 1u);  // the idle notice
  EXPECT_TRUE(unread("s1").empty());

  // Settled: the lead was woken by the idle notice and read it.
  const auto lead = port->requests_for("lead");
  ASSERT_EQ(lead.size(), 1u);
  EXPECT_NE(lead[0].prompt.find("- From `s1` [idle_notification]:"), std::string::npos);
  EXPECT_TRUE(unread("lead").empty());
  EXPECT_EQ(count_events(events->take_names(), "team.runCompleted"), 1);
}

// A message and its wake that land after the slot's loop has read its
// mailbox and before its turn claims a wake: the turn that claims that wake
// reads that message too, instead of leaving it to a claim that finds no wake.
TEST_F(TeamLoops, MailWhoseWakeLandsBetweenTheReadAndTheClaimIsReadByTheClaimingTurn) {
  common::testing::LogCapture log("mirbex_team::team_run", spdlog::level::warn);
  ASSERT_TRUE(rt.block_on(runs->accept_user_message(std::nullopt, "lead", TeammateRole::Lead, true)));
  // A notice left for the lead without a wake of its own, as a teammate's
  // idle notice is while other teammates still work.
  ASSERT_TRUE(rt.block_on(
      mailbox->write("t1", "lead", "s1", MailboxMessageType::IdleNotification, "Ada is idle", std::nullopt)));
  mail_rows->hold_next_read_of("lead");
  session->loops()->notify("lead");
  ASSERT_TRUE(wait_until([&] { return mail_rows->holding(); }));

  // Inside the window: the recovery notice and its wake.
  ASSERT_TRUE(rt.block_on(mailbox->write("t1", "lead", "s1", MailboxMessageType::Message,
                                         "Teammate 'Ada' declined shutdown: still writing", std::nullopt)));
  ASSERT_TRUE(rt.block_on(session->wake_agent_for_team_work("lead", TeamWakeSource::ShutdownRejected)));
  mail_rows->release();

  ASSERT_TRUE(wait_until([&] { return !run_open(); }));
  const auto lead = port->requests_for("lead");
  ASSERT_FALSE(lead.empty());
  EXPECT_EQ(lead[0].source.unread_count, 2u);
  EXPECT_NE(lead[0].prompt.find("Ada is idle"), std::string::npos);
  EXPECT_NE(lead[0].prompt.find("declined shutdown: still writing"), std::string::npos);
  EXPECT_TRUE(unread("lead").empty());
  EXPECT_EQ(log.count("team_run reservation claim ignored because no pending wake exists for slot"), 0);
}

TEST_F(TeamLoops, AWakeForASlotWithoutALoopWaitsAndRunsOnceRegistered) {
  common::testing::LogCapture log("mirbex_team::session", spdlog::level::warn);
  const TeamAgent late = slot("s2", "Bo", TeammateRole::Teammate, "claude");
  rt.block_on(scheduler->add_agent(late));
  ASSERT_TRUE(rt.block_on(runs->accept_user_message(std::nullopt, "lead", TeammateRole::Lead, true)));
  ASSERT_TRUE(
      rt.block_on(mailbox->write("t1", "s2", "lead", MailboxMessageType::Message, "Welcome", std::nullopt)));
  ASSERT_TRUE(rt.block_on(session->wake_agent_for_team_work("s2", TeamWakeSource::SpawnWelcome)));
  EXPECT_EQ(log.count("team wake recorded but event loop is not registered; pending wake retained"), 1);
  EXPECT_EQ(rt.block_on(runs->snapshot())->pending_wake_count_for_slot("s2"), 1u);
  EXPECT_EQ(port->calls(), 0);

  // The registration alone: the loop takes the wake it finds owed.
  service->register_event_loop("t1", "s2");
  service->register_event_loop("t1", "s2");  // one loop only
  EXPECT_FALSE(session->loops()->spawn("s2", session->loop_context("s2")));
  ASSERT_TRUE(wait_until([&] { return !port->requests_for("s2").empty(); }));
  ASSERT_TRUE(wait_until([&] { return !run_open(); }));
  EXPECT_EQ(port->requests_for("s2").size(), 1u);
}

TEST_F(TeamLoops, WakesNeedAnActiveRun) {
  common::testing::LogCapture log({"mirbex_team::session", "mirbex_team::team_run"}, spdlog::level::info);
  events->take();
  auto refused = rt.block_on(service->wake_agent_for_team_work("t1", "s1", TeamWakeSource::McpSendMessage));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Invalid request: no active team run for run-scoped wake");
  EXPECT_TRUE(events->take().empty());
  EXPECT_FALSE(rt.block_on(session->wake_for_queued_user_message("s1", TeamWakeSource::UserMessage)));
  EXPECT_EQ(log.count("user message is in the mailbox but waking its target failed"), 1);
  EXPECT_EQ(rt.block_on(service->require_active_team_run_for_team_work("t1")).error().to_string(),
            "Invalid request: no active team run for run-scoped wake");
  EXPECT_EQ(rt.block_on(service->require_active_team_run_for_team_work("t9")).error().to_string(),
            "Session not found: t9");
  EXPECT_EQ(rt.block_on(service->wake_agent_for_team_work("t9", "s1", TeamWakeSource::McpSendMessage))
                .error()
                .to_string(),
            "Session not found: t9");
  EXPECT_EQ(rt.block_on(session->wake_agent_for_team_work("nobody", TeamWakeSource::McpSendMessage))
                .error()
                .to_string(),
            "Agent not found: nobody");
  // A recovery message without a run waits in the lead's mailbox.
  ASSERT_TRUE(
      rt.block_on(session->wake_leader_after_recovery_message("s1", TeamWakeSource::ShutdownRejected)));
  EXPECT_EQ(log.count("leader recovery message deferred because no active team run exists"), 1);
  service->notify_reserved_wake_for_team_work("t9", "s1", TeammateRole::Teammate,
                                              TeamWakeSource::SpawnWelcome);
  EXPECT_EQ(port->calls(), 0);
}

TEST_F(TeamLoops, APortThatRefusesTurnsBacksOffAndTellsTheLeadOnce) {
  port->refuse("s1");
  ASSERT_TRUE(rt.block_on(runs->accept_user_message(std::nullopt, "lead", TeammateRole::Lead, true)));
  ASSERT_TRUE(
      rt.block_on(mailbox->write("t1", "s1", "lead", MailboxMessageType::Message, "Go", std::nullopt)));
  ASSERT_TRUE(rt.block_on(service->wake_agent_for_team_work("t1", "s1", TeamWakeSource::McpSendMessage)));

  // Three refused passes with pauses of 1 s and 2 s between them: each
  // pause is seen begun, a moment short of its end no pass has come, and at
  // its end the next one does.
  ASSERT_TRUE(wait_until([&] { return port->requests_for("s1").size() == 1; }));
  std::size_t passes = 1;
  for (const std::chrono::milliseconds pause :
       {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)}) {
    SCOPED_TRACE(pause.count());
    const auto due = clock->now() + pause;
    ASSERT_TRUE(wait_until([&] { return clock->sleeping_until(due); }));
    EXPECT_EQ(port->requests_for("s1").size(), passes);
    clock->advance(pause - std::chrono::milliseconds(1));
    EXPECT_TRUE(clock->sleeping_until(due));
    EXPECT_EQ(port->requests_for("s1").size(), passes) << "a pass came before its pause ended";
    clock->advance(std::chrono::milliseconds(1));
    ++passes;
    ASSERT_TRUE(wait_until([&] { return port->requests_for("s1").size() == passes; }));
  }
  // The run failed at the first refusal; the message stays unread for a later turn.
  ASSERT_TRUE(wait_until([&] { return !run_open(); }));
  EXPECT_EQ(unread("s1").size(), 1u);
  // One idle notice for the whole streak, and the teammate's first-turn prompt kept.
  const auto lead_mail = rt.block_on(db.repository->get_history("t1", "lead", std::nullopt));
  int notices = 0;
  for (const auto& row : lead_mail.value_or(std::vector<db::MailboxMessageRow>{})) {
    if (row.type == "idle_notification") ++notices;
  }
  EXPECT_EQ(notices, 1);
  for (const auto& request : port->requests_for("s1")) {
    EXPECT_TRUE(request.prompt.starts_with("You are **Ada**, a Teammate Agent"));
  }
}

TEST_F(TeamLoops, ASlotGoneFromTheSchedulerPausesAfterEachWake) {
  common::testing::LogCapture log("mirbex_team::event_loop", spdlog::level::warn);
  ASSERT_TRUE(rt.block_on(scheduler->remove_agent("s1")));
  session->loops()->notify("s1");
  ASSERT_TRUE(wait_until([&] { return log.count("event loop: compute_wake_input failed") == 1; }));
  EXPECT_NE(log.text().find("error=Agent not found: s1"), std::string::npos) << log.text();
  EXPECT_EQ(port->calls(), 0);
}

TEST_F(TeamLoops, RegistryRegistersOnceAndStopEndsEveryLoop) {
  auto& loops = *session->loops();
  EXPECT_TRUE(loops.has("lead"));
  EXPECT_TRUE(loops.has("s1"));
  EXPECT_FALSE(loops.has("s9"));
  EXPECT_FALSE(loops.notify("s9"));
  EXPECT_FALSE(loops.spawn("s1", session->loop_context("s1")));
  ASSERT_TRUE(wait_until([&] { return loops.running() == 2; }));

  loops.remove("s9");  // never registered: nothing
  loops.remove("s1");
  EXPECT_FALSE(loops.has("s1"));
  ASSERT_TRUE(wait_until([&] { return loops.running() == 1; }));
  auto context = session->loop_context("s1");
  context.session = session;
  EXPECT_TRUE(loops.spawn("s1", std::move(context)));

  common::testing::LogCapture log("mirbex_team::session");
  rt.block_on(service->stop_session_unchecked("t1"));
  EXPECT_FALSE(loops.has("lead"));
  EXPECT_EQ(service->find_session("t1"), nullptr);
  EXPECT_TRUE(rt.block_on(loops.join(std::chrono::seconds(60))).empty());
  EXPECT_EQ(loops.running(), 0u);
  // A loop started on a stopped registry ends at once.
  auto again = session->loop_context("lead");
  again.session = session;
  loops.spawn("lead", std::move(again));
  ASSERT_TRUE(wait_until([&] { return loops.running() == 0; }));
}

}  // namespace
}  // namespace mirbex::team
