/*
 * Connects the team code to the conversation service and its repositories.
 * TeamConversationAdapters stores and broadcasts projected messages and looks up a conversation's
 * team binding, TeamConversationProvisioning manages the conversations behind team slots, and
 * TeamConversationTurns runs and cancels agent turns. Provisioning and lookups mostly await one
 * call and turn its error into a TeamError. Turns instead run on a TaskGroup and share a
 * mutex-guarded TeamTurnState with their waiter, so a waiter can be cancelled while a second task
 * stops the turn in an orderly way.
 */
#include "adapters/team_conversation_adapters.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <mutex>

#include "log.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/turn/team_turn.hpp"
#include "mirbex/db/repository/agent.hpp"

namespace mirbex::app {

namespace asio = boost::asio;

namespace {

// A conversation error as the team hears it: a missing conversation and every
// other failure are invalid requests; a refusal stays a refusal and the two
// workspace errors keep their kind, each with its own text.
team::TeamError from_conversation(const conversation::ConversationError& error) {
  using Kind = conversation::ConversationError::Kind;
  switch (error.kind()) {
    case Kind::NotFound:
      return team::TeamError::invalid_request("conversation not found: " +
                                              common::text::quoted_start(error.id()));
    case Kind::Forbidden:
      return team::TeamError::forbidden(error.reason());
    case Kind::NotFoundReason:
      return team::TeamError::invalid_request(error.reason());
    case Kind::WorkspacePathUnavailable:
      return team::TeamError::workspace_path_unavailable(error.path());
    case Kind::WorkspacePathRuntimeUnavailable:
      return team::TeamError::workspace_path_runtime_unavailable(error.path());
    // Busy also ends here as an invalid request. Only turns need to tell it apart, and they use
    // turn_error instead.
    default:
      return team::TeamError::invalid_request(error.to_string());
  }
}

// "message.stream" for a stored projected row, replacing whatever the
// clients show under its id.
api_types::WebSocketMessage projected_stream_event(const db::MessageRow& row,
                                                   std::optional<std::string> owner_id) {
  // Content that is not valid JSON is still sent, as a JSON string: {"a":1} arrives as an object,
  // a bare hello as "hello".
  auto parsed = common::json::parse(row.content);
  // A row without a msg_id is sent under its own id, so clients still have a key to replace by. A
  // missing position or status is sent as null, not left out.
  Json data = {{"conversation_id", row.conversation_id},
               {"msg_id", row.msg_id.value_or(row.id)},
               {"type", row.type},
               {"data", parsed ? std::move(*parsed) : Json(row.content)},
               {"position", row.position ? Json(common::record::to_string(*row.position)) : Json(nullptr)},
               {"status", row.status ? Json(common::record::to_string(*row.status)) : Json(nullptr)},
               {"hidden", row.hidden},
               {"replace", true}};
  auto message = api_types::WebSocketMessage::make("message.stream", std::move(data));
  // The owner is set on the message beside the payload and does not appear among the data keys
  // above.
  message.owner_id = std::move(owner_id);
  return message;
}

// A key of a conversation's team binding, kept only when it holds a
// non-empty text.
std::optional<std::string> binding_text(const Json& extra, const char* key) {
  auto it = extra.find(key);
  // The type check must stay ahead of get_ref, which throws when the value is not a string. Values
  // such as {"role":3} and {"role":""} both count as no binding.
  if (it == extra.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

TeamConversationAdapters::TeamConversationAdapters(
    std::shared_ptr<const db::IConversationRepository> conversations,
    std::shared_ptr<realtime::EventBroadcaster> events)
    : conversations_(std::move(conversations)), events_(std::move(events)) {}

std::string TeamConversationAdapters::mint_message_id() { return common::generate_short_id(); }

asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>>
TeamConversationAdapters::find_projected_message(std::string conversation_id, std::string msg_id,
                                                 std::string type) {
  // Finding no row is a success that holds an empty optional; only a failed query becomes an
  // error.
  auto found = co_await conversations_->get_message_by_msg_id(std::move(conversation_id), std::move(msg_id),
                                                              std::move(type));
  if (!found) co_return std::unexpected(team::TeamError(std::move(found.error())));
  co_return std::move(*found);
}

asio::awaitable<team::TeamResult<void>> TeamConversationAdapters::insert_projected_message(
    const db::MessageRow& row, std::optional<std::string> owner_id) {
  auto inserted = co_await conversations_->insert_message(row);
  if (!inserted)
    co_return std::unexpected(
        from_conversation(conversation::ConversationError(std::move(inserted.error()))));
  // Broadcast only after the insert has succeeded, so clients are not shown a message that was not
  // stored.
  events_->broadcast(projected_stream_event(row, std::move(owner_id)));
  co_return team::TeamResult<void>{};
}

asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>>
TeamConversationAdapters::insert_projected_message_once(const db::MessageRow& row,
                                                        std::optional<std::string> owner_id) {
  // The repository hands back an already stored row, or nothing when it has just inserted this
  // one.
  auto stored = co_await conversations_->insert_message_unless_stored(row);
  if (!stored)
    co_return std::unexpected(from_conversation(conversation::ConversationError(std::move(stored.error()))));
  // Mind the sense of the result: a row means the message was there before, and nothing is
  // broadcast; an empty optional means this call stored and announced it. A repeated call
  // therefore does not send the event twice.
  if (*stored) co_return std::move(*stored);
  events_->broadcast(projected_stream_event(row, std::move(owner_id)));
  co_return std::nullopt;
}

asio::awaitable<team::TeamResult<std::optional<team::TeamConversationBindingLookup>>>
TeamConversationAdapters::lookup_team_binding_by_conversation(std::string conversation_id) {
  auto row = co_await conversations_->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(team::TeamError(std::move(row.error())));
  // An unknown conversation is not an error here, so callers must check the optional as well as
  // the result.
  if (!*row) co_return std::nullopt;
  team::TeamConversationBindingLookup lookup;
  lookup.conversation_id = (*row)->id;
  lookup.user_id = (*row)->user_id;
  // An empty chat id counts the same as none.
  lookup.relayed_chat = (*row)->channel_chat_id && !(*row)->channel_chat_id->empty();
  auto extra = common::json::parse((*row)->extra);
  // Extra text that is not a JSON object leaves team, slot and role unset, but the lookup is still
  // returned with its conversation and user. A returned lookup therefore does not prove that the
  // conversation belongs to a team.
  if (extra && extra->is_object()) {
    // The key spellings differ, teamId beside slot_id, and must match what is stored in the extra
    // text; list_team_bound_conversations reads the same three.
    lookup.team_id = binding_text(*extra, "teamId");
    lookup.slot_id = binding_text(*extra, "slot_id");
    lookup.role = binding_text(*extra, "role");
  }
  co_return lookup;
}

// The session repository may be null, which clear_acp_runtime_mode allows for; the other two are
// used without a check and must be set.
TeamConversationProvisioning::TeamConversationProvisioning(
    std::shared_ptr<const conversation::ITeamConversations> service,
    std::shared_ptr<const db::IConversationRepository> conversations,
    std::shared_ptr<const db::IAcpSessionRepository> acp_sessions)
    : service_(std::move(service)),
      conversations_(std::move(conversations)),
      acp_sessions_(std::move(acp_sessions)) {}

asio::awaitable<team::TeamResult<team::SlotConversation>>
TeamConversationProvisioning::create_team_conversation(team::TeamConversationCreateRequest request) {
  api_types::conversation::CreateConversationRequest create;
  create.type = request.agent_type;
  create.name = std::move(request.name);
  create.model = std::move(request.model);
  create.extra = std::move(request.extra);
  auto created = co_await service_->create_with_record(std::move(request.user_id), std::move(create));
  if (created) {
    team::SlotConversation made;
    made.conversation_id = std::move(created->conversation.id);
    // Set only when the service reports a folder it made for this conversation. The same text can
    // later go to take_back_team_conversation, which turns it back into a path.
    if (created->made_workspace) made.made_workspace = created->made_workspace->string();
    co_return made;
  }
  using Kind = conversation::ConversationError::Kind;
  const auto& error = created.error();
  // The two workspace errors keep their kind. Other failures, including a refusal that
  // from_conversation would keep as forbidden, become invalid requests with the prefix below.
  if (error.kind() == Kind::WorkspacePathUnavailable) {
    co_return std::unexpected(team::TeamError::workspace_path_unavailable(error.path()));
  }
  if (error.kind() == Kind::WorkspacePathRuntimeUnavailable) {
    co_return std::unexpected(team::TeamError::workspace_path_runtime_unavailable(error.path()));
  }
  co_return std::unexpected(
      team::TeamError::invalid_request("failed to create conversation: " + error.to_string()));
}

asio::awaitable<team::TeamResult<void>> TeamConversationProvisioning::adopt_team_conversation(
    team::TeamConversationAdoptRequest request) {
  auto row = co_await conversations_->get(request.conversation_id);
  if (!row)
    co_return std::unexpected(from_conversation(conversation::ConversationError(std::move(row.error()))));
  // A conversation of another user gets the same not-found answer as a missing one. This must run
  // before update_extra, which is not given the user id. The empty row is tested first because the
  // second half dereferences it.
  if (!*row || (*row)->user_id != request.user_id) {
    co_return std::unexpected(
        from_conversation(conversation::ConversationError::not_found(request.conversation_id)));
  }
  // The id is copied rather than moved, as the broadcast below still needs it.
  auto merged = co_await service_->update_extra(request.conversation_id, std::move(request.extra));
  if (!merged) co_return std::unexpected(from_conversation(merged.error()));
  std::optional<common::ConversationSource> source;
  if ((*row)->source) source = common::record::from_string<common::ConversationSource>(*(*row)->source);
  // Sent only once the merge has succeeded. The source comes from the row read before the merge,
  // and stays empty when that row has none.
  service_->broadcast_list_changed(request.conversation_id, "updated", source, request.user_id);
  co_return team::TeamResult<void>{};
}

asio::awaitable<team::TeamResult<void>> TeamConversationProvisioning::patch_runtime_config(
    std::string conversation_id, Json patch) {
  // Merges the patch as adoption does, but neither looks up the owner nor sends a list change from
  // here.
  auto merged = co_await service_->update_extra(std::move(conversation_id), std::move(patch));
  if (!merged) co_return std::unexpected(from_conversation(merged.error()));
  co_return team::TeamResult<void>{};
}

asio::awaitable<team::TeamResult<void>> TeamConversationProvisioning::clear_acp_runtime_mode(
    std::string conversation_id) {
  // Without a session repository there is no stored mode to clear, so this counts as success.
  if (!acp_sessions_) co_return team::TeamResult<void>{};
  db::SaveRuntimeStateParams cleared;
  // Only the mode is set, and explicitly to null; the other parameters stay as constructed.
  cleared.current_mode_id.set_null();
  auto saved = co_await acp_sessions_->save_runtime_state(std::move(conversation_id), std::move(cleared));
  if (!saved)
    co_return std::unexpected(from_conversation(
        conversation::ConversationError::store_failed("Failed to clear runtime mode: ", saved.error())));
  co_return team::TeamResult<void>{};
}

asio::awaitable<team::TeamResult<void>> TeamConversationProvisioning::warmup_agent_process(
    std::string user_id, std::string conversation_id,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) {
  // The task manager comes from the caller with each call, since this class holds none of its own.
  auto warmed =
      co_await service_->warmup(std::move(user_id), std::move(conversation_id), std::move(task_manager));
  if (!warmed) co_return std::unexpected(from_conversation(warmed.error()));
  co_return team::TeamResult<void>{};
}

asio::awaitable<team::TeamResult<void>> TeamConversationProvisioning::delete_team_conversation(
    std::string user_id, std::string conversation_id) {
  auto deleted = co_await service_->delete_conversation(std::move(user_id), std::move(conversation_id));
  if (!deleted) co_return std::unexpected(from_conversation(deleted.error()));
  co_return team::TeamResult<void>{};
}

asio::awaitable<team::TeamResult<void>> TeamConversationProvisioning::take_back_team_conversation(
    std::string user_id, std::string conversation_id, std::optional<std::string> made_workspace) {
  // Stays empty when no workspace was made, so the service is given no folder to go with the
  // conversation.
  std::optional<std::filesystem::path> folder;
  if (made_workspace) folder.emplace(std::move(*made_workspace));
  auto taken =
      co_await service_->take_back_created(std::move(user_id), std::move(conversation_id), std::move(folder));
  if (!taken) co_return std::unexpected(from_conversation(taken.error()));
  co_return team::TeamResult<void>{};
}

asio::awaitable<team::TeamResult<std::vector<team::TeamBoundConversation>>>
TeamConversationProvisioning::list_team_bound_conversations(std::optional<std::string> team_id) {
  // The optional team id is handed on unchanged, and the rows that come back are checked again
  // below.
  auto rows = co_await conversations_->list_team_bound(std::move(team_id));
  if (!rows) co_return std::unexpected(team::TeamError(std::move(rows.error())));
  std::vector<team::TeamBoundConversation> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto extra = common::json::parse(row.extra);
    // A row with unreadable extra text, or without a usable teamId, is skipped instead of failing
    // the whole list. The result can therefore be shorter than the rows.
    if (!extra || !extra->is_object()) continue;
    auto team = binding_text(*extra, "teamId");
    if (!team) continue;
    // The role and slot may be missing without dropping the row. They are read from the parsed
    // extra, which is separate from the row whose strings are moved out here.
    out.push_back({std::move(row.id), std::move(row.user_id), std::move(*team), binding_text(*extra, "role"),
                   binding_text(*extra, "slot_id")});
  }
  co_return out;
}

asio::awaitable<team::TeamResult<bool>> TeamConversationProvisioning::conversation_holds_messages(
    std::string conversation_id) {
  auto held = co_await conversations_->has_messages(std::move(conversation_id));
  if (!held) co_return std::unexpected(team::TeamError(std::move(held.error())));
  co_return *held;
}

asio::awaitable<team::TeamResult<bool>> TeamConversationProvisioning::turn_was_cut(
    std::string conversation_id) {
  auto cut = co_await conversations_->get_cut_turn(std::move(conversation_id));
  if (!cut) co_return std::unexpected(team::TeamError(std::move(cut.error())));
  // Only the presence of a cut turn matters to the caller; its details are dropped.
  co_return cut->has_value();
}

namespace {

// Tells the team's run that its child turn started; the conversation turn
// goes on when this ends.
asio::awaitable<void> report_child_started(team::ChildStartCallback callback, team::ActiveChildTurn child) {
  // The callback and child are taken by value so that the coroutine's frame owns them. The lambda
  // that creates this awaitable returns before it runs, and references to its locals would dangle.
  co_await callback(std::move(child));
}

// Gives the start hook an awaitable to return when there is no callback to run.
asio::awaitable<void> nothing_to_report() { co_return; }

// A refusal because the conversation is busy is a skipped turn, with the
// refusal's own text; any other error a failed one, with the error's text.
team::AgentTurnExecutionError turn_error(const conversation::ConversationError& error) {
  if (error.kind() == conversation::ConversationError::Kind::Busy) {
    return team::AgentTurnExecutionError::skipped(error.reason());
  }
  return team::AgentTurnExecutionError::failed(error.to_string());
}

using ConversationTurnResult =
    std::expected<conversation::ConversationAgentTurnOutcome, conversation::ConversationError>;

// What the task of one conversation turn shares with whoever waits for it.
struct TeamTurnState {
  // Guards turn_id, ended and result, which the turn's task, its start hook, the waiter and the
  // stopping task use between them.
  std::mutex mutex;
  std::optional<std::string> turn_id;  // once the turn holds the conversation
  bool ended = false;                  // the task's frame is gone
  // Stays empty if the task ends without reaching its last step, for example by an exception;
  // run_agent_turn reports that as a stopped turn.
  std::optional<ConversationTurnResult> result;
  common::async::Notify changed;  // started or ended
};

// Marks the turn's end however its task ends.
struct TeamTurnEnd {
  std::shared_ptr<TeamTurnState> state;
  ~TeamTurnEnd() {
    {
      // The inner block frees the mutex before the notification, so a woken task can take it at
      // once.
      std::lock_guard lock(state->mutex);
      state->ended = true;
    }
    state->changed.notify_one();
  }
};

asio::awaitable<void> run_conversation_turn(std::shared_ptr<const conversation::ITeamConversations> service,
                                            conversation::ConversationAgentTurnRequest turn,
                                            std::shared_ptr<TeamTurnState> state) {
  // Must be declared before the lock below. Locals are destroyed in reverse order, so the lock is
  // released before this destructor takes the same mutex; the other way round the task would block
  // on itself. Being first, it also marks the end when the await throws.
  TeamTurnEnd end{state};
  ConversationTurnResult ran = std::unexpected(conversation::ConversationError::internal("turn not run"));
  ran = co_await service->run_agent_turn(std::move(turn));
  std::lock_guard lock(state->mutex);
  // Stored before the end is marked, so whoever sees ended also sees the result if there is one.
  state->result = std::move(ran);
}

// Stops a turn whose caller stopped waiting for it, as a cancel does, once
// it has started: its agent is told to cancel and the turn ends cancelled.
asio::awaitable<void> stop_abandoned_turn(std::shared_ptr<const conversation::ITeamConversations> service,
                                          std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                                          std::string user_id, std::string conversation_id,
                                          std::shared_ptr<TeamTurnState> state) {
  std::optional<std::string> turn_id;
  // The state is read again after each wake, because the same notification serves both a start and
  // an end. A turn that had already started is stopped without waiting.
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      // Checked before the id, so a turn that started and has since finished is not asked to stop.
      if (state->ended) co_return;
      // Copied under the lock, because the start hook may be writing it at the same time.
      turn_id = state->turn_id;
    }
    if (turn_id) break;
    co_await state->changed.notified();
  }
  std::expected<bool, conversation::ConversationError> stopped = false;
  stopped = co_await service->stop_turn(user_id, conversation_id, *turn_id, std::move(task_manager));
  if (stopped) {
    common::log_event(*team_adapters_logger(), spdlog::level::info,
                      "team turn stopped because its caller stopped waiting",
                      {{"conversation_id", conversation_id}, {"turn_id", *turn_id}});
  } else {
    // Nobody awaits this task's outcome, so a failure to stop can only be logged.
    common::log_event(*team_adapters_logger(), spdlog::level::warn,
                      "team turn could not be stopped after its caller stopped waiting",
                      {{"conversation_id", conversation_id},
                       {"turn_id", *turn_id},
                       {"error", stopped.error().to_string()}});
  }
}

}  // namespace

TeamConversationTurns::TeamConversationTurns(std::shared_ptr<const conversation::ITeamConversations> service,
                                             std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                                             asio::any_io_executor executor)
    : service_(std::move(service)),
      task_manager_(std::move(task_manager)),
      tasks_(std::make_unique<common::async::TaskGroup>(std::move(executor), "team-turns")) {}

// Defined here, where TaskGroup is a complete type that the unique_ptr can delete.
TeamConversationTurns::~TeamConversationTurns() = default;

asio::awaitable<std::expected<team::AgentTurnOutcome, team::AgentTurnExecutionError>>
TeamConversationTurns::run_agent_turn(team::AgentTurnRequest request) {
  // Shared ownership, because the turn's task and the stopping task may both outlive this call.
  auto state = std::make_shared<TeamTurnState>();
  // Both ids are copied before the request's own are moved into the turn; the task names and the
  // stopping task still need them.
  const std::string user_id = request.user_id;
  const std::string conversation_id = request.conversation_id;
  conversation::ConversationAgentTurnRequest turn;
  turn.user_id = std::move(request.user_id);
  turn.conversation_id = std::move(request.conversation_id);
  turn.content = std::move(request.prompt);
  turn.files = std::move(request.files);
  std::optional<team::ChildStartCallback> callback;
  // A callback without a team run id is dropped, since the child it reports must name its run.
  // This is also what makes dereferencing team_run_id in the hook valid whenever a callback is
  // held.
  if (request.on_child_started && request.team_run_id) callback = std::move(*request.on_child_started);
  // The hook captures copies and the shared state, not references, because the turn may start
  // after this call has been cancelled and its frame destroyed.
  turn.on_turn_started = [state, callback = std::move(callback), team_run_id = request.team_run_id,
                          slot_id = request.slot_id,
                          role = request.role](std::string started_in, std::string turn_id) {
    {
      std::lock_guard lock(state->mutex);
      // The id is recorded before the callback is started, so the turn can already be stopped
      // while the team is still being told. It is copied because the child takes the original
      // below.
      state->turn_id = turn_id;
    }
    state->changed.notify_one();
    if (!callback) return nothing_to_report();
    team::ActiveChildTurn child{*team_run_id, slot_id, role, std::move(started_in), std::move(turn_id)};
    return report_child_started(*callback, std::move(child));
  };

  // The turn runs on a task of its own: a caller that stops waiting (its
  // loop stopped in the middle of the turn) leaves it to be stopped as a
  // cancel stops it, not torn down half-way with its agent still at work.
  auto task =
      tasks_->spawn(run_conversation_turn(service_, std::move(turn), state), "team-turn-" + conversation_id);
  bool abandoned = false;
  try {
    (void)co_await task.join();
  } catch (const boost::system::system_error& error) {
    // Only an aborted wait means that the caller has gone; any other system error is passed on
    // unchanged.
    if (error.code() != asio::error::operation_aborted) throw;
    abandoned = true;
  }
  if (abandoned) {
    // Spawned and not awaited, since this caller is itself being cancelled. It belongs to the same
    // group as the turn, so shutdown covers it too.
    tasks_->spawn(stop_abandoned_turn(service_, task_manager_, user_id, conversation_id, state),
                  "team-turn-stop-" + conversation_id);
    // The abort is raised again so that the caller's own cancellation continues instead of looking
    // like a turn result.
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  std::optional<ConversationTurnResult> ran;
  {
    // The result is moved out under the same mutex the turn's task held when storing it.
    std::lock_guard lock(state->mutex);
    ran = std::move(state->result);
  }
  // The task is over but stored nothing, so there is no conversation error to translate.
  if (!ran)
    co_return std::unexpected(team::AgentTurnExecutionError::failed("the conversation turn was stopped"));
  // The turn ran into an error of its own: a busy conversation comes back as skipped, anything
  // else as failed.
  if (!*ran) co_return std::unexpected(turn_error(ran->error()));
  team::AgentTurnOutcome outcome;
  outcome.conversation_id = std::move((*ran)->conversation_id);
  outcome.turn_id = std::move((*ran)->turn_id);
  outcome.runtime = std::move((*ran)->runtime);
  // A turn that ran and ended badly is still an outcome, with its turn id and runtime, and not an
  // error. Callers must check the status even when the result holds a value.
  outcome.status = (*ran)->failed ? team::AgentTurnStatus::Failed : team::AgentTurnStatus::Completed;
  co_return outcome;
}

asio::awaitable<std::vector<std::string>> TeamConversationTurns::shutdown(
    std::chrono::steady_clock::duration limit) {
  // The limit applies to the whole group, so tasks still stopping abandoned turns are included
  // along with the turns.
  co_return co_await tasks_->shutdown(limit);
}

// Stopping tasks run in the same group, so an abandoned turn can count twice while it is being
// stopped.
std::size_t TeamConversationTurns::running() const { return tasks_->running(); }

asio::awaitable<std::expected<void, team::AgentTurnExecutionError>> TeamConversationTurns::cancel_agent_turn(
    std::string user_id, std::string conversation_id, std::string turn_id) {
  // The member is copied, not moved, since later turns need it as well. The boolean in the answer
  // is not passed on; only an error is reported, with a busy conversation as skipped.
  auto stopped = co_await service_->stop_turn(std::move(user_id), std::move(conversation_id),
                                              std::move(turn_id), task_manager_);
  if (!stopped) co_return std::unexpected(turn_error(stopped.error()));
  co_return std::expected<void, team::AgentTurnExecutionError>{};
}

}  // namespace mirbex::app
