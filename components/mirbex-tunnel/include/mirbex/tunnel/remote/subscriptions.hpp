#pragma once
// The two methods through which a device chooses what it hears live:
//
//   "sub.open"  {"topic": "sessions"} or {"topic": "session", "session_id": S}
//               -> {"as_of_seq": N, "sub": U}; the subscription's events
//               carry "sub" U and sequence numbers above N, and reach the
//               device once this answer has
//   "sub.close" {"sub": U} -> {} (also for a subscription that is not there)
//
// At most 8 subscriptions per device; a second sub.open of the same topic
// gives the same one back.
//
//   auto methods = subscription_methods(session_port, streams);   // sub.open, sub.close

#include <memory>
#include <vector>

#include "mirbex/tunnel/remote/ports.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "mirbex/tunnel/rpc/method.hpp"

namespace mirbex::tunnel::remote {

std::shared_ptr<const rpc::Method> sub_open(std::shared_ptr<SessionPort> sessions,
                                            std::shared_ptr<DeviceStreams> streams);
std::shared_ptr<const rpc::Method> sub_close(std::shared_ptr<DeviceStreams> streams);

// sub.open, then sub.close.
std::vector<std::shared_ptr<const rpc::Method>> subscription_methods(std::shared_ptr<SessionPort> sessions,
                                                                     std::shared_ptr<DeviceStreams> streams);

}  // namespace mirbex::tunnel::remote
