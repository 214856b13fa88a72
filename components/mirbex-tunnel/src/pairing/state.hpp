#pragma once
// The pairing state behind Pairing's lock, shared by the window's own code
// and the pair channels' tasks.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/tunnel/pairing/pairing.hpp"

namespace mirbex::tunnel {

namespace pairing_state {

// An open window's belongings.
struct Window {
  // One per pair channel that completed its handshake here; each is set
  // when the window lets its candidates go.
  std::vector<std::shared_ptr<common::async::Event>> candidates;
  std::optional<RelayHandle> relay;
  LinkHold hold;
  // Set to end the window's watcher.
  std::shared_ptr<common::async::Event> stop = std::make_shared<common::async::Event>();
  PairingSecret secret;
};

// The phone that took the window.
struct Claim {
  std::string device_name;
  std::string platform;
  DecisionSender decisions;
  std::int64_t deadline = 0;
  std::uint8_t attempts_left = 3;
};

// Posts "pairing.close", lets the candidates go, releases the hold and the
// relay handle, ends the watcher and wipes the secret. Never under the lock.
void dismiss(std::unique_ptr<Window> window);

// The pairing's error for a relay request that failed: a full roster, a
// request to slow down, or the relay's refusal with its reason.
TunnelError relay_failure(const RequestError& error);

}  // namespace pairing_state

struct Pairing::Inner {
  std::uint64_t number = 0;
  PairingPhase::Kind kind = PairingPhase::Kind::Closed;
  std::unique_ptr<pairing_state::Window> window;  // Open
  std::int64_t expires_at = 0;                    // Open
  std::optional<pairing_state::Claim> claim;      // AwaitingCode
  std::int64_t finished_at = 0;                   // Finished
  PairingOutcome outcome;                         // Finished
};

// What the pair channels reach of the pairing.
struct Pairing::Access {
  static std::mutex& mutex(Pairing& p) { return p.mutex_; }
  static Inner& inner(Pairing& p) { return *p.inner_; }
  static const PairingDeps& deps(Pairing& p) { return p.deps_; }
  static common::async::TaskGroup& tasks(Pairing& p) { return p.tasks_; }
  static void changed(Pairing& p) {
    if (p.deps_.on_change) p.deps_.on_change();
  }
};

// The pair channel's task (channel.cpp). `admit` takes a handshake token
// (empty: every handshake is admitted).
boost::asio::awaitable<void> serve_pair_channel(std::shared_ptr<Pairing> pairing, RelayHandle relay,
                                                std::uint32_t channel, DeviceId device,
                                                SharedIdentity identity,
                                                common::async::Channel<ChannelInput>::Receiver input,
                                                std::function<bool()> admit);

}  // namespace mirbex::tunnel
