#include "mirbex/ai_agent/mirbex_agent.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>

#include "log.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/engine_config/config.hpp"
#include "mirbex/engine_mcp/manager.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;
using common::ConversationStatus;

namespace {

std::atomic<std::uint64_t> next_task_serial{1};

constexpr std::string_view kCanceledByUser = "Tool execution canceled by user";
constexpr std::string_view kTruncatedTip =
    "本轮已达到模型输出上限,"
    "回复不完整。让它「只做下一步」通常比让它「继续」更容易完成——直接说清下一步要做什么。";

asio::awaitable<void> run_into(engine_agent::AgentEngine* engine, std::string input, std::string msg_id,
                               std::shared_ptr<std::optional<engine_agent::RunResult>> outcome) {
  engine_agent::RunResult result;
  result = co_await engine->run(std::move(input), std::move(msg_id));
  *outcome = std::move(result);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The failure of a run as the agent layer reports it: from the provider (a
// bad gateway) or from the engine itself.
AgentSendError classify_run_failure(const std::string& text) {
  const auto lowered = ascii_lower(text);
  if (lowered.find("provider error") != std::string::npos || lowered.find("provider:") != std::string::npos ||
      lowered.find("api error:") != std::string::npos) {
    return AgentSendError::from_agent_error_ref(AgentError::bad_gateway(text));
  }
  return AgentSendError::from_agent_error(AgentError::internal(text));
}

std::string_view stop_reason_name(engine_types::StopReason reason) {
  switch (reason) {
    case engine_types::StopReason::EndTurn:
      return "EndTurn";
    case engine_types::StopReason::ToolUse:
      return "ToolUse";
    case engine_types::StopReason::MaxTokens:
      return "MaxTokens";
    case engine_types::StopReason::MaxTurns:
      return "MaxTurns";
  }
  return "EndTurn";
}

std::uint64_t grown(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

}  // namespace

std::string reason_debug(const std::optional<AgentKillReason>& reason) {
  return reason ? fmt::format("Some({})", protocol::debug_name(*reason)) : "None";
}

UnaskedFromStart UnaskedFromStart::create(bool all, const std::vector<std::string>& tool_names,
                                          const engine_agent::AgentEngine& engine) {
  UnaskedFromStart unasked;
  unasked.all = all;
  const auto allowed = engine_config::default_allow_list();
  for (const auto& name : tool_names) {
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
    const auto tool = engine.tools().get(name);
    unasked.categories.insert(tool ? std::string(engine_protocol::to_string(tool->category())) : "exec");
  }
  return unasked;
}

engine_protocol::commands::SessionMode mode_in_force(std::string_view mode) {
  return engine_protocol::commands::session_mode_from_text(mode);
}

void MirbexAgentManager::set_mode(std::string_view mode) const {
  const std::string from = approvals_->current_mode();
  approvals_->set_mode(mode_in_force(mode));
  common::log_event(*logger(), spdlog::level::info, "Mirbex session mode switched",
                    {{"conversation_id", conversation_id()}, {"from", from}, {"to", std::string(mode)}});
}

engine_agent::AgentEngineWiring mirbex_engine_wiring(
    const AgentRuntime& runtime, std::shared_ptr<engine_protocol::ToolApprovalManager> approvals,
    std::shared_ptr<PendingConfirmations> pending) {
  engine_agent::AgentEngineWiring wiring;
  wiring.protocol_writer = std::make_shared<BackendProtocolSink>(runtime, std::move(pending));
  wiring.approval_manager = std::move(approvals);
  wiring.final_save_awaited = true;
  return wiring;
}

std::shared_ptr<MirbexAgentManager> MirbexAgentManager::create(MirbexAgentParts parts) {
  return std::shared_ptr<MirbexAgentManager>(new MirbexAgentManager(std::move(parts)));
}

MirbexAgentManager::MirbexAgentManager(MirbexAgentParts parts)
    : mcp_managers_(std::move(parts.mcp_managers)),
      token_usage_(std::move(parts.token_usage)),
      unasked_(std::move(parts.unasked)),
      runtime_(std::move(parts.runtime)),
      approvals_(std::move(parts.approvals)),
      pending_(std::move(parts.pending)),
      serial_(next_task_serial.fetch_add(1)),
      engine_(std::move(parts.engine)),
      usage_baseline_(parts.usage_baseline) {
  saves_ = engine_.save_line();
  for (const auto& manager : mcp_managers_) {
    if (!manager) continue;
    for (const auto& failure : manager->failures()) unavailable_mcp_.push_back(failure.note());
  }
  for (auto& [name, description] : engine_.slash_command_list()) {
    SlashCommandItem item;
    item.command = std::move(name);
    item.description = std::move(description);
    slash_commands_.push_back(std::move(item));
  }
}

asio::awaitable<void> MirbexAgentManager::acquire_engine() {
  for (;;) {
    const auto seen = engine_released_.epoch();
    {
      std::lock_guard lock(engine_mutex_);
      if (!engine_held_) {
        engine_held_ = true;
        co_return;
      }
    }
    co_await engine_released_.wait(seen);
  }
}

void MirbexAgentManager::release_engine() {
  {
    std::lock_guard lock(engine_mutex_);
    engine_held_ = false;
  }
  engine_released_.notify_all();
}

asio::awaitable<std::expected<void, AgentSendError>> MirbexAgentManager::send_message(SendMessageData data) {
  auto self = shared_from_this();
  const auto start = common::now_ms();
  const std::string& conversation = runtime_.conversation_id();
  common::log_event(*logger(), spdlog::level::info, "Mirbex send_message started",
                    {{"conversation_id", conversation},
                     {"msg_id", data.msg_id},
                     {"turn_id", data.turn_id ? std::string_view(*data.turn_id) : std::string_view("none")}});
  runtime_.touch();
  co_await acquire_engine();
  // Running only once this turn holds the engine: a turn queued behind
  // another must not be marked ended by the other's terminal event, or its
  // own would never be sent.
  runtime_.begin_turn();
  // The files of this turn's saves wait until its end is announced
  // (turn_announced); files a turn before left waiting (its end announced
  // by no one) are written now.
  saves_->release_files();
  saves_->hold_files();
  // The MCP servers the agent was built without are told by its first turn,
  // in the words their tool calls would get.
  for (const auto& note : std::exchange(unavailable_mcp_, {}))
    runtime_.emit_tip(note, TipType::Warning, std::string(kMcpUnavailableTipCode));

  // Every way out of the turn (its caller gone included) wakes the waiters
  // of its end and lets the next turn have the engine; a turn abandoned
  // before it ended closes its open tool calls and ends with "finish".
  struct TurnEnd {
    MirbexAgentManager* self;
    bool ended = false;
    ~TurnEnd() {
      if (!ended) {
        self->engine_.abort_current_turn(kCanceledByUser);
        self->runtime_.emit_finish(std::nullopt);
      }
      self->turn_done_->notify_all();
      self->release_engine();
    }
  } turn_end{this};

  const auto seen = stop_signal_.epoch();
  auto outcome = std::make_shared<std::optional<engine_agent::RunResult>>();
  auto running = run_into(&engine_, std::move(data.content), std::move(data.msg_id), outcome);
  auto stopping = stop_signal_.wait(seen);
  bool ran = false;
  ran = co_await common::async::unless_stopped(std::move(running), std::move(stopping));
  const auto elapsed = common::now_ms() - start;
  runtime_.touch();
  turn_end.ended = true;

  // A stop that came first ends the turn as stopped, whatever the run made of
  // being cancelled: a request to the model service cut off before its
  // answer comes back as the service's failure, which it is not.
  if (!outcome->has_value() || !ran) {
    if (outcome->has_value() && **outcome) record_usage((**outcome)->usage);
    common::log_event(*logger(), spdlog::level::info, "Mirbex engine.run() cancelled by stop signal",
                      {{"conversation_id", conversation}});
    engine_.abort_current_turn(kCanceledByUser);
    runtime_.emit_finish(std::nullopt);
    co_return std::expected<void, AgentSendError>{};
  }
  auto& result = **outcome;
  if (!result) {
    const std::string text = "Built-in agent error: " + result.error().display();
    common::log_event(*logger(), spdlog::level::err, "Mirbex engine.run() failed, emitting Error",
                      {{"conversation_id", conversation}, {"elapsed_ms", elapsed}, {"error", text}});
    auto error = classify_run_failure(text);
    runtime_.emit_error_data(error.stream_error);
    co_return std::unexpected(std::move(error));
  }
  common::log_event(*logger(), spdlog::level::info, "Mirbex engine.run() completed, emitting Finish",
                    {{"conversation_id", conversation},
                     {"elapsed_ms", elapsed},
                     {"stop_reason", stop_reason_name(result->stop_reason)},
                     {"turns", result->turns},
                     {"output_tokens", result->usage.output_tokens}});
  if (result->stop_reason == engine_types::StopReason::MaxTokens) {
    common::log_event(*logger(), spdlog::level::warn, "Mirbex run truncated by the output token budget",
                      {{"conversation_id", conversation}, {"output_tokens", result->usage.output_tokens}});
    runtime_.emit_tip(kTruncatedTip, TipType::Warning, std::string(kTruncatedTipCode));
  }
  runtime_.emit_finish(std::nullopt);
  // The session's last save syncs while the turn's end is being recorded;
  // the turn is announced once both are on disk (turn_saved). Its files
  // follow once the end is announced (turn_announced), so that writing the
  // whole session takes no CPU or disk from the end's own commit. The turn's
  // usage is recorded once the save lasts, so that its row follows the
  // turn's end on the database's line instead of holding it up; a wait that
  // ends in an error (a cancel) records it all the same.
  try {
    co_await engine_.session_saved();
  } catch (const std::exception&) {
    record_usage(result->usage);
    throw;
  }
  record_usage(result->usage);
  co_return std::expected<void, AgentSendError>{};
}

asio::awaitable<void> MirbexAgentManager::turn_saved() const { co_await saves_->lasting(); }

void MirbexAgentManager::turn_announced() const { saves_->release_files(); }

void MirbexAgentManager::record_usage(const engine_types::TokenUsage& total) {
  if (!token_usage_) return;
  engine_types::TokenUsage old;
  {
    std::lock_guard lock(usage_mutex_);
    old = usage_baseline_;
    usage_baseline_ = total;
  }
  const engine_types::TokenUsage added{grown(total.input_tokens, old.input_tokens),
                                       grown(total.output_tokens, old.output_tokens),
                                       grown(total.cache_creation_tokens, old.cache_creation_tokens),
                                       grown(total.cache_read_tokens, old.cache_read_tokens)};
  if (added == engine_types::TokenUsage{}) return;
  token_usage_->spawn_record(added.input_tokens, added.output_tokens, added.cache_creation_tokens,
                             added.cache_read_tokens);
}

bool MirbexAgentManager::request_stop(std::optional<AgentKillReason> reason, std::string_view operation) {
  const bool was_running = runtime_.status() == ConversationStatus::Running;
  pending_->clear();
  if (was_running) stop_signal_.notify_all();
  common::log_event(*logger(), spdlog::level::info, "Mirbex stop signal requested",
                    {{"conversation_id", runtime_.conversation_id()},
                     {"reason", reason_debug(reason)},
                     {"was_running", was_running},
                     {"operation", operation}});
  return was_running;
}

std::expected<void, AgentError> MirbexAgentManager::kill(std::optional<AgentKillReason> reason) {
  request_stop(reason, "kill");
  return {};
}

asio::awaitable<std::expected<void, AgentError>> MirbexAgentManager::cancel() {
  request_stop(std::nullopt, "cancel");
  co_return std::expected<void, AgentError>{};
}

asio::awaitable<void> MirbexAgentManager::kill_and_wait(std::optional<AgentKillReason> reason,
                                                        std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  if (!request_stop(reason, "kill")) co_return;
  common::async::Alarm expiry(nullptr);
  expiry.set(co_await asio::this_coro::executor, expiry.clock()->now() + limit);
  for (;;) {
    const auto seen = turn_done_->epoch();
    if (runtime_.status() != ConversationStatus::Running) co_return;
    std::size_t first = 0;
    first = co_await common::async::wait_either(*turn_done_, seen, expiry.waits(), expiry.seen());
    if (first == 1) {
      common::log_event(*logger(), spdlog::level::warn,
                        "Timed out waiting for mirbex turn to finish after kill",
                        {{"conversation_id", runtime_.conversation_id()}});
      co_return;
    }
  }
}

asio::awaitable<std::size_t> MirbexAgentManager::release_idle_helpers() {
  auto self = shared_from_this();
  std::size_t released = 0;
  for (const auto& manager : mcp_managers_) released += co_await manager->release_idle_processes();
  co_return released;
}

bool MirbexAgentManager::check_approval(std::string_view category) const {
  return unasked_.all || unasked_.categories.contains(std::string(category)) ||
         approvals_->is_auto_approved(category);
}

void MirbexAgentManager::confirm(std::string_view call_id, const Json& answer, bool always_allow) {
  pending_->remove(call_id);
  std::string value = "cancel";
  if (answer.is_object()) {
    if (auto it = answer.find("value"); it != answer.end() && it->is_string()) value = it->get<std::string>();
  }
  common::log_event(*logger(), spdlog::level::debug, "Mirbex confirm",
                    {{"conversation_id", runtime_.conversation_id()},
                     {"call_id", call_id},
                     {"value", value},
                     {"always_allow", always_allow}});
  // Only the two allowing options allow: "cancel", and any text the request
  // never offered, deny the tool.
  if (value == "proceed_once" || value == "proceed_always") {
    approvals_->approve(call_id, always_allow);
  } else {
    approvals_->resolve(call_id, engine_protocol::approval::Denied{"User denied the tool request"});
  }
}

}  // namespace mirbex::ai_agent
