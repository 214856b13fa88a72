#pragma once
// The idempotency store of the running server: one record per device and
// key in the table tunnel_idem, kept 25 hours after it was answered, so a
// request answered before is replayed, even after a restart. In memory it
// keeps the claims this run made and has not settled: a claim neither held
// by a commit section nor settled runs out 60 seconds after it was made.
// Claims an earlier run left unfinished are deleted before this run's first
// claim.
//
//   auto store = std::make_shared<SqliteIdempotency>(repository);
//   dispatcher hooks: store
//   settling transaction: settle_idem_claim(conn, SqliteIdempotency::settle_row(commit, result));

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/db/repository/tunnel.hpp"
#include "mirbex/tunnel/rpc/commit.hpp"
#include "mirbex/tunnel/rpc/idempotency.hpp"

namespace mirbex::tunnel::rpc {

class SqliteIdempotency final : public IdempotencyStore {
 public:
  static constexpr std::chrono::seconds kClaimLife{60};
  static constexpr std::int64_t kKeepMs = 90'000'000;  // 25 hours
  static constexpr std::uint32_t kSweepEvery = 64;

  // `clock` gives the monotonic instants claims run out by (the steady
  // clock when none is given).
  explicit SqliteIdempotency(std::shared_ptr<const db::ITunnelRepository> repository,
                             std::shared_ptr<common::async::Clock> clock = nullptr);

  boost::asio::awaitable<Begun> begin(ClaimKey key) override;
  boost::asio::awaitable<std::expected<void, Unkept>> complete(ClaimKey key, ClaimId claim,
                                                               StoredOutcome outcome) override;
  void abandon(const ClaimKey& key, ClaimId claim) override;
  bool hold(const ClaimKey& key, ClaimId claim) override;
  void release(const ClaimKey& key, ClaimId claim) override;

  // The row that settles `commit`'s claim with `result`, for the
  // application's own transaction; touches neither the table nor memory.
  static db::TunnelIdemSettle settle_row(const Commit& commit, const Json& result);
  // Forgets the pending claim of the device and key if it is this one.
  void forget(const DeviceId& device, const IdemKey& key, ClaimId claim);
  // Pending claims (for tests and diagnostics).
  std::size_t pending_count() const;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point claimed_at;
    ClaimId claim;
    Digest digest{};
    bool held = false;
    bool abandoned = false;
  };
  using PendingKey = std::pair<DeviceId, IdemKey>;

  bool live(const Pending& p, std::chrono::steady_clock::time_point now) const;
  boost::asio::awaitable<bool> cleared();
  boost::asio::awaitable<void> sweep();

  std::shared_ptr<const db::ITunnelRepository> repository_;
  std::shared_ptr<common::async::Clock> clock_;
  mutable std::mutex mutex_;
  std::map<PendingKey, Pending> pending_;
  common::async::Mutex clearing_;
  common::async::TaskHandle clearing_task_;
  std::shared_ptr<std::atomic<bool>> clearing_result_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint32_t> claims_made_{0};
  std::atomic<bool> cleared_{false};
};

}  // namespace mirbex::tunnel::rpc
