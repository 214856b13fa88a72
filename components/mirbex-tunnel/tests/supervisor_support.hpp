#pragma once
// The link supervisor assembled as the tunnel service assembles it: the
// identity store and the device registry on a real database file, the TLS
// dialer aimed at a relay of our own (or at a port nobody listens on), the
// closing channel sink, a clock that moves only when the test says and a
// jitter read from a table. The supervisor runs on a runtime thread of the
// fixture; the test waits for what it publishes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/tunnel/channel/manager.hpp"
#include "mirbex/tunnel/channel/sink.hpp"
#include "mirbex/tunnel/relay/supervisor.hpp"
#include "relay_standin.hpp"
#include "step_clock.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel::testing {

// Jitter values in turn; the last one again once they are used up.
class TableJitter final : public Jitter {
 public:
  explicit TableJitter(std::vector<double> values) : values_(values.begin(), values.end()) {}
  double next() override {
    std::lock_guard hold(mutex_);
    if (values_.size() > 1) {
      const double v = values_.front();
      values_.pop_front();
      return v;
    }
    return values_.empty() ? 1.0 : values_.front();
  }

 private:
  std::mutex mutex_;
  std::deque<double> values_;
};

inline common::DataKey supervisor_key() {
  common::DataKey key{};
  key.fill(9);
  return key;
}

inline Bytes32 phone_key(std::uint8_t b) {
  Bytes32 key{};
  key.fill(b);
  return key;
}

inline constexpr std::int64_t kWallStart = 1'700'000'000'000;

struct SupervisorOptions {
  std::optional<RelayScript> relay;  // none: nobody listens on the relay's port
  bool untrusted_certificate = false;
  std::vector<double> jitter{1.0};
  LinkTimings timings;
  bool link_on_clock = false;         // the links' limits and pings on the fixture's clock too
  std::shared_ptr<ChannelSink> sink;  // none: the closing sink
  // With a session handler the sink is the channel manager, on the
  // fixture's registry and task group, timed by a clock of its own.
  std::shared_ptr<SessionHandler> sessions;
  std::shared_ptr<NoticeObserver> observer;
  // The supervisor's roster-change callback (SupervisorDeps::on_change).
  std::function<void()> on_change;
};

class SupervisorFixture {
 public:
  explicit SupervisorFixture(SupervisorOptions options = {})
      : ca_(dir_.path / "ca", "localhost"), jitter_(std::make_shared<TableJitter>(options.jitter)) {
    std::filesystem::create_directories(dir_.path / "other");
    env_.set("SSL_CERT_FILE", ca_.ca_file().string());
    if (options.relay) {
      relay_.emplace(*options.relay);
      if (options.untrusted_certificate) other_ca_.emplace(dir_.path / "other", "localhost");
      front_.emplace(other_ca_ ? *other_ca_ : ca_, relay_->port());
      host_ = *RelayHost::parse("localhost:" + std::to_string(front_->port()));
    } else {
      std::uint16_t free_port = 0;
      {
        RelayStandIn probe(RelayScript{});
        free_port = probe.port();
      }
      host_ = *RelayHost::parse("localhost:" + std::to_string(free_port));
    }
    dialer_ = *TlsDialer::create(*host_);
    auto wall = [this] { return kWallStart + clock_->elapsed_ms(); };
    identity_ = std::make_shared<IdentityStore>(db_.repo(), supervisor_key(), wall);
    registry_ = std::make_shared<DeviceRegistry>(db_.repo(), supervisor_key(), wall);
    timings_ = options.timings;
    if (options.link_on_clock) timings_.clock = clock_;
    custom_sink_ = options.sink;
    on_change_ = std::move(options.on_change);
    if (options.sessions) {
      ChannelHooks hooks;
      hooks.pairs = pairs_;
      manager_ = ChannelManager::create(registry_, options.sessions, options.observer, tasks_, manager_clock_,
                                        std::move(hooks));
      custom_sink_ = manager_;
    }
    thread_ = std::thread([this] { io_.run(); });
  }

  ~SupervisorFixture() {
    stop();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  void start() {
    SupervisorDeps deps;
    deps.config = LinkConfig{*host_, "0.1", "linux"};
    deps.dialer = dialer_;
    deps.identity = identity_;
    deps.registry = registry_;
    deps.sink = custom_sink_ ? custom_sink_ : std::shared_ptr<ChannelSink>(sink_);
    deps.jitter = jitter_;
    deps.clock = clock_;
    deps.now_ms = [this] { return kWallStart + clock_->elapsed_ms(); };
    deps.timings = timings_;
    deps.on_change = on_change_;
    supervisor_.emplace(Supervisor::spawn(std::move(deps), io_.get_executor(), tasks_));
    watch_.emplace(supervisor_->status());
  }

  void stop() {
    if (!supervisor_ || stopped_) return;
    stopped_ = true;
    run(supervisor_->shutdown(std::chrono::milliseconds(2000)));
    run(tasks_.shutdown(std::chrono::seconds(60)));
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return mirbex::common::async::wait_on(io_, std::move(work));
  }

  // Remote control switched on: the desktop key made and stored.
  DesktopId enable() {
    desktop_ = run(identity_->enable()).value();
    return desktop_->id;
  }
  // The identity enable() made.
  const SharedIdentity& desktop() const { return desktop_; }
  // A device of the phone key `key`, paired and active (or in `status`).
  DeviceId add_key(const Bytes32& key, std::string_view status = "active") {
    EXPECT_TRUE(run(registry_->add_pending(key, "Phone", "Phone", "ios", "1.0")));
    const DeviceId id = device_id_of(key);
    if (status != "pending")
      sql("UPDATE tunnel_devices SET status = ? WHERE device_id = ?", std::string(status), id.text());
    return id;
  }
  DeviceId add_device(std::uint8_t b, std::string_view status = "active") {
    return add_key(phone_key(b), status);
  }
  template <class... A>
  void sql(std::string_view statement, const A&... args) {
    ASSERT_TRUE(db_.database().execute(statement, args...));
  }

  LinkStatus status() { return watch_->get(); }
  // Waits (60 s at most) until the published status satisfies `ok`.
  bool wait_status(const std::function<bool(const LinkStatus&)>& ok) {
    return common::testing::wait_until([&] { return ok(supervisor_->status().get()); });
  }
  bool wait_kind(LinkStatus::Kind kind) {
    return wait_status([kind](const LinkStatus& s) { return s.kind == kind; });
  }
  // Waits for a Waiting status other than `before`; the delay it names.
  std::optional<std::int64_t> next_waiting(const std::optional<LinkStatus>& before) {
    LinkStatus seen;
    const bool ok = wait_status([&](const LinkStatus& s) {
      seen = s;
      return s.kind == LinkStatus::Kind::Waiting && (!before || !(s == *before));
    });
    if (!ok) return std::nullopt;
    last_waiting_ = seen;
    return seen.retry_at_ms - (kWallStart + clock_->elapsed_ms());
  }
  const LinkStatus& last_waiting() const { return last_waiting_; }
  // Moves the clock on by `by` once a sleep ending then has begun.
  bool advance_to_sleep(std::chrono::milliseconds by) {
    const auto due = clock_->now() + by;
    const bool ok = common::testing::wait_until([&] { return clock_->sleeping_until(due); });
    EXPECT_TRUE(ok) << "no sleep ends " << by.count() << " ms from now";
    clock_->advance(by);
    return ok;
  }

  Supervisor& supervisor() { return *supervisor_; }
  StepClock& clock() { return *clock_; }
  ClosingChannelSink& sink() { return *sink_; }
  // With SupervisorOptions::sessions.
  ChannelManager& channel_manager() { return *manager_; }
  // The channel manager's promised pair handler.
  common::Late<PairHandler>& pair_handler() { return *pairs_; }
  StepClock& manager_clock() { return *manager_clock_; }
  DeviceRegistry& registry() { return *registry_; }
  const std::shared_ptr<DeviceRegistry>& registry_ptr() { return registry_; }
  const std::shared_ptr<IdentityStore>& identity_store() { return identity_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  RelayStandIn& relay() { return *relay_; }
  TunnelDb& db() { return db_; }
  const std::shared_ptr<db::SqliteTunnelRepository>& repo() { return db_.repo(); }

 private:
  common::testing::TempDir dir_{"mirbex-tunnel-supervisor"};
  TunnelDb db_;
  http::testing::TestCa ca_;
  std::optional<http::testing::TestCa> other_ca_;
  common::testing::ScopedEnv env_;
  std::optional<RelayStandIn> relay_;
  std::optional<http::testing::TlsFront> front_;
  std::optional<RelayHost> host_;
  std::shared_ptr<TlsDialer> dialer_;
  std::shared_ptr<IdentityStore> identity_;
  std::shared_ptr<DeviceRegistry> registry_;
  std::shared_ptr<ClosingChannelSink> sink_ = std::make_shared<ClosingChannelSink>();
  std::shared_ptr<ChannelSink> custom_sink_;
  std::shared_ptr<common::Late<PairHandler>> pairs_ = std::make_shared<common::Late<PairHandler>>();
  std::shared_ptr<ChannelManager> manager_;
  std::function<void()> on_change_;
  std::shared_ptr<StepClock> manager_clock_ = std::make_shared<StepClock>();
  SharedIdentity desktop_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::shared_ptr<TableJitter> jitter_;
  LinkTimings timings_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  common::async::TaskGroup tasks_{io_.get_executor(), "supervisor-test"};
  std::thread thread_;
  std::optional<Supervisor> supervisor_;
  std::optional<LinkStatusWatch> watch_;
  LinkStatus last_waiting_;
  bool stopped_ = false;
};

}  // namespace mirbex::tunnel::testing
