// The views a paired device is given of conversations: runtime summaries in
// one pass, then per row its assistant name, hold, last turn, mode and
// unasked flag. Nothing here writes, publishes, builds an agent or claims a
// turn.

#include <array>
#include <limits>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using Views = std::expected<std::vector<RemoteConversation>, ConversationError>;

// The tool categories whose self-approval makes an agent run unasked, in
// the order they are asked.
constexpr std::array<std::string_view, 4> kUnaskedCategories{"exec", "edit", "info", "mcp"};

// The value of `key` when it is a non-empty JSON string.
const std::string* counting_text(const Json& extra, const char* key) {
  // Settings that are not an object, a missing key, a value of another type and an empty string
  // all give null. The pointer leads into `extra`, so it holds only while that value is alive and
  // unchanged.
  if (!extra.is_object()) return nullptr;
  const auto it = extra.find(key);
  if (it == extra.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// The mode a running agent task reports: Live only when the agent knows its
// mode, has a session and names one.
asio::awaitable<RemoteMode> live_mode(const ai_agent::AgentInstance& task) {
  // Both answers are needed for Live. A failed get_mode gives Unknown and does not fail the whole
  // view.
  const bool known = co_await task.mode_is_known();
  auto mode = co_await task.get_mode();
  if (!mode || !known || !mode->initialized || mode->mode.empty()) co_return RemoteMode::unknown();
  co_return RemoteMode::live(std::move(mode->mode));
}

// One self-approved category is enough. With only "mcp" approved, the first three answers are no
// and the fourth makes the result true.
bool runs_unasked(const ai_agent::AgentInstance& task) {
  for (const std::string_view category : kUnaskedCategories) {
    if (task.check_approval(category)) return true;
  }
  return false;
}

// Tells a held conversation from a failed check: these two kinds mark the view as held, and any
// other error ends the request.
bool is_hold(const ConversationError& error) {
  return error.kind() == ConversationError::Kind::AssistantRevoked ||
         error.kind() == ConversationError::Kind::AssistantRemoved;
}

}  // namespace

// The match is exact, so "OK" or an empty text gives no outcome, and the view is then left without
// a last turn.
std::optional<LastTurnOutcome> last_turn_outcome_from_text(std::string_view text) {
  if (text == "ok") return LastTurnOutcome::Ok;
  if (text == "error") return LastTurnOutcome::Error;
  if (text == "cancelled") return LastTurnOutcome::Cancelled;
  return std::nullopt;
}

ConversationService::RuntimeSummaryMap ConversationService::runtime_summaries(
    const std::vector<std::string>& conversation_ids) const {
  // The pending approvals of all the ids are counted in one call, not once per conversation.
  const std::map<std::string, std::uint64_t> counts =
      runtime_state_->approvals().pending_counts(conversation_ids);
  RuntimeSummaryMap out;
  for (const std::string& id : conversation_ids) {
    // Stays empty when no task runs, so the summary can tell "no task" from a task in some status.
    std::optional<common::ConversationStatus> status;
    bool has_task = false;
    if (task_manager_) {
      if (auto task = task_manager_->get_task(id)) {
        has_task = true;
        status = task->status();
      }
    }
    const auto count = counts.find(id);
    // An id missing from the counts has no approvals waiting.
    const std::uint64_t pending = count == counts.end() ? 0 : count->second;
    // A repeated id overwrites its earlier entry, so the map holds one entry per id.
    // remote_conversations relies on this to skip repeated rows.
    out.insert_or_assign(
        id, std::pair{runtime_state_->summary_from_parts(id, status, has_task, pending), pending});
  }
  return out;
}

asio::awaitable<RemoteMode> ConversationService::stored_mode(const db::ConversationRow& row) const {
  // Starts as JSON null and stays so when the text cannot be parsed; the lookups below then find
  // nothing and the mode is unknown.
  Json extra(nullptr);
  if (auto parsed = common::json::parse(row.extra)) extra = std::move(*parsed);
  const auto session_mode = [&extra]() -> RemoteMode {
    if (const std::string* mode = counting_text(extra, "session_mode")) return RemoteMode::stored(*mode);
    return RemoteMode::unknown();
  };
  // The built-in engine keeps its mode in the settings alone. Types other than this and Acp have
  // no stored mode that is read here.
  if (row.type == common::record::to_string(common::AgentType::Mirbex)) co_return session_mode();
  if (row.type != common::record::to_string(common::AgentType::Acp)) co_return RemoteMode::unknown();

  // For Acp the saved session state is asked first, then the settings, but those only while no
  // session was opened. A failed read gives Unknown, as a guess could show the device a wrong
  // mode.
  auto state = co_await acp_session_repo_->load_runtime_state(row.id);
  if (!state) co_return RemoteMode::unknown();
  if (const std::optional<db::PersistedSessionState>& stored = *state;
      stored && stored->current_mode_id && !stored->current_mode_id->empty()) {
    co_return RemoteMode::stored(*stored->current_mode_id);
  }
  // Once the agent opened a session, the start-up seeds of the settings no
  // longer say which mode it runs in.
  auto session = co_await acp_session_repo_->get(row.id);
  if (!session) co_return RemoteMode::unknown();
  if (const std::optional<db::AcpSessionRow>& found = *session;
      found && found->session_id && !found->session_id->empty()) {
    co_return RemoteMode::unknown();
  }
  // session_mode goes before current_mode_id: with "plan" in the first and "default" in the
  // second, the answer is "plan".
  if (RemoteMode mode = session_mode(); mode.kind == RemoteMode::Kind::Stored) co_return mode;
  if (const std::string* mode = counting_text(extra, "current_mode_id")) co_return RemoteMode::stored(*mode);
  co_return RemoteMode::unknown();
}

asio::awaitable<Views> ConversationService::remote_conversations(
    std::vector<db::ConversationRow> rows) const {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  // The ids are copied, since each row is moved into its view later on.
  for (const db::ConversationRow& row : rows) ids.push_back(row.id);
  // Every summary is taken before the first await.
  RuntimeSummaryMap summaries = runtime_summaries(ids);
  auto last_turns = co_await conversation_repo_->last_turns(std::move(ids));
  // A failed read ends the whole request; a page is never returned with some of its views missing
  // because of an error.
  if (!last_turns) co_return std::unexpected(ConversationError(std::move(last_turns.error())));

  std::vector<RemoteConversation> views;
  views.reserve(rows.size());
  for (db::ConversationRow& row : rows) {
    // Taking the entry out of the map is what marks an id as done. Rows A, B, A give two views,
    // because the third row finds no entry.
    auto summary = summaries.extract(row.id);
    if (summary.empty()) continue;  // a repeated id: its first row made the view

    RemoteConversation view;
    view.runtime = std::move(summary.mapped().first);
    view.pending_approvals = summary.mapped().second;

    auto snapshot = co_await conversation_repo_->get_assistant_snapshot(row.id);
    if (!snapshot) co_return std::unexpected(ConversationError(std::move(snapshot.error())));
    if (const auto& found = *snapshot; found && !found->assistant_name.empty()) {
      view.assistant_name = found->assistant_name;
    }

    // The check answers with an error when the conversation is held, so the failure branch is also
    // the normal path for a held one.
    if (auto hold = co_await refuse_held_conversation(row.id); !hold) {
      if (!is_hold(hold.error())) co_return std::unexpected(std::move(hold.error()));
      view.held = true;
    }

    // A conversation without an entry, or with an outcome text that is not recognised, is shown
    // without a last turn.
    if (const auto last = last_turns->find(row.id); last != last_turns->end()) {
      if (const auto outcome = last_turn_outcome_from_text(last->second.outcome)) {
        view.last_turn = RemoteLastTurn{last->second.turn_id, *outcome, last->second.ended_at};
      }
    }

    // Looked up again: the task may have come or gone since the summary.
    std::optional<ai_agent::AgentInstance> task;
    // The runtime summary and the mode can therefore describe different moments, for example a
    // summary with a task and a mode read from storage.
    if (task_manager_) task = task_manager_->get_task(row.id);
    if (task) {
      view.mode = co_await live_mode(*task);
      // Set only from a running task; without one the field keeps its initial value.
      view.runs_unasked = runs_unasked(*task);
    } else {
      view.mode = co_await stored_mode(row);
    }
    // Moved last, because the lookups above still use the row and its id.
    view.row = std::move(row);
    views.push_back(std::move(view));
  }
  co_return views;
}

asio::awaitable<std::expected<std::optional<RemoteConversation>, ConversationError>>
ConversationService::remote_get(std::string user_id, std::string conversation_id) const {
  auto row = co_await conversation_repo_->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(ConversationError(std::move(row.error())));
  std::optional<db::ConversationRow>& found = *row;
  // Another user's conversation gives the same empty result as one that does not exist, so its
  // existence is not revealed.
  if (!found || found->user_id != user_id) co_return std::optional<RemoteConversation>();
  // A single row goes through the same path as a page, so both show a conversation alike.
  std::vector<db::ConversationRow> rows;
  rows.push_back(std::move(*found));
  auto views = co_await remote_conversations(std::move(rows));
  if (!views) co_return std::unexpected(std::move(views.error()));
  if (views->empty()) co_return std::optional<RemoteConversation>();
  co_return std::optional<RemoteConversation>(std::move(views->front()));
}

asio::awaitable<std::expected<RemoteConversationPage, ConversationError>> ConversationService::remote_list(
    std::string user_id, std::optional<db::RemoteConversationCursor> cursor, std::int32_t limit) const {
  // The repository reads every row under the largest limit.
  const std::uint32_t rows_limit =
      limit < 0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(limit);
  // A negative limit means no limit: -1 becomes 4294967295, while 20 stays 20 and 0 is passed on
  // as 0.
  auto page =
      co_await conversation_repo_->list_remote_visible(std::move(user_id), std::move(cursor), rows_limit);
  if (!page) co_return std::unexpected(ConversationError(std::move(page.error())));
  auto views = co_await remote_conversations(std::move(page->items));
  if (!views) co_return std::unexpected(std::move(views.error()));
  // has_more comes from the page that was read, not from the number of views, which is smaller
  // when an id was repeated.
  co_return RemoteConversationPage{std::move(*views), page->has_more};
}

}  // namespace mirbex::conversation
