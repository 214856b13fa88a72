#include "plugins/stop_clock.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace mirbex::channel::plugins {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> inner_sleep(std::shared_ptr<common::async::Clock> clock,
                                         std::chrono::steady_clock::duration delay) {
  co_await clock->sleep(delay);
}

boost::asio::awaitable<void> stopped(std::shared_ptr<common::async::Event> stop) { co_await stop->wait(); }

}  // namespace

boost::asio::awaitable<void> StopClock::sleep(std::chrono::steady_clock::duration delay) {
  auto inner = inner_;
  auto stop = stop_;
  co_await (inner_sleep(inner, delay) || stopped(stop));
}

}  // namespace mirbex::channel::plugins
