#pragma once
// The clock of a connection loop's back-off waits, cut short by the loop's
// stop signal: a loop that watches its signal itself (to close its socket
// properly) still ends a wait at once when it is stopped.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::channel::plugins {

class StopClock final : public common::async::Clock {
 public:
  StopClock(std::shared_ptr<common::async::Clock> inner, std::shared_ptr<common::async::Event> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  std::chrono::steady_clock::time_point now() const override { return inner_->now(); }
  // Ends after `delay` or once the stop signal is set, whichever is first.
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) override;

 private:
  std::shared_ptr<common::async::Clock> inner_;
  std::shared_ptr<common::async::Event> stop_;
};

}  // namespace mirbex::channel::plugins
