#pragma once
// Starting a commit section from a method's second step (see commit.hpp).

#include "mirbex/tunnel/rpc/method.hpp"

namespace mirbex::tunnel::rpc {

// The effect of a write, run to its end whatever happens to its request.
using Body = boost::asio::awaitable<Outcome>;

// Runs `body` as a section of its own holding `commit`'s claim and gives its
// outcome. Refused (not_allowed) once the device is revoked or forgetting
// itself, busy once shutdown closed the sections, internal when the claim
// is taken already or no longer held by the store. When the request goes
// away first, the section audits its outcome itself.
Step commit_section(const Call& call, Commit commit, Body body);

// The stored text of a result: its compact JSON, or nothing when the value
// cannot be written as JSON that reads back the same (text that is not
// UTF-8, a number that is not finite).
std::optional<std::string> result_text(const Json& value);

}  // namespace mirbex::tunnel::rpc
