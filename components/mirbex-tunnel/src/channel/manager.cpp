#include "mirbex/tunnel/channel/manager.hpp"

#include <algorithm>
#include <boost/system/system_error.hpp>

#include "log.hpp"
#include "mirbex/tunnel/channel/handshake.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;

HandshakeLimiter::HandshakeLimiter(std::shared_ptr<common::async::Clock> clock)
    : clock_(std::move(clock)), bucket_(kRate, kCapacity, clock_->now()) {}

bool HandshakeLimiter::admit() {
  const auto now = clock_->now();
  std::lock_guard hold(mutex_);
  return bucket_.try_take(now);
}

double HandshakeLimiter::tokens() {
  const auto now = clock_->now();
  std::lock_guard hold(mutex_);
  bucket_.refill(now);
  return bucket_.tokens();
}

namespace {

class FunctionPairHandler final : public PairHandler {
 public:
  explicit FunctionPairHandler(std::function<void(ChannelCtx, ChannelInputReceiver)> opened)
      : opened_(std::move(opened)) {}
  asio::awaitable<void> serve(ChannelCtx ctx, ChannelInputReceiver inputs) override {
    if (opened_) opened_(std::move(ctx), std::move(inputs));
    co_return;
  }

 private:
  std::function<void(ChannelCtx, ChannelInputReceiver)> opened_;
};

}  // namespace

std::shared_ptr<PairHandler> pair_handler_from(std::function<void(ChannelCtx, ChannelInputReceiver)> opened) {
  return std::make_shared<FunctionPairHandler>(std::move(opened));
}

Registered::~Registered() {
  if (manager_) manager_->forget(serial_);
}

namespace {

bool channel_task_cancelled(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// A channel or pair task that failed is closed at the relay ("done"); its
// failure goes on to the task group, which logs it.
void close_after_failure(const ChannelCtx& ctx, const std::exception_ptr& failure) {
  if (channel_task_cancelled(failure)) return;
  (void)ctx.relay.try_close_channel(ctx.channel, "done");
}

SessionStart session_start(const Registered& registered, const ChannelCtx& ctx,
                           EstablishedChannel established) {
  const auto& manager = registered.manager();
  SessionStart start{ctx.relay,
                     ctx.channel,
                     ctx.device,
                     std::move(established.device),
                     registered.serial(),
                     established.version,
                     std::move(established.transport),
                     manager,
                     manager->session_handler(),
                     manager->notice_observer(),
                     ctx.clock};
  return start;
}

asio::awaitable<void> session_channel(Registered registered, ChannelCtx ctx, ChannelInputReceiver inputs,
                                      EndNoticeReceiver ends) {
  std::exception_ptr failure;
  try {
    const auto& manager = registered.manager();
    std::optional<EstablishedChannel> established;
    established =
        co_await handshake::respond(ctx, manager->registry(), manager->notice_observer(), inputs, &ends);
    if (established) {
      auto start = session_start(registered, ctx, std::move(*established));
      established.reset();
      auto running = run_session(std::move(start), std::move(inputs), std::move(ends));
      co_await std::move(running);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The receivers go before the table entry, so that whoever hears the
  // channel ended finds its queues closed.
  inputs.close();
  ends.close();
  if (failure) {
    close_after_failure(ctx, failure);
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> pair_channel(std::shared_ptr<PairHandler> handler, ChannelCtx ctx,
                                   ChannelInputReceiver inputs) {
  std::exception_ptr failure;
  try {
    auto serving = handler->serve(ctx, std::move(inputs));
    co_await std::move(serving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    close_after_failure(ctx, failure);
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> refuse_pairing(RelayHandle relay, std::uint32_t channel) {
  std::string reason = "pairing_closed";
  co_await relay.close_channel(channel, std::move(reason));
}

}  // namespace

std::shared_ptr<ChannelManager> ChannelManager::create(std::shared_ptr<DeviceRegistry> registry,
                                                       std::shared_ptr<SessionHandler> sessions,
                                                       std::shared_ptr<NoticeObserver> notices,
                                                       common::async::TaskGroup& tasks,
                                                       std::shared_ptr<common::async::Clock> clock,
                                                       ChannelHooks hooks) {
  auto manager =
      std::make_shared<ChannelManager>(std::move(registry), std::move(sessions), std::move(notices), tasks,
                                       std::move(clock), std::move(hooks));
  std::weak_ptr<ChannelManager> weak = manager;
  manager->token_notices_ = TokenNotices::create(
      manager->registry_,
      [weak] {
        if (auto strong = weak.lock()) strong->run_on_change();
      },
      tasks, manager->clock_);
  return manager;
}

ChannelManager::ChannelManager(std::shared_ptr<DeviceRegistry> registry,
                               std::shared_ptr<SessionHandler> sessions,
                               std::shared_ptr<NoticeObserver> notices, common::async::TaskGroup& tasks,
                               std::shared_ptr<common::async::Clock> clock, ChannelHooks hooks)
    : registry_(std::move(registry)),
      sessions_(std::move(sessions)),
      notices_(std::move(notices)),
      tasks_(tasks),
      clock_(clock ? std::move(clock) : common::async::steady_clock_source()),
      handshakes_(std::make_shared<HandshakeLimiter>(clock_)),
      hooks_(std::move(hooks)) {}

ChannelManager::~ChannelManager() = default;

void ChannelManager::run_on_change() const {
  if (hooks_.on_change) hooks_.on_change();
}

bool ChannelManager::has_session(const DeviceId& device) const {
  std::lock_guard hold(established_mutex_);
  return established_.contains(device);
}

std::size_t ChannelManager::open_channels() const {
  std::lock_guard hold(table_mutex_);
  return table_.size();
}

asio::awaitable<void> ChannelManager::channels_ended(std::vector<DeviceId> devices) {
  auto self = shared_from_this();
  for (;;) {
    const auto seen = ended_.epoch();
    bool any = false;
    {
      std::lock_guard hold(table_mutex_);
      for (const auto& [serial, control] : table_) {
        if (std::find(devices.begin(), devices.end(), control.device) != devices.end()) {
          any = true;
          break;
        }
      }
    }
    if (!any) break;
    co_await ended_.wait(seen);
  }
}

bool ChannelManager::end_device_but(const DeviceId& device, std::optional<std::uint64_t> except,
                                    EndNotice notice) {
  bool found = false;
  {
    std::lock_guard hold(table_mutex_);
    for (const auto& [serial, control] : table_) {
      if (!(control.device == device) || (except && *except == serial)) continue;
      (void)control.end.try_send(notice);
      found = true;
    }
  }
  if (notice == EndNotice::Revoked && sessions_) sessions_->device_revoked(device);
  return found;
}

void ChannelManager::proved_key(const DeviceId& device, std::uint64_t serial) {
  std::size_t replaced = 0;
  {
    std::lock_guard hold(table_mutex_);
    auto it = table_.find(serial);
    if (it != table_.end()) it->second.proven = true;
    for (const auto& [other, control] : table_) {
      if (other == serial || !control.proven || !(control.device == device)) continue;
      (void)control.end.try_send(EndNotice::Replaced);
      ++replaced;
    }
  }
  if (replaced > 0) {
    const std::string dev = device.log();
    common::log_event(*logger(), spdlog::level::debug,
                      "a newer channel of the device is proven; ending the older",
                      {{"device", dev}, {"replaced", replaced}});
  }
}

void ChannelManager::established(const DeviceId& device) {
  established_count_.fetch_add(1);
  {
    std::lock_guard hold(established_mutex_);
    ++established_[device];
  }
  run_on_change();
}

void ChannelManager::no_longer_established(const DeviceId& device) {
  established_count_.fetch_sub(1);
  {
    std::lock_guard hold(established_mutex_);
    auto it = established_.find(device);
    if (it != established_.end()) {
      if (it->second > 1)
        --it->second;
      else
        established_.erase(it);
    }
  }
  run_on_change();
}

void ChannelManager::forget(std::uint64_t serial) {
  {
    std::lock_guard hold(table_mutex_);
    table_.erase(serial);
  }
  ended_.notify_all();
}

ChannelInputSender ChannelManager::opened(RelayHandle relay, std::uint32_t channel, DeviceId device,
                                          bool pair, SharedIdentity identity) {
  auto [tx, rx] = common::async::Channel<ChannelInput>::make(kChannelInputQueue);
  ChannelCtx ctx{std::move(relay), std::move(identity), handshakes_, device, channel, clock_};
  if (pair) {
    std::shared_ptr<PairHandler> handler = hooks_.pairs ? hooks_.pairs->get() : nullptr;
    if (handler) {
      tasks_.spawn(pair_channel(std::move(handler), std::move(ctx), std::move(rx)),
                   "tunnel-pair-channel-" + std::to_string(channel));
    } else {
      rx.close();
      tasks_.spawn(refuse_pairing(std::move(ctx.relay), channel),
                   "tunnel-pair-refused-" + std::to_string(channel));
    }
    return std::move(tx);
  }
  auto self = weak_from_this().lock();
  if (!self) {
    rx.close();
    return std::move(tx);
  }
  auto [end_tx, end_rx] = common::async::Channel<EndNotice>::make(kEndNoticeQueue);
  const std::uint64_t serial = next_serial_.fetch_add(1);
  {
    std::lock_guard hold(table_mutex_);
    table_.insert_or_assign(serial, Control{device, std::move(end_tx), false});
  }
  Registered registered(std::move(self), serial);
  tasks_.spawn(session_channel(std::move(registered), std::move(ctx), std::move(rx), std::move(end_rx)),
               "tunnel-channel-" + std::to_string(channel));
  return std::move(tx);
}

asio::awaitable<void> ChannelManager::shutdown() {
  auto self = shared_from_this();
  std::vector<std::uint64_t> serials;
  {
    std::lock_guard hold(table_mutex_);
    for (const auto& [serial, control] : table_) {
      (void)control.end.try_send(EndNotice::Shutdown);
      serials.push_back(serial);
    }
  }
  // Then one channel after another until each has ended.
  for (const auto serial : serials) {
    for (;;) {
      const auto seen = ended_.epoch();
      bool open = false;
      {
        std::lock_guard hold(table_mutex_);
        open = table_.contains(serial);
      }
      if (!open) break;
      co_await ended_.wait(seen);
    }
  }
}

asio::awaitable<bool> ChannelManager::peer_closed_by_itself(RelayHandle relay, std::uint32_t channel,
                                                            ChannelInputReceiver* inputs) {
  bool closed = false;
  closed = co_await handshake::peer_closed_by_itself(std::move(relay), channel, clock_, *inputs);
  co_return closed;
}

void ChannelManager::push_token_invalid(DeviceId device) { token_notices_->push_token_invalid(device); }

void ChannelManager::device_expired(DeviceId device) {
  (void)end_device_but(device, std::nullopt, EndNotice::Revoked);
}

}  // namespace mirbex::tunnel
