#pragma once
// "session.create": a phone starts a new session with an assistant and a
// model in one of the workspaces opened to devices, optionally with a first
// message that starts its first turn.
//
//   params  {"assistant_id", "workspace_id", "model_id" (remote ids), "text"?}
//   answer  {"message_id"?, "session": Session, "turn_id"?}
//
// It takes an idempotency key, goes on when the device's session ends and
// writes the new session inside a commit section, so a phone that retries
// after a lost answer gets the first answer again instead of a second
// session. A device creates at most 10 sessions in a burst, then one every
// 6 seconds, and has at most 3 turns started by it running at once.
//
//   auto method = session_create_method(
//       create_port, leftover_port, allowances, initiators,
//       [streams](const rpc::Call& c) { streams->hold_for(c); },
//       [streams](const std::string& s, const std::string& t, const rpc::Call& c) {
//         streams->turn_started_by(s, t, c);
//       });

#include <cstdint>
#include <functional>
#include <memory>

#include "mirbex/tunnel/remote/ports.hpp"
#include "mirbex/tunnel/rpc/allowances.hpp"
#include "mirbex/tunnel/rpc/initiators.hpp"
#include "mirbex/tunnel/rpc/method.hpp"

namespace mirbex::tunnel::remote {

// Turns a device may have started (registered or being created) at once.
inline constexpr std::uint64_t kCreateTurnSlots = 3;
// The longest first message, in characters.
inline constexpr std::size_t kCreateTextChars = 20000;

// Holds the calling device's event stream back until the call's answer has
// gone out (the device streams' hold); may do nothing.
using HoldStream = std::function<void(const rpc::Call&)>;

// Tells that the calling device started the new session's first turn (the
// device streams' turn_started_by, which also lets the push policy watch
// the turn), once the turn is registered; may do nothing.
using TurnStarted =
    std::function<void(const std::string& session_id, const std::string& turn_id, const rpc::Call&)>;

std::shared_ptr<const rpc::Method> session_create_method(std::shared_ptr<CreatePort> create,
                                                         std::shared_ptr<LeftoverPort> leftovers,
                                                         std::shared_ptr<rpc::DeviceAllowances> allowances,
                                                         rpc::TurnInitiators initiators, HoldStream hold,
                                                         TurnStarted started = {});

}  // namespace mirbex::tunnel::remote
