/*
 * Replaces the storage, delivery and audit ends of a remote call with in-memory objects, so that a
 * test can make calls and then look at what they left behind. The recording classes guard their
 * containers with a mutex and return copies, which lets a test read while other threads still
 * write. In the store a claim goes from begin to complete or abandon, with hold and release around
 * the stretch in which it may not be abandoned. In the outbox direct sends and slots both end in
 * push, the one place where messages are kept.
 */
#pragma once
// Stand-ins for the hooks of the remote-call framework: an audit that keeps
// its records, an in-memory idempotency store, an outbox that records what
// it was given, and a method built from a function.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/rpc/audit.hpp"
#include "mirbex/tunnel/rpc/idempotency.hpp"
#include "mirbex/tunnel/rpc/method.hpp"
#include "mirbex/tunnel/rpc/outbox_port.hpp"

namespace mirbex::tunnel::rpc::testing {

class RecordingAudit final : public Audit {
 public:
  void record(const AuditRecord& r) override {
    std::lock_guard lock(mutex_);
    // Outcome and method name are turned into owned strings, so these texts stay valid after the
    // caller's record is gone. A record without a method is kept with an empty name.
    Kept k{outcome_text(r.outcome), r.method ? std::string(*r.method) : std::string(), r.access, r.object};
    kept_.push_back(std::move(k));
  }
  struct Kept {
    std::string outcome;
    std::string method;
    Access access;
    AuditObject object;
  };
  std::vector<Kept> kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    // Reads through kept(), which locks and copies. Taking the mutex here as well would lock it
    // twice on one thread, which std::mutex does not allow.
    for (const auto& k : kept()) out.push_back(k.outcome);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;
};

// Claims and records in memory: enough to see who completes, abandons,
// holds and releases what.
class MemoryStore final : public IdempotencyStore {
 public:
  boost::asio::awaitable<Begun> begin(ClaimKey key) override {
    std::lock_guard lock(mutex_);
    // Entries are found by key.key alone; the device in the ClaimKey plays no part. An unknown key
    // gets a default entry with State::None, which is how a first request is recognised.
    auto& e = entries_[key.key];
    if (e.state == State::None) {
      e = Entry{State::Claimed, key.digest, ClaimId::fresh(), {}, false};
      co_return Begun::claimed(e.claim);
    }
    // The digest is compared before the state, so the same key with other content is a conflict
    // whether the first request is still running or already done.
    if (e.digest != key.digest) co_return Begun::conflict();
    if (e.state == State::Claimed) co_return Begun::in_progress();
    co_return Begun::replay(e.answer);
  }
  boost::asio::awaitable<std::expected<void, Unkept>> complete(ClaimKey key, ClaimId claim,
                                                               StoredOutcome outcome) override {
    std::lock_guard lock(mutex_);
    // Logged before any check, so the log counts calls, including those that fail or change
    // nothing.
    log_.push_back("complete");
    // The entry is left as it was: after a failed completion the claim is still pending and a
    // repeat gets in_progress.
    if (fail_complete) co_return std::unexpected(Unkept::StoreFailed);
    auto it = entries_.find(key.key);
    // A claim that was replaced, erased or already completed is no error: the call succeeds and
    // writes nothing. The held flag is not looked at, so a held claim can be completed.
    if (it == entries_.end() || it->second.claim != claim || it->second.state != State::Claimed)
      co_return std::expected<void, Unkept>{};
    if (outcome.kind == StoredOutcome::Kind::Abandon) {
      // With the entry gone, the next begin for this key claims it afresh instead of replaying.
      entries_.erase(it);
    } else {
      it->second.state = State::Done;
      it->second.answer = outcome.kind == StoredOutcome::Kind::Result ? StoredAnswer::result(outcome.result)
                                                                      : StoredAnswer::error(outcome.code);
    }
    co_return std::expected<void, Unkept>{};
  }
  void abandon(const ClaimKey& key, ClaimId claim) override {
    std::lock_guard lock(mutex_);
    log_.push_back("abandon");
    auto it = entries_.find(key.key);
    // Only the current, unfinished and unheld claim is erased; a late abandon therefore cannot
    // remove a stored answer or somebody else's claim.
    if (it != entries_.end() && it->second.claim == claim && it->second.state == State::Claimed &&
        !it->second.held) {
      entries_.erase(it);
    }
  }
  bool hold(const ClaimKey& key, ClaimId claim) override {
    std::lock_guard lock(mutex_);
    log_.push_back("hold");
    auto it = entries_.find(key.key);
    // False tells the caller that the claim is no longer its own or is already settled, so nothing
    // was held.
    if (it == entries_.end() || it->second.claim != claim || it->second.state != State::Claimed) return false;
    it->second.held = true;
    return true;
  }
  void release(const ClaimKey& key, ClaimId claim) override {
    std::lock_guard lock(mutex_);
    log_.push_back("release");
    auto it = entries_.find(key.key);
    if (it != entries_.end() && it->second.claim == claim) it->second.held = false;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::optional<StoredAnswer> answer_of(const IdemKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // An unknown key and a claim still in progress both give nullopt.
    if (it == entries_.end() || it->second.state != State::Done) return std::nullopt;
    return it->second.answer;
  }
  // Makes complete report StoreFailed. It is a plain bool outside the mutex, so set it before
  // completions can run on another thread.
  bool fail_complete = false;

 private:
  enum class State { None, Claimed, Done };
  struct Entry {
    State state = State::None;
    Digest digest{};
    ClaimId claim;
    StoredAnswer answer;
    bool held = false;
  };
  mutable std::mutex mutex_;
  std::map<IdemKey, Entry> entries_;
  std::vector<std::string> log_;
};

// A method from its spec and a first step.
class FnMethod final : public Method {
 public:
  using AcceptFn = std::function<std::expected<Accepted, RpcError>(Params&)>;
  FnMethod(MethodSpec spec, AcceptFn fn) : spec_(spec), fn_(std::move(fn)) {}
  MethodSpec spec() const override { return spec_; }
  std::expected<Accepted, RpcError> accept(Params& p) const override { return fn_(p); }

 private:
  MethodSpec spec_;
  AcceptFn fn_;
};

// An outbox that records what it was given; `full` refuses every offer.
class RecordingOutbox final : public SessionOutbox {
 public:
  class Slot final : public OutboxSlot {
   public:
    // The slot keeps a bare pointer, so the outbox must outlive the slots it gave out.
    explicit Slot(RecordingOutbox* box) : box_(box) {}
    void send(std::string bytes, std::optional<Permit> permits) override {
      // The permits are only counted, with 0 for none; they are not kept beyond this call.
      box_->push(std::move(bytes), permits ? permits->count() : 0);
    }

   private:
    RecordingOutbox* box_;
  };

  // When full, nothing is recorded; otherwise the comma expression pushes first and then yields
  // true. Direct sends count as 0 permits.
  bool try_send(std::string m) override { return full ? false : (push(std::move(m), 0), true); }
  bool try_send_small(std::string m) override { return full ? false : (push(std::move(m), 0), true); }
  boost::asio::awaitable<std::unique_ptr<OutboxSlot>> reserve(std::size_t) override {
    co_return std::make_unique<Slot>(this);
  }
  // Unlike reserve, this looks at `closed` and then gives a null slot, which the caller has to
  // check.
  boost::asio::awaitable<std::unique_ptr<OutboxSlot>> reserve_small() override {
    if (closed) co_return nullptr;
    co_return std::make_unique<Slot>(this);
  }
  // Reports the event as queued but stores nothing, so events do not show up in messages() or
  // count().
  Offer offer_event(std::string, EventClass) override { return Offer::Queued; }
  void close_revoked() override { revoked_close = true; }

  void push(std::string m, std::uint64_t permits) {
    // Both vectors grow under one lock, so permits_[i] belongs to messages_[i].
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(m));
    permits_.push_back(permits);
  }
  std::vector<std::uint64_t> permits() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t count() const { return messages().size(); }
  // Waits for the n-th message (1-based) and gives it.
  std::string nth(std::size_t n) const {
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. If the
    // message does not come, the test is marked failed and an empty string is returned instead of
    // reading past the end.
    EXPECT_TRUE(common::testing::wait_until([&] { return count() >= n; })) << "message " << n;
    auto m = messages();
    return m.size() >= n ? m[n - 1] : std::string();
  }

  std::atomic<bool> full{false};
  std::atomic<bool> revoked_close{false};
  // Answers of jobs find the outbox closed.
  std::atomic<bool> closed{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::uint64_t> permits_;
};

}  // namespace mirbex::tunnel::rpc::testing
