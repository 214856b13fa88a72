#pragma once
// Sending a user message to a conversation. A send runs in three steps of
// the conversation service, carried from one to the next by a PreparedSend:
//
//   prepare_send   checks the message and the conversation, claims the
//                  conversation's one turn and builds the user row; nothing
//                  is written, and every refusal comes before the claim;
//   persist_send   stores the row, records the running turn and announces
//   (or the        the row (the device form stores the row, the running turn
//   settling form) and the device request's idempotency record in one
//                  transaction);
//   start_turn_of  builds the agent's task options and hands the turn to the
//                  orchestrator, or, when the options cannot be built, leaves
//                  an error tip in the conversation and ends the turn.
//
// send_message runs the three in order and answers before the agent does any
// work. The route answers sooner still (send_message_answer_first): its
// checks, the claim and the store run in one database job
// (store_checked_send), the 202 goes out once the row is stored, and the
// announcement and the turn start (the task options with it) follow in a
// task of their own, in the same order; the claim holds the conversation
// meanwhile. The route:
//
//   POST /api/conversations/{id}/messages   202 {"success":true,"data":SendMessageResponse}
//
// A body that cannot be read is refused before the service runs (415, 413,
// 400 "Invalid JSON request body."); a conversation of another user answers
// exactly as a missing one (404); a send while a turn runs answers 409
// "CONFLICT" and stores nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/conversation/routes.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::conversation {

// Where a send came from. Desktop sends store no origin; a paired device's
// sends store "origin" "remote" and the short form of its id.
struct SendOrigin {
  enum class Kind : std::uint8_t { Desktop, Remote, Other };
  Kind kind = Kind::Desktop;
  std::string device_id;  // Remote only
  // The id the stored user message takes (empty: a new one is drawn).
  std::string message_id;

  static SendOrigin desktop() { return {Kind::Desktop, {}, {}}; }
  static SendOrigin remote(std::string device_id) { return {Kind::Remote, std::move(device_id), {}}; }
  static SendOrigin other() { return {Kind::Other, {}, {}}; }
  bool operator==(const SendOrigin&) const = default;
};

// A send between its preparation and its turn start. Whoever holds it owns
// the conversation's turn claim; dropping it releases the claim without any
// event and touches nothing stored.
struct PreparedSend {
  db::ConversationRow row;  // the conversation as the preparation read it
  TurnClaim claim;
  std::string turn_id;
  // The row to store; its id is the message id of the send. A persist step
  // that finds the id taken gives the row a fresh one.
  db::MessageRow user_row;
  SendOrigin origin;
};

// A send checked and stored in one job: `stored` is false when a stop of the
// turn was pending (nothing stored; the claim is held all the same).
struct CheckedSend {
  PreparedSend prepared;
  bool stored = false;
};

// What the settling persist step did when nothing failed.
enum class SettleOutcome : std::uint8_t {
  Persisted,  // row, running turn and idempotency record stored; announced
  Stopped,    // a stop of the turn was pending: nothing stored
  ClaimLost,  // the device request's record was no longer claimed: nothing stored
};

// The first 8 characters (code points, not bytes) of a device id, or the
// whole id when shorter.
std::string origin_device(std::string_view device_id);

// The stored row of a user message: a new short id (also its msg_id), type
// "text", position "right", status "finish", created now; its content the
// compact JSON {"content": text} with "origin" and "origin_device" for the
// origins that carry them.
db::MessageRow user_message_row(std::string_view conversation_id, std::string_view text, bool hidden,
                                const SendOrigin& origin);

// What the agent is sent to continue the turn of the user message
// `message` that a stop cut after the turn kept `kept` (its visible
// assistant rows, oldest first): the message, the text the turn wrote and
// every tool call it made with its result or "cut by a stop", and the ask to
// go on from there without running again what already ran. None when the
// turn kept nothing: nothing of it ran, and the message is sent as it is.
std::optional<std::string> cut_turn_continuation(std::string_view message,
                                                 const std::vector<db::MessageRow>& kept);

// POST /api/conversations/{id}/messages.
void send_routes(http::StateGroup<ConversationRouterState> group);

}  // namespace mirbex::conversation
