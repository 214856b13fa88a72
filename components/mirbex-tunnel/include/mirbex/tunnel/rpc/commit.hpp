#pragma once
// Commit sections: the part of a remote write that causes its effect runs as
// a task nobody cancels, holds the request's idempotency claim and settles it
// exactly once, and is counted so that shutdown can wait for it.
//
//   auto commit = call.commit();                      // set by the job
//   Outcome out = co_await commit_section(call, *commit, write_it(...));
//
// The claim's settle state: 0 open, 1 taken by a section, 2 settled. Whoever
// moves it away from 0 decides what happens to the stored record.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/write_gate.hpp"
#include "mirbex/tunnel/rpc/audit.hpp"
#include "mirbex/tunnel/rpc/idempotency.hpp"

namespace mirbex::tunnel::rpc {

using Outcome = std::expected<Json, RpcError>;

class Commit {
 public:
  static constexpr std::uint8_t kOpen = 0;
  static constexpr std::uint8_t kTaken = 1;
  static constexpr std::uint8_t kSettled = 2;

  Commit(std::shared_ptr<IdempotencyStore> store, ClaimKey key, ClaimId claim)
      : store_(std::move(store)),
        key_(key),
        claim_(claim),
        settle_(std::make_shared<std::atomic<std::uint8_t>>(0)) {}

  // The application stored the outcome inside its own transaction.
  void mark_settled() const { settle_->store(kSettled); }
  // Compare-and-set of the settle state; true when it moved.
  bool move(std::uint8_t from, std::uint8_t to) const { return settle_->compare_exchange_strong(from, to); }
  std::uint8_t state() const { return settle_->load(); }

  // Settles the claim with the store (the section's task only).
  boost::asio::awaitable<void> finish(Outcome outcome) const;

  const std::shared_ptr<IdempotencyStore>& store() const { return store_; }
  const ClaimKey& key() const { return key_; }
  ClaimId claim() const { return claim_; }

 private:
  std::shared_ptr<IdempotencyStore> store_;
  ClaimKey key_;
  ClaimId claim_;
  std::shared_ptr<std::atomic<std::uint8_t>> settle_;
};

// The audit object of a call, shared by the call, its job and its sections.
struct AuditCell {
  mutable std::mutex mutex;
  AuditObject object;
  AuditObject get() const {
    std::lock_guard lock(mutex);
    return object;
  }
  void set(AuditObject o) {
    std::lock_guard lock(mutex);
    object = std::move(o);
  }
};

// What audits a call whose outcome nobody collected.
struct CommitTrail {
  std::shared_ptr<Audit> audit;
  DeviceId device;
  std::string_view method;
  std::shared_ptr<AuditCell> object;

  void committed(const Outcome& outcome) const;
};

// The commit sections of one dispatcher: counted while they run, refused
// once shutdown closed them. Each running section holds the write gate
// shared; shutdown drains it within its bound.
class Tally {
 public:
  // A running section's place; lowers the count when it goes.
  class Running {
   public:
    Running() = default;
    Running(std::shared_ptr<Tally> tally, common::async::WriteGate::SharedHold hold)
        : tally_(std::move(tally)), hold_(std::move(hold)) {}
    Running(Running&&) noexcept = default;
    Running& operator=(Running&&) noexcept = default;
    ~Running();

   private:
    std::shared_ptr<Tally> tally_;
    common::async::WriteGate::SharedHold hold_;
  };

  Tally() = default;
  // A place, or none once closed.
  static boost::asio::awaitable<std::optional<Running>> enter(std::shared_ptr<Tally> tally);
  // No section begins after this.
  void close();
  bool closed() const;
  std::uint64_t running() const;
  // Waits within `limit` for the sections under way; false when time ran out.
  boost::asio::awaitable<bool> drain_within(std::chrono::steady_clock::duration limit);

 private:
  friend class Running;
  bool admit();
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t running_ = 0;
  common::async::WriteGate gate_;
};

}  // namespace mirbex::tunnel::rpc
