// The turn start of a stored send, and the one-call send.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <thread>

#include "../../log.hpp"
#include "log.hpp"
#include "mirbex/ai_agent/protocol/send_error.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/persistence/send_failure_tip.hpp"
#include "mirbex/conversation/send.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/conversation/turn/orchestrator.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using api_types::conversation::SendMessageRequest;
using api_types::conversation::SendMessageResponse;

// `later - earlier`, held at the ends of the range instead of overflowing.
std::int64_t saturating_elapsed(std::int64_t later, std::int64_t earlier) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(later, earlier, &out)) {
    return earlier < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The message text of a stored user row ("content" of its content JSON).
std::string stored_text(const db::MessageRow& row) {
  auto parsed = common::json::parse(row.content);
  if (!parsed || !parsed->is_object()) return {};
  const auto it = parsed->find("content");
  if (it == parsed->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The longest piece of a kept row (a text, a tool call's arguments or
// result) the continuation carries; longer ones are cut with a marker.
constexpr std::size_t kContinuationPiece = 8 * 1024;

// The message itself was the turn's whole input once (a team slot's holds
// its role prompt before its mail): it is cut only far beyond that.
constexpr std::size_t kContinuationMessage = 64 * 1024;

std::string continuation_piece(std::string_view text, std::size_t limit = kContinuationPiece) {
  return common::text::truncate_utf8(text, limit, "\u2026 (cut)");
}

std::string continuation_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One line for a kept tool-call row: its name, arguments and result, or
// "cut by a stop" when no result came.
std::string continuation_tool_line(const db::MessageRow& row) {
  const auto parsed = common::json::parse(row.content);
  const Json content = parsed ? *parsed : Json(nullptr);
  std::string name = continuation_member(content, "name");
  if (name.empty()) name = continuation_member(content, "title");
  if (name.empty()) name = row.type;
  std::string line = "- " + name;
  if (content.is_object()) {
    const auto args = content.find("args");
    if (args != content.end() && !args->is_null())
      line += " " + continuation_piece(common::json::to_text(*args));
  }
  std::string output = continuation_member(content, "output");
  const std::string status = continuation_member(content, "status");
  const bool done = status == "completed" || row.status == common::MessageStatus::Finish;
  if (!output.empty()) {
    line += done ? "\n  result: " : "\n  failed: ";
    line += continuation_piece(output);
  } else if (done) {
    line += "\n  result: (empty)";
  } else {
    line += "\n  cut by a stop: it may have run, its result is unknown";
  }
  return line;
}

}  // namespace

std::optional<std::string> cut_turn_continuation(std::string_view message,
                                                 const std::vector<db::MessageRow>& kept) {
  std::string wrote;
  std::vector<std::string> calls;
  for (const auto& row : kept) {
    if (row.type == "text") {
      const auto parsed = common::json::parse(row.content);
      wrote += parsed ? continuation_member(*parsed, "content") : row.content;
    } else if (row.type.find("tool") != std::string::npos) {
      calls.push_back(continuation_tool_line(row));
    }
  }
  if (common::trim_white_space(wrote).empty() && calls.empty()) return std::nullopt;
  std::string out =
      "The server stopped while you were answering the message below, and your answer was cut. Continue it "
      "from where it was cut: what you wrote and every tool call you made before the stop are listed here. "
      "Do not run again a tool call that already ran; run one again only if its result is needed and "
      "running it twice does no harm.\n\nThe message:\n";
  out += continuation_piece(message, kContinuationMessage);
  if (!common::trim_white_space(wrote).empty()) {
    out += "\n\nWhat you wrote before the stop:\n";
    out += continuation_piece(wrote);
  }
  if (!calls.empty()) {
    out += "\n\nThe tool calls you made before the stop:";
    for (const auto& call : calls) out += "\n" + call;
  }
  return out;
}

struct ConversationService::StoredSend {
  PreparedSend prepared;
  SendMessageRequest request;
  // Read while the row was stored, or, when not given, by the turn start.
  std::optional<std::expected<ai_agent::BuildTaskOptions, ConversationError>> options;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
  std::int64_t started = 0;  // when the send began, for the acceptance line's elapsed_ms
};

asio::awaitable<bool> ConversationService::start_turn_of(
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, PreparedSend prepared,
    SendMessageRequest request,
    std::optional<std::expected<ai_agent::BuildTaskOptions, ConversationError>> built) const {
  std::expected<ai_agent::BuildTaskOptions, ConversationError> options =
      std::unexpected(ConversationError::internal(""));
  if (built.has_value()) {
    options = std::move(*built);
  } else {
    options = co_await build_task_options(prepared.row);
  }
  if (!options) {
    const ConversationError& error = options.error();
    const std::string code(error.error_code());
    common::log_event(*send_logger(), spdlog::level::err, "Failed to build task options for message send",
                      {{"error_code", code}, {"error", error.to_string()}});
    const auto send_error = ai_agent::protocol::AgentSendError::from_agent_error(error.to_agent_error());
    const std::string& conversation_id = prepared.user_row.conversation_id;
    co_await persist_and_broadcast_send_failure_tip(*this, conversation_id, prepared.turn_id, send_error,
                                                    code, prepared.row.user_id);
    const ReleaseReport report = prepared.claim.release_report();
    // The turn ends as failed; which agent side owned the failure goes with it.
    co_await complete_released(conversation_id, prepared.turn_id, TurnOutcome::Error,
                               send_error.stream_error.ownership, report);
    co_return false;
  }
  co_await ensure_workspace_skill_links(prepared.row.id, *options);
  std::string workspace = options->workspace.requested_path;
  ConversationTurnOrchestrator orchestrator(*this, std::move(task_manager));
  std::string user_id = prepared.row.user_id;
  TurnStartInput input{std::move(prepared.row),  std::move(*options),  std::move(user_id),
                       std::move(request),       std::move(workspace), std::move(prepared.turn_id),
                       std::move(prepared.claim)};
  co_await ConversationTurnOrchestrator::spawn_user_turn(std::move(orchestrator), std::move(input));
  co_return true;
}

asio::awaitable<bool> ConversationService::start_prepared_turn(
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, PreparedSend prepared) const {
  SendMessageRequest request;
  request.content = stored_text(prepared.user_row);
  co_return co_await start_turn_of(std::move(task_manager), std::move(prepared), std::move(request));
}

asio::awaitable<std::expected<SendMessageResponse, ConversationError>> ConversationService::send_message(
    std::string user_id, std::string conversation_id, SendMessageRequest request,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  const std::int64_t started = common::now_ms();
  SendOrigin origin = SendOrigin::desktop();
  if (request.message_id) origin.message_id = *request.message_id;
  auto prepared = co_await prepare_send(std::move(user_id), conversation_id, request.content, request.hidden,
                                        std::move(origin));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The task options are read while the row is stored: they read the
  // agent's catalogue and session rows, which the store does not touch.
  std::optional<std::expected<bool, ConversationError>> stored;
  std::optional<std::expected<ai_agent::BuildTaskOptions, ConversationError>> options;
  auto storing = store_send(*prepared);
  auto reading = build_task_options(prepared->row);
  co_await common::async::together(std::move(storing), stored, std::move(reading), options);
  if (!*stored) co_return std::unexpected(std::move(stored->error()));
  if (!**stored) co_return co_await answer_unstored(std::move(*prepared));
  // Read after the store: a store that found the drawn id taken gave the row
  // another one.
  std::string msg_id = prepared->user_row.id;
  std::string turn_id = prepared->turn_id;
  StoredSend send{std::move(*prepared), std::move(request), std::move(options), std::move(task_manager),
                  started};
  co_await start_stored(*this, std::move(send));
  co_return send_message_response(conversation_id, std::move(msg_id), std::move(turn_id));
}

asio::awaitable<std::expected<SendMessageResponse, ConversationError>> ConversationService::resend_stored(
    std::string user_id, std::string conversation_id, std::string message_id, SendMessageRequest request,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  // What the cut turn kept decides what the agent is sent: a turn that kept
  // something is continued from it, never run again from its start (its
  // tools would run twice); one that kept nothing is sent its message.
  std::expected<std::optional<std::vector<db::MessageRow>>, db::DbError> kept;
  kept = co_await conversation_repo_->get_turn_rows(conversation_id, message_id);
  if (!kept) co_return std::unexpected(ConversationError(std::move(kept.error())));
  bool cut = false;
  if (*kept) {
    if (auto continuation = cut_turn_continuation(request.content, **kept)) {
      request.content = std::move(*continuation);
      cut = true;
    }
  }
  auto prepared = co_await prepare_send(std::move(user_id), conversation_id, request.content, request.hidden,
                                        SendOrigin::desktop());
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::string turn_id = prepared->turn_id;
  co_await record_running_turn(conversation_id, turn_id);
  const bool scheduled =
      co_await start_turn_of(std::move(task_manager), std::move(*prepared), std::move(request));
  if (scheduled) {
    common::log_event(
        *logger(), spdlog::level::info,
        cut ? "Cut turn continued, agent work scheduled" : "Stored message sent, agent work scheduled",
        {{"conversation_id", conversation_id}, {"msg_id", message_id}, {"turn_id", turn_id}});
  }
  co_return send_message_response(conversation_id, std::move(message_id), std::move(turn_id));
}

asio::awaitable<std::expected<SendMessageResponse, ConversationError>>
ConversationService::send_message_answer_first(
    std::string user_id, std::string conversation_id, SendMessageRequest request,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  const std::int64_t started = common::now_ms();
  auto checked =
      co_await store_checked_send(std::move(user_id), conversation_id, request.content, request.hidden);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (!checked->stored) {
    runtime_state_->log_turn_claimed(conversation_id, checked->prepared.turn_id);
    co_return co_await answer_unstored(std::move(checked->prepared));
  }
  // The answer goes out first: the announcement and the turn start wake
  // other threads (the clients' sockets, the turn's runtime), which would
  // otherwise run before it, and the task options are read after it. Even
  // the task's spawn (its strand and frames) waits: it is posted, so it runs
  // once this coroutine has written the answer and waits. The claim the
  // send holds keeps the conversation's turn meanwhile, so a second send is
  // refused and a stop or a delete finds the turn as it would once started;
  // a send whose spawn never runs (its executor stopped) releases the claim
  // as it goes.
  auto answer =
      send_message_response(conversation_id, checked->prepared.user_row.id, checked->prepared.turn_id);
  auto executor = co_await asio::this_coro::executor;
  auto spawn_start = [service = *this, executor, name = "send-start " + answer.turn_id,
                      send = StoredSend{std::move(checked->prepared), std::move(request), std::nullopt,
                                        std::move(task_manager), started}]() mutable {
    // The client that reads the answer was just woken, and the kernel may
    // have queued it on this CPU: it gets the CPU before the turn's start,
    // which would otherwise hold it back for that long.
    std::this_thread::yield();
    service.runtime_state_->log_turn_claimed(send.prepared.user_row.conversation_id, send.prepared.turn_id);
    service.runtime_state_->turn_tasks(executor)->spawn(executor, start_stored(service, std::move(send)),
                                                        std::move(name));
  };
  asio::post(executor, std::move(spawn_start));
  co_return answer;
}

asio::awaitable<SendMessageResponse> ConversationService::answer_unstored(PreparedSend prepared) const {
  const std::string& conversation_id = prepared.user_row.conversation_id;
  const ReleaseReport report = prepared.claim.release_report();
  co_await complete_released(conversation_id, prepared.turn_id, TurnOutcome::Error, std::nullopt, report);
  co_return send_message_response(conversation_id, prepared.user_row.id, prepared.turn_id);
}

asio::awaitable<void> ConversationService::start_stored(ConversationService service, StoredSend send) {
  service.announce_stored(send.prepared);
  const std::string conversation_id = send.prepared.user_row.conversation_id;
  const std::string msg_id = send.prepared.user_row.id;
  const std::string turn_id = send.prepared.turn_id;
  const bool scheduled =
      co_await service.start_turn_of(std::move(send.task_manager), std::move(send.prepared),
                                     std::move(send.request), std::move(send.options));
  if (scheduled) {
    common::log_event(*logger(), spdlog::level::info, "Message accepted, agent work scheduled",
                      {{"conversation_id", conversation_id},
                       {"msg_id", msg_id},
                       {"turn_id", turn_id},
                       {"elapsed_ms", saturating_elapsed(common::now_ms(), send.started)}});
  }
}

}  // namespace mirbex::conversation
