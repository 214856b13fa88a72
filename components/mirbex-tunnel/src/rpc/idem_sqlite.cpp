/*
 * Keeps idempotency claims in the tunnel database, with a map of this run's open claims beside it.
 * begin first makes sure the last run's unfinished claims are cleared, then asks the map and after
 * that the database whether the key is new, answered, in use or bound to another request. A claim
 * can be held, released or abandoned in memory, and complete writes its outcome or deletes its
 * row. The mutex guards only the map and is never kept across a co_await, so entries are matched
 * by claim number again after each database call.
 */
#include "mirbex/tunnel/rpc/idem_sqlite.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "mirbex/common/timestamp.hpp"
#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

namespace {

// The database call takes a signed 64-bit number. Values above its maximum all become that maximum
// instead of turning negative.
std::int64_t clamp_claim(ClaimId id) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(id.value > kMax ? kMax : id.value);
}

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

std::string error_text(const db::DbError& e) { return e.to_string(); }

// The outcome text of a result: {"r":value}, or nothing when `text` is not JSON.
std::optional<std::string> result_outcome(std::string_view text) {
  auto value = common::json::parse(text);
  if (!value) return std::nullopt;
  std::string out = "{\"r\":";
  common::json::write(out, *value);
  out.push_back('}');
  return out;
}

// Only the code is kept; the field, the retry delay and the reference of the original error are
// not part of a replay.
std::string error_outcome(ErrorCode code) {
  std::string out = "{\"e\":";
  common::json::write_string(out, as_str(code));
  out.push_back('}');
  return out;
}

// The stored answer of a done row, or nothing when it cannot be read.
std::optional<StoredAnswer> read_outcome(std::string_view text) {
  auto value = common::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  // {"e":"expired"} gives the error Expired, and {"r":5} gives the result text "5". An error name
  // that the table does not know makes the record unreadable instead of passing for a result.
  if (auto e = value->find("e"); e != value->end() && e->is_string()) {
    auto code = parse_error_code(e->get_ref<const std::string&>());
    if (!code) return std::nullopt;
    return StoredAnswer::error(*code);
  }
  if (auto r = value->find("r"); r != value->end()) {
    std::string out;
    common::json::write(out, *r);
    return StoredAnswer::result(std::move(out));
  }
  return std::nullopt;
}

// Runs as a task of its own and holds shared pointers to all it uses, so it does not depend on the
// begin that started it. The outcome is left in result for whoever joins the task.
boost::asio::awaitable<void> clear_last_run(std::shared_ptr<const db::ITunnelRepository> repository,
                                            std::shared_ptr<std::atomic<bool>> result) {
  std::expected<std::uint64_t, db::DbError> cleared;
  cleared = co_await repository->idem_clear_unfinished();
  if (!cleared) {
    const std::string err = error_text(cleared.error());
    common::log_event(*rpc_logger(), spdlog::level::err,
                      "idempotency claims of the last run could not be cleared", {{"error", err}});
    result->store(false);
    co_return;
  }
  if (*cleared > 0) {
    common::log_event(*rpc_logger(), spdlog::level::info,
                      "idempotency claims the last run left unfinished were cleared",
                      {{"cleared", *cleared}});
  }
  result->store(true);
}

}  // namespace

SqliteIdempotency::SqliteIdempotency(std::shared_ptr<const db::ITunnelRepository> repository,
                                     std::shared_ptr<common::async::Clock> clock)
    : repository_(std::move(repository)),
      clock_(clock ? std::move(clock) : common::async::steady_clock_source()) {}

// A held claim stays live however old it is. One not held runs out as soon as its age reaches
// kClaimLife, and an abandoned one is never live.
bool SqliteIdempotency::live(const Pending& p, std::chrono::steady_clock::time_point now) const {
  if (p.abandoned) return false;
  return p.held || now - p.claimed_at < kClaimLife;
}

// Lets one caller at a time do the clearing, and the others wait for the lock. A success is
// remembered for good; after a failure the next begin tries again.
boost::asio::awaitable<bool> SqliteIdempotency::cleared() {
  if (cleared_.load()) co_return true;
  common::async::Mutex::Guard permit;
  permit = co_await clearing_.lock();
  // Another begin may have finished the clearing while this one waited for the lock.
  if (cleared_.load()) co_return true;
  // A valid handle here belongs to a begin that was cancelled while joining. Its task is joined
  // and no second one is started.
  if (!clearing_task_.valid()) {
    auto executor = co_await boost::asio::this_coro::executor;
    clearing_task_ =
        common::async::spawn(executor, clear_last_run(repository_, clearing_result_), "idempotency-clearing");
  }
  // Cancelled here, the task goes on and the next begin waits for it.
  co_await clearing_task_.join();
  // The finished task is dropped so that a later call after a failure starts a new one.
  clearing_task_ = common::async::TaskHandle();
  const bool ok = clearing_result_->load();
  if (ok) cleared_.store(true);
  co_return ok;
}

// Deletes the rows of claims that are abandoned or have run out, then the records older than the
// keeping time. Failures are only logged, so the begin that triggered the sweep goes on.
boost::asio::awaitable<void> SqliteIdempotency::sweep() {
  struct Collected {
    DeviceId device;
    IdemKey key;
    ClaimId claim;
  };
  std::vector<Collected> collected;
  {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    for (auto& [k, p] : pending_) {
      if (p.abandoned || (!p.held && now - p.claimed_at >= kClaimLife)) {
        // Marked under the lock, so hold refuses the claim from now on, while its row is being
        // deleted.
        p.abandoned = true;
        collected.push_back({k.first, k.second, p.claim});
      }
    }
  }
  std::optional<std::string> failure;
  for (const auto& c : collected) {
    std::expected<bool, db::DbError> done;
    done = co_await repository_->idem_abandon(c.device.text(), bytes_of(c.key), clamp_claim(c.claim));
    if (!done) {
      failure = error_text(done.error());
      // The claims not yet deleted stay in the map as abandoned, and the next sweep collects them
      // again.
      break;
    }
    // Goes by the claim number, so a newer claim made on the same key during the database call is
    // left alone.
    forget(c.device, c.key, c.claim);
  }
  if (!failure) {
    std::expected<std::uint64_t, db::DbError> swept;
    swept = co_await repository_->idem_sweep(common::now_ms(), kKeepMs);
    if (!swept) failure = error_text(swept.error());
  }
  if (failure) {
    common::log_event(*rpc_logger(), spdlog::level::err,
                      "idempotency claims and records that ran out could not be deleted",
                      {{"error", *failure}});
  }
}

// Answers with a fresh claim, a stored answer to replay, a conflict, a request in progress, or
// word that the store failed. Only a fresh claim adds a new entry to the map.
boost::asio::awaitable<Begun> SqliteIdempotency::begin(ClaimKey key) {
  bool ready = false;
  ready = co_await cleared();
  if (!ready) co_return Begun::unkept_by(Unkept::StoreFailed);

  const PendingKey pk{key.device, key.key};
  std::optional<ClaimId> run_out;
  int verdict = 0;  // 0 go on, 1 conflict, 2 in progress
  {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    auto it = pending_.find(pk);
    if (it != pending_.end()) {
      if (live(it->second, now)) {
        // The digest is compared first, so a different request under a live key is a conflict even
        // while the first is held. A live claim with the same digest that is not held gets no
        // verdict here and is left to the database.
        if (it->second.digest != key.digest) {
          verdict = 1;
        } else if (it->second.held) {
          verdict = 2;
        }
      } else {
        // The old claim's number is kept, because its row may still stand in the database. It is
        // passed to idem_begin as the stale claim.
        run_out = it->second.claim;
        pending_.erase(it);
      }
    }
  }
  if (verdict == 1) co_return Begun::conflict();
  if (verdict == 2) co_return Begun::in_progress();

  // fetch_add gives the count before the addition, so the very first claim sweeps, and then every
  // kSweepEvery-th one after it.
  if (claims_made_.fetch_add(1) % kSweepEvery == 0) co_await sweep();

  const ClaimId claim = ClaimId::fresh();
  std::optional<std::int64_t> stale;
  if (run_out) stale = clamp_claim(*run_out);
  std::expected<db::TunnelIdemBegin, db::DbError> answer;
  answer = co_await repository_->idem_begin(key.device.text(), bytes_of(key.key), bytes_of(key.digest),
                                            clamp_claim(claim), stale, common::now_ms(), kKeepMs);
  if (!answer) {
    const std::string err = error_text(answer.error());
    common::log_event(*rpc_logger(), spdlog::level::err, "an idempotency key could not be claimed",
                      {{"error", err}});
    if (run_out) {
      std::lock_guard lock(mutex_);
      // The entry was erased above, and without this the old claim's number would be lost. If
      // another begin has entered the key in the meantime, its entry stands.
      if (!pending_.contains(pk)) {
        pending_.emplace(pk, Pending{clock_->now(), *run_out, key.digest, false, true});
      }
    }
    co_return Begun::unkept_by(Unkept::StoreFailed);
  }
  switch (answer->kind) {
    case db::TunnelIdemBegin::Kind::Claimed: {
      std::lock_guard lock(mutex_);
      pending_.insert_or_assign(pk, Pending{clock_->now(), claim, key.digest, false, false});
      break;
    }
    case db::TunnelIdemBegin::Kind::Replay: {
      auto stored = read_outcome(answer->outcome);
      if (!stored) {
        rpc_logger()->error("a stored idempotency record cannot be read");
        co_return Begun::unkept_by(Unkept::StoreFailed);
      }
      co_return Begun::replay(std::move(*stored));
    }
    case db::TunnelIdemBegin::Kind::DigestMismatch:
      co_return Begun::conflict();
    case db::TunnelIdemBegin::Kind::InProgress:
      co_return Begun::in_progress();
  }
  co_return Begun::claimed(claim);
}

// The map entry is forgotten only after the database call succeeded. On a failure it stays, so the
// claim is still known here.
boost::asio::awaitable<std::expected<void, Unkept>> SqliteIdempotency::complete(ClaimKey key, ClaimId claim,
                                                                                StoredOutcome outcome) {
  const std::string device = key.device.text();
  std::optional<std::string> failure;
  if (outcome.kind == StoredOutcome::Kind::Abandon) {
    std::expected<bool, db::DbError> done;
    done = co_await repository_->idem_abandon(device, bytes_of(key.key), clamp_claim(claim));
    if (!done) failure = error_text(done.error());
  } else {
    std::optional<std::string> text;
    if (outcome.kind == StoredOutcome::Kind::Error) {
      text = error_outcome(outcome.code);
    } else {
      // The result is parsed and written anew, so text that is not JSON never becomes a stored
      // record.
      text = result_outcome(outcome.result);
      if (!text) {
        common::log_event(*rpc_logger(), spdlog::level::err,
                          "an idempotency outcome is not JSON; not written", {{"claim", clamp_claim(claim)}});
        co_return std::unexpected(Unkept::StoreFailed);
      }
    }
    db::TunnelIdemSettle settle{device,           bytes_of(key.key),  bytes_of(key.digest),
                                std::move(*text), clamp_claim(claim), common::now_ms()};
    std::expected<bool, db::DbError> done;
    done = co_await repository_->idem_complete(std::move(settle));
    if (!done) failure = error_text(done.error());
  }
  if (failure) {
    common::log_event(*rpc_logger(), spdlog::level::err, "an idempotency record could not be written",
                      {{"claim", clamp_claim(claim)}, {"error", *failure}});
    co_return std::unexpected(Unkept::StoreFailed);
  }
  forget(key.device, key.key, claim);
  co_return std::expected<void, Unkept>{};
}

// Only marks the entry and does not touch the database, so it can be called without waiting. The
// row goes with a later sweep, or the next begin on the key passes the claim on as stale. A held
// claim is not marked.
void SqliteIdempotency::abandon(const ClaimKey& key, ClaimId claim) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(PendingKey{key.device, key.key});
  if (it != pending_.end() && it->second.claim == claim && !it->second.abandoned && !it->second.held) {
    it->second.abandoned = true;
  }
}

// False means the claim is gone, replaced or abandoned, and the caller no longer owns the key. Age
// is not tested: a claim past its life can still be held until a sweep or a begin has taken it.
bool SqliteIdempotency::hold(const ClaimKey& key, ClaimId claim) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(PendingKey{key.device, key.key});
  if (it == pending_.end() || it->second.claim != claim || it->second.abandoned) return false;
  it->second.held = true;
  return true;
}

// The time of the claim is not renewed, so one that was held longer than kClaimLife counts as run
// out as soon as it is released.
void SqliteIdempotency::release(const ClaimKey& key, ClaimId claim) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(PendingKey{key.device, key.key});
  if (it != pending_.end() && it->second.claim == claim && !it->second.abandoned) it->second.held = false;
}

void SqliteIdempotency::forget(const DeviceId& device, const IdemKey& key, ClaimId claim) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(PendingKey{device, key});
  if (it != pending_.end() && it->second.claim == claim) pending_.erase(it);
}

std::size_t SqliteIdempotency::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// Only builds the row, in the same {"r":value} form that read_outcome expects. It writes nothing
// and leaves the map as it is.
db::TunnelIdemSettle SqliteIdempotency::settle_row(const Commit& commit, const Json& result) {
  std::string outcome = "{\"r\":";
  common::json::write(outcome, result);
  outcome.push_back('}');
  return db::TunnelIdemSettle{commit.key().device.text(),    bytes_of(commit.key().key),
                              bytes_of(commit.key().digest), std::move(outcome),
                              clamp_claim(commit.claim()),   common::now_ms()};
}

}  // namespace mirbex::tunnel::rpc
