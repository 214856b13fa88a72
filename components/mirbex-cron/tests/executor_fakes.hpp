/*
 * Lets a test play the agent and the conversation service around a scheduled run, with no real
 * agent process. FakeTasks hands out one FakeAgentTask per conversation id, and the test fetches
 * the same object by that id to send the events that end a turn. FakeConversations records
 * creations, workspace overrides and accepted sends, and can be told to refuse. Sending a prompt
 * through it does not reach the agent task, so a turn ends only when the test sends its finish
 * event. Each recording class guards its lists with its own mutex and returns copies, so a test
 * can read them while runs are still going on.
 */
#pragma once
// Stand-ins for what a scheduled run talks to: an ACP-kind agent task whose
// events the test sends, a worker task manager that hands it out, and the
// scheduled jobs' conversation service, whose creations are real rows of the
// test's database and whose sends answer as the test says.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/ai_agent/testing/acp_task_stand_in.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/broadcast.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::cron::testing {

namespace ai = mirbex::ai_agent;

// An agent that accepts whatever it is asked and does nothing by itself. Its one live part is the
// event broadcast, through which the test decides when a turn produces content or finishes.
class FakeAgentTask final : public mirbex::ai_agent::testing::AcpTaskStandIn {
 public:
  FakeAgentTask(std::string conversation_id, std::string workspace)
      : conversation_id_(std::move(conversation_id)), workspace_(std::move(workspace)) {}

  // Sends one event of the kind to every subscriber ("finish" ends a turn).
  void send_finish() { events_.send(ai::AgentStreamEvent::make<ai::protocol::events::AgentStreamEventType::Finish>()); }
  // Content does not end a turn, so a waiter that sees only this event goes on waiting.
  void send_content() {
    events_.send(ai::AgentStreamEvent::make<ai::protocol::events::AgentStreamEventType::Content>());
  }
  // Lets a test wait until somebody listens before it sends the finish event. A receiver
  // subscribed after the send would not get that event.
  std::size_t subscribers() const { return events_.receiver_count(); }

  // The message is dropped and no event follows, so success here says nothing about the turn
  // having ended.
  boost::asio::awaitable<std::expected<void, ai::AgentSendError>> send_message(ai::SendMessageData) override {
    co_return std::expected<void, ai::AgentSendError>{};
  }
  // Fixed at 0, so the fake never looks recently used to code that compares activity times.
  std::int64_t last_activity_at() const override { return 0; }
  std::expected<void, ai::AgentError> kill(std::optional<ai::AgentKillReason>) override { return {}; }
  boost::asio::awaitable<std::expected<void, ai::AgentError>> cancel() override {
    co_return std::expected<void, ai::AgentError>{};
  }
  std::optional<common::ConversationStatus> status() const override { return common::ConversationStatus::Finished; }
  // Both kinds of subscription read from the same broadcast, so one send_finish() reaches lossless
  // and ordinary receivers alike.
  ai::EventReceiver subscribe() const override { return events_.subscribe(); }
  ai::EventReceiver subscribe_lossless() const override { return events_.subscribe_lossless(); }
  common::AgentType agent_type() const override { return common::AgentType::Acp; }
  const std::string& conversation_id() const override { return conversation_id_; }
  const std::string& workspace() const override { return workspace_; }
  boost::asio::awaitable<void> stop(std::optional<ai::AgentKillReason>) override { co_return; }
  bool always_allowed() const override { return false; }
  std::vector<common::Confirmation> get_confirmations() const override { return {}; }
  std::optional<Json> confirmation_args(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, ai::AgentError>> confirm(std::string, Json, bool) override {
    co_return std::expected<void, ai::AgentError>{};
  }
  boost::asio::awaitable<ai::AgentModeResponse> get_mode() override {
    ai::AgentModeResponse mode;
    mode.mode = "default";
    mode.initialized = true;
    co_return mode;
  }
  boost::asio::awaitable<bool> mode_is_known() override { co_return true; }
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
};

// Builds one fake agent task per conversation, its workspace as given.
class FakeTasks final : public ai::IWorkerTaskManager {
 public:
  // Copied into a task when that task is first made. A test that wants another folder sets it
  // before the run: changing it later leaves existing tasks as they were.
  std::string workspace = "/tmp/cron-fake-workspace";

  // Finds the conversation's task or makes it on first use. The run and the test may ask in either
  // order and still share one object, which is what lets the test send events to the agent the run
  // is listening to.
  std::shared_ptr<FakeAgentTask> agent(const std::string& conversation_id) {
    std::lock_guard hold(mutex_);
    // The lookup inserts an empty pointer for a new id, and it is filled before the lock is
    // released, so get_task() never finds an empty entry.
    auto& task = tasks_[conversation_id];
    if (!task) task = std::make_shared<FakeAgentTask>(conversation_id, workspace);
    return task;
  }
  // Counts requests for a task, not tasks made: two runs into one conversation give 2 here but a
  // single FakeAgentTask. Calls to agent() from a test are not counted.
  std::size_t builds() const { return builds_.load(); }

  // Looks up only. A conversation nobody has asked a task for gives nullopt and leaves the map and
  // the build count as they were.
  std::optional<ai::AgentInstance> get_task(std::string_view conversation_id) const override {
    std::lock_guard hold(mutex_);
    auto it = tasks_.find(std::string(conversation_id));
    if (it == tasks_.end()) return std::nullopt;
    return ai::AgentInstance(std::static_pointer_cast<ai::IAcpAgentTask>(it->second));
  }
  boost::asio::awaitable<std::expected<ai::AgentInstance, ai::AgentError>> get_or_build_task(
      std::string conversation_id, ai::BuildTaskOptions) override {
    // The count is atomic because it is raised without the mutex. The mutex is taken inside
    // agent(), and holding it here as well would lock it twice on one thread.
    ++builds_;
    co_return ai::AgentInstance(std::static_pointer_cast<ai::IAcpAgentTask>(agent(conversation_id)));
  }
  // Reports success but keeps the task in the map, so a later agent() or get_task() for that id
  // still returns the same object.
  std::expected<void, ai::AgentError> kill(std::string_view, std::optional<ai::AgentKillReason>) override {
    return {};
  }
  boost::asio::awaitable<void> kill_and_wait(std::string, std::optional<ai::AgentKillReason>) override { co_return; }
  void clear() override {}
  std::size_t active_count() const override { return 0; }
  std::vector<std::string> collect_idle(std::int64_t) const override { return {}; }

 private:
  // Mutable because get_task() is const and still has to lock.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeAgentTask>> tasks_;
  std::atomic<std::size_t> builds_{0};
};

// What the scheduled jobs' conversation service was asked to send.
struct SentPrompt {
  std::string user_id;
  std::string conversation_id;
  api_types::conversation::SendMessageRequest request;
  std::chrono::steady_clock::time_point at;
};

// Answers for the conversation service during a run. The interface's methods are const, so
// everything they record is mutable and guarded by the mutex. The repository is shared with the
// test, so a created conversation can be read back as a stored row.
class FakeConversations final : public conversation::IConversationSending {
 public:
  FakeConversations(std::shared_ptr<const db::IConversationRepository> repo,
                    std::shared_ptr<conversation::ConversationRuntimeStateService> state)
      : repo_(std::move(repo)), state_(std::move(state)) {}

  // The next sends fail with these errors, in order; then sends succeed.
  void fail_next_send(conversation::ConversationError error) {
    // Errors queue up and each send uses one. After two calls the first two sends fail in that
    // order and the third is accepted.
    std::lock_guard hold(mutex_);
    failures_.push_back(std::move(error));
  }
  // Creations fail with this error.
  std::optional<conversation::ConversationError> create_failure;
  // The workspace a created conversation's extra gets ("": none).
  std::string created_workspace;

  std::vector<SentPrompt> sent() const {
    std::lock_guard hold(mutex_);
    return sent_;
  }
  std::vector<std::pair<std::string, api_types::conversation::CreateConversationRequest>> created() const {
    std::lock_guard hold(mutex_);
    return created_;
  }

  // Gives out the state object passed to the constructor, so a turn claimed on that object by the
  // test is seen by whoever asks here.
  const std::shared_ptr<conversation::ConversationRuntimeStateService>& runtime_state() const override {
    return state_;
  }
  boost::asio::awaitable<std::expected<api_types::conversation::ConversationResponse, conversation::ConversationError>>
  create(std::string user_id, api_types::conversation::CreateConversationRequest request) const override {
    // Refused before anything is recorded, so created() stays unchanged and no id is used up.
    if (create_failure) co_return std::unexpected(*create_failure);
    std::string id;
    {
      // The lock covers only the count and the list. It is released before the co_await below,
      // since a coroutine suspended with the mutex held would block every other user of this
      // object.
      std::lock_guard hold(mutex_);
      // Ids run created-1, created-2 and so on for one object, so they are unique within it.
      id = "created-" + std::to_string(++created_count_);
      // Keeps the request as the caller made it, before a workspace is added to the extra, so
      // tests check what was asked for and not what was stored.
      created_.emplace_back(user_id, request);
    }
    // An extra that is not an object is replaced by an empty one, because a key may be added to it
    // next.
    Json extra = request.extra.is_object() ? request.extra : Json::object();
    if (!created_workspace.empty()) extra["workspace"] = created_workspace;
    db::ConversationRow row;
    row.id = id;
    row.user_id = user_id;
    row.name = request.name.value_or("job");
    row.type = std::string(common::record::to_string(request.type));
    row.extra = extra.dump();
    row.status = common::ConversationStatus::Pending;
    row.created_at = 1;
    row.updated_at = 1;
    std::expected<void, db::DbError> made;
    made = co_await repo_->create(std::move(row));
    // A row the database refuses comes back as a conversation error, although the request already
    // stands in created().
    if (!made) co_return std::unexpected(conversation::ConversationError(made.error()));
    api_types::conversation::ConversationResponse response;
    response.id = id;
    response.type = request.type;
    // Moved only after the row took its dump, so the response and the stored row carry the same
    // extra, including any workspace added above.
    response.extra = std::move(extra);
    co_return response;
  }
  boost::asio::awaitable<std::expected<void, conversation::ConversationError>> refuse_held_conversation(
      std::string) const override {
    co_return std::expected<void, conversation::ConversationError>{};
  }
  boost::asio::awaitable<std::expected<ai::BuildTaskOptions, conversation::ConversationError>>
  build_task_options_with_workspace_override(db::ConversationRow,
                                             std::optional<std::string> workspace_override) const override {
    {
      // Notes which workspace the caller asked for, nullopt included, and hands back default build
      // options. FakeTasks ignores the options, so overrides() is where a test sees the choice.
      std::lock_guard hold(mutex_);
      overrides_.push_back(workspace_override);
    }
    co_return ai::BuildTaskOptions{};
  }
  boost::asio::awaitable<std::expected<api_types::conversation::SendMessageResponse, conversation::ConversationError>>
  send_message(std::string user_id, std::string conversation_id, api_types::conversation::SendMessageRequest request,
               std::shared_ptr<ai::IWorkerTaskManager>) const override {
    // Taken out under the lock and returned after it is released. A refused send uses up one
    // queued error and is not added to sent_, so sent() lists accepted prompts only.
    std::optional<conversation::ConversationError> failure;
    {
      std::lock_guard hold(mutex_);
      if (!failures_.empty()) {
        failure = failures_.front();
        failures_.pop_front();
      } else {
        sent_.push_back(SentPrompt{user_id, conversation_id, request, std::chrono::steady_clock::now()});
      }
    }
    if (failure) co_return std::unexpected(*failure);
    api_types::conversation::SendMessageResponse response;
    response.turn_id = "turn_0000";
    co_return response;
  }
  boost::asio::awaitable<std::expected<void, conversation::ConversationError>> warmup(
      std::string, std::string, std::shared_ptr<ai::IWorkerTaskManager>) const override {
    co_return std::expected<void, conversation::ConversationError>{};
  }
  // Scheduled jobs never send a stored message again.
  boost::asio::awaitable<std::expected<api_types::conversation::SendMessageResponse, conversation::ConversationError>>
  resend_stored(std::string, std::string, std::string, api_types::conversation::SendMessageRequest,
                std::shared_ptr<ai::IWorkerTaskManager>) const override {
    // An error and not a quiet success, so a run that took this path by mistake would show up in
    // the test.
    co_return std::unexpected(conversation::ConversationError::internal("not used by scheduled jobs"));
  }
  std::vector<std::optional<std::string>> overrides() const {
    std::lock_guard hold(mutex_);
    return overrides_;
  }

 private:
  std::shared_ptr<const db::IConversationRepository> repo_;
  std::shared_ptr<conversation::ConversationRuntimeStateService> state_;
  mutable std::mutex mutex_;
  mutable std::deque<conversation::ConversationError> failures_;
  mutable std::vector<SentPrompt> sent_;
  mutable std::vector<std::pair<std::string, api_types::conversation::CreateConversationRequest>> created_;
  mutable std::vector<std::optional<std::string>> overrides_;
  mutable int created_count_ = 0;
};

}  // namespace mirbex::cron::testing
