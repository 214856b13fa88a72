// A pair channel's prompt: the desktop's side while the user decides and
// types the check code, then the pairing's commit and its answer.

#include "../log.hpp"
#include "channel_parts.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/crypto.hpp"

namespace mirbex::tunnel::pair_channel {

namespace {

// Builds the answer to the phone's pair.await. Outcomes without a case of their own, Denied and
// Interrupted among them, come out as rejected with the reason denied.
Json result_of(const PairingOutcome& outcome, const std::optional<std::string>& desktop_name) {
  using K = PairingOutcome::Kind;
  Json out = Json::object();
  const auto rejected = [&](std::string_view reason) {
    out["reason"] = std::string(reason);
    out["result"] = "rejected";
  };
  switch (outcome.kind) {
    case K::Accepted:
      out["result"] = "accepted";
      if (desktop_name && !desktop_name->empty()) out["desktop_name"] = *desktop_name;
      break;
    case K::CodeMismatch:
      rejected("code_mismatch");
      break;
    case K::TooManyDevices:
      rejected("too_many_devices");
      break;
    case K::RelayError:
      rejected("relay_error");
      break;
    case K::TimedOut:
      out["result"] = "timeout";
      break;
    default:
      rejected("denied");
      break;
  }
  return out;
}

// Whether `typed` is the code's six digits, with spaces anywhere.
bool code_matches(const Sas& code, std::string_view typed) {
  // Spaces are dropped and any other non-digit fails the match: 12 34 56 is compared as 123456,
  // while 12-34-56 is refused. The code's own digits are numbers and become characters first.
  std::string got;
  // Reserved at full length so that the text does not move while it grows and leave a copy behind
  // that wipe_text cannot reach.
  got.reserve(typed.size());
  bool plain = true;
  for (const char c : typed) {
    if (c == ' ') continue;
    if (c < '0' || c > '9') plain = false;
    got.push_back(c);
  }
  std::string expected;
  for (const auto d : code.digits()) expected.push_back(static_cast<char>('0' + d));
  const bool same = plain && common::constant_time_eq(got, expected);
  wipe_text(got);
  wipe_text(expected);
  return same;
}

// The desktop's side while the user decides.
class Prompt {
 public:
  Prompt(std::shared_ptr<Pairing> pairing, Wire& wire, Asked asked, LinkHold hold, std::uint64_t window,
         Bytes32 key, Sas code)
      : pairing_(std::move(pairing)),
        wire_(wire),
        asked_(std::move(asked)),
        hold_(std::move(hold)),
        window_(window),
        key_(key),
        code_(code) {}

  // Runs in two stages, told apart by answer_. While it is empty, decisions are served and the
  // time limits watched; once it is set, the loop waits for the phone's pair.await to carry it.
  // That request may also have come first, and then its id waits in awaiting_. After each thing
  // handled the loop looks again from the top.
  asio::awaitable<void> run(Instant deadline, common::async::Channel<Decision>::Receiver decisions) {
    bool queue_open = true;
    for (;;) {
      // Epochs before the looks, so that whatever comes after a look ends
      // the wait below. The waits take nothing: every value is taken by a
      // look, in the order of preference, and none is lost to a wait that
      // another one won.
      const auto input_seen = wire_.input().waits().epoch();
      const auto decisions_seen = answer_ ? 0 : decisions.waits().epoch();
      if (gone_) break;
      if (answer_ && awaiting_) {
        const bool answered = co_await wire_.answer(*awaiting_, *answer_);
        if (!answered) break;
        const bool closed = co_await wire_.closed_within(kCloseWithin);
        if (!closed) co_await wire_.end("done", "done");
        break;
      }
      // Decided, but the phone has not asked yet: the channel stays open for its pair.await, at
      // most until the deadline, and takes no more decisions.
      if (answer_ && !awaiting_) {
        if (queue_open) {
          queue_open = false;
          decisions.close();
        }
        if (wire_.now() >= deadline) {
          co_await wire_.end("done", "done");
          break;
        }
      }
      // Ready first, in order of preference.
      if (!answer_) {
        // Looked at ahead of the deadline, so a code that was queued as the time ran out is still
        // checked.
        if (auto got = decisions.try_recv()) {
          co_await on_decision(std::move(*got));
          continue;
        }
        // The sender lives in the claim, so a queue that ended without a decision means that the
        // claim was dropped elsewhere. The phone is told denied, and the pairing is not finished
        // from here.
        if (decisions.ended()) {
          answer_ = result_of(PairingOutcome::of(PairingOutcome::Kind::Denied), std::nullopt);
          continue;
        }
      }
      const auto now = wire_.now();
      if (now >= deadline) {
        if (!answer_) {
          answer_ = result_of(PairingOutcome::of(PairingOutcome::Kind::TimedOut), std::nullopt);
          pairing_->finish(window_, PairingOutcome::of(PairingOutcome::Kind::TimedOut));
        }
        continue;
      }
      const auto idle_at = wire_.last_record() + kIdleFor;
      if (now >= idle_at) {
        gone();
        co_await wire_.end("idle", "done");
        break;
      }
      if (auto got = wire_.input().try_recv()) {
        const bool went = co_await input_went(std::move(got));
        if (!went) break;
        continue;
      }
      if (wire_.input().ended()) {
        co_await input_went(std::nullopt);
        break;
      }
      // Whichever limit comes first ends the wait. With the last record 10 s into the prompt, the
      // 90 s of silence end at 100 s, ahead of the deadline at 120 s; a last record at 40 s gives
      // 130 s, and the deadline decides.
      const auto until = std::min(deadline, idle_at);
      if (!answer_) {
        co_await wire_.wait_for(&decisions.waits(), decisions_seen, &wire_.input().waits(), input_seen,
                                until);
      } else {
        co_await wire_.wait_for(&wire_.input().waits(), input_seen, until);
      }
    }
    decisions.close();
  }

 private:
  // One input; false when the prompt ends.
  asio::awaitable<bool> input_went(std::optional<ChannelInput> got) {
    const bool on = co_await on_input(std::move(got));
    if (!on) gone();
    co_return on;
  }

  // False means that the channel is over: the queue or the channel ended, an input other than data
  // came, or an answer could not be sent. A malformed request is answered and the prompt goes on.
  asio::awaitable<bool> on_input(std::optional<ChannelInput> got) {
    if (!got) co_return false;
    auto* data = std::get_if<channel_input::Data>(&*got);
    if (!data) co_return false;
    auto read = co_await wire_.read(std::move(data->bytes));
    if (std::holds_alternative<read_result::NothingYet>(read)) co_return true;
    if (std::holds_alternative<read_result::Ended>(read)) co_return false;
    if (auto* bad = std::get_if<read_result::BadRequest>(&read)) {
      co_return co_await wire_.answer_error(bad->id, rpc::RpcError::bad_request());
    }
    auto& request = std::get<rpc::Request>(read);
    const bool plain = request.params.empty() && !request.idem;
    if (request.method == "tunnel.ping") {
      if (!plain) co_return co_await wire_.answer_error(request.id, rpc::RpcError::bad_request());
      Json time = Json::object();
      time["time"] = Pairing::Access::deps(*pairing_).now_ms();
      co_return co_await wire_.answer(request.id, time);
    }
    if (request.method == "pair.await") {
      if (!plain) co_return co_await wire_.answer_error(request.id, rpc::RpcError::bad_request());
      // The first pair.await is not answered here: its id is kept, and run answers once there is a
      // result. A second one finds awaiting_ set and falls through to NotAllowed.
      if (!awaiting_) {
        awaiting_ = request.id;
        co_return true;
      }
    }
    co_return co_await wire_.answer_error(request.id, rpc::RpcError(rpc::ErrorCode::NotAllowed));
  }

  void gone() {
    gone_ = true;
    // With an answer set the outcome is already settled, and Interrupted must not be reported over
    // it.
    if (!answer_) pairing_->finish(window_, PairingOutcome::of(PairingOutcome::Kind::Interrupted));
  }

  void set_answer(const PairingOutcome& outcome, std::optional<std::string> name = std::nullopt) {
    answer_ = result_of(outcome, name);
  }

  asio::awaitable<void> on_decision(Decision got) {
    if (auto* code = std::get_if<decision::Code>(&got)) {
      co_await on_code(*code);
    } else if (auto* deny = std::get_if<decision::Deny>(&got)) {
      const auto outcome = PairingOutcome::of(PairingOutcome::Kind::Denied);
      set_answer(outcome);
      pairing_->finish(window_, outcome);
      deny->reply.send(true);
    } else {
      set_answer(PairingOutcome::of(PairingOutcome::Kind::Denied));
    }
  }

  // Each path sends one reply to the desktop. Each also leaves answer_ or gone_ set, except for a
  // wrong code with attempts left, so run does not go back to the decision queue after the claim
  // is dropped below.
  asio::awaitable<void> on_code(decision::Code& code) {
    using Reply = std::expected<CodeCheck, TunnelError>;
    if (!code_matches(code_, code.text)) {
      const auto left = wrong_code();
      code.reply.send(left ? Reply(CodeCheck{CodeCheck::Kind::Wrong, *left})
                           : Reply(CodeCheck{CodeCheck::Kind::Exhausted, 0}));
      co_return;
    }
    bool mine = false;
    {
      std::lock_guard hold(Pairing::Access::mutex(*pairing_));
      auto& inner = Pairing::Access::inner(*pairing_);
      // The right code counts only while the claim still stands. The step to Committing and the
      // drop of the claim share one lock, so no other holder of the mutex sees one without the
      // other.
      if (inner.number == window_ && inner.kind == PhaseKind::AwaitingCode) {
        inner.kind = PhaseKind::Committing;
        inner.claim.reset();
        mine = true;
      }
    }
    if (!mine) {
      set_answer(PairingOutcome::of(PairingOutcome::Kind::Denied));
      code.reply.send(Reply(std::unexpected(TunnelError::no_pairing())));
      co_return;
    }
    Pairing::Access::changed(*pairing_);
    // What the phone sent first is handled first.
    for (;;) {
      // The queue is emptied before the commit, so that a phone which has already left is not
      // added. The loop stops at an empty queue that is still open; an ended one counts as the
      // phone gone.
      auto queued = wire_.input().try_recv();
      bool ended = false;
      if (!queued) {
        ended = wire_.input().ended();
        if (!ended) break;
      }
      if (ended || !co_await on_input(std::move(queued))) {
        gone_ = true;
        if (!answer_) pairing_->finish(window_, PairingOutcome::of(PairingOutcome::Kind::Interrupted));
        code.reply.send(Reply(std::unexpected(TunnelError::no_pairing())));
        co_return;
      }
    }
    auto committed = co_await commit();
    if (committed) {
      auto outcome = PairingOutcome{PairingOutcome::Kind::Accepted, committed->first};
      set_answer(outcome, committed->second);
      pairing_->finish(window_, outcome);
      code.reply.send(Reply(CodeCheck{CodeCheck::Kind::Accepted, 0}));
      co_return;
    }
    // The phone learns a coarse reason: a full roster gives too_many_devices, invalid input gives
    // denied, and the rest, storage failures included, gives relay_error. The desktop's reply
    // carries the error itself.
    auto kind = PairingOutcome::Kind::RelayError;
    if (committed.error().kind() == TunnelError::Kind::RosterFull)
      kind = PairingOutcome::Kind::TooManyDevices;
    if (committed.error().kind() == TunnelError::Kind::InvalidInput) kind = PairingOutcome::Kind::Denied;
    set_answer(PairingOutcome::of(kind));
    pairing_->finish(window_, PairingOutcome::of(kind));
    code.reply.send(Reply(std::unexpected(committed.error())));
  }

  // The attempts left, or nothing after the last one.
  std::optional<std::uint8_t> wrong_code() {
    if (wrong_ < 255) ++wrong_;
    // With three attempts, the first wrong code leaves 2, the second 1 and the third 0, which ends
    // the pairing. The claim's attempts_left is a copy of this number.
    const std::uint8_t left = wrong_ >= kAttempts ? 0 : static_cast<std::uint8_t>(kAttempts - wrong_);
    common::log_event(*logger(), spdlog::level::info, "a wrong pairing code was entered",
                      {{"attempts_left", std::to_string(left)}});
    if (left > 0) {
      {
        std::lock_guard hold(Pairing::Access::mutex(*pairing_));
        auto& inner = Pairing::Access::inner(*pairing_);
        if (inner.number == window_ && inner.kind == PhaseKind::AwaitingCode && inner.claim) {
          inner.claim->attempts_left = left;
        }
      }
      Pairing::Access::changed(*pairing_);
      return left;
    }
    const auto outcome = PairingOutcome::of(PairingOutcome::Kind::CodeMismatch);
    set_answer(outcome);
    pairing_->finish(window_, outcome);
    return std::nullopt;
  }

  // Writes into shared storage and owns its link, so it refers to nothing in the Prompt or in the
  // caller's frame.
  static asio::awaitable<void> sync_into(
      std::shared_ptr<PairingLink> link,
      std::shared_ptr<std::optional<std::expected<void, RequestError>>> out) {
    std::expected<void, RequestError> synced;
    synced = co_await link->sync_roster();
    *out = std::move(synced);
  }

  static asio::awaitable<std::expected<void, RequestError>> declare(
      std::shared_ptr<PairingLink> link, std::shared_ptr<common::async::Clock> clock) {
    // Timeout stands unless sync_into wrote a result within the 10 s.
    std::expected<void, RequestError> out = std::unexpected(RequestError{RequestError::Kind::Timeout});
    auto synced = std::make_shared<std::optional<std::expected<void, RequestError>>>();
    (void)co_await common::async::within(std::move(clock), kDeclareWithin,
                                         sync_into(std::move(link), synced));
    if (*synced) out = std::move(**synced);
    co_return out;
  }

  static asio::awaitable<void> declare_in_background(std::shared_ptr<PairingLink> link,
                                                     std::shared_ptr<common::async::Clock> clock) {
    co_await declare(std::move(link), std::move(clock));
  }

  using Committed = std::expected<std::pair<DeviceId, std::optional<std::string>>, TunnelError>;

  // Adds the device as pending, declares the roster to the relay and then makes the device active,
  // so that it is not active before the declaration succeeded. A failure after the first step
  // tries to take the pending device out again.
  asio::awaitable<Committed> commit() {
    Committed out = std::unexpected(TunnelError::internal());
    const auto& deps = Pairing::Access::deps(*pairing_);
    const DeviceId id = device_id_of(key_);
    auto added = co_await deps.registry->add_pending(key_, asked_.device_name, asked_.platform,
                                                     asked_.platform, asked_.app_version);
    if (!added) {
      out = std::unexpected(added.error());
      co_return out;
    }
    auto declared = co_await declare(deps.link, deps.clock);
    std::optional<TunnelError> failure;
    if (declared) {
      auto moved = co_await deps.registry->transition(id, DeviceState::Pending, DeviceState::Active);
      if (moved && *moved) {
        std::optional<std::string> name;
        auto loaded = co_await deps.identity->load();
        // The device is active by now, so a name that cannot be loaded does not fail the pairing;
        // the answer goes without desktop_name.
        if (loaded && *loaded) name = (*loaded)->second.desktop_name;
        out = std::make_pair(id, std::move(name));
        co_return out;
      }
      failure = moved ? TunnelError::relay_refused("offline") : TunnelError::storage(moved.error());
    } else {
      failure = pairing_state::relay_failure(declared.error());
    }
    auto removed = co_await deps.registry->discard_pending(id);
    if (!removed) {
      common::log_event(*logger(), spdlog::level::err,
                        "a device whose pairing failed could not be removed; it is removed at the next start",
                        {{"device", id.log()}, {"error", removed.error().to_string()}});
    }
    // The relay may have taken the first declaration even where it timed out here, so the roster
    // is declared again after the removal. In the background, the phone's answer does not wait up
    // to 10 s more; the task owns its link and clock because the Prompt may be gone first.
    Pairing::Access::tasks(*pairing_).spawn(declare_in_background(deps.link, deps.clock),
                                            "tunnel-pair-declare");
    out = std::unexpected(*failure);
    co_return out;
  }

  std::shared_ptr<Pairing> pairing_;
  // The Wire belongs to serve_pair_channel, whose frame waits for the prompt and so outlives it.
  Wire& wire_;
  Asked asked_;
  // Not read here; it is kept so that the hold lasts as long as the prompt.
  LinkHold hold_;
  std::uint64_t window_;
  Bytes32 key_;
  Sas code_;
  std::optional<Json> answer_;
  std::optional<std::uint32_t> awaiting_;
  // Set when the phone is gone. run checks it at the top because on_code has no result to tell it
  // by.
  bool gone_ = false;
  std::uint8_t wrong_ = 0;
};

}  // namespace

asio::awaitable<void> prompt(std::shared_ptr<Pairing> pairing, Wire& wire, Asked asked, LinkHold hold,
                             std::uint64_t window, Bytes32 key, Sas code, Instant deadline,
                             common::async::Channel<Decision>::Receiver decisions) {
  Prompt prompt(std::move(pairing), wire, std::move(asked), std::move(hold), window, key, code);
  co_await prompt.run(deadline, std::move(decisions));
}

}  // namespace mirbex::tunnel::pair_channel
