// One admitted remote call, from the method's first step to its answer.

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/rpc/panics.hpp"
#include "mirbex/tunnel/rpc/section.hpp"
#include "rpc/dispatch_internal.hpp"
#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

namespace {

// The job's seat in its session: frees the in-flight slot, finishes the
// hello, and audits and abandons what a cancelled job leaves behind.
struct Place {
  std::shared_ptr<SessionState> state;
  Hooks hooks;
  std::shared_ptr<AuditCell> audit;
  RequestIdentity who;
  std::uint32_t id = 0;
  bool is_hello = false;
  bool released = false;
  bool reported = false;
  // Set from the moment a claim is granted until serve completes its record or finds that another
  // holder of the commit moved it first. The destructor abandons a record only through this field.
  std::optional<Commit> claim;

  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // The first outcome wins. The destructor reports a drop on every path, which has no effect once
  // serve has reported.
  void report(AuditOutcome outcome) {
    if (reported) return;
    reported = true;
    write_record(hooks, who, outcome, audit->get());
  }
  void release(bool ok) {
    std::lock_guard lock(state->mutex);
    state->in_flight.erase(id);
    if (is_hello) state->hello = ok ? 2 : 0;
    released = true;
  }
  // Runs after a normal end too, where the flags turn each part into nothing. After a cancellation
  // it audits a drop, abandons a claim that is still open and frees the slot. The move must
  // succeed first: if it fails, another holder has settled or taken the claim and the record is
  // not this job's to abandon.
  ~Place() {
    report(AuditOutcome::dropped());
    if (claim && claim->move(Commit::kOpen, Commit::kSettled))
      hooks.idempotency->abandon(claim->key(), claim->claim());
    if (!released) {
      std::lock_guard lock(state->mutex);
      state->in_flight.erase(id);
      if (is_hello && state->hello == 1) state->hello = 0;
    }
  }
};

// What the second step came to (neither: it ran out of time).
struct StepEnd {
  std::optional<Outcome> outcome;
  bool panicked = false;
};

// The outcome goes into a shared StepEnd rather than a return value, so the waiting side can read
// it, or find it empty, after the limit has ended the wait. Arguments are taken by value because
// the coroutine frame has to own them across suspensions.
boost::asio::awaitable<void> run_step(Accepted accepted, Call call, std::shared_ptr<StepEnd> end) {
  try {
    // The region covers just the call that creates the step and closes before the co_await: its
    // depth is counted per thread, and a suspended coroutine would leave that count raised for
    // whatever the thread runs next.
    Step step = [&] {
      panics::Region region;
      return accepted(std::move(call));
    }();
    Outcome out;
    out = co_await std::move(step);
    end->outcome = std::move(out);
  } catch (const boost::system::system_error& e) {
    // The call was cancelled (its limit, its session, a revocation): not a panic.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    // Any other system error is treated like an exception of the method. Inside a region, caught()
    // logs the place and leaves the message out.
    panics::Region region;
    panics::caught();
    end->panicked = true;
  } catch (...) {
    panics::Region region;
    panics::caught();
    end->panicked = true;
  }
}

boost::asio::awaitable<void> revoked_of(std::shared_ptr<Standing> standing, SessionKey key,
                                        std::uint32_t id) {
  co_await standing->revoked_for(key, id);
}

void log_failed(const Call& call, const RequestIdentity& who, const RpcError& error) {
  const std::string dev = call.device().log();
  common::log_event(*rpc_logger(), spdlog::level::err, "a remote call failed",
                    {{"channel", call.channel().channel},
                     {"device", dev},
                     {"method", who.method.value_or("")},
                     {"reference", static_cast<std::int64_t>(error.reference.value_or(0))}});
}

// Takes the call through its stages: first step, idempotency claim, second step, record, audit,
// answer, hooks. A cancellation can end it at a co_await, so whatever must be undone is kept in
// place, which lives in run_job's frame and outlasts this coroutine.
boost::asio::awaitable<void> serve(std::shared_ptr<JobStart> job, Place* place) {
  Call& call = job->call;
  const MethodTable::Entry& entry = *job->entry;
  std::optional<ClaimKey> claim_key;
  bool key_broken = false;
  if (call.idem()) {
    auto key = b64u::decode_exact<16>(*call.idem());
    if (key) {
      // The digest is computed here because the parameters are moved into the method's first step
      // further down.
      claim_key = ClaimKey{
          call.device(), idempotency::request_digest(call.device(), entry.name, job->params.members()), *key};
    } else {
      key_broken = true;
    }
  }

  // The answer: a result's bytes, or an error.
  std::optional<std::string> result_bytes;
  std::optional<RpcError> error;
  std::optional<StoredOutcome> stored;
  bool replayed = false;
  bool section_took = false;

  std::optional<Accepted> accepted_step;
  {
    panics::Region region;
    try {
      auto a = accepted(*entry.method, std::move(job->params));
      if (a) {
        accepted_step.emplace(std::move(*a));
      } else {
        error = a.error();
      }
    } catch (...) {
      panics::caught();
      error = RpcError::internal("the method panicked");
    }
  }

  // A malformed key is refused after the first step has accepted the parameters, so a parameter
  // error is the one reported when both are wrong.
  if (accepted_step && key_broken) {
    error = RpcError::bad_request();
    accepted_step.reset();
  }
  std::optional<StoredAnswer> replay;
  if (accepted_step && claim_key) {
    Begun begun;
    begun = co_await job->hooks.idempotency->begin(*claim_key);
    switch (begun.kind) {
      case Begun::Kind::Claimed: {
        Commit commit(job->hooks.idempotency, *claim_key, begun.claim);
        // Both sides get the commit: the place to abandon the record if the job is cancelled, the
        // call so that code in the second step can move it first.
        place->claim = commit;
        call.set_commit(commit, CommitTrail{job->hooks.audit, call.device(), entry.name, call.audit_cell()});
        break;
      }
      case Begun::Kind::Replay:
        replay = begun.answer;
        break;
      case Begun::Kind::Conflict:
        error = RpcError(ErrorCode::IdemConflict);
        break;
      case Begun::Kind::InProgress:
        error = RpcError::with_retry(ErrorCode::InProgress, 1000);
        break;
      case Begun::Kind::Unkept:
        error = RpcError::internal(
            begun.unkept == Unkept::StoreFailed
                ? "the idempotency store could not be asked"
                : "a method that takes an idempotency key was called, and there is no store "
                  "for the records");
        break;
    }
    // Without a fresh claim the second step must not run, or a repeated request would do its work
    // twice.
    if (begun.kind != Begun::Kind::Claimed) accepted_step.reset();
  }

  if (accepted_step) {
    auto end = std::make_shared<StepEnd>();
    // The step gets its own copy of the call, made after set_commit so that it carries the commit.
    auto stepping = run_step(std::move(*accepted_step), call, end);
    (void)co_await common::async::within(job->clock, job->limit, std::move(stepping));
    // Close the claim: whoever moves it away from open decides its record.
    if (place->claim && !place->claim->move(Commit::kOpen, Commit::kSettled)) {
      // The record now belongs to whoever moved the commit, so this job neither completes nor
      // abandons it.
      section_took = true;
      place->claim.reset();
    }
    const bool holds = place->claim.has_value();
    if (end->outcome) {
      if (*end->outcome) {
        std::string bytes = response_ok(call.id(), **end->outcome);
        if (bytes.size() > Dispatcher::kMaxAnswer) {
          const std::string dev = call.device().log();
          common::log_event(*rpc_logger(), spdlog::level::err, "a result over the message limit; not sent",
                            {{"channel", call.channel().channel},
                             {"device", dev},
                             {"method", entry.name},
                             {"bytes", bytes.size()}});
          error = RpcError(ErrorCode::TooLarge);
          if (holds) stored = StoredOutcome::of_error(ErrorCode::TooLarge);
        } else {
          result_bytes = std::move(bytes);
          if (holds) {
            auto text = result_text(**end->outcome);
            stored = text ? StoredOutcome::of_result(std::move(*text)) : StoredOutcome::abandon();
          }
        }
      } else {
        error = end->outcome->error();
        if (holds) stored = StoredOutcome::for_error(error->code);
      }
    } else if (end->panicked) {
      error = RpcError::internal("the method panicked");
      if (holds) stored = StoredOutcome::abandon();
    } else {
      overdue::report(entry.name, call.channel().channel, call.device());
      // With the claim taken by other code, the work may still complete after the limit, so the
      // caller is told to retry instead of being told it timed out.
      error = section_took ? RpcError::with_retry(ErrorCode::InProgress, 1000) : RpcError(ErrorCode::Timeout);
      if (holds) stored = StoredOutcome::abandon();
    }
  } else if (replay) {
    replayed = true;
    if (const auto* code = std::get_if<ErrorCode>(&replay->value)) {
      error = RpcError(*code);
    } else {
      auto value = common::json::parse(std::get<std::string>(replay->value));
      if (!value) {
        error = RpcError::internal("a stored idempotency record is not a result");
        replayed = false;
      } else {
        // The answer is rebuilt around this request's id, so its size is checked again: a result
        // that fitted under a short id can exceed the limit under a longer one.
        std::string bytes = response_ok(call.id(), *value);
        if (bytes.size() > Dispatcher::kMaxAnswer) {
          const std::string dev = call.device().log();
          common::log_event(*rpc_logger(), spdlog::level::debug,
                            "a repeated result over the message limit under this id; not sent",
                            {{"channel", call.channel().channel},
                             {"device", dev},
                             {"method", entry.name},
                             {"bytes", bytes.size()}});
          error = RpcError(ErrorCode::TooLarge);
        } else {
          result_bytes = std::move(bytes);
        }
      }
    }
  }

  if (error && error->code == ErrorCode::Internal) log_failed(call, job->identity, *error);
  if (place->claim) {
    const Commit claim = *place->claim;
    place->claim.reset();
    std::expected<void, Unkept> done;
    done = co_await job->hooks.idempotency->complete(claim.key(), claim.claim(),
                                                     stored.value_or(StoredOutcome::abandon()));
    if (!done) {
      const std::string dev = call.device().log();
      common::log_event(*rpc_logger(), spdlog::level::err, "an idempotency record could not be stored",
                        {{"channel", call.channel().channel}, {"device", dev}, {"method", entry.name}});
    }
  }
  // Tested before the error, because a replayed error code sets both and is audited as a replay.
  if (replayed) {
    place->report(AuditOutcome::replayed());
  } else if (error) {
    place->report(AuditOutcome::refused(error->code));
  } else if (call.unchanged()->load()) {
    place->report(AuditOutcome::unchanged());
  } else {
    place->report(AuditOutcome::ok());
  }

  // Without an error the bytes are dereferenced, so every branch above has to set one or the
  // other.
  std::string answer = error ? response_err(call.id(), *error) : std::move(*result_bytes);
  std::optional<Permit> permits;
  std::unique_ptr<OutboxSlot> slot;
  if (answer.size() > SessionOutbox::kSmall) {
    if (auto budget = job->work->answer_budget()) {
      // The request is capped at kAnswerBudget, so one oversized answer does not wait for more
      // permits than that figure.
      permits = co_await budget->acquire(std::min(answer.size(), kAnswerBudget));
    }
    slot = co_await job->outbox->reserve(answer.size());
  } else {
    slot = co_await job->outbox->reserve_small();
  }
  // The slot is freed and the hello finished before the answer is queued, so a client that reacts
  // to the answer at once does not meet its own old request.
  place->release(!error);
  bool sent = false;
  // The waits above may have let a revocation in, so the standing is read again. A covered call or
  // an empty slot sends nothing, and the hooks are told false.
  if (!call.standing()->value().covers(call.session_key(), call.id()) && slot) {
    slot->send(std::move(answer), std::move(permits));
    sent = true;
  }
  // The hooks run once the answer is queued and before the revocation close
  // is: what waits for that close (the settling of a forgotten device) is
  // in place before it can go out.
  call.hooks()->run(sent && !error);
  if (sent && !error && call.close_after_answer()->load()) job->outbox->close_revoked();
}

}  // namespace

boost::asio::awaitable<void> run_job(std::shared_ptr<JobStart> start) {
  // The session spawns the job while it holds its state's lock, and a spawn
  // from a thread of the job's executor starts the job at once. Through the
  // queue first: a job that needs no wait would otherwise take that lock
  // again to free its slot, and free it before the session recorded it.
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  Place place;
  place.state = start->state;
  place.hooks = start->hooks;
  place.audit = start->call.audit_cell();
  place.who = start->identity;
  place.id = start->call.id();
  place.is_hello = start->is_hello;
  // Declared after place and so destroyed first: on an early end the hooks run with false before
  // the slot is freed.
  AnswerHooks hooks(start->call.hooks());
  auto standing = start->call.standing();
  const SessionKey key = start->call.session_key();
  const std::uint32_t id = start->call.id();
  // A call already revoked does not start; leaving here still audits it as dropped and frees its
  // slot through place.
  if (standing->value().covers(key, id)) co_return;
  auto serving = serve(start, &place);
  auto revoked = revoked_of(standing, key, id);
  // A revocation that covers the call ends it.
  (void)co_await common::async::unless_stopped(std::move(serving), std::move(revoked));
}

// Warns on a method's first overdue call, then at most once per 60 seconds, with the number of
// calls since the last warning. Calls at 0, 10, 20 and 70 seconds give a warning with 1, two debug
// lines, then a warning with 3 (those at 10, 20 and 70).
void overdue::report(std::string_view method, std::uint32_t channel, const DeviceId& device,
                     std::chrono::steady_clock::time_point now) {
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::uint32_t count = 0;
  };
  static std::mutex overdue_mutex;
  static std::map<std::string, Entry, std::less<>> overdue_calls;
  std::optional<std::uint32_t> warn_calls;
  {
    std::lock_guard lock(overdue_mutex);
    auto it = overdue_calls.find(method);
    if (it == overdue_calls.end()) {
      overdue_calls.emplace(std::string(method), Entry{now, 0});
      warn_calls = 1;
    } else {
      const std::uint32_t n = it->second.count == std::numeric_limits<std::uint32_t>::max()
                                  ? it->second.count
                                  : it->second.count + 1;
      if (now - it->second.at >= std::chrono::seconds(60)) {
        it->second = Entry{now, 0};
        warn_calls = n;
      } else {
        it->second.count = n;
      }
    }
  }
  const std::string dev = device.log();
  if (warn_calls) {
    common::log_event(*rpc_logger(), spdlog::level::warn, "a remote call ran out of time",
                      {{"channel", channel}, {"device", dev}, {"method", method}, {"calls", *warn_calls}});
  } else {
    common::log_event(*rpc_logger(), spdlog::level::debug, "a remote call ran out of time",
                      {{"channel", channel}, {"device", dev}, {"method", method}});
  }
}

}  // namespace mirbex::tunnel::rpc
