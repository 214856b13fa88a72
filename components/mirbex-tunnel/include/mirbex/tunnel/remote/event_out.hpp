#pragma once
// The conversation events that reach paired devices, and the interface the
// application's pump hands them through. The pump asks first whether anyone
// is interested (`wants`, `push_wants`), builds a RemoteEvent only then, and
// publishes events in the order of the conversation event broadcast:
//
//   if (out->push_wants(id, 3) || out->wants(id)) out->publish(TurnEnded{id, turn, TurnOutcome::Ok});
//   out->lost();                 // the pump's receiver missed events
//   out->turn_over(id, turn);    // a turn of the session is over
//   out->session_deleted(id);
//
// RemoteFeed (feed.hpp) implements it over the device streams.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/remote/model.hpp"
#include "mirbex/tunnel/rpc/envelope.hpp"

namespace mirbex::tunnel::remote {

// A session appeared, changed or went away ("sessions.changed").
struct SessionsChanged {
  std::string session_id;
  std::optional<Session> session;  // none: the session is gone
};

// A message was stored or changed ("message.upsert").
struct MessageStored {
  std::string session_id;
  Message message;
};

// A message was removed ("message.upsert" with "removed").
struct MessageRemoved {
  std::string session_id;
  std::string message_id;
};

// Streamed text of a message ("message.delta"); `offset` is the byte offset
// of `text` within the message's live text.
struct TextDelta {
  std::string session_id;
  std::string message_id;
  std::string text;
  std::uint64_t offset = 0;
};

enum class TurnErrorClass : std::uint8_t { Model, Agent, Limit, Other };

// A turn ended ("turn.end").
struct TurnEnded {
  std::string session_id;
  std::string turn_id;
  TurnOutcome outcome = TurnOutcome::Ok;
  std::optional<TurnErrorClass> error;  // only written with TurnOutcome::Error
};

// An approval waits ("approval.added"); it names its session.
struct ApprovalAdded {
  Approval approval;
};

enum class DecidedBy : std::uint8_t { Desktop, Device, System };
enum class RemovedOutcome : std::uint8_t { Allowed, Denied, Cancelled, Expired };

// An approval is no longer pending ("approval.removed").
struct ApprovalRemoved {
  std::string session_id;
  std::string approval_id;
  DecidedBy by = DecidedBy::Desktop;
  // DecidedBy::Device: the first 8 characters of the deciding device's id text.
  std::string device;
  bool always = false;
  RemovedOutcome outcome = RemovedOutcome::Allowed;
};

using RemoteEvent = std::variant<SessionsChanged, MessageStored, MessageRemoved, TextDelta, TurnEnded,
                                 ApprovalAdded, ApprovalRemoved>;

// The session the event belongs to (an added approval's own session).
const std::string& session_of(const RemoteEvent& event);
rpc::EventKind kind_of(const RemoteEvent& event);

// The event's data, the same for every device; none for a text delta (its
// data is built when staged text leaves, delta_data).
std::optional<Json> rendered(const RemoteEvent& event);
// The data as `device` receives it: a removal decided by a device says
// whether it was this one ("by_this_device").
Json for_device(Json data, const RemoteEvent& event, const DeviceId& device);
// {"message_id", "offset", "session_id", "text"}.
Json delta_data(const std::string& session_id, const std::string& message_id, std::uint64_t offset,
                const std::string& text);

class EventOut {
 public:
  virtual ~EventOut() = default;
  virtual void publish(RemoteEvent event) = 0;
  // Conversation events were missed: every subscribed device is told of a gap.
  virtual void lost() = 0;
  // Whether a device subscribed to the list or to this session.
  virtual bool wants(const std::string& session_id) = 0;
  // Whether the push side needs this session's events of a kind: 0 a
  // changed session, 3 an ended turn, 4 a pending approval.
  virtual bool push_wants(const std::string& session_id, std::uint8_t kind) = 0;
  // A turn is over: the device that started it, if one did.
  virtual std::optional<DeviceId> turn_over(const std::string& session_id, const std::string& turn_id) = 0;
  virtual void session_deleted(const std::string& session_id) = 0;
};

}  // namespace mirbex::tunnel::remote
