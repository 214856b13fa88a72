#include "serving.hpp"

#include "log.hpp"
#include "mirbex/common/async/unless_stopped.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr auto kDeclareSpacing = seconds(2);
constexpr auto kOffShutdown = seconds(2);
constexpr auto kCloseWait = seconds(1);
constexpr auto kRetry = seconds(30);
constexpr std::uint32_t kMaxFailures = 5;

std::string_view failed_code(const Declared& result) {
  if (!result.devices) return "storage";
  const auto& e = result.outcome.error();
  switch (e.kind) {
    case RequestError::Kind::Offline:
      return "offline";
    case RequestError::Kind::Timeout:
      return "timeout";
    case RequestError::Kind::Busy:
      return "busy";
    case RequestError::Kind::TooLarge:
      return "too_large";
    case RequestError::Kind::Refused:
      return err_code_text(e.code);
  }
  return "offline";
}

std::string_view closed_reason_text(ClosedReason reason) {
  static constexpr std::string_view kNames[] = {"peer_closed",      "peer_gone",      "replaced",
                                                "not_paired",       "slow_consumer",  "quota_bytes",
                                                "relay_shutdown",   "done",           "handshake_timeout",
                                                "handshake_failed", "protocol_error", "decrypt_failed",
                                                "pairing_closed",   "other"};
  return kNames[static_cast<int>(reason)];
}

// The sink's shutdown, or `limit` on the supervisor's clock, whichever is first.
asio::awaitable<void> sink_shutdown(std::shared_ptr<ChannelSink> sink) { co_await sink->shutdown(); }

}  // namespace

std::string request_error_text(const RequestError& error) {
  switch (error.kind) {
    case RequestError::Kind::Offline:
      return "offline";
    case RequestError::Kind::Timeout:
      return "timeout";
    case RequestError::Kind::Busy:
      return "busy";
    case RequestError::Kind::TooLarge:
      return "too_large";
    case RequestError::Kind::Refused: {
      std::string out = "refused:" + std::string(err_code_text(error.code));
      if (error.retry_ms) out += " retry_ms:" + std::to_string(*error.retry_ms);
      return out;
    }
  }
  return "offline";
}

Serving::Serving(std::shared_ptr<Supervisor::Shared> shared, RelayHandle relay, SharedIdentity identity,
                 RelayLimits limits)
    : shared_(std::move(shared)),
      relay_(std::move(relay)),
      identity_(std::move(identity)),
      limits_(limits),
      saved_roster_(shared_->roster()) {}

Serving::~Serving() {
  declaration_task_.cancel();
  reading_task_.cancel();
}

void Serving::on_event(LinkEvent event) {
  if (auto* opened = std::get_if<link_event::ChannelOpened>(&event)) {
    std::erase_if(channels_, [](const auto& entry) { return entry.second.is_closed(); });
    const std::string device = opened->device.log();
    if (channels_.size() >= kMaxLinkChannels) {
      common::log_event(*logger(), spdlog::level::debug, "too many channels on this connection; refusing one",
                        {{"channel", opened->channel}, {"device", device}});
      close_channel(opened->channel);
      return;
    }
    const bool pair = opened->mode == ChannelMode::Pair;
    common::log_event(
        *logger(), spdlog::level::debug, "channel opened",
        {{"channel", opened->channel}, {"device", device}, {"mode", pair ? "pair" : "session"}});
    auto sender = shared_->deps.sink->opened(relay_, opened->channel, opened->device, pair, identity_);
    channels_.insert_or_assign(opened->channel, std::move(sender));
  } else if (auto* closed = std::get_if<link_event::ChannelClosed>(&event)) {
    const std::string reason(closed_reason_text(closed->reason));
    common::log_event(*logger(), spdlog::level::debug, "channel closed by the relay",
                      {{"channel", closed->channel}, {"reason", reason}});
    auto it = channels_.find(closed->channel);
    if (it == channels_.end()) return;
    (void)it->second.try_send(channel_input::Closed{closed->reason});
    channels_.erase(it);
  } else if (auto* data = std::get_if<link_event::Data>(&event)) {
    auto it = channels_.find(data->channel);
    if (it == channels_.end()) return;
    using TrySend = ChannelInputSender::TrySend;
    switch (it->second.try_send(channel_input::Data{std::move(data->bytes)})) {
      case TrySend::Sent:
        break;
      case TrySend::Full:
        common::log_event(*logger(), spdlog::level::debug, "a channel does not drain its frames; closing it",
                          {{"channel", data->channel}});
        channels_.erase(it);
        close_channel(data->channel);
        break;
      case TrySend::Closed:
        channels_.erase(it);
        break;
    }
  } else if (auto* invalid = std::get_if<link_event::PushTokenInvalid>(&event)) {
    shared_->deps.sink->push_token_invalid(invalid->device);
  }
}

void Serving::close_channel(std::uint32_t channel) {
  if (relay_.try_close_channel(channel, "protocol_error") ==
      common::async::Channel<Command>::Sender::TrySend::Full) {
    common::log_event(*logger(), spdlog::level::debug,
                      "the connection is not writing; a channel was not closed at the relay",
                      {{"channel", channel}});
  }
}

void Serving::queue_sync(SyncReply reply) {
  queued_.push_back(std::move(reply));
  declaration_wanted_ = true;
}

void Serving::on_declared(Declared result) {
  for (auto& waiter : waiters_) waiter.send(result.outcome);
  waiters_.clear();
  if (closing_at_) return;
  if (result.devices) sent_count_ = result.devices;
  const bool ok = result.outcome.has_value();
  if (ok) {
    accepted_count_ = result.devices.value_or(0);
    failures_ = 0;
    reported_ = false;
    shared_->raise_accepted_epoch(result.epoch);
    {
      std::lock_guard hold(shared_->record_mutex);
      shared_->relay_record = std::make_pair(identity_->id, result.devices.value_or(0));
    }
    shared_->set_roster(RosterState{RosterState::Kind::Accepted, shared_->now_ms(), {}});
  } else {
    const auto& e = result.outcome.error();
    // (A flag beside the wait, not an optional one: GCC 12's optimiser
    // takes the optional's value for unset where it is read.)
    bool retrying = false;
    milliseconds retry{0};
    switch (e.kind) {
      case RequestError::Kind::Refused:
        if (e.code == ErrCode::RateLimited) {
          retry =
              std::max<milliseconds>(milliseconds(static_cast<std::int64_t>(e.retry_ms.value_or(0))), kRetry);
          retrying = true;
        }
        break;
      case RequestError::Kind::TooLarge:
        break;
      default:
        retry = kRetry;
        retrying = true;
        break;
    }
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    if (failures_ >= kMaxFailures) retrying = false;
    const std::string refusal = request_error_text(e);
    const std::string devices = result.devices ? std::to_string(*result.devices) : std::string("unread");
    if (retrying || reported_) {
      common::log_event(*logger(), spdlog::level::debug, "the relay did not take the device roster again",
                        {{"refusal", refusal}, {"devices", devices}});
      if (retrying) retry_at_ = now() + retry;
    } else {
      common::log_event(*logger(), spdlog::level::err, "the relay did not take the device roster",
                        {{"refusal", refusal}, {"devices", devices}});
      reported_ = true;
    }
    shared_->set_roster(RosterState{RosterState::Kind::Failed, shared_->now_ms(), failed_code(result)});
  }
  bool forced = false;
  bool sent_empty = false;
  if (!retry_at_) {
    forced = shared_->clear_forced.exchange(false);
    sent_empty = result.devices == std::size_t{0};
  }
  if (!since_ms_) since_ms_ = shared_->now_ms();
  LinkStatus online = LinkStatus::of(LinkStatus::Kind::Online);
  online.since_ms = *since_ms_;
  online.limits = limits_;
  online.roster_accepted = ok;
  shared_->set_status(online);
  if (forced || sent_empty || idle_pending_ || evaluate_again_) {
    evaluate_again_ = false;
    evaluate();
  }
}

void Serving::evaluate() {
  if (closing_at_) return;
  if (reading_) {
    evaluate_again_ = true;
    return;
  }
  if (shared_->retry_requested.exchange(false)) declaration_wanted_ = true;
  if (shared_->declare_soon.exchange(false) && !declare_at_) {
    const auto at = now();
    declare_at_ = last_start_ ? std::max(at, *last_start_ + kDeclareSpacing) : at;
  }
  next_reading_at_.reset();
  start_reading();
}

void Serving::start_reading() {
  reading_ = std::make_shared<Slot<Desired>>();
  auto reading = read_desired_within(shared_);
  reading_task_ = shared_->inner.spawn(
      fill_slot(std::move(reading), reading_, shared_->signal, Desired{Desired::Kind::Unreadable, nullptr}),
      "tunnel-settings-reading");
}

asio::awaitable<void> Serving::on_desired(Desired reading) {
  using K = Desired::Kind;
  if (closing_at_) co_return;
  if (reading.kind == K::Off || reading.kind == K::KeyUnreadable) {
    (void)co_await common::async::within(nullptr, kOffShutdown, sink_shutdown(shared_->deps.sink));
    close(LinkStatus::of(reading.kind == K::Off ? LinkStatus::Kind::Off : LinkStatus::Kind::KeyUnreadable));
    co_return;
  }
  if (declaration_) {
    if (evaluate_again_) {
      evaluate_again_ = false;
      evaluate();
    } else {
      evaluate_again_ = true;
    }
    co_return;
  }
  const bool idle_like = reading.kind == K::Idle || reading.kind == K::Clear;
  if (idle_like && evaluate_again_ && !idle_confirmed_) {
    idle_confirmed_ = true;
    evaluate_again_ = false;
    evaluate();
    co_return;
  }
  if (!idle_like) idle_confirmed_ = false;
  switch (reading.kind) {
    case K::Unreadable:
      next_reading_at_ = now() + kRereadUnreadable;
      break;
    case K::Link:
      if (reading.identity->id != identity_->id) {
        close(LinkStatus::of(LinkStatus::Kind::Connecting));
        co_return;
      }
      idle_pending_ = false;
      break;
    case K::Idle:
    case K::Clear:
      if (reading.kind == K::Clear && reading.identity->id != identity_->id) {
        close(LinkStatus::of(LinkStatus::Kind::Connecting));
        co_return;
      }
      if ((sent_count_ == std::size_t{0} && shared_->roster().kind == RosterState::Kind::Failed) ||
          accepted_count_ == std::size_t{0}) {
        close(LinkStatus::of(LinkStatus::Kind::Idle));
        co_return;
      }
      idle_pending_ = true;
      if (!(sent_count_ == std::size_t{0} && retry_at_)) {
        declaration_wanted_ = true;
        evaluate_again_ = true;
      }
      break;
    default:
      break;
  }
  if (evaluate_again_ && !declaration_wanted_) {
    evaluate_again_ = false;
    evaluate();
  }
}

void Serving::close(LinkStatus publish) {
  if (closing_at_) return;
  using TrySend = common::async::Channel<Command>::Sender::TrySend;
  closing_at_ = relay_.try_close() == TrySend::Full ? now() : now() + kCloseWait;
  if (declaration_) shared_->set_roster(saved_roster_);
  reading_task_.cancel();
  reading_.reset();
  shared_->set_current(std::nullopt);
  shared_->set_status(publish);
}

void Serving::start_declaration() {
  declaration_wanted_ = false;
  shared_->declare_soon.store(false);
  declare_at_.reset();
  retry_at_.reset();
  if (!keep_failures_) failures_ = 0;
  keep_failures_ = false;
  saved_roster_ = shared_->roster();
  shared_->set_roster(RosterState{RosterState::Kind::Pending, 0, {}});
  last_start_ = now();
  for (auto& q : queued_) waiters_.push_back(std::move(q));
  queued_.clear();
  declaration_ = std::make_shared<Slot<Declared>>();
  auto declaring = declare_roster(shared_->deps.registry, relay_);
  declaration_task_ =
      shared_->inner.spawn(fill_slot(std::move(declaring), declaration_, shared_->signal,
                                     Declared{std::nullopt, std::unexpected(RequestError{}), 0}),
                           "tunnel-roster-declaration");
}

asio::awaitable<void> Serving::step() {
  if (declaration_) {
    std::optional<Declared> result = declaration_->take();
    if (result) {
      declaration_.reset();
      on_declared(std::move(*result));
    }
  }
  if (reading_) {
    std::optional<Desired> got = reading_->take();
    if (got) {
      reading_.reset();
      co_await on_desired(std::move(*got));
    }
  }
  const auto at = now();
  if (!closing_at_) {
    if (next_reading_at_ && *next_reading_at_ <= at) {
      next_reading_at_.reset();
      evaluate();
    }
    if (declare_at_ && *declare_at_ <= at) {
      if (retry_at_) {
        declare_at_.reset();
      } else if (last_start_ && *last_start_ + kDeclareSpacing > at) {
        declare_at_ = *last_start_ + kDeclareSpacing;
      } else {
        declare_at_.reset();
        declaration_wanted_ = true;
        keep_failures_ = true;
      }
    }
    if (retry_at_ && *retry_at_ <= at) {
      retry_at_.reset();
      declaration_wanted_ = true;
      keep_failures_ = true;
    }
    if (declaration_wanted_ && !declaration_) start_declaration();
  }
}

std::optional<Instant> Serving::next_due() const {
  std::optional<Instant> due;
  auto consider = [&due](const std::optional<Instant>& at) {
    if (at && (!due || *at < *due)) due = at;
  };
  if (closing_at_) return closing_at_;
  consider(next_reading_at_);
  consider(declare_at_);
  consider(retry_at_);
  return due;
}

}  // namespace mirbex::tunnel
