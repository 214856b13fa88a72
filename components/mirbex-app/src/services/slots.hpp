#pragma once
// The parts of the service container that the graceful shutdown reaches, in
// the least shape the shutdown needs; the services that own them grow here.
//
//   ConversationRuntimeStateService  turn claims; the shutdown marks it first
//   TunnelService                    remote control; stopped within 15 s
//   MarketRefreshSlot                the marketplace refresh task; stopped within 5 s
//   AssistantWritesSlot              assistant writes in flight; awaited at most 5 s

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace mirbex::app {

// The process-wide state of conversation turns: which conversations hold a
// turn, and whether the runtime is shutting down (no new claims then).
class ConversationRuntimeStateService {
 public:
  // False once the runtime is shutting down or when the conversation holds a
  // turn already.
  bool try_claim_turn(const std::string& conversation_id);
  void release_turn(const std::string& conversation_id);
  bool is_shutting_down() const;
  // Refuses every later claim; returns the number of turns held now.
  std::uint64_t mark_shutting_down();

 private:
  mutable std::mutex mutex_;
  bool shutting_down_ = false;
  std::unordered_set<std::string> claimed_;
};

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
