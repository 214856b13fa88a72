#pragma once
// The pairing window on the channel manager: pair channels the relay opens
// go to the window, and pair and session channels take their handshake
// tokens from the one limiter of the manager.
//
//   auto pairs = std::make_shared<common::Late<PairHandler>>();
//   auto manager = ChannelManager::create(..., ChannelHooks{on_change, pairs});
//   PairingDeps deps{...};
//   deps.admit_handshake = shared_handshake_admission(*manager);
//   auto pairing = Pairing::create(std::move(deps));
//   pairs->fulfil(pairing_handler(pairing));   // the manager's promised pair handler

#include <functional>
#include <memory>

#include "mirbex/tunnel/channel/manager.hpp"
#include "mirbex/tunnel/pairing/pairing.hpp"

namespace mirbex::tunnel {

// Takes a token of the manager's handshake limiter.
std::function<bool()> shared_handshake_admission(const ChannelManager& manager);

// The pair handler of the pairing window: each pair channel is served in
// the channel's own task, with a handshake token of the channel's limiter;
// once the pairing is gone, the channel is closed with "pairing_closed".
// It holds the pairing weakly.
std::shared_ptr<PairHandler> pairing_handler(std::weak_ptr<Pairing> pairing);

}  // namespace mirbex::tunnel
