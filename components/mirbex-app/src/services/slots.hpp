#pragma once
// The parts of the service container that the graceful shutdown reaches, in
// the least shape the shutdown needs; the services that own them grow here.
//
//   TunnelService                    remote control; stopped within 15 s
//   MarketRefreshSlot                the marketplace refresh task; stopped within 5 s
//   AssistantWritesSlot              assistant writes in flight; awaited at most 5 s

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace mirbex::app {

// Remote control. Not running unless configured and started at start-up.
class TunnelService {
 public:
  bool is_running() const { return false; }
  // Returns at once when remote control is not running.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);
};

// A running marketplace refresh task.
class MarketRefreshTask {
 public:
  virtual ~MarketRefreshTask() = default;
  // Signals the task to stop, waits at most `limit`, then aborts it and waits
  // for the abort.
  virtual boost::asio::awaitable<void> shutdown_within(std::chrono::milliseconds limit) = 0;
};

class MarketRefreshSlot {
 public:
  // Replaces (and so releases) the task held before.
  void put(std::shared_ptr<MarketRefreshTask> task);
  // Takes the task out and stops it within 5 s; nothing when empty.
  boost::asio::awaitable<void> stop();

 private:
  std::mutex mutex_;
  std::shared_ptr<MarketRefreshTask> task_;
};

// The assistant service's write gate: writes hold it shared while they run.
class AssistantWriteGate {
 public:
  virtual ~AssistantWriteGate() = default;
  // Takes the gate exclusively within `limit` and releases it at once; false
  // when the time ran out first.
  virtual boost::asio::awaitable<bool> drain_within(std::chrono::milliseconds limit) = 0;
};

class AssistantWritesSlot {
 public:
  void put(std::shared_ptr<AssistantWriteGate> gate);
  // Waits at most 5 s for the writes in flight; logs when one is cut short.
  // The slot keeps its handle.
  boost::asio::awaitable<void> finish();

 private:
  std::mutex mutex_;
  std::shared_ptr<AssistantWriteGate> gate_;
};

}  // namespace mirbex::app
