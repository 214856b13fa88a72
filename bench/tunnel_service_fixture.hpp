// The remote-control service as the benchmarks of its management routes
// use it: a migrated database file, the service over it (aimed at a relay
// address, started or not), a number of stored devices, and its routes on a
// loopback server read through one kept-alive connection.
#pragma once

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/routes.hpp"
#include "mirbex/tunnel/service.hpp"

namespace mirbex::bench {

inline const std::string kTunnelBenchKey = "bench-management-key-0123456789-abcdefgh";

class TunnelServiceBench {
 public:
  // `relay`: the relay address ("relay.example" by default: never dialled
  // unless `start`).
  explicit TunnelServiceBench(std::string relay = "relay.example", bool start = false) {
    auto opened = db::init_database_staged(dir_.path / "mirbex-backend.db");
    database_.emplace(std::move(*opened));
    repo_ = std::make_shared<db::SqliteTunnelRepository>(*database_);
    key_.fill(3);
    tunnel::TunnelConfig config{"1.0.0", std::move(relay), tunnel::AdminToken::create(kTunnelBenchKey), key_};
    service_ = tunnel::TunnelService::create(std::move(config), repo_, nullptr, rt_.executor());
    if (start) rt_.block_on(service_->start());
    rt_.block_on(service_->enable(std::string("Desk"))).value();
    tunnel::TunnelRouterState route_state;
    route_state.service = service_;
    route_state.admin_token = service_->admin_token();
    route_state.workspaces = service_->workspace_cell();
    route_state.writes = service_->writes();
    route_state.executor = rt_.executor();
    auto router = std::make_shared<http::Router>();
    tunnel::tunnel_routes(router->group(route_state), route_state);
    router->layer(http::error_envelope_layer());
    // Port 0 lets the system pick a free port; the connection below reads the chosen one back from
    // local_endpoint, so it can be opened only after the bind.
    server_ = std::move(*http::Server::bind(rt_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}));
    server_->start(router);
    connection_.emplace(server_->local_endpoint().port());
  }
  ~TunnelServiceBench() {
    // Teardown runs against the direction of the requests: first the client, then the server whose
    // routes use the service, then the service. All of it needs rt_ still running.
    connection_.reset();
    rt_.block_on(server_->shutdown());
    rt_.block_on(service_->shutdown());
  }

  // `n` active devices, in one transaction.
  void add_devices(int n, int salt = 0) {
    tunnel::DeviceRegistry registry(repo_, key_);
    for (int i = 0; i < n; ++i) {
      tunnel::Bytes32 phone{};
      // The index is spread over two places so that keys stay distinct past 256 devices: i = 300
      // fills the key with 44 and puts 1 in byte 31. A repeated call needs another salt, or it
      // yields the same keys again.
      phone.fill(static_cast<std::uint8_t>(i));
      phone[31] = static_cast<std::uint8_t>(i >> 8);
      phone[30] = 0x5a;
      phone[29] = static_cast<std::uint8_t>(salt);
      rt_.block_on(registry.add_pending(phone, "Phone", "Phone", "ios", "1.0")).value();
      rt_.block_on(registry.transition(tunnel::device_id_of(phone), tunnel::DeviceState::Pending,
                                       tunnel::DeviceState::Active))
          .value();
    }
  }
  // `n` audit records, written by SQL in one statement.
  void add_audit(int n) {
    // The recursion counts 1 to n, so n = 3 gives times ending in 001, 002 and 003, rising with
    // insertion order. The first SELECT is unconditional, so n = 0 still writes one record.
    database_
        ->execute(
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
            "INSERT INTO tunnel_audit (at_ms, device_ref, method, access, outcome) "
            "SELECT 1700000000000 + i, 'AAAAAAAA', 'session.list', 'read', 'ok' FROM k",
            static_cast<std::int64_t>(n))
        .value();
  }

  http::testing::Reply request(const std::string& method, const std::string& target) {
    return connection_->request(method, target, {}, {{"x-mirbex-tunnel-admin", kTunnelBenchKey}});
  }

  common::async::Runtime& rt() { return rt_; }
  const std::shared_ptr<tunnel::TunnelService>& service() const { return service_; }

 private:
  // Declared first and so destroyed last, since the members below work on its executor. Likewise
  // dir_ precedes database_, which closes before the directory object goes.
  common::async::Runtime rt_{2};
  common::testing::TempDir dir_{"mirbex-tunnel-service-bench"};
  std::optional<db::Database> database_;
  std::shared_ptr<db::SqliteTunnelRepository> repo_;
  common::DataKey key_{};
  std::shared_ptr<tunnel::TunnelService> service_;
  std::unique_ptr<http::Server> server_;
  std::optional<http::testing::Connection> connection_;
};

// Times of one request each, as p50 and p99 counters (microseconds).
class Percentiles {
 public:
  template <class F>
  auto time(F&& f) {
    const auto begin = std::chrono::steady_clock::now();
    auto out = f();
    took_.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin)
            .count());
    return out;
  }
  template <class State>
  void report(State& state) {
    std::sort(took_.begin(), took_.end());
    if (took_.empty()) return;
    // Integer division keeps both indexes below the size: 100 samples give 50 and 99, 3 samples
    // give 1 and 2, so with few samples p99 is simply the slowest.
    state.counters["p50_us"] = static_cast<double>(took_[took_.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(took_[took_.size() * 99 / 100]) / 1000.0;
  }

 private:
  std::vector<std::int64_t> took_;
};

}  // namespace mirbex::bench
