#include "mirbex/tunnel/remote/feed.hpp"

namespace mirbex::tunnel::remote {

namespace {

std::string_view error_word(TurnErrorClass error) {
  switch (error) {
    case TurnErrorClass::Model:
      return "model";
    case TurnErrorClass::Agent:
      return "agent";
    case TurnErrorClass::Limit:
      return "limit";
    case TurnErrorClass::Other:
      return "other";
  }
  return "other";
}

std::string_view by_word(DecidedBy by) {
  switch (by) {
    case DecidedBy::Desktop:
      return "desktop";
    case DecidedBy::Device:
      return "device";
    case DecidedBy::System:
      return "system";
  }
  return "system";
}

std::string_view removed_word(RemovedOutcome outcome) {
  switch (outcome) {
    case RemovedOutcome::Allowed:
      return "allowed";
    case RemovedOutcome::Denied:
      return "denied";
    case RemovedOutcome::Cancelled:
      return "cancelled";
    case RemovedOutcome::Expired:
      return "expired";
  }
  return "cancelled";
}

struct SessionOf {
  const std::string& operator()(const SessionsChanged& e) const { return e.session_id; }
  const std::string& operator()(const MessageStored& e) const { return e.session_id; }
  const std::string& operator()(const MessageRemoved& e) const { return e.session_id; }
  const std::string& operator()(const TextDelta& e) const { return e.session_id; }
  const std::string& operator()(const TurnEnded& e) const { return e.session_id; }
  const std::string& operator()(const ApprovalAdded& e) const { return e.approval.session_id; }
  const std::string& operator()(const ApprovalRemoved& e) const { return e.session_id; }
};

struct Render {
  std::optional<Json> operator()(const SessionsChanged& e) const {
    Json out = Json::object();
    out["session_id"] = e.session_id;
    if (e.session) {
      out["session"] = e.session->to_json();
    } else {
      out["removed"] = true;
    }
    return out;
  }
  std::optional<Json> operator()(const MessageStored& e) const {
    Json out = Json::object();
    out["session_id"] = e.session_id;
    out["message"] = e.message.event_json();
    return out;
  }
  std::optional<Json> operator()(const MessageRemoved& e) const {
    Json out = Json::object();
    out["session_id"] = e.session_id;
    out["message_id"] = e.message_id;
    out["removed"] = true;
    return out;
  }
  std::optional<Json> operator()(const TextDelta&) const { return std::nullopt; }
  std::optional<Json> operator()(const TurnEnded& e) const {
    Json out = Json::object();
    out["session_id"] = e.session_id;
    out["turn_id"] = e.turn_id;
    out["outcome"] = std::string(word(e.outcome));
    if (e.outcome == TurnOutcome::Error && e.error) out["error"] = std::string(error_word(*e.error));
    return out;
  }
  std::optional<Json> operator()(const ApprovalAdded& e) const {
    Json out = Json::object();
    out["session_id"] = e.approval.session_id;
    out["approval"] = e.approval.to_json();
    return out;
  }
  std::optional<Json> operator()(const ApprovalRemoved& e) const {
    Json out = Json::object();
    out["session_id"] = e.session_id;
    out["approval_id"] = e.approval_id;
    out["outcome"] = std::string(removed_word(e.outcome));
    out["by"] = std::string(by_word(e.by));
    if (e.always) out["always"] = true;
    return out;
  }
};

}  // namespace

const std::string& session_of(const RemoteEvent& event) { return std::visit(SessionOf{}, event); }

rpc::EventKind kind_of(const RemoteEvent& event) {
  switch (event.index()) {
    case 0:
      return rpc::EventKind::SessionsChanged;
    case 1:
    case 2:
      return rpc::EventKind::MessageUpsert;
    case 3:
      return rpc::EventKind::MessageDelta;
    case 4:
      return rpc::EventKind::TurnEnd;
    case 5:
      return rpc::EventKind::ApprovalAdded;
    default:
      return rpc::EventKind::ApprovalRemoved;
  }
}

std::optional<Json> rendered(const RemoteEvent& event) { return std::visit(Render{}, event); }

Json for_device(Json data, const RemoteEvent& event, const DeviceId& device) {
  const auto* removed = std::get_if<ApprovalRemoved>(&event);
  if (removed == nullptr || removed->by != DecidedBy::Device) return data;
  data["by_this_device"] = device.log() == removed->device;
  return data;
}

Json delta_data(const std::string& session_id, const std::string& message_id, std::uint64_t offset,
                const std::string& text) {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["message_id"] = message_id;
  out["offset"] = offset;
  out["text"] = text;
  return out;
}

void RemoteFeed::publish(RemoteEvent event) { streams_->publish(event); }

void RemoteFeed::lost() { streams_->lost_all(); }

bool RemoteFeed::wants(const std::string& session_id) { return streams_->wants(session_id); }

bool RemoteFeed::push_wants(const std::string& session_id, std::uint8_t kind) {
  return streams_->push_wants(session_id, kind);
}

std::optional<DeviceId> RemoteFeed::turn_over(const std::string& session_id, const std::string& turn_id) {
  return streams_->initiators().ended(session_id, turn_id);
}

void RemoteFeed::session_deleted(const std::string& session_id) {
  streams_->initiators().forget_session(session_id);
}

}  // namespace mirbex::tunnel::remote
