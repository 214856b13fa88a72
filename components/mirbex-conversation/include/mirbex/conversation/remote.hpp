#pragma once
// Conversations as a paired device sees them, and conversations a paired
// device creates.
//
// A view (RemoteConversation) is the stored row with the facts a small screen
// needs beside it: the session mode shown and where it came from, the
// assistant's name, the runtime summary, the last finished turn, the pending
// approvals, whether a marketplace hold is open and whether the agent runs
// some tools without asking. The views only read: they never write, publish,
// build an agent or take a turn claim, and a held conversation is shown, not
// refused.
//
// A device's create runs in steps of the conversation service, carried by a
// PreparedCreate:
//
//   prepare_remote_create          every check and every value to store, the
//                                  first message's turn claimed; nothing
//                                  written, nothing announced;
//   remote_create_summary          the device's view of the new conversation,
//                                  for its answer, before anything is written;
//   commit_remote_create_settling  the row, its assistant snapshot, its first
//                                  message and running turn, and the device's
//                                  idempotency record in one transaction;
//                                  announces what it wrote;
//   start_created_turn             the first message's turn, in a task of
//                                  its own after a written commit.
//
// Dropping a PreparedCreate at any point releases its claim and leaves
// nothing behind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/common/types.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/conversation/events.hpp"
#include "mirbex/conversation/send.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::conversation {

// The session mode a device is shown, and where it came from.
struct RemoteMode {
  enum class Kind : std::uint8_t {
    Live,     // reported by the conversation's running agent task
    Stored,   // read from stored settings; the conversation has no agent task
    Unknown,  // no trustworthy mode is known
  };
  Kind kind = Kind::Unknown;
  std::string mode;  // never empty for Live and Stored; empty for Unknown

  static RemoteMode live(std::string mode) { return {Kind::Live, std::move(mode)}; }
  static RemoteMode stored(std::string mode) { return {Kind::Stored, std::move(mode)}; }
  static RemoteMode unknown() { return {Kind::Unknown, {}}; }
  bool operator==(const RemoteMode&) const = default;
};

// How a recorded last turn ended ("ok", "error", "cancelled" in the row).
using LastTurnOutcome = TurnOutcome;
// The outcome of a stored outcome text; none for any other text.
std::optional<LastTurnOutcome> last_turn_outcome_from_text(std::string_view text);

struct RemoteLastTurn {
  std::string turn_id;
  LastTurnOutcome outcome = LastTurnOutcome::Ok;
  std::int64_t ended_at = 0;  // ms since the epoch
  bool operator==(const RemoteLastTurn&) const = default;
};

// One conversation as a paired device may see it.
struct RemoteConversation {
  db::ConversationRow row;
  RemoteMode mode;
  std::optional<std::string> assistant_name;  // absent when none or empty
  api_types::conversation::ConversationRuntimeSummary runtime;
  std::optional<RemoteLastTurn> last_turn;
  std::uint64_t pending_approvals = 0;  // always runtime.pending_confirmations
  bool held = false;                    // a marketplace hold is open on it
  bool runs_unasked = false;            // its agent task approves some tool category by itself
  bool operator==(const RemoteConversation&) const = default;
};

// One page of a user's remote-visible conversations, newest first.
struct RemoteConversationPage {
  std::vector<RemoteConversation> items;
  bool has_more = false;  // the repository cut the page at the limit
};

// A paired device's create, as its caller checked it (the assistant offered,
// the model listed, the workspace on the allow-list).
struct RemoteCreateInput {
  std::string user_id;
  std::string assistant_id;  // the assistant key
  common::ProviderWithModel model;
  std::string workspace;
  std::string device;  // the paired device's id
  std::optional<std::string> first_message;
};

// A device's create between its preparation and its commit. Whoever holds it
// owns the first message's turn claim.
struct PreparedCreate {
  db::ConversationRow row;           // the complete row to insert
  std::optional<PreparedSend> send;  // with a first message only
  std::string message_text;          // the first message's text (with `send`)
  create::AssistantSnapshot snapshot;
};

// What the settling commit of a device's create did.
enum class RemoteCreateOutcome : std::uint8_t {
  Written,    // conversation, snapshot, first message and idempotency record committed together
  ClaimLost,  // the device's idempotency claim was no longer held; nothing written
  Revoked,    // the assistant's install was revoked or mid-update at commit; nothing written
};
std::string_view remote_create_outcome_name(RemoteCreateOutcome outcome);

}  // namespace mirbex::conversation
