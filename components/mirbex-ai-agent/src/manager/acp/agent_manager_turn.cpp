// AcpAgentManager: one turn, from opening the session to its one terminal
// event, and the close reason of a turn that failed.
#include "agent_manager_parts.hpp"
#include "mirbex/ai_agent/manager/acp/stderr_error.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace asio = boost::asio;
namespace ev = protocol::events;
using ev::AgentStreamEventType;
using protocol::AcpError;
using protocol::CloseReason;

namespace {

constexpr std::size_t kTurnStderrLines = 32;
// How long a turn that failed because the agent's output ended waits for
// the agent's exit to be seen: the two come in either order.
constexpr std::chrono::milliseconds kExitAfterOutputLimit{1000};
static_assert(kOutputEndedGrace > kExitAfterOutputLimit,
              "the agent's own exit decides, not the kill after it");

// Whether a request failed because the connection is gone (the agent's
// output ended or its input closed) rather than by an answer of the agent.
bool connection_lost(const AgentError& error) {
  const AcpError* acp = error.acp();
  if (!acp) return false;
  switch (acp->kind) {
    case AcpError::Kind::NotConnected:
    case AcpError::Kind::Disconnected:
      return true;
    case AcpError::Kind::AgentInternal:
      return acp->message.starts_with("response to `") &&
             acp->message.find("` never received: ") != std::string::npos;
    default:
      return false;
  }
}

Json prompt_request(const std::string& session_id, const std::string& text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  Json prompt = Json::array();
  prompt.push_back(std::move(block));
  return session_request(session_id, "prompt", std::move(prompt));
}

std::string user_facing_message(const AgentError& error) {
  const std::string text = error.to_string();
  const auto sep = text.find(": ");
  return sep == std::string::npos ? text : text.substr(sep + 2);
}

}  // namespace

// ---- pure parts of a turn --------------------------------------------------

TurnEnd prompt_outcome_from_stop_reason(std::string_view stop_reason, bool empty) {
  if (stop_reason == "cancelled") return {TurnEnd::Kind::Cancelled, std::nullopt};
  if (!empty) return {TurnEnd::Kind::Completed, std::nullopt};
  auto tip = [](ev::TipType type, const char* code) {
    return ev::TipsEventData{"", type, std::string(code), std::nullopt};
  };
  if (stop_reason == "max_tokens")
    return {TurnEnd::Kind::EmptyResponse, tip(ev::TipType::Warning, "ACP_EMPTY_TURN_MAX_TOKENS")};
  if (stop_reason == "max_turn_requests")
    return {TurnEnd::Kind::EmptyResponse, tip(ev::TipType::Warning, "ACP_EMPTY_TURN_MAX_TURN_REQUESTS")};
  if (stop_reason == "refusal")
    return {TurnEnd::Kind::EmptyResponse, tip(ev::TipType::Warning, "ACP_EMPTY_TURN_REFUSAL")};
  return {TurnEnd::Kind::EmptyResponse, tip(ev::TipType::Info, "ACP_EMPTY_TURN")};
}

bool is_empty_turn(EventReceiver& receiver) {
  for (;;) {
    auto next = receiver.try_recv();
    if (!next) return true;
    if (!next->has_value()) return !next->error().is_lagged();
    switch ((*next)->type()) {
      case AgentStreamEventType::Content:
      case AgentStreamEventType::Thinking:
      case AgentStreamEventType::ToolCall:
      case AgentStreamEventType::AcpToolCall:
      case AgentStreamEventType::ToolGroup:
      case AgentStreamEventType::Plan:
      case AgentStreamEventType::Permission:
      case AgentStreamEventType::AcpPermission:
        return false;
      default:
        break;
    }
  }
}

// ---- the turn --------------------------------------------------------------

struct AcpAgentManager::Outcome {
  enum class Kind { Completed, Cancelled, EmptyTurnError, EmptyResponse, Failed };
  Kind kind = Kind::Failed;
  std::string session_id;
  std::optional<ev::TipsEventData> tip;
  std::optional<AgentSendError> empty_turn_error;
  // Failed: the failure; an ACP error is kept wrapped, unchanged.
  std::optional<AgentError> failure;
};

asio::awaitable<std::expected<void, AgentSendError>> AcpAgentManager::send_message(SendMessageData data) {
  runtime_.touch();
  const std::string& conversation_id = params_->conversation_id;
  log(spdlog::level::info, "ACP send_message started",
      {{"conversation_id", conversation_id},
       {"msg_id", data.msg_id},
       {"turn_id", data.turn_id.value_or("none")}});
  Outcome outcome;
  outcome = co_await ensure_session_and_send(std::move(data));
  switch (outcome.kind) {
    case Outcome::Kind::Completed:
      log(spdlog::level::info, "ACP send_message completed",
          {{"agent_type", "acp"}, {"terminal_kind", "finish"}, {"source", "prompt_outcome"}});
      runtime_.emit_finish(outcome.session_id);
      co_return std::expected<void, AgentSendError>{};
    case Outcome::Kind::Cancelled:
      log(spdlog::level::info, "ACP send_message cancelled",
          {{"agent_type", "acp"}, {"terminal_kind", "finish"}, {"source", "prompt_cancelled"}});
      runtime_.emit_finish(outcome.session_id);
      co_return std::expected<void, AgentSendError>{};
    case Outcome::Kind::EmptyTurnError: {
      const auto& stream_error = outcome.empty_turn_error->stream_error;
      const std::string code =
          stream_error.code ? common::json::to_text(common::record::write_json(*stream_error.code)) : "None";
      log(spdlog::level::info, "ACP send_message empty turn classified as terminal upstream error",
          {{"agent_type", "acp"},
           {"terminal_kind", "error"},
           {"source", "empty_response_stderr"},
           {"session_id", outcome.session_id},
           {"error_code", code}});
      runtime_.emit_error_data(stream_error);
      co_return std::expected<void, AgentSendError>{};
    }
    case Outcome::Kind::EmptyResponse:
      log(spdlog::level::info, "ACP send_message completed without visible output",
          {{"agent_type", "acp"},
           {"terminal_kind", "finish"},
           {"source", "empty_response"},
           {"session_id", outcome.session_id}});
      runtime_.send(AgentStreamEvent::make<AgentStreamEventType::Tips>(*outcome.tip));
      runtime_.emit_finish(outcome.session_id);
      co_return std::expected<void, AgentSendError>{};
    case Outcome::Kind::Failed:
      break;
  }
  const AgentError& error = *outcome.failure;
  AgentSendError send_error = error.acp() ? AgentSendError::from_acp_error_ref(*error.acp())
                                          : AgentSendError::from_agent_error_ref(error);
  CloseReason close_reason;
  close_reason = co_await close_reason_from_error(error);
  {
    // A kill during the turn is what ended it.
    std::lock_guard lock(kill_mutex_);
    if (kill_close_reason_) close_reason = *kill_close_reason_;
  }
  const std::string summary = close_reason.user_facing_message();
  const std::string error_text = error.to_string();
  log(spdlog::level::err, "ACP send_message failed",
      {{"conversation_id", conversation_id}, {"error", error_text}, {"close_reason_summary", summary}});
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    session_.set_close_reason(std::move(close_reason));
  }
  runtime_.emit_error_data(send_error.stream_error);
  co_return std::unexpected(std::move(send_error));
}

asio::awaitable<AcpAgentManager::Outcome> AcpAgentManager::ensure_session_and_send(SendMessageData data) {
  // The turn is running from here on, so that whatever ends it, a failed
  // opening included, reaches the clients as its one terminal event.
  runtime_.begin_turn();
  std::expected<std::string, AgentError> opened = std::unexpected(AgentError::internal(""));
  opened = co_await ensure_session_opened();
  if (!opened) {
    Outcome failed;
    failed.failure = opened.error();
    co_return failed;
  }
  std::string text;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    PreSendContext context{session_, *params_, skill_manager_, runtime_};
    text = co_await prompt_pipeline_.pre_send(context, data.content);
    co_await commit_session_changes(session_);
  }
  Outcome outcome;
  outcome = co_await prompt_existing_session(*opened, std::move(text));
  co_return outcome;
}

asio::awaitable<AcpAgentManager::Outcome> AcpAgentManager::prompt_existing_session(std::string session_id,
                                                                                   std::string text) {
  Outcome outcome;
  outcome.session_id = session_id;
  EventReceiver receiver = runtime_.subscribe();
  runtime_.send(AgentStreamEvent::make<AgentStreamEventType::Start>(ev::StartEventData{session_id}));
  co_await process_->clear_stderr();
  Json request = prompt_request(session_id, text);
  if (!protocol_->connected()) {
    outcome.failure = AgentError(AcpError::not_connected());
    co_return outcome;
  }
  std::expected<Json, AcpError> response = std::unexpected(AcpError::not_connected());
  response = co_await protocol_->prompt(std::move(request));
  if (!response) {
    outcome.failure = AgentError(response.error());
    co_return outcome;
  }
  const bool empty = is_empty_turn(receiver);
  if (empty) {
    std::string tail;
    tail = co_await process_->peek_stderr_tail(kTurnStderrLines);
    if (auto line = extract_error_message(tail)) {
      outcome.kind = Outcome::Kind::EmptyTurnError;
      outcome.empty_turn_error = AgentSendError::from_agent_error_ref(AgentError::bad_gateway(*line));
      co_return outcome;
    }
  }
  const auto end =
      prompt_outcome_from_stop_reason(text_of(*response, "stopReason").value_or("end_turn"), empty);
  switch (end.kind) {
    case TurnEnd::Kind::Completed:
      outcome.kind = Outcome::Kind::Completed;
      break;
    case TurnEnd::Kind::Cancelled:
      outcome.kind = Outcome::Kind::Cancelled;
      break;
    case TurnEnd::Kind::EmptyResponse:
      outcome.kind = Outcome::Kind::EmptyResponse;
      outcome.tip = end.tip;
      break;
  }
  co_return outcome;
}

asio::awaitable<CloseReason> AcpAgentManager::close_reason_from_error(const AgentError& error) {
  CloseReason reason;
  // An agent that dies closes its output and exits; the turn may see the
  // end of the output before the exit watch has seen the exit, and the
  // reason is the exit either way.
  if (!process_->exit_status() && (connection_lost(error) || (protocol_ && !protocol_->connected()))) {
    bool exited = false;
    exited = co_await process_->exit_watch().wait_within(kExitAfterOutputLimit);
    (void)exited;
  }
  if (const auto status = process_->exit_status()) {
    std::string tail;
    tail = co_await process_->peek_stderr_tail(kTurnStderrLines);
    reason.kind = CloseReason::Kind::ProcessExited;
    reason.exit_code = exit_code_of(*status);
    reason.signal = signal_of(*status);
    reason.stderr_text = extract_error_message(tail).value_or("");
    co_return reason;
  }
  reason.kind = CloseReason::Kind::Custom;
  const std::string text = error.to_string();
  constexpr std::string_view internal_prefix = "Bad gateway: Agent internal error (code ";
  if (text.size() >= 40 && text.starts_with(internal_prefix) && text.ends_with(")")) {
    std::string tail;
    tail = co_await process_->peek_stderr_tail(kTurnStderrLines);
    if (auto line = extract_error_message(tail)) {
      reason.text = std::move(*line);
      co_return reason;
    }
  }
  reason.text = user_facing_message(error);
  co_return reason;
}
}  // namespace mirbex::ai_agent::manager::acp
