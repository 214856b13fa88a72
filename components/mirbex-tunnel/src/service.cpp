// The remote-control service: construction, start, shutdown, the state
// notifier and the readers of the state and the devices.

#include "mirbex/tunnel/service.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <type_traits>

#include "log.hpp"
#include "mirbex/common/async/within.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/tunnel/channel/session.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/remote/push_policy.hpp"
#include "service_removal.hpp"
#include "service_running.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

// ---- the notifier ----

StateNotifier::StateNotifier(std::shared_ptr<realtime::EventBroadcaster> events)
    : events_(std::move(events)),
      revision_(static_cast<std::uint64_t>(std::max<std::int64_t>(common::now_ms(), 0))) {}

void StateNotifier::now() {
  std::uint64_t current = revision_.load();
  std::uint64_t next = 0;
  do {
    next = current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
  } while (!revision_.compare_exchange_weak(current, next));
  if (!events_) return;
  Json data = Json::object();
  data["revision"] = next;
  events_->broadcast(api_types::WebSocketMessage{"tunnel.stateChanged", std::move(data), std::nullopt});
}

void StateNotifier::soon() { wake_.notify_one(); }

asio::awaitable<void> StateNotifier::pace() {
  asio::steady_timer rest(co_await asio::this_coro::executor);
  for (;;) {
    co_await wake_.notified();
    now();
    rest.expires_after(std::chrono::seconds(1));
    co_await rest.async_wait(asio::use_awaitable);
  }
}

std::optional<std::string> name_by_prefix(const std::vector<std::pair<std::string, std::string>>& items,
                                          std::string_view prefix) {
  if (prefix.empty()) return std::nullopt;
  const std::string* found = nullptr;
  for (const auto& [key, name] : items) {
    if (!std::string_view(key).starts_with(prefix)) continue;
    if (found != nullptr) return std::nullopt;
    found = &name;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::string_view reset_step_text(ResetStep step) {
  switch (step) {
    case ResetStep::Revoke:
      return "revoke";
    case ResetStep::RemoveDevices:
      return "remove_devices";
    case ResetStep::NewKey:
      break;
  }
  return "new_key";
}

// ---- construction ----

namespace {

bool is_version_number(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  if (text.front() < '0' || text.front() > '9') return false;
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// From the kernel's random source, not OpenSSL's generator: the service is
// built at every start, on the way to serving, and the generator's set-up
// takes milliseconds.
std::string new_instance() {
  std::array<std::uint8_t, 8> bytes{};
  if (!common::try_os_random(bytes.data(), bytes.size())) return "t" + std::to_string(common::now_ms());
  return b64u::encode(bytes);
}

Availability availability_of(const std::optional<std::string>& host, bool has_key) {
  if (!host) return Unconfigured::NoRelayHost;
  auto parsed = RelayHost::parse(*host);
  if (!parsed) {
    common::log_event(*logger(), spdlog::level::err,
                      "the relay address of this build is not usable; remote control is unavailable",
                      {{"reason", std::string(relay_host_error_name(parsed.error()))}});
    return Unconfigured::BadRelayHost;
  }
  if (!has_key) return Unconfigured::NoAdminToken;
  return std::move(*parsed);
}

std::uint32_t saturate32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

asio::awaitable<void> watch_link(Supervisor supervisor, std::shared_ptr<StateNotifier> notifier) {
  LinkStatusWatch watch = supervisor.status();
  static_cast<void>(watch.get());
  for (;;) {
    bool changed = false;
    changed = co_await watch.changed();
    if (!changed) co_return;
    static_cast<void>(watch.get());
    notifier->now();
  }
}

// Push notices reach the relay over the supervisor's link while it is up.
class SupervisorOnlineLink final : public OnlineLink {
 public:
  explicit SupervisorOnlineLink(Supervisor supervisor) : supervisor_(std::move(supervisor)) {}
  std::optional<RelayHandle> online_now() const override { return supervisor_.online_now(); }

 private:
  Supervisor supervisor_;
};

// Puts the methods of `parts` in the table's order; false when they are not
// one method for each remote method.
bool in_table_order(rpc::RemoteParts& parts) {
  const auto& specs = rpc::builtin::remote_specs();
  if (parts.methods.size() != specs.size()) return false;
  std::vector<std::shared_ptr<const rpc::Method>> ordered(specs.size());
  for (auto& method : parts.methods) {
    if (!method) return false;
    const auto name = method->spec().name;
    const auto at =
        std::find_if(specs.begin(), specs.end(), [&](const auto& spec) { return spec.name == name; });
    if (at == specs.end()) return false;
    auto& slot = ordered[static_cast<std::size_t>(at - specs.begin())];
    if (slot) return false;
    slot = std::move(method);
  }
  parts.methods = std::move(ordered);
  return true;
}

// Keeps a promise of this start. The start runs once (its guard), so each is
// kept here only; one found kept already is logged, and the value kept first
// stays.
template <class T>
void keep_promise(common::Late<T>& promise, std::type_identity_t<std::shared_ptr<T>> value,
                  std::string_view what) {
  if (!promise.fulfil(std::move(value)))
    common::log_event(*logger(), spdlog::level::err, "a part of remote control was handed over twice",
                      {{"part", what}});
}

}  // namespace

std::string_view revoke_and_remove_text(RevokeAndRemove outcome) {
  return outcome == RevokeAndRemove::Notified ? "notified" : "removed";
}

TunnelService::TunnelService(TunnelConfig config, std::shared_ptr<const db::ITunnelRepository> repo,
                             std::shared_ptr<realtime::EventBroadcaster> events,
                             asio::any_io_executor executor, ServiceOptions options)
    : relay_(availability_of(config.relay_host, config.admin_token.has_value())),
      admin_token_(std::move(config.admin_token)),
      repo_(std::move(repo)),
      options_(std::move(options)),
      executor_(std::move(executor)) {
  if (is_version_number(config.version)) {
    version_ = std::move(config.version);
  } else {
    logger()->warn(
        "the backend's version is not a version number; devices are told the version of this build");
    version_ = std::string(kBuildVersion);
  }
  notifier_ = std::make_shared<StateNotifier>(std::move(events));
  instance_ = new_instance();
  identity_ = std::make_shared<const IdentityStore>(repo_, config.data_key);
  registry_ = std::make_shared<DeviceRegistry>(repo_, config.data_key);
  tasks_ = std::make_shared<common::async::TaskGroup>(executor_, "tunnel-service");
  auto notifier = notifier_;
  revoker_ = Revoker::create(
      registry_, [notifier] { notifier->now(); }, revoker_link_, *tasks_, options_.clock);
  allowances_ = std::make_shared<rpc::DeviceAllowances>(options_.clock);
  in_flight_ = std::make_shared<InFlight>();
  streams_ = remote::DeviceStreams::make(
      {executor_, tasks_, options_.clock, [notifier] { notifier->now(); }, push_driver_});
  leftovers_ =
      std::make_shared<RemoteLeftovers>(streams_->always_grants(), streams_->initiators(), leftover_port_);
}

TunnelService::~TunnelService() { tasks_->cancel_all(); }

std::shared_ptr<TunnelService> TunnelService::create(TunnelConfig config,
                                                     std::shared_ptr<const db::ITunnelRepository> repo,
                                                     std::shared_ptr<realtime::EventBroadcaster> events,
                                                     asio::any_io_executor executor) {
  return build(std::move(config), std::move(repo), std::move(events), std::move(executor), ServiceOptions{});
}

std::shared_ptr<TunnelService> TunnelService::build(TunnelConfig config,
                                                    std::shared_ptr<const db::ITunnelRepository> repo,
                                                    std::shared_ptr<realtime::EventBroadcaster> events,
                                                    asio::any_io_executor executor, ServiceOptions options) {
  return std::make_shared<TunnelService>(std::move(config), std::move(repo), std::move(events),
                                         std::move(executor), std::move(options));
}

std::shared_ptr<TunnelService::Running> TunnelService::running() const {
  std::lock_guard hold(running_mutex_);
  return running_;
}

bool TunnelService::is_running() const { return running() != nullptr; }

std::optional<Supervisor> TunnelService::supervisor() const {
  auto r = running();
  if (!r) return std::nullopt;
  return r->supervisor;
}

std::shared_ptr<Pairing> TunnelService::pairing() const {
  auto r = running();
  return r ? r->pairing : nullptr;
}

std::shared_ptr<ChannelManager> TunnelService::channels() const {
  auto r = running();
  return r ? r->channels : nullptr;
}

std::shared_ptr<rpc::Dispatcher> TunnelService::dispatcher() const {
  auto r = running();
  return r ? r->dispatcher : nullptr;
}

// ---- start and shutdown ----

asio::awaitable<void> TunnelService::start(TunnelStart with) {
  std::optional<rpc::RemoteParts> parts;
  if (with.workspaces || with.remote) {
    if (handed_.exchange(true)) {
      logger()->error(
          "remote control was started twice; the second start's workspaces and remote interface "
          "are dropped");
    } else {
      if (with.workspaces && !workspaces_->set(std::move(with.workspaces)))
        common::log_event(*logger(), spdlog::level::err, "a part of remote control was handed over twice",
                          {{"part", "the workspaces"}});
      if (with.remote && with.remote->leftover_port)
        keep_promise(*leftover_port_, with.remote->leftover_port, "the leftovers' port");
      parts = std::move(with.remote);
    }
  }
  const RelayHost* host = std::get_if<RelayHost>(&relay_);
  if (host == nullptr) co_return;
  if (started_.exchange(true)) co_return;

  std::expected<std::uint64_t, db::DbError> dropped;
  dropped = co_await repo_->delete_all_pending_devices();
  if (!dropped)
    common::log_event(*logger(), spdlog::level::err,
                      "unfinished pairings of an earlier run could not be dropped",
                      {{"error", dropped.error().text()}});
  else if (*dropped > 0)
    common::log_event(*logger(), spdlog::level::info, "dropped pairings that an earlier run did not finish",
                      {{"dropped", *dropped}});
  std::expected<std::uint64_t, db::DbError> retired;
  retired = co_await registry_->retire_removed();
  if (!retired)
    common::log_event(*logger(), spdlog::level::err,
                      "removed devices an earlier run left in the roster could not be taken out",
                      {{"error", retired.error().text()}});
  else if (*retired > 0)
    common::log_event(*logger(), spdlog::level::info,
                      "removed devices an earlier run left in the roster were taken out", {{"n", *retired}});

  std::shared_ptr<const RelayDialer> dialer;
  std::shared_ptr<Jitter> jitter;
  if (options_.dial) {
    dialer = options_.dial->dialer;
    jitter = options_.dial->jitter;
  } else {
    auto made = TlsDialer::create(*host);
    if (!made) {
      common::log_event(*logger(), spdlog::level::err,
                        "the connection to the relay cannot be set up; remote control stays off",
                        {{"error", made.error().display()}});
      co_return;
    }
    dialer = std::move(*made);
    jitter = std::make_shared<RandomJitter>();
  }

  auto notifier = notifier_;
  // What is made before what it waits for: the dispatcher before the
  // supervisor, the channels before the pairing window (the supervisor is
  // made over the channels, the window over the supervisor). Each waits
  // for a promise, kept below once the other side exists.
  auto supervisor_made = std::make_shared<common::Late<Supervisor>>();
  auto pairs = std::make_shared<common::Late<PairHandler>>();
  if (parts && !in_table_order(*parts)) {
    logger()->error(
        "the remote interface handed over is incomplete; devices reach the tunnel's own methods only");
    parts.reset();
  }
  std::shared_ptr<remote::ApprovalPort> approvals = parts ? parts->approvals : nullptr;

  auto method_deps = std::make_shared<rpc::TunnelMethodDeps>();
  method_deps->desktop_version = version_;
  method_deps->registry = registry_;
  method_deps->identity = identity_;
  method_deps->streams = streams_;
  method_deps->declare_roster = rpc::declare_through([supervisor_made]() -> std::optional<Supervisor> {
    auto made = supervisor_made->get();
    if (!made) return std::nullopt;
    return *made;
  });
  method_deps->allowances = allowances_;
  method_deps->on_change = [notifier] { notifier->now(); };
  method_deps->settle_forgotten = forget_settler(revoker_);
  method_deps->executor = executor_;
  method_deps->tasks = tasks_;
  method_deps->clock = options_.clock;
  auto dispatcher = rpc::production_dispatcher(executor_, std::move(method_deps), std::move(parts));

  ChannelHooks hooks;
  hooks.on_change = [notifier] { notifier->soon(); };
  hooks.pairs = pairs;
  auto channels = ChannelManager::create(registry_, dispatcher_session_handler(dispatcher), revoker_, *tasks_,
                                         options_.clock, std::move(hooks));
  SupervisorDeps deps;
  deps.config = LinkConfig{*host, version_, std::string(kPlatform)};
  deps.dialer = std::move(dialer);
  deps.identity = identity_;
  deps.registry = registry_;
  deps.sink = channels;
  deps.jitter = std::move(jitter);
  deps.on_change = [notifier] { notifier->soon(); };
  Supervisor supervisor = Supervisor::spawn(std::move(deps), executor_, *tasks_);
  keep_promise(*supervisor_made, std::make_shared<Supervisor>(supervisor), "the supervisor");
  keep_promise(*revoker_link_, std::make_shared<RevokerLink>(supervisor_roster(supervisor), channels),
               "the revoker's link");

  PairingDeps pairing_deps;
  pairing_deps.link = supervisor_pairing_link(supervisor);
  pairing_deps.registry = registry_;
  pairing_deps.identity = identity_;
  pairing_deps.relay_tag = host->tag();
  pairing_deps.on_change = [notifier] { notifier->now(); };
  pairing_deps.admit_handshake = [limiter = channels->handshake_limiter()] { return limiter->admit(); };
  pairing_deps.executor = executor_;
  pairing_deps.clock = options_.clock;
  auto pairing = Pairing::create(std::move(pairing_deps));
  std::weak_ptr<Pairing> weak_pairing = pairing;
  keep_promise(*pairs, pair_handler_from([weak_pairing](ChannelCtx ctx, ChannelInputReceiver inputs) {
    if (auto window = weak_pairing.lock())
      window->pair_channel_opened(ctx.relay, ctx.channel, ctx.device, ctx.identity, std::move(inputs));
  }),
               "the pairing window");

  common::async::TaskHandle state_task = tasks_->spawn(notifier_->pace(), "tunnel-state-pace");
  common::async::TaskHandle link_task = tasks_->spawn(watch_link(supervisor, notifier_), "tunnel-state-link");

  auto push = std::make_shared<RelayPush>(registry_, std::make_shared<SupervisorOnlineLink>(supervisor),
                                          options_.clock);
  keep_promise(*push_driver_,
               remote::PushDriver::make({executor_, tasks_, push, registry_, std::move(approvals),
                                         options_.clock, streams_->initiators()}),
               "the push driver");
  common::async::TaskHandle sweep_task = remote::start_sweeping(streams_, *tasks_);

  auto made = std::make_shared<Running>(Running{supervisor, std::move(dispatcher), std::move(channels),
                                                std::move(pairing), std::move(push), state_task, link_task,
                                                sweep_task});
  {
    std::lock_guard hold(running_mutex_);
    if (!running_) running_ = std::move(made);
  }
  logger()->info("remote control is set up");
}

asio::awaitable<void> TunnelService::shutdown(std::chrono::milliseconds grace) {
  bool drained = false;
  drained = co_await writes_->drain_within(grace);
  if (!drained)
    logger()->warn("remote control management operations were still running when the wait for them ended");
  auto r = running();
  if (!r) {
    std::vector<std::string> left;
    left = co_await tasks_->shutdown(std::chrono::seconds(1));
    co_return;
  }
  r->dispatcher->close_sections();
  co_await r->supervisor.shutdown(std::chrono::milliseconds(2000));
  r->state_task.cancel();
  r->link_task.cancel();
  r->sweep_task.cancel();
  bool closed = false;
  closed = co_await r->dispatcher->sections()->drain_within(std::chrono::seconds(5));
  if (!closed)
    common::log_event(*logger(), spdlog::level::warn,
                      "writes for devices were still being committed when the wait for them ended",
                      {{"left", r->dispatcher->sections()->running()}});
  bool flushed = false;
  flushed =
      co_await common::async::within(nullptr, std::chrono::milliseconds(2000), r->dispatcher->flush_audit());
  static_cast<void>(flushed);
  co_await r->pairing->shutdown(std::chrono::milliseconds(500));
  std::vector<std::string> left;
  left = co_await tasks_->shutdown(std::chrono::milliseconds(500));
  static_cast<void>(left);
}

// ---- the state and the devices ----

asio::awaitable<std::expected<TunnelSnapshot, TunnelError>> TunnelService::snapshot() const {
  TunnelSnapshot s;
  s.revision = notifier_->revision();
  std::expected<std::optional<db::TunnelEndpointRow>, db::DbError> row;
  row = co_await repo_->get_endpoint();
  if (!row) co_return std::unexpected(TunnelError::storage(std::move(row.error())));
  if (*row) {
    s.desktop_name = (*row)->desktop_name;
    s.enabled = (*row)->enabled;
  }
  std::expected<IdentityStore::Loaded, TunnelError> loaded;
  loaded = co_await identity_->load();
  if (loaded) {
    if (*loaded) s.desktop_id = (*loaded)->first->id;
  } else if (loaded.error().kind() == TunnelError::Kind::KeyUnreadable) {
    s.key_unreadable = true;
  } else {
    co_return std::unexpected(std::move(loaded.error()));
  }
  std::expected<std::vector<Device>, db::DbError> listed;
  listed = co_await registry_->list();
  if (!listed) co_return std::unexpected(TunnelError::storage(std::move(listed.error())));
  std::uint64_t active = 0;
  std::uint64_t in_roster = 0;
  for (const Device& d : *listed) {
    if (d.state == DeviceState::Active) ++active;
    if (d.in_roster && d.state != DeviceState::Pending) ++in_roster;
  }
  s.device_count = saturate32(active);
  s.roster_count = saturate32(in_roster);
  if (auto r = running()) {
    s.link = r->supervisor.status().get();
    s.pairing = r->pairing->phase();
    s.roster = r->supervisor.roster_state();
  }
  s.instance = instance_;
  if (const auto* reason = std::get_if<Unconfigured>(&relay_)) s.unavailable = *reason;
  co_return s;
}

asio::awaitable<std::expected<std::vector<DeviceView>, TunnelError>> TunnelService::devices() const {
  std::expected<std::vector<Device>, db::DbError> listed;
  listed = co_await registry_->list();
  if (!listed) co_return std::unexpected(TunnelError::storage(std::move(listed.error())));
  auto r = running();
  const std::uint64_t accepted = r ? r->supervisor.accepted_epoch() : 0;
  std::vector<DeviceView> views;
  views.reserve(listed->size());
  for (Device& d : *listed) {
    if (d.state == DeviceState::Pending) continue;
    DeviceView view;
    view.connected = r && r->channels->has_session(d.id);
    if (d.removed_by) {
      if (d.in_roster) {
        view.removal_pending = true;
      } else if (auto left = registry_->left_at_epoch(d.id)) {
        view.removal_pending = *left > accepted;
      }
    }
    view.device = std::move(d);
    views.push_back(std::move(view));
  }
  co_return views;
}

asio::awaitable<std::expected<DeviceView, TunnelError>> TunnelService::device(DeviceId id) const {
  std::expected<std::vector<DeviceView>, TunnelError> all;
  all = co_await devices();
  if (!all) co_return std::unexpected(std::move(all.error()));
  for (DeviceView& view : *all)
    if (view.device.id == id) co_return std::move(view);
  co_return std::unexpected(TunnelError::device_not_found());
}

}  // namespace mirbex::tunnel
