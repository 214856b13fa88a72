// The stream relay's tool events and approvals: a tool call closes the open
// segments and is stored; a permission request registers the approval it
// waits for (replacing an older one), a call no longer waited for withdraws
// it, and after a lag the confirmations still waiting are registered again.
#include "mirbex/common/remote_id.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "stream_relay_parts.hpp"

namespace mirbex::conversation {

namespace {

// Keeps the approval registry in step with the tool events of a running stream. A permission
// request becomes a pending approval, and a later tool event for the same call withdraws it once
// the agent has stopped waiting. Each tool event first closes the open thinking and text segments,
// then goes to the websocket, and is stored last. Registry keys are made with remote_safe_id,
// while the agent is asked with the raw call id.
constexpr std::string_view kEngineCallPrefix = "mirbex-";

}  // namespace

// Does nothing without runtime state, as there is then no registry.
void StreamRelay::Run::register_pending_tool(const ev::AcpPermissionEventData& data) const {
  if (state() == nullptr) return;
  const auto now = common::now_ms();
  const auto& context = relay.tool_context_;
  PendingTool record;
  if (const auto* request = std::get_if<ev::AcpPermissionRequestData>(&data)) {
    record = pending_from_acp(conversation_id(), *request, now);
  } else {
    const auto& confirmation = std::get<common::Confirmation>(data);
    std::optional<Json> args;
    std::optional<std::string> workspace;
    // Without a tool context the arguments and workspace stay empty and the approval is still
    // registered. tool_context_of sets a workspace only for the mirbex engine.
    if (context) {
      if (context->confirmation_args) args = context->confirmation_args(confirmation.call_id);
      workspace = context->workspace;
    }
    record =
        pending_from_builtin(conversation_id(), confirmation, std::move(args), std::move(workspace), now);
  }
  record.owner_id = relay.owner_;
  auto& registry = state()->approvals();
  const bool settled = registry.peek(conversation_id(), record.key).kind == Taken::Kind::Resolved;
  // A request for a key already decided is dropped if the agent no longer waits for it, so a late
  // event cannot reopen the approval. If the agent does still wait, it is registered again.
  if (settled && context && context->is_waited_for && !context->is_waited_for(record.call_id)) return;
  // The key is copied because the record is moved away on the next line and the announcement still
  // needs it.
  std::string key = record.key;
  auto registration = registry.register_replacing(std::move(record), settled);
  if (registration.kind == Registration::Kind::Skipped) return;
  // The removal of the older approval is announced before the new one, so listeners never drop the
  // new entry by mistake when both share a key.
  if (registration.kind == Registration::Kind::Replaced && registration.previous) {
    announce(event::ApprovalRemoved{registration.previous->key, DecidedBy::system(), false,
                                    ToolOutcome::Cancelled});
  }
  announce(event::ApprovalPending{std::move(key)});
  announce(event::Changed{});
}

// `engine_call`: a built-in engine's tool call, whose id carries "mirbex-"
// before the id its confirmation was raised under.
void StreamRelay::Run::withdraw_if_no_longer_waited_for(std::string_view call_id, bool engine_call) const {
  const auto& context = relay.tool_context_;
  if (state() == nullptr || !context) return;
  // The id is tried as given, then without the prefix: "mirbex-42" gives "mirbex-42" and "42". The
  // views point into call_id.
  std::vector<std::string_view> candidates{call_id};
  if (engine_call && call_id.starts_with(kEngineCallPrefix)) {
    candidates.push_back(call_id.substr(kEngineCallPrefix.size()));
  }
  auto& registry = state()->approvals();
  for (const auto candidate : candidates) {
    const auto key = common::remote_safe_id(candidate);
    if (!registry.is_pending(conversation_id(), key)) continue;
    // The first candidate found pending decides the matter. If the agent still waits for it, the
    // approval stays.
    if (context->is_waited_for && context->is_waited_for(candidate)) return;
    auto removed = registry.withdraw(conversation_id(), key, common::now_ms());
    // An empty result means there was nothing left to withdraw, so nothing is announced.
    if (removed) {
      announce_tool_removed(*relay.broadcaster_, state()->events(), *removed, ToolOutcome::Cancelled,
                            DecidedBy::system(), false);
    }
    return;
  }
}

void StreamRelay::Run::register_what_was_dropped() const {
  const auto& context = relay.tool_context_;
  if (state() == nullptr || !context || !context->confirmations) return;
  for (auto& confirmation : context->confirmations()) {
    const auto key = common::remote_safe_id(confirmation.call_id);
    // Whatever the registry still knows under this key, pending or decided, is left alone; only
    // missing ones are registered. The key is taken before the confirmation is moved.
    if (state()->approvals().peek_unless_set_aside(conversation_id(), key).kind != Taken::Kind::Missing)
      continue;
    register_pending_tool(ev::AcpPermissionEventData(std::move(confirmation)));
  }
}

// Thinking is completed before the text segment, and both before the tool event is sent on or
// stored.
asio::awaitable<void> StreamRelay::Run::end_segments_for_tool() {
  co_await complete_active_thinking();
  co_await close_active_text_segment(MessageStatus::Finish);
}

asio::awaitable<void> StreamRelay::Run::on_tool_call(const AgentStreamEvent& event) {
  const auto& data = event.data<T::ToolCall>();
  co_await end_segments_for_tool();
  withdraw_if_no_longer_waited_for(data.call_id, true);
  forward_to_websocket(event);
  // The call is announced as stored only when persisting returned an id.
  if (auto id = co_await relay.persistence_.persist_tool_call(data)) co_await announce_stored(std::move(*id));
}

asio::awaitable<void> StreamRelay::Run::on_acp_tool_call(const AgentStreamEvent& event) {
  const auto& data = event.data<T::AcpToolCall>();
  co_await end_segments_for_tool();
  // ACP ids are matched as they are, even if one happens to start with the engine prefix.
  withdraw_if_no_longer_waited_for(data.update.tool_call_id, false);
  forward_to_websocket(event);
  if (auto id = co_await relay.persistence_.persist_acp_tool_call(data))
    co_await announce_stored(std::move(*id));
}

// A group closes segments like a single call but withdraws no approval.
asio::awaitable<void> StreamRelay::Run::on_tool_group(const AgentStreamEvent& event) {
  co_await end_segments_for_tool();
  forward_to_websocket(event);
  if (auto id = co_await relay.persistence_.persist_tool_group(event.data<T::ToolGroup>())) {
    co_await announce_stored(std::move(*id));
  }
}

}  // namespace mirbex::conversation
