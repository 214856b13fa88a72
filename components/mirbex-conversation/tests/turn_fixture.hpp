/*
 * Drives one user turn from its claim to its end with no agent process behind it. ScriptedTasks
 * hands the service the ScriptedAgent put in for a conversation, and that agent answers a send by
 * publishing one Step's events and then taking the Step's status. TurnTest wires both into a
 * service that shares the base fixture's database, runtime state and clock, so rows and claims
 * outlive a rebuild of the service. A test puts its agent and script in first, claims the turn
 * through input(), runs it with run_turn(), and then reads what the recorder, the agent and the
 * task manager kept.
 */
#pragma once
// User turns run whole over a real SQLite file: a worker task manager the
// test scripts (hand out an agent, fail the build, or never finish it), a
// stand-in ACP agent task that plays scripted streams per send, and the
// service rebuilt over the relay fixture's WebSocket recorder, so every event
// of the turn is kept in order.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>

#include "mirbex/ai_agent/testing/acp_task_stand_in.hpp"
#include "mirbex/conversation/turn/orchestrator.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "relay_fixture.hpp"

namespace turn_testing {

using mirbex::Json;
namespace ai = mirbex::ai_agent;
namespace conv = mirbex::conversation;
using relay_testing::AgentStreamEvent;
using relay_testing::T;

// What the stand-in agent does with one send.
struct Step {
  // An empty list publishes nothing, not even a finish; the default finish belongs to sends made
  // after the script has run out.
  std::vector<AgentStreamEvent> events;
  // Refuses the send with this error after publishing `events`.
  std::optional<ai::AgentSendError> refuse;
  // The status it reports once the send returns.
  std::optional<mirbex::common::ConversationStatus> status_after =
      mirbex::common::ConversationStatus::Finished;
  // Runs inside the send, before the events go out.
  std::function<void()> during;
};

// An ACP agent task playing one Step per send (a send past the script
// finishes at once).
class ScriptedAgent final : public mirbex::ai_agent::testing::AcpTaskStandIn {
 public:
  explicit ScriptedAgent(std::string conversation_id, std::string workspace = "/tmp")
      : conversation_id_(std::move(conversation_id)), workspace_(std::move(workspace)) {}

  // Appends to what is still unplayed, so two calls with one step each play the same as one call
  // with two.
  void script(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    for (auto& s : steps) steps_.push_back(std::move(s));
  }
  std::vector<ai::SendMessageData> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // The data is recorded before the step plays, so a refused send shows up in sent() too. With one
  // step scripted and two sends, the first plays that step and the second finds the queue empty,
  // publishes a bare finish and ends as Finished.
  boost::asio::awaitable<std::expected<void, ai::AgentSendError>> send_message(
      ai::SendMessageData data) override {
    Step step;
    {
      // The lock covers only the bookkeeping and is gone before the hook and the events run.
      std::lock_guard lock(mutex_);
      sent_.push_back(data);
      status_ = mirbex::common::ConversationStatus::Running;
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      } else {
        step.events = {relay_testing::finish()};
      }
    }
    // Called without the mutex held, so the hook may use status(), sent() or script() on this same
    // agent; under the lock those would deadlock. The status reads Running here unless the hook
    // itself waits for something else to change it.
    if (step.during) step.during();
    for (const auto& e : step.events) events_.send(e);
    {
      // The status changes after the last event is out, so a subscriber that reacts to a finish at
      // once may still read Running. A refused send passes through here as well and gets
      // status_after before its error is returned.
      std::lock_guard lock(mutex_);
      status_ = step.status_after;
    }
    if (step.refuse) co_return std::unexpected(*step.refuse);
    co_return std::expected<void, ai::AgentSendError>{};
  }
  std::int64_t last_activity_at() const override { return 0; }
  std::expected<void, ai::AgentError> kill(std::optional<ai::AgentKillReason>) override { return {}; }
  boost::asio::awaitable<std::expected<void, ai::AgentError>> cancel() override {
    co_return std::expected<void, ai::AgentError>{};
  }
  std::optional<mirbex::common::ConversationStatus> status() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  ai::EventReceiver subscribe() const override { return events_.subscribe(); }
  ai::EventReceiver subscribe_lossless() const override { return events_.subscribe_lossless(); }
  mirbex::common::AgentType agent_type() const override { return mirbex::common::AgentType::Acp; }
  const std::string& conversation_id() const override { return conversation_id_; }
  const std::string& workspace() const override { return workspace_; }
  boost::asio::awaitable<void> stop(std::optional<ai::AgentKillReason>) override { co_return; }
  bool always_allowed() const override { return false; }
  std::vector<mirbex::common::Confirmation> get_confirmations() const override { return {}; }
  std::optional<Json> confirmation_args(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, ai::AgentError>> confirm(std::string, Json, bool) override {
    co_return std::expected<void, ai::AgentError>{};
  }
  boost::asio::awaitable<ai::AgentModeResponse> get_mode() override { co_return ai::AgentModeResponse{}; }
  boost::asio::awaitable<bool> mode_is_known() override { co_return false; }
  boost::asio::awaitable<std::optional<ai::ModelInfoPayload>> get_model() override { co_return std::nullopt; }
  boost::asio::awaitable<std::optional<Json>> get_usage() override { co_return std::nullopt; }
  boost::asio::awaitable<std::vector<ai::SlashCommandItem>> get_slash_commands() override {
    co_return std::vector<ai::SlashCommandItem>{};
  }
  bool supports_side_question() const override { return false; }

 private:
  std::string conversation_id_;
  std::string workspace_;
  ai::EventBroadcast events_{256};
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<ai::SendMessageData> sent_;
  std::optional<mirbex::common::ConversationStatus> status_ = mirbex::common::ConversationStatus::Pending;
};

// A worker task manager whose builds the test decides: the agent put in, an
// error, or a build that never finishes (until cancelled).
class ScriptedTasks final : public ai::IWorkerTaskManager {
 public:
  // Replaces an agent already put in for the conversation; a holder of the earlier instance keeps
  // it.
  void put(const std::string& conversation_id, ai::AgentInstance agent) {
    std::lock_guard lock(mutex_);
    tasks_.insert_or_assign(conversation_id, std::move(agent));
  }
  // Stays in force for later builds too, and wins over an agent that was put in, because the build
  // looks at the failure before it looks up the task.
  void fail_builds(ai::AgentError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  void hang_builds() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }
  // Builds end in an exception (a factory that breaks) instead of an error.
  void throw_builds() {
    std::lock_guard lock(mutex_);
    throw_ = true;
  }
  // Builds whose frame has ended, however they ended (a cancelled one too).
  std::size_t builds_ended() const {
    std::lock_guard lock(mutex_);
    return builds_ended_;
  }
  // Counts calls to get_or_build_task, including those that merely return an agent already put in,
  // so it is not a count of new agents.
  std::size_t builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
  }
  // (conversation, reason name) of every kill, in order.
  std::vector<std::pair<std::string, std::string>> kills() const {
    std::lock_guard lock(mutex_);
    return kills_;
  }

  std::optional<ai::AgentInstance> get_task(std::string_view conversation_id) const override {
    std::lock_guard lock(mutex_);
    const auto it = tasks_.find(conversation_id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
  }
  // The switches are tried in a fixed order: throw, hang, fail, then the lookup. With both
  // hang_builds() and fail_builds() set, a build hangs and reports the failure only if its wait
  // runs out.
  boost::asio::awaitable<std::expected<ai::AgentInstance, ai::AgentError>> get_or_build_task(
      std::string conversation_id, ai::BuildTaskOptions) override {
    bool hang = false;
    bool throws = false;
    std::optional<ai::AgentError> failure;
    {
      // The switches are copied out so that the mutex is free before the coroutine suspends. It
      // must also be free for get_task() and for the destructor of Ended, which lock it again.
      std::lock_guard lock(mutex_);
      ++builds_;
      hang = hang_;
      throws = throw_;
      failure = failure_;
    }
    // Counts the end of the build from a destructor, which runs on a return, on an exception and
    // when the frame is destroyed while suspended. The task manager has to outlive the frame, as
    // this holds a plain pointer to it.
    struct Ended {
      ScriptedTasks* tasks;
      ~Ended() {
        std::lock_guard lock(tasks->mutex_);
        ++tasks->builds_ended_;
      }
    } ended{this};
    if (throws) throw std::runtime_error("the factory broke");
    // An hour stands in for never. Cancelling the build makes the awaited wait throw, so the frame
    // unwinds through Ended and builds_ended() goes up.
    if (hang) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (failure) co_return std::unexpected(*failure);
    auto task = get_task(conversation_id);
    if (!task) co_return std::unexpected(ai::AgentError::internal("no agent in this test"));
    co_return std::move(*task);
  }
  // Records the kill even when the conversation has no agent, and does not call the agent's own
  // kill. Once the entry is gone, a later build answers "no agent in this test" until put() is
  // called again.
  std::expected<void, ai::AgentError> kill(std::string_view conversation_id,
                                           std::optional<ai::AgentKillReason> reason) override {
    std::lock_guard lock(mutex_);
    kills_.emplace_back(std::string(conversation_id), ai::reason_debug(reason));
    if (const auto it = tasks_.find(conversation_id); it != tasks_.end()) tasks_.erase(it);
    return {};
  }
  boost::asio::awaitable<void> kill_and_wait(std::string conversation_id,
                                             std::optional<ai::AgentKillReason> reason) override {
    // The instance is fetched before kill() drops it from the map; afterwards there would be
    // nothing left to wait on.
    std::optional<ai::AgentInstance> task = get_task(conversation_id);
    (void)kill(conversation_id, reason);
    if (task) co_await task->kill_and_wait(reason);
  }
  void clear() override {
    std::lock_guard lock(mutex_);
    tasks_.clear();
  }
  std::size_t active_count() const override {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  std::vector<std::string> collect_idle(std::int64_t) const override { return {}; }

 private:
  mutable std::mutex mutex_;
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, ai::AgentInstance, std::less<>> tasks_;
  std::optional<ai::AgentError> failure_;
  bool hang_ = false;
  bool throw_ = false;
  std::size_t builds_ = 0;
  std::size_t builds_ended_ = 0;
  std::vector<std::pair<std::string, std::string>> kills_;
};

// The ownership is derived from the code, so the two agree in the error a step refuses with.
inline ai::AgentSendError send_error(std::string message,
                                     mirbex::api_types::agent_error::AgentErrorCode code) {
  ai::AgentSendError error;
  error.stream_error.message = std::move(message);
  error.stream_error.code = code;
  error.stream_error.ownership = mirbex::api_types::agent_error::ownership_of(code);
  return error;
}

inline AgentStreamEvent coded_error(std::string message, mirbex::api_types::agent_error::AgentErrorCode code,
                                    std::optional<bool> retryable = std::nullopt) {
  mirbex::api_types::agent_error::AgentStreamErrorData data;
  data.message = std::move(message);
  data.code = code;
  data.retryable = retryable;
  return AgentStreamEvent::make<T::Error>(std::move(data));
}

class TurnTest : public relay_testing::RelayTest {
 protected:
  static constexpr const char* kUser = "system_default_user";

  // The base goes first, because fresh_service() uses its database, directory, runtime state and
  // clock. Passing true keeps the manager made by the member initializer.
  void SetUp() override {
    RelayTest::SetUp();
    fresh_service(true);
  }

  // The service again, with a new WebSocket recorder (and a new task
  // manager unless the old one is kept): the next turn's events alone.
  void fresh_service(bool keep_tasks = false) {
    // A new manager knows none of the agents put in before, so scripted_agent() has to be called
    // again after fresh_service() with its default argument.
    if (!keep_tasks) turn_tasks = std::make_shared<ScriptedTasks>();
    ws_out = std::make_shared<relay_testing::Recorder>();
    seen_bus.clear();
    auto now = clock;
    conv::ConversationServiceDeps deps;
    deps.work_dir = dir.path.string();
    deps.broadcaster = ws_out;
    deps.task_manager = turn_tasks;
    // New repository objects over the same open database: the conversation's rows and sessions
    // carry over to the rebuilt service.
    deps.conversation_repo = std::make_shared<mirbex::db::SqliteConversationRepository>(*db);
    deps.agent_metadata_repo = std::make_shared<mirbex::db::SqliteAgentMetadataRepository>(*db, std::nullopt);
    deps.acp_session_repo = std::make_shared<mirbex::db::SqliteAcpSessionRepository>(*db);
    deps.runtime_state = state;
    // The lambda owns a copy of the clock pointer and reads through it on each call, so a time the
    // test sets later reaches the service, and the lambda does not depend on the fixture object.
    deps.clock = [now] { return *now; };
    service = std::make_shared<conv::ConversationService>(std::move(deps));
  }

  void set_extra(const std::string& extra, const std::string& conversation = kConversation) {
    mirbex::db::ConversationRowUpdate update;
    update.extra = extra;
    auto done = run(service->conversation_repo()->update(conversation, update));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // A built-in catalogue row of `backend`.
  void store_builtin_agent(const std::string& id, const std::string& backend, std::int64_t sort_order = 0) {
    mirbex::db::UpsertAgentMetadataParams row;
    row.id = id;
    row.name = id;
    row.agent_type = "acp";
    row.agent_source = "builtin";
    row.backend = backend;
    row.sort_order = sort_order;
    auto stored = run(service->agent_metadata_repo()->upsert(row));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  // The first test is for a failed query, the second for a missing row; either one is reported and
  // gives an empty string. ASSERT cannot be used here, since it returns without a value.
  std::string extra_of(const std::string& conversation = kConversation) {
    auto row = run(service->conversation_repo()->get(conversation));
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->extra : std::string();
  }

  // Replaces the agent put in earlier for kConversation in the current task manager, and returns
  // the handle for scripting it and reading its sends.
  std::shared_ptr<ScriptedAgent> scripted_agent(std::string workspace = "/tmp") {
    auto agent = std::make_shared<ScriptedAgent>(kConversation, std::move(workspace));
    turn_tasks->put(kConversation, ai::AgentInstance(agent));
    return agent;
  }

  // The turn's input under a fresh claim of `turn_id`.
  conv::TurnStartInput input(std::string content = "hello", const std::string& turn_id = kTurn,
                             std::string workspace = {}) {
    auto row = run(service->conversation_repo()->get(kConversation));
    EXPECT_TRUE(row && *row);
    // The claim is taken here and moved into the input, so the turn that consumes the input owns
    // it. An input for a second turn needs the first turn's claim to be released.
    auto claim = state->try_claim_turn(kConversation, turn_id);
    EXPECT_TRUE(claim.has_value());
    mirbex::api_types::conversation::SendMessageRequest request;
    request.content = std::move(content);
    request.files = {"a.txt"};
    request.inject_skills = {"skill-1"};
    request.hidden = true;
    return conv::TurnStartInput{
        **row, {}, kUser, std::move(request), std::move(workspace), turn_id, std::move(*claim)};
  }

  // Bound to the service and task manager of this moment; one made before fresh_service() does not
  // follow the rebuild.
  conv::ConversationTurnOrchestrator orchestrator() {
    return conv::ConversationTurnOrchestrator(*service, turn_tasks);
  }

  // Runs the turn to its end; whether it failed.
  bool run_turn(conv::TurnStartInput in) {
    return run(conv::ConversationTurnOrchestrator::run_user_turn(orchestrator(), std::move(in)));
  }
  bool run_turn(conv::ConversationTurnOrchestrator o, conv::TurnStartInput in) {
    return run(conv::ConversationTurnOrchestrator::run_user_turn(std::move(o), std::move(in)));
  }

  // The single "turn.completed" payload (a test failure when not exactly one).
  Json completed() {
    const auto all = ws_out->named("turn.completed");
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Json() : all.back();
  }
  std::vector<Json> stream_errors() {
    std::vector<Json> out;
    for (const auto& p : ws_out->stream())
      if (p["type"] == "error") out.push_back(p);
    return out;
  }

  // Created with the fixture, so that the fresh_service(true) in SetUp() finds a manager to keep.
  std::shared_ptr<ScriptedTasks> turn_tasks = std::make_shared<ScriptedTasks>();
};

}  // namespace turn_testing
