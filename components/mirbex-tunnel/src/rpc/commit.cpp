/*
 * Runs the commit part of a write call as a task of its own, so that cancelling the request does
 * not cut it off halfway. commit_section passes the call's parts to start_section, which checks
 * the standing, enters the tally, takes the claim and spawns run_section. That awaits the body,
 * has Commit::finish store the outcome under the claim, and hands it back through a SectionSlot.
 * If the request is gone by then, the outcome goes to the audit trail instead. The tally counts
 * running sections and, once closed, admits no more.
 */
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/rpc/panics.hpp"
#include "mirbex/tunnel/rpc/section.hpp"
#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

namespace {

// JSON has no form for NaN or infinity, so result_text asks here first. In [1.5, {"a": inf}] the
// 1.5 passes, the object is descended into, and the infinity makes the whole value fail.
bool all_finite(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : v) {
        if (!all_finite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The one-shot hand-over of a section's outcome to its request.
struct SectionSlot {
  // Guards the outcome and both flags. Whichever of Sender::send and ~Collector locks second sees
  // what the first one did, so an outcome nobody took is audited by exactly one of them.
  std::mutex mutex;
  std::optional<Outcome> outcome;
  bool sent = false;           // the section finished (outcome set, or dropped)
  bool receiver_gone = false;  // the request stopped waiting
  common::async::Event ready;
};

// Marks the request gone when its wait is dropped before the outcome came;
// audits an outcome that arrived but was never taken.
struct Collector {
  std::shared_ptr<SectionSlot> slot;
  std::optional<CommitTrail> trail;
  bool taken = false;

  Collector(std::shared_ptr<SectionSlot> s, std::optional<CommitTrail> t)
      : slot(std::move(s)), trail(std::move(t)) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The outcome is moved out under the lock and audited after it, so the audit call does not run
  // with the slot locked.
  ~Collector() {
    if (taken || !slot) return;
    std::optional<Outcome> uncollected;
    {
      std::lock_guard lock(slot->mutex);
      slot->receiver_gone = true;
      if (slot->sent && slot->outcome) uncollected = std::move(slot->outcome);
    }
    if (uncollected && trail) trail->committed(*uncollected);
  }
};

// Sends the outcome when the section ends, or tells the request it was cancelled.
struct Sender {
  std::shared_ptr<SectionSlot> slot;
  std::optional<CommitTrail> trail;

  Sender(std::shared_ptr<SectionSlot> s, std::optional<CommitTrail> t)
      : slot(std::move(s)), trail(std::move(t)) {}
  // Leaves the source without a slot, so its destructor does nothing. Otherwise the sender moved
  // into run_section would signal a cancelled section as soon as the original was destroyed.
  Sender(Sender&& o) noexcept : slot(std::move(o.slot)), trail(std::move(o.trail)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void send(Outcome outcome) {
    bool gone = false;
    {
      std::lock_guard lock(slot->mutex);
      slot->sent = true;
      gone = slot->receiver_gone;
      // Moved only when the request still waits; otherwise the outcome must stay whole for the
      // audit below.
      if (!gone) slot->outcome = std::move(outcome);
    }
    if (gone && trail) trail->committed(outcome);
    slot->ready.set();
    // Tells the destructor that the result has been reported.
    slot.reset();
  }
  // Covers a section destroyed before it could send: the request is woken, finds no outcome and
  // answers that the section was cancelled.
  ~Sender() {
    if (!slot) return;
    {
      std::lock_guard lock(slot->mutex);
      slot->sent = true;
    }
    slot->ready.set();
  }
};

boost::asio::awaitable<void> run_section(Tally::Running running, std::shared_ptr<Work> work, Commit commit,
                                         Body body, Sender sender) {
  Outcome outcome = std::unexpected(RpcError(ErrorCode::Internal));
  bool panicked = false;
  // An exception from the body becomes an internal error instead of leaving the coroutine, so the
  // claim is still finished and the request still answered. The finish comes after the handler
  // because co_await is not allowed inside one.
  try {
    outcome = co_await std::move(body);
  } catch (...) {
    panics::Region region;
    panics::caught();
    panicked = true;
  }
  if (panicked) outcome = std::unexpected(RpcError::internal("a commit section panicked"));
  // Storing comes before handing over, so the request cannot answer while the store is still
  // working on the outcome. finish gets a copy; the original is needed for send.
  co_await commit.finish(outcome);
  sender.send(std::move(outcome));
  static_cast<void>(running);
  static_cast<void>(work);
}

// Each early return comes before the body has started, so a refusal here means that nothing of the
// section ran. After the spawn, the request only waits for the slot.
Step start_section(std::shared_ptr<Standing> standing, std::shared_ptr<Tally> tally,
                   std::shared_ptr<Work> work, std::optional<CommitTrail> trail, Commit commit, Body body) {
  if (standing && !standing->value().is_active()) co_return std::unexpected(RpcError(ErrorCode::NotAllowed));
  std::optional<Tally::Running> running;
  running = co_await Tally::enter(tally);
  if (!running) co_return std::unexpected(RpcError(ErrorCode::Busy));
  // Only one section can take a claim from open to taken; a second one on the same claim ends
  // here.
  if (!commit.move(Commit::kOpen, Commit::kTaken)) {
    co_return std::unexpected(RpcError::internal("a commit section was asked for on a claim that is taken"));
  }
  if (!commit.store()->hold(commit.key(), commit.claim())) {
    commit.mark_settled();
    co_return std::unexpected(RpcError::internal("the claim of a commit section was not there to be held"));
  }
  auto slot = std::make_shared<SectionSlot>();
  // Must exist before the wait, since its destructor is what notices that the request was dropped
  // while waiting.
  Collector collector(slot, trail);
  Sender sender(slot, trail);
  auto executor = co_await boost::asio::this_coro::executor;
  // The section is not the request's: its handle is kept while the request
  // waits, and dropping it (the request cancelled) does not stop it.
  // Shutdown waits for it through the tally.
  auto task = common::async::spawn(
      executor, run_section(std::move(*running), std::move(work), commit, std::move(body), std::move(sender)),
      "commit-section");
  co_await slot->ready.wait();
  static_cast<void>(task);
  std::optional<Outcome> got;
  {
    std::lock_guard lock(slot->mutex);
    got = std::move(slot->outcome);
    slot->outcome.reset();
  }
  // Set after the outcome is out of the slot, with no suspension in between, so the collector does
  // not audit an outcome the request has in hand.
  collector.taken = true;
  if (!got) co_return std::unexpected(RpcError::internal("a commit section was cancelled"));
  co_return std::move(*got);
}

}  // namespace

// Gives no text for a value with a non-finite number or for output that is not valid UTF-8.
// Commit::finish then abandons the claim instead of storing a result.
std::optional<std::string> result_text(const Json& value) {
  if (!all_finite(value)) return std::nullopt;
  std::string text;
  common::json::write(text, value);
  if (!common::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

Step commit_section(const Call& call, Commit commit, Body body) {
  return start_section(call.standing(), call.sections(), call.work(), call.trail(), std::move(commit),
                       std::move(body));
}

boost::asio::awaitable<void> Commit::finish(Outcome outcome) const {
  // Already settled: there is no outcome left to store, and only the hold is given back.
  if (state() == kSettled) {
    store_->release(key_, claim_);
    co_return;
  }
  StoredOutcome stored;
  if (outcome) {
    std::optional<std::string> text = result_text(*outcome);
    stored = text ? StoredOutcome::of_result(std::move(*text)) : StoredOutcome::abandon();
  } else {
    stored = StoredOutcome::for_error(outcome.error().code);
  }
  std::expected<void, Unkept> done;
  done = co_await store_->complete(key_, claim_, std::move(stored));
  if (!done) {
    const std::string device = key_.device.log();
    common::log_event(*method_logger(), spdlog::level::err,
                      "the outcome of a commit section could not be stored", {{"device", device}});
    store_->release(key_, claim_);
  }
  // Also reached when storing failed, after the hold was released, so a later finish does not try
  // to store again.
  settle_->store(kSettled);
}

// Does nothing without an audit, and records an empty object when none was set. A failed outcome
// is written as refused, with its error code.
void CommitTrail::committed(const Outcome& outcome) const {
  if (!audit) return;
  AuditRecord rec;
  rec.object = object ? object->get() : AuditObject{};
  rec.outcome = outcome ? AuditOutcome::committed() : AuditOutcome::refused(outcome.error().code);
  rec.at_ms = common::now_ms();
  rec.device = device;
  rec.method = method;
  rec.access = Access::Write;
  audit->record(rec);
}

// ---- Tally ----

Tally::Running::~Running() {
  if (!tally_) return;
  std::lock_guard lock(tally_->mutex_);
  // The test keeps the unsigned count from wrapping below zero.
  if (tally_->running_ > 0) --tally_->running_;
}

// The closed test and the count share one lock, so close() cannot slip between them.
bool Tally::admit() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++running_;
  return true;
}

// Waits for the gate first and tests for closing afterwards, so a close() during the wait is still
// seen. If refused, the result is empty and the shared hold ends with this coroutine.
boost::asio::awaitable<std::optional<Tally::Running>> Tally::enter(std::shared_ptr<Tally> tally) {
  common::async::WriteGate::SharedHold hold;
  hold = co_await tally->gate_.lock_shared();
  std::optional<Running> running;
  if (tally->admit()) running.emplace(tally, std::move(hold));
  co_return running;
}

void Tally::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool Tally::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t Tally::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Waits on the gate whose shared holds the Running objects carry, not on the running_ count.
boost::asio::awaitable<bool> Tally::drain_within(std::chrono::steady_clock::duration limit) {
  co_return co_await gate_.drain_within(limit);
}

}  // namespace mirbex::tunnel::rpc
