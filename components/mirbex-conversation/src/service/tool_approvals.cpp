// Answers to pending tool approvals from the desktop window and from paired
// devices, their withdrawal, their announcement and the built-in engine's
// always-allow rules.

#include <algorithm>
#include <array>

#include "log.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/remote_id.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::conversation {

namespace {

constexpr const char* kAlreadyHandled = "The confirmation was already handled";

// The member under the first present of "option_id", "optionId", "value";
// null when none is present or the reply is no object.
const Json* first_present_choice(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  for (const char* key : {"option_id", "optionId", "value"}) {
    const auto it = reply.find(key);
    if (it != reply.end()) return &*it;
  }
  return nullptr;
}

// The ACP answer's option id, when it holds one.
std::optional<std::string> acp_choice(const Json& reply) {
  if (reply.is_string()) return reply.get<std::string>();
  const Json* member = first_present_choice(reply);
  if (member != nullptr && member->is_string()) return member->get<std::string>();
  return std::nullopt;
}

// An ACP option whose kind the registry no longer knows reads as a refusal
// when its id says so, else as an allowance.
ToolOption::Kind guess_acp_option_kind(std::string_view option_id) {
  std::string lower(option_id);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"reject", "deny", "abort", "cancel", "decline"}) {
    if (lower.find(word) != std::string::npos) return ToolOption::Kind::RejectOnce;
  }
  return ToolOption::Kind::AllowOnce;
}

ToolResolution desktop_resolution(std::int64_t at, std::pair<ToolOutcome, bool> decision) {
  return {DecidedBy::desktop(), at, std::nullopt, decision.second, decision.first};
}

}  // namespace

Json EngineChoice::data() const {
  if (engine) return Json{{"value", value}};
  return Json(value);
}

std::pair<ToolOutcome, bool> window_decision(bool from_acp, const std::vector<ToolOption>& options,
                                             const Json& reply) {
  auto option_named = [&](std::string_view id) -> const ToolOption* {
    const auto it =
        std::find_if(options.begin(), options.end(), [&](const ToolOption& o) { return o.option_id == id; });
    return it == options.end() ? nullptr : &*it;
  };
  if (!from_acp) {
    std::optional<std::string> choice;
    if (reply.is_object()) {
      const auto it = reply.find("value");
      if (it != reply.end() && it->is_string()) choice = it->get<std::string>();
    }
    bool always = false;
    if (choice.has_value()) {
      const ToolOption* option = option_named(*choice);
      always = option != nullptr && option->is_always();
    }
    const bool denied = !choice.has_value() || (*choice != "proceed_once" && *choice != "proceed_always");
    return {denied ? ToolOutcome::Denied : ToolOutcome::Allowed, always};
  }
  const auto choice = acp_choice(reply);
  if (!choice.has_value()) return {ToolOutcome::Cancelled, false};
  const ToolOption* option = option_named(*choice);
  if (option == nullptr) return {ToolOutcome::Cancelled, false};
  return {option->is_reject() ? ToolOutcome::Denied : ToolOutcome::Allowed, option->is_always()};
}

void announce_tool_removed(realtime::EventBroadcaster& broadcaster, const ConversationEvents& events,
                           const PendingTool& tool, ToolOutcome outcome, const DecidedBy& decided_by,
                           bool always) {
  Json data = Json::object();
  data["conversation_id"] = tool.conversation_id;
  data["id"] = tool.id;
  data["call_id"] = tool.call_id;
  data["outcome"] = std::string(outcome_text(outcome));
  data["by"] = std::string(decided_by.text());
  if (decided_by.kind == DecidedBy::Kind::Device)
    data["by_device"] = std::string(common::text::utf8_first_chars(decided_by.device_id, 8));
  auto message = api_types::WebSocketMessage::make("confirmation.remove", std::move(data));
  message.owner_id = tool.owner_id;
  broadcaster.broadcast(std::move(message));
  events.publish(tool.conversation_id, event::ApprovalRemoved{tool.key, decided_by, always, outcome});
  events.publish(tool.conversation_id, event::Changed{});
}

void ConversationService::announce_tool_removed(const PendingTool& tool, ToolOutcome outcome,
                                                const DecidedBy& decided_by, bool always) const {
  conversation::announce_tool_removed(*broadcaster_, runtime_state_->events(), tool, outcome, decided_by,
                                      always);
}

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationService::confirm_from_window(
    std::string conversation_id, std::string call_id, api_types::confirmation::ConfirmRequest request,
    ai_agent::AgentInstance agent) const {
  ApprovalRegistry& registry = runtime_state_->approvals();
  const std::string key = common::remote_safe_id(call_id);
  Taken peeked = registry.peek_unless_set_aside(conversation_id, key);
  if (peeked.kind == Taken::Kind::Resolved) {
    co_return std::unexpected(ConversationError::not_found_reason(kAlreadyHandled));
  }
  if (peeked.kind == Taken::Kind::Pending) {
    const PendingTool seen = std::move(*peeked.tool);
    if (seen.from_acp && !acp_choice(request.data).has_value()) {
      co_return std::unexpected(
          ConversationError::bad_request("ACP confirmation requires an option_id string"));
    }
    auto decision = window_decision(seen.from_acp, seen.options, request.data);
    Taken taken = registry.take(conversation_id, key, desktop_resolution(now(), decision));
    if (taken.kind != Taken::Kind::Pending) {
      co_return std::unexpected(ConversationError::not_found_reason(kAlreadyHandled));
    }
    const PendingTool tool = std::move(*taken.tool);
    if (!(tool == seen)) {
      // The agent replaced the request between the look and the take.
      decision = window_decision(tool.from_acp, tool.options, request.data);
      registry.settle_as(conversation_id, key, desktop_resolution(now(), decision));
    }
    auto delivered = co_await agent.confirm(call_id, request.data, request.always_allow);
    if (delivered) {
      announce_tool_removed(tool, decision.first, DecidedBy::desktop(), decision.second);
      co_return std::expected<void, ConversationError>{};
    }
    registry.settle_as(conversation_id, key, ToolResolution::system_cancellation(now()));
    announce_tool_removed(tool, ToolOutcome::Cancelled, DecidedBy::system(), false);
    co_return std::unexpected(ConversationError(std::move(delivered.error())));
  }

  // Direct path: the registry holds no current record of the call.
  std::optional<std::string> listed_id;
  for (const auto& confirmation : agent.get_confirmations()) {
    if (confirmation.call_id == call_id) {
      listed_id = confirmation.id;
      break;
    }
  }
  const bool from_acp = agent.agent_type() != common::AgentType::Mirbex;
  std::vector<ToolOption> options;
  if (from_acp) {
    // An answer the agent takes is recorded with the kind of the option
    // chosen: the options of the call's last request when known, else the
    // kind its id names.
    if (auto known = registry.ended_options(conversation_id, key)) {
      options = std::move(*known);
    } else if (auto choice = acp_choice(request.data)) {
      options.push_back(ToolOption{*choice, guess_acp_option_kind(*choice)});
    }
  }
  const auto decision = window_decision(from_acp, options, request.data);
  auto delivered = co_await agent.confirm(call_id, request.data, request.always_allow);
  if (!delivered) co_return std::unexpected(ConversationError(std::move(delivered.error())));
  auto registered = registry.record_decided(conversation_id, key, desktop_resolution(now(), decision));
  if (registered.has_value()) {
    const auto again = window_decision(registered->from_acp, registered->options, request.data);
    registry.settle_as(conversation_id, key, desktop_resolution(now(), again));
    announce_tool_removed(*registered, again.first, DecidedBy::desktop(), again.second);
  } else if (listed_id.has_value()) {
    auto message = api_types::WebSocketMessage::make(
        "confirmation.remove", Json{{"conversation_id", conversation_id}, {"id", *listed_id}});
    // Only the conversation's user hears of it; a failed lookup leaves the
    // notice unsent rather than sent to everyone.
    auto row = co_await conversation_repo_->get(conversation_id);
    if (row && row->has_value()) {
      message.owner_id = (*row)->user_id;
      broadcaster_->broadcast(std::move(message));
    }
  }
  co_return std::expected<void, ConversationError>{};
}

std::vector<PendingTool> ConversationService::pending_tools(std::string_view conversation_id) const {
  return runtime_state_->approvals().pending(conversation_id);
}

void ConversationService::withdraw_pending_tools(std::string_view conversation_id) const {
  for (const auto& tool : runtime_state_->approvals().withdraw_all(conversation_id, now())) {
    announce_tool_removed(tool, ToolOutcome::Cancelled, DecidedBy::system(), false);
  }
}

void ConversationService::end_turn_approvals(std::string_view conversation_id) const {
  withdraw_pending_tools(conversation_id);
  runtime_state_->approvals().turn_ended(conversation_id, now());
}

std::optional<std::pair<std::uint64_t, std::vector<std::string>>> ConversationService::always_in_force(
    std::string_view conversation_id) const {
  const auto agent = task_manager_->get_task(conversation_id);
  if (!agent.has_value() || agent->mirbex() == nullptr) return std::nullopt;
  return std::pair{(*agent->mirbex())->serial(), agent->always_categories()};
}

RevokeAlwaysResult ConversationService::revoke_always(std::string_view conversation_id,
                                                      std::string_view category,
                                                      std::uint64_t task_serial) const {
  const auto agent = task_manager_->get_task(conversation_id);
  if (!agent.has_value() || agent->mirbex() == nullptr || (*agent->mirbex())->serial() != task_serial) {
    return RevokeAlwaysResult::NotInForce;
  }
  const auto listed = [&] {
    const auto categories = agent->always_categories();
    return std::find(categories.begin(), categories.end(), category) != categories.end();
  };
  if (!listed()) return RevokeAlwaysResult::NotInForce;
  agent->revoke_always(category);
  if (listed()) return RevokeAlwaysResult::Unchanged;
  runtime_state_->events().publish(conversation_id, event::Changed{});
  return agent->check_approval(category) ? RevokeAlwaysResult::StillApproved : RevokeAlwaysResult::Revoked;
}

// ---- device decisions ---------------------------------------------------------

std::optional<EngineChoice> ConversationService::option_for(const PendingTool& tool,
                                                            DeviceDecision decision) {
  ToolOption::Kind wanted{};
  switch (decision) {
    case DeviceDecision::Allow:
      wanted = ToolOption::Kind::AllowOnce;
      break;
    case DeviceDecision::Deny:
      wanted = ToolOption::Kind::RejectOnce;
      break;
    case DeviceDecision::AllowAlways:
      wanted = ToolOption::Kind::AllowAlways;
      break;
    case DeviceDecision::DenyAlways:
      wanted = ToolOption::Kind::RejectAlways;
      break;
  }
  const ToolOption* only = nullptr;
  std::size_t count = 0;
  for (const auto& option : tool.options) {
    if (option.kind == wanted) {
      ++count;
      only = &option;
    }
  }
  if (tool.from_acp) {
    if (count == 1 && (decision == DeviceDecision::Allow || decision == DeviceDecision::Deny)) {
      return EngineChoice::acp_option(only->option_id);
    }
    return std::nullopt;
  }
  if (count == 1) {
    switch (decision) {
      case DeviceDecision::Allow:
        return EngineChoice::engine_value("proceed_once");
      case DeviceDecision::Deny:
        return EngineChoice::engine_value("cancel");
      case DeviceDecision::AllowAlways:
        if (tool.category.has_value()) return EngineChoice::engine_value("proceed_once");
        return std::nullopt;
      case DeviceDecision::DenyAlways:
        return std::nullopt;
    }
  }
  if (decision == DeviceDecision::Deny) return EngineChoice::engine_value("cancel");
  return std::nullopt;
}

ToolVerdict repeated(const ToolResolution& stored, const DecidedBy& decided_by,
                     const std::optional<DecisionId>& decision_id) {
  if (decision_id.has_value() && stored.decision_id.has_value() && *stored.decision_id == *decision_id &&
      stored.decided_by == decided_by) {
    return ToolVerdict::applied(std::nullopt, stored.outcome, stored.always);
  }
  return ToolVerdict::settled(stored);
}

bool waits_for(const ai_agent::AgentInstance& agent, const common::Confirmation& confirmation,
               const PendingTool& tool, const EngineChoice& choice) {
  const std::optional<Json> args = agent.confirmation_args(tool.call_id);
  if (!tool.from_acp) {
    return pending_from_builtin(tool.conversation_id, confirmation, args, tool.workspace, tool.created_at) ==
           tool;
  }
  if (confirmation.id != tool.id) return false;
  if (args.has_value() != tool.raw_input.has_value()) return false;
  if (args.has_value() && !common::json::same_value(*args, *tool.raw_input)) return false;
  const std::string title = confirmation.title.has_value() && !confirmation.title->empty()
                                ? *confirmation.title
                                : std::string("tool");
  if (title != tool.title) return false;
  std::string description;
  if (tool.raw_input.has_value()) {
    const Json& input = *tool.raw_input;
    const auto it = input.is_object() ? input.find("description") : input.end();
    description = input.is_object() && it != input.end() && it->is_string() ? it->get<std::string>()
                                                                            : common::json::to_text(input);
  }
  if (confirmation.description != description) return false;
  const std::string command_type = confirmation.command_type.value_or("");
  bool fits = false;
  if (!confirmation.command_type.has_value()) {
    fits = tool.kind == "other";
  } else if (command_type == "read" || command_type == "edit") {
    fits = tool.kind == command_type;
  } else if (command_type == "execute" || command_type == "exec") {
    // The agent layer writes an execute tool's command type as "exec".
    fits = tool.kind == "execute" || tool.kind == "other";
  }
  if (!fits) return false;
  auto offered = [&](std::string_view id) {
    return std::any_of(confirmation.options.begin(), confirmation.options.end(), [&](const auto& o) {
      return o.value.is_string() && o.value.template get_ref<const std::string&>() == id;
    });
  };
  for (const auto& option : tool.options) {
    if (!offered(option.option_id)) return false;
  }
  return !choice.engine && offered(choice.value);
}

ToolResolution ConversationService::withdraw_taken(const PendingTool& tool, bool settle) const {
  ToolResolution cancellation = ToolResolution::system_cancellation(now());
  ApprovalRegistry& registry = runtime_state_->approvals();
  if (settle) {
    registry.settle_as(tool.conversation_id, tool.key, cancellation);
    announce_tool_removed(tool, ToolOutcome::Cancelled, DecidedBy::system(), false);
  } else {
    // The desktop keeps showing the request and can still answer the agent.
    registry.set_aside(tool.conversation_id, tool.key, cancellation);
    const auto& events = runtime_state_->events();
    events.publish(tool.conversation_id,
                   event::ApprovalRemoved{tool.key, DecidedBy::system(), false, ToolOutcome::Cancelled});
    events.publish(tool.conversation_id, event::Changed{});
  }
  return cancellation;
}

boost::asio::awaitable<ToolVerdict> ConversationService::allow_always(ai_agent::AgentInstance agent,
                                                                      PendingTool tool, std::string category,
                                                                      EngineChoice choice,
                                                                      DecidedBy decided_by) const {
  const auto before = agent.always_categories();
  const bool was_rule = std::find(before.begin(), before.end(), category) != before.end();
  if (!agent.grant_always(category)) {
    const ToolResolution cancellation = ToolResolution::system_cancellation(now());
    runtime_state_->approvals().settle_as(tool.conversation_id, tool.key, cancellation);
    announce_tool_removed(tool, ToolOutcome::Cancelled, DecidedBy::system(), false);
    co_return ToolVerdict::settled(cancellation);
  }
  auto delivered = co_await agent.confirm(tool.call_id, choice.data(), false);
  if (delivered) {
    // Announced once the agent took the answer.
    announce_tool_removed(tool, ToolOutcome::Allowed, decided_by, true);
    std::optional<std::pair<std::string, std::uint64_t>> granted;
    if (!was_rule && agent.mirbex() != nullptr) granted.emplace(category, (*agent.mirbex())->serial());
    co_return ToolVerdict::applied(std::move(granted), ToolOutcome::Allowed, true);
  }
  if (!was_rule) agent.revoke_always(category);
  const ToolResolution cancellation = ToolResolution::system_cancellation(now());
  runtime_state_->approvals().settle_as(tool.conversation_id, tool.key, cancellation);
  announce_tool_removed(tool, ToolOutcome::Cancelled, DecidedBy::system(), false);
  co_return ToolVerdict::settled(cancellation);
}

boost::asio::awaitable<ToolVerdict> ConversationService::decide_tool_as_seen_always(
    PendingTool seen, DeviceDecision decision, DecidedBy decided_by,
    std::optional<DecisionId> decision_id) const {
  const auto choice = option_for(seen, decision);
  if (!choice.has_value()) co_return ToolVerdict::no_option();
  const bool always = decision == DeviceDecision::AllowAlways || decision == DeviceDecision::DenyAlways;
  const ToolOutcome outcome = decision == DeviceDecision::Allow || decision == DeviceDecision::AllowAlways
                                  ? ToolOutcome::Allowed
                                  : ToolOutcome::Denied;
  const ToolResolution resolution{decided_by, now(), decision_id, always, outcome};
  Taken taken = runtime_state_->approvals().take_as_seen(seen.conversation_id, seen, resolution);
  if (taken.kind == Taken::Kind::Missing) co_return ToolVerdict::missing();
  if (taken.kind == Taken::Kind::Resolved) co_return repeated(*taken.resolution, decided_by, decision_id);
  PendingTool tool = std::move(*taken.tool);

  const auto agent = task_manager_->get_task(tool.conversation_id);
  std::optional<common::Confirmation> confirmation;
  if (agent.has_value()) {
    for (auto& c : agent->get_confirmations()) {
      if (c.call_id == tool.call_id) {
        confirmation = std::move(c);
        break;
      }
    }
  }
  if (!confirmation.has_value()) co_return ToolVerdict::settled(withdraw_taken(tool, true));
  if (!waits_for(*agent, *confirmation, tool, *choice))
    co_return ToolVerdict::settled(withdraw_taken(tool, false));
  if (decision == DeviceDecision::AllowAlways && tool.category.has_value()) {
    std::string category = *tool.category;
    co_return co_await allow_always(*agent, std::move(tool), std::move(category), *choice, decided_by);
  }
  auto delivered = co_await agent->confirm(tool.call_id, choice->data(), false);
  if (!delivered) co_return ToolVerdict::settled(withdraw_taken(tool, true));
  announce_tool_removed(tool, outcome, decided_by, false);
  co_return ToolVerdict::applied(std::nullopt, outcome, false);
}

}  // namespace mirbex::conversation
