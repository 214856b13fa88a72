/*
 * Connects the engine's approval requests to the user. A request is stored as a pending
 * confirmation together with its tool input and then announced on the runtime's stream; a
 * rejection removes it again. PendingConfirmations keeps the list and the arguments under two
 * separate mutexes, which are never held together, so their order cannot deadlock.
 */
#include "mirbex/ai_agent/backend_protocol_sink.hpp"

#include <algorithm>
#include <mutex>

#include "log.hpp"
#include "mirbex/common/id.hpp"

namespace mirbex::ai_agent {

namespace ev = protocol::events;
namespace pe = engine_protocol::protocol_event;

void PendingConfirmations::add(common::Confirmation confirmation, Json args) {
  {
    // Arguments go in first, so whoever finds the confirmation through list() can already look
    // them up. A repeated call_id replaces the arguments but adds a second list entry.
    std::unique_lock lock(args_mutex_);
    args_.insert_or_assign(confirmation.call_id, std::move(args));
  }
  std::unique_lock lock(pending_mutex_);
  pending_.push_back(std::move(confirmation));
}

void PendingConfirmations::remove(std::string_view call_id) {
  {
    std::unique_lock lock(pending_mutex_);
    // Erases every entry with this call_id, duplicates included; an unknown id changes nothing.
    std::erase_if(pending_, [&](const common::Confirmation& c) { return c.call_id == call_id; });
  }
  // The reverse of add: the arguments go last, so they do not vanish while the entry is still
  // listed.
  std::unique_lock lock(args_mutex_);
  if (auto it = args_.find(call_id); it != args_.end()) args_.erase(it);
}

void PendingConfirmations::clear() {
  {
    std::unique_lock lock(pending_mutex_);
    pending_.clear();
  }
  std::unique_lock lock(args_mutex_);
  args_.clear();
}

std::vector<common::Confirmation> PendingConfirmations::list() const {
  std::shared_lock lock(pending_mutex_);
  return pending_;
}

std::optional<Json> PendingConfirmations::args_of(std::string_view call_id) const {
  std::shared_lock lock(args_mutex_);
  if (auto it = args_.find(call_id); it != args_.end()) return it->second;
  return std::nullopt;
}

// Builds what the user is shown. A category written "exec" and the tool "bash" give the title
// "exec wants to use: bash". The id is new on each call, while call_id ties the answer to the
// request.
common::Confirmation confirmation_of(const pe::ToolApprovalRequest& request) {
  const std::string category(engine_protocol::to_string(request.category));
  common::Confirmation confirmation;
  confirmation.id = common::generate_id();
  confirmation.call_id = request.call_id;
  confirmation.title = category + " wants to use: " + request.tool_name;
  confirmation.action = request.tool_name;
  confirmation.description = request.description;
  confirmation.command_type = category;
  confirmation.options = {
      {"messages.confirmation.yesAllowOnce", Json("proceed_once"), std::nullopt},
      {"messages.confirmation.yesAllowAlways", Json("proceed_always"), std::nullopt},
      {"messages.confirmation.no", Json("cancel"), std::nullopt},
  };
  return confirmation;
}

std::error_code BackendProtocolSink::emit(const engine_protocol::ProtocolEvent& event) {
  if (const auto* request = std::get_if<pe::ToolApprovalRequest>(&event)) {
    auto confirmation = confirmation_of(*request);
    // Stored before the event is sent, so a subscriber that reacts at once finds it. This takes a
    // copy because the original is moved into the event below.
    pending_->add(confirmation, request->input);
    runtime_.send(AgentStreamEvent::make<ev::AgentStreamEventType::AcpPermission>(
        ev::AcpPermissionEventData(std::in_place_type<common::Confirmation>, std::move(confirmation))));
    common::log_event(*logger(), spdlog::level::debug,
                      "BackendProtocolSink: emitted AcpPermission(Confirmation) event",
                      {{"call_id", request->call_id}, {"tool_name", request->tool_name}});
  } else if (const auto* rejected = std::get_if<pe::ToolRejected>(&event)) {
    pending_->remove(rejected->call_id);
  }
  // Other event kinds are ignored and also report success.
  return {};
}

}  // namespace mirbex::ai_agent
