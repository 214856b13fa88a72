/*
 * Shares a few process-wide mutexes out as lanes: a caller takes any free one, else queues on one.
 */
#include "blocking_lanes.hpp"

#include <array>
#include <atomic>

namespace mirbex::shell::detail {

namespace {

std::array<common::async::Mutex, kBlockingLanes>& lanes() {
  static std::array<common::async::Mutex, kBlockingLanes> all;
  return all;
}

std::atomic<std::size_t> next_lane{0};

}  // namespace

boost::asio::awaitable<common::async::Mutex::Guard> blocking_lane() {
  for (auto& lane : lanes())
    if (auto held = lane.try_lock()) co_return std::move(*held);
  // Waiters are dealt out in rotation: with two lanes, tickets 0, 1, 2 queue on lanes 0, 1, 0.
  co_return co_await lanes()[next_lane.fetch_add(1, std::memory_order_relaxed) % kBlockingLanes].lock();
}

std::size_t blocking_lanes_held() {
  std::size_t held = 0;
  for (const auto& lane : lanes())
    if (lane.locked()) ++held;
  return held;
}

}  // namespace mirbex::shell::detail
