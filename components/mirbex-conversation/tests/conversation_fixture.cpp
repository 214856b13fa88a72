#include "conversation_fixture.hpp"

#include <boost/asio/ip/address.hpp>

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_user.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"

namespace asio = boost::asio;
using namespace mirbex;

namespace conversation_testing {

// ---- the stand-in ACP agent task ---------------------------------------------

StandInAcpTask::StandInAcpTask(std::string conversation_id) : conversation_id_(std::move(conversation_id)) {}

// The arguments and the pending entry are stored under one lock, so nobody who sees the
// confirmation finds its arguments missing. The call id is read for the map before the
// confirmation is moved into the list.
void StandInAcpTask::raise(common::Confirmation confirmation, std::optional<Json> args) {
  std::lock_guard lock(mutex_);
  if (args) args_[confirmation.call_id] = std::move(*args);
  pending_.push_back(std::move(confirmation));
}

std::vector<std::pair<std::string, std::string>> StandInAcpTask::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

// Applies to one confirm only; setting it again before that replaces the earlier error.
void StandInAcpTask::fail_next_confirm(ai_agent::AgentError error) {
  std::lock_guard lock(mutex_);
  fail_next_ = std::move(error);
}

// Accepts the message and does nothing more: no answer is produced, so a test has to bring about
// any later agent activity itself.
asio::awaitable<std::expected<void, ai_agent::AgentSendError>> StandInAcpTask::send_message(
    ai_agent::SendMessageData) {
  co_return std::expected<void, ai_agent::AgentSendError>{};
}

std::expected<void, ai_agent::AgentError> StandInAcpTask::kill(std::optional<ai_agent::AgentKillReason>) {
  return {};
}

void StandInAcpTask::fail_next_cancel(ai_agent::AgentError error) {
  std::lock_guard lock(mutex_);
  fail_next_cancel_ = std::move(error);
}

int StandInAcpTask::cancels() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

asio::awaitable<std::expected<void, ai_agent::AgentError>> StandInAcpTask::cancel() {
  std::lock_guard lock(mutex_);
  // Counted before the prepared failure is looked at, so cancels() includes attempts that failed.
  // The lock is never held across a suspension, as this coroutine awaits nothing.
  ++cancels_;
  if (fail_next_cancel_) {
    auto error = std::move(*fail_next_cancel_);
    fail_next_cancel_.reset();
    co_return std::unexpected(std::move(error));
  }
  co_return std::expected<void, ai_agent::AgentError>{};
}

asio::awaitable<void> StandInAcpTask::stop(std::optional<ai_agent::AgentKillReason>) { co_return; }

std::vector<common::Confirmation> StandInAcpTask::get_confirmations() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::optional<Json> StandInAcpTask::confirmation_args(std::string_view call_id) const {
  std::lock_guard lock(mutex_);
  const auto it = args_.find(std::string(call_id));
  if (it == args_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<std::expected<void, ai_agent::AgentError>> StandInAcpTask::confirm(std::string call_id,
                                                                                   Json answer, bool) {
  std::lock_guard lock(mutex_);
  // A prepared failure comes before any look at the answer and leaves the confirmation pending, so
  // the same answer can be sent again and succeed.
  if (fail_next_) {
    auto error = std::move(*fail_next_);
    fail_next_.reset();
    co_return std::unexpected(std::move(error));
  }
  std::optional<std::string> option_id;
  if (answer.is_string()) {
    option_id = answer.get<std::string>();
  } else if (answer.is_object()) {
    // The first key that is present decides, even when its value is no string. For {"option_id":
    // 5, "value": "x"} the loop stops at option_id, and the answer is refused although "value"
    // holds text.
    for (const char* key : {"option_id", "optionId", "value"}) {
      const auto it = answer.find(key);
      if (it == answer.end()) continue;
      if (it->is_string()) option_id = it->get<std::string>();
      break;
    }
  }
  if (!option_id) {
    co_return std::unexpected(
        ai_agent::AgentError::bad_request("ACP confirmation requires an option_id string"));
  }
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const common::Confirmation& c) { return c.call_id == call_id; });
  // An answered confirmation is no longer in the list, so answering the same call a second time
  // ends here as not found.
  if (it == pending_.end()) {
    co_return std::unexpected(ai_agent::AgentError::not_found("No pending permission for " + call_id));
  }
  // Entry and arguments go together, and the answer is recorded only once everything has been
  // accepted, so answers() holds no refused attempts.
  pending_.erase(it);
  args_.erase(call_id);
  answers_.emplace_back(call_id, *option_id);
  co_return std::expected<void, ai_agent::AgentError>{};
}

asio::awaitable<ai_agent::AgentModeResponse> StandInAcpTask::get_mode() {
  co_return ai_agent::AgentModeResponse{};
}
asio::awaitable<bool> StandInAcpTask::mode_is_known() { co_return false; }
asio::awaitable<std::optional<ai_agent::ModelInfoPayload>> StandInAcpTask::get_model() {
  co_return std::nullopt;
}
asio::awaitable<std::optional<Json>> StandInAcpTask::get_usage() { co_return std::nullopt; }
asio::awaitable<std::vector<ai_agent::SlashCommandItem>> StandInAcpTask::get_slash_commands() {
  co_return std::vector<ai_agent::SlashCommandItem>{};
}

// ---- the task manager ---------------------------------------------------------

void HeldTasks::put(const std::string& conversation_id, ai_agent::AgentInstance agent) {
  std::lock_guard lock(mutex_);
  // The agent being replaced is set aside instead of destroyed, so that end_all can still wait for
  // it.
  if (const auto it = tasks_.find(conversation_id); it != tasks_.end())
    dropped_.push_back(std::move(it->second));
  tasks_.insert_or_assign(conversation_id, std::move(agent));
}

std::optional<ai_agent::AgentInstance> HeldTasks::get_task(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  const auto it = tasks_.find(conversation_id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

// Never builds an agent: the options are ignored, and a conversation without a task put there by
// the test gets an internal error.
asio::awaitable<std::expected<ai_agent::AgentInstance, ai_agent::AgentError>> HeldTasks::get_or_build_task(
    std::string conversation_id, ai_agent::BuildTaskOptions) {
  auto task = get_task(conversation_id);
  if (!task) co_return std::unexpected(ai_agent::AgentError::internal("no agent in this test"));
  co_return std::move(*task);
}

// Takes the agent out of the map so that it is no longer found, but does not stop it; end_all does
// that later. An unknown id is a success too.
std::expected<void, ai_agent::AgentError> HeldTasks::kill(std::string_view conversation_id,
                                                          std::optional<ai_agent::AgentKillReason>) {
  std::lock_guard lock(mutex_);
  if (const auto it = tasks_.find(conversation_id); it != tasks_.end()) {
    dropped_.push_back(std::move(it->second));
    tasks_.erase(it);
  }
  return {};
}

// Returns as soon as the agent is out of the map. The waiting is left to end_all.
asio::awaitable<void> HeldTasks::kill_and_wait(std::string conversation_id,
                                               std::optional<ai_agent::AgentKillReason> reason) {
  (void)kill(conversation_id, reason);
  co_return;
}

void HeldTasks::clear() {
  std::lock_guard lock(mutex_);
  for (auto& [id, agent] : tasks_) dropped_.push_back(std::move(agent));
  tasks_.clear();
}

asio::awaitable<void> HeldTasks::end_all() {
  std::vector<ai_agent::AgentInstance> all;
  {
    // The lock covers only the moving of both lists. It has to be released before the loop below
    // awaits, since a coroutine may resume on another thread and an agent that is ending may call
    // back into this manager.
    std::lock_guard lock(mutex_);
    for (auto& [id, agent] : tasks_) all.push_back(std::move(agent));
    tasks_.clear();
    for (auto& agent : dropped_) all.push_back(std::move(agent));
    dropped_.clear();
  }
  for (const auto& agent : all) co_await agent.kill_and_wait(std::nullopt);
}

std::size_t HeldTasks::active_count() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

// Reports no idle conversation whatever the time, so no task disappears from a test through idle
// clean-up.
std::vector<std::string> HeldTasks::collect_idle(std::int64_t) const { return {}; }

// ---- the fixture ----------------------------------------------------------------

Json body_of(const Reply& reply) {
  // Text that does not parse marks the test as failed, yet a null value is returned so that the
  // caller can carry on.
  auto parsed = common::json::parse(reply.body);
  EXPECT_TRUE(parsed.has_value()) << reply.body;
  return parsed ? *parsed : Json();
}

void ConversationTest::SetUp() {
  auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  db.emplace(std::move(*opened));
  // Subscribed before the service is built, so none of its broadcasts can be missed.
  ws.emplace(bus->subscribe());
  auto now = clock;
  deps.work_dir = dir.path.string();
  deps.broadcaster = bus;
  deps.task_manager = tasks;
  deps.conversation_repo = std::make_shared<db::SqliteConversationRepository>(*db);
  deps.agent_metadata_repo = std::make_shared<db::SqliteAgentMetadataRepository>(*db, std::nullopt);
  deps.acp_session_repo = std::make_shared<db::SqliteAcpSessionRepository>(*db);
  deps.runtime_state = state;
  // Captures the pointer and not the time, so a test that changes the value behind clock moves the
  // service's time as well.
  deps.clock = [now] { return *now; };
  // next_ids is looked at on each call, so a test may set it after SetUp; until then ids are
  // random short ones.
  deps.conversation_ids = [this] { return next_ids ? next_ids() : common::generate_short_id(); };
  rebuild_service();
}

// A test that changes deps calls this for a service built from the new values. Whoever still holds
// the earlier shared pointer keeps that service.
void ConversationTest::rebuild_service() {
  service = std::make_shared<conversation::ConversationService>(deps);
}

void ConversationTest::TearDown() {
  // The runtime has to be driven here, because ending agents and shutting down the server are both
  // coroutines.
  rt.block_on(tasks->end_all());
  if (server) rt.block_on(server->shutdown());
  server.reset();
}

std::string ConversationTest::store_user(const std::string& username) {
  auto user = run(db::SqliteUserRepository(*db).create_user(username, "hash"));
  EXPECT_TRUE(user) << user.error().to_string();
  // On failure the test is already marked as failed, and the empty id avoids reading a user that
  // is not there.
  return user ? user->id : std::string();
}

void ConversationTest::store_conversation(const std::string& id, const std::string& user_id,
                                          const std::string& type) {
  db::ConversationRow row;
  row.id = id;
  row.user_id = user_id;
  row.name = "conversation " + id;
  row.type = type;
  row.extra = "{}";
  row.status = common::ConversationStatus::Finished;
  row.created_at = 1;
  row.updated_at = 1;
  // Written straight through the repository, past the service's own creation step, so the row has
  // exactly the id and type given.
  auto done = run(service->conversation_repo()->create(row));
  ASSERT_TRUE(done) << done.error().to_string();
}

void ConversationTest::serve(void (*mount)(http::StateGroup<conversation::ConversationRouterState>)) {
  // A second call replaces the server, and its port may differ, so requests have to be made after
  // it.
  if (server) rt.block_on(server->shutdown());
  auto router = std::make_shared<http::Router>();
  // The authentication layer wraps the mounted group alone, while the error envelope below goes
  // around the whole router.
  mount(router->group(conversation::ConversationRouterState{service, tasks})
            .layer(auth::auth_layer(auth::AuthState{nullptr, nullptr, true})));
  router->layer(http::error_envelope_layer());
  // Port 0 lets the system choose a free one, so test programs running at the same time do not
  // collide. The number is read back once the server is up.
  auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  server = std::move(*bound);
  server->start(router);
  port = server->local_endpoint().port();
}

Reply ConversationTest::request(std::string method, std::string target, std::string json_body,
                                std::vector<std::pair<std::string, std::string>> headers) {
  // The content type is added only when the caller gives no headers. A test that passes any header
  // along with a body must name the content type itself.
  if (!json_body.empty() && headers.empty()) headers.emplace_back("Content-Type", "application/json");
  return http::testing::send_request(port, std::move(method), std::move(target), std::move(json_body),
                                     std::move(headers));
}

// The caller shares the task with the manager, so it can raise confirmations and read answers
// while the service uses the same object.
std::shared_ptr<StandInAcpTask> ConversationTest::run_acp_agent(const std::string& conversation_id) {
  auto task = std::make_shared<StandInAcpTask>(conversation_id);
  tasks->put(conversation_id, ai_agent::AgentInstance(ai_agent::AgentInstance::Acp(task)));
  return task;
}

std::vector<Json> ConversationTest::sent(std::string_view name) {
  // Empties the subscription into seen, whatever the name, so asking for one kind of event does
  // not lose the others. seen is never cleared here: a later call returns the earlier matches
  // again, in order of arrival. Receive results that hold an error are passed over.
  while (auto next = ws->try_recv()) {
    if (next->has_value()) seen.push_back(**next);
  }
  std::vector<Json> out;
  for (const auto& m : seen) {
    if (m.name == name) out.push_back(m.data);
  }
  return out;
}

}  // namespace conversation_testing
