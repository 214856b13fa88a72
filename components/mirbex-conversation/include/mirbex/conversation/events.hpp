#pragma once
// The in-process conversation event bus: what changed in a conversation
// (a message row stored or hidden, live text, the end of a turn, a tool
// approval raised or settled, a change, a deletion). Publishing never waits:
// the bus is a broadcast of fixed capacity, and a receiver that falls behind
// is told how many items it lost.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mirbex/api_types/agent_error.hpp"
#include "mirbex/common/async/broadcast.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::conversation {

// How a tool approval ended.
enum class ToolOutcome : std::uint8_t { Allowed, Denied, Cancelled, Expired };
// "allowed", "denied", "cancelled", "expired".
std::string_view outcome_text(ToolOutcome outcome);

// Who settled an approval.
struct DecidedBy {
  enum class Kind : std::uint8_t { Desktop, Device, System };
  Kind kind = Kind::System;
  std::string device_id;  // Device only

  static DecidedBy desktop() { return {Kind::Desktop, {}}; }
  static DecidedBy device(std::string id) { return {Kind::Device, std::move(id)}; }
  static DecidedBy system() { return {Kind::System, {}}; }
  // "desktop", "device", "system".
  std::string_view text() const;
  bool operator==(const DecidedBy&) const = default;
};

// How a turn ended, as turn completion records it.
enum class TurnOutcome : std::uint8_t { Ok, Error, Cancelled };

namespace event {
// A message row of the conversation was stored or rewritten.
struct MessageUpserted {
  db::MessageRow row;
  bool operator==(const MessageUpserted&) const = default;
};
// The row with this id is now hidden.
struct MessageHidden {
  std::string id;
  bool operator==(const MessageHidden&) const = default;
};
// Text appended to the live segment `msg_id`; `offset` is the byte length of
// the segment's text before the delta.
struct LiveTextDelta {
  std::string msg_id;
  std::string delta;
  std::uint64_t offset = 0;
  bool operator==(const LiveTextDelta&) const = default;
};
// The turn ended and its claim was released; `error_owner` is present only
// when an agent error ended it.
struct TurnEnded {
  std::string turn_id;
  TurnOutcome outcome = TurnOutcome::Ok;
  std::optional<api_types::agent_error::AgentErrorOwnership> error_owner;
  bool operator==(const TurnEnded&) const = default;
};
// A tool call now waits for an approval; `key` is the approval's key.
struct ApprovalPending {
  std::string key;
  bool operator==(const ApprovalPending&) const = default;
};
// A waiting approval is no longer pending.
struct ApprovalRemoved {
  std::string key;
  DecidedBy by;
  bool always = false;
  ToolOutcome outcome = ToolOutcome::Cancelled;
  bool operator==(const ApprovalRemoved&) const = default;
};
// The conversation's row, running state, approvals or mode changed.
struct Changed {
  bool operator==(const Changed&) const = default;
};
struct Deleted {
  bool operator==(const Deleted&) const = default;
};
// Reading a message back for its announcement failed: subscribers fetch again.
struct Lost {
  std::string msg_id;
  bool operator==(const Lost&) const = default;
};
}  // namespace event

using ConversationEvent =
    std::variant<event::MessageUpserted, event::MessageHidden, event::LiveTextDelta, event::TurnEnded,
                 event::ApprovalPending, event::ApprovalRemoved, event::Changed, event::Deleted, event::Lost>;

// One item of the bus.
struct Published {
  std::string conversation_id;
  ConversationEvent event;
  bool operator==(const Published&) const = default;
};

// The sending side of the bus. Copies share one channel (and the channels of
// single conversations); receivers see the end of the channel once every
// copy is gone.
class ConversationEvents {
 public:
  using Receiver = common::async::Broadcast<Published>::Receiver;
  static constexpr std::size_t kCapacity = 1024;
  // What a receiver of one conversation may fall behind by before it is
  // told that it lagged.
  static constexpr std::size_t kConversationCapacity = 64;

  explicit ConversationEvents(std::size_t capacity = kCapacity);

  // Never waits and never fails; dropped when nobody is subscribed.
  void publish(std::string_view conversation_id, ConversationEvent event) const;
  // Every item published from now on, in publish order.
  Receiver subscribe() const { return channel_.subscribe(); }
  // Every item of one conversation published from now on, in publish order:
  // a watcher of one conversation (a chat reply waiting for its turn's end)
  // is woken by that conversation's items alone, however many others are
  // busy at the same time.
  Receiver subscribe_to(std::string_view conversation_id) const;
  // Whether anyone would get an item of this conversation now: a publisher
  // whose event costs a copy (a text delta) builds none when nobody would
  // get it.
  bool has_subscribers(std::string_view conversation_id) const;
  // The channels of single conversations held now (for tests).
  std::size_t conversation_channels() const;

 private:
  struct Single;
  mutable common::async::Broadcast<Published> channel_;
  std::shared_ptr<Single> single_;
};

}  // namespace mirbex::conversation
