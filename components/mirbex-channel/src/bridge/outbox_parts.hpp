#pragma once
// What the outbox's files share among themselves (outbox_*.cpp): how a
// wait ends and what ends it early (outbox_waits.cpp), and whether a held
// reply is still wanted (outbox_held.cpp).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::channel::bridge {

// How the outbox's wait ended.
enum class WaitEnd : std::uint8_t { Passed, Woken, ProbeFree, Stopped };
// What ends an outbox's wait early: the plugin back (a new login, a
// connection ready), a reply of any chat taken, the plugin's probe free.
struct WakeSignals {
  std::shared_ptr<common::async::Event> back;
  std::shared_ptr<common::async::Event> answered;
  std::shared_ptr<common::async::Event> probe_free;
};

// The wait of `wait`, ended early by `back` or `answered` (woken), by
// `probe_free` (the plugin's probe left), or by `stop`.
boost::asio::awaitable<WaitEnd> sleep_unless_woken(std::shared_ptr<common::async::Clock> clock,
                                                   std::chrono::steady_clock::duration wait,
                                                   const WakeSignals& wake,
                                                   const std::shared_ptr<common::async::Event>& stop);

// Whether the reply is still wanted: its user still bound and its
// conversation still there; one that is not is logged as dropped.
boost::asio::awaitable<bool> still_bound(const RetryPlan& plan, const OpenReply& reply);

}  // namespace mirbex::channel::bridge
