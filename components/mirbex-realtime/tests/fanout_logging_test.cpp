// Fan-out while standard output is a pipe nobody reads: logging must not
// slow serving or the fan-out. Runs in a child process of its own (a death
// test re-executes this program), whose standard output is a full pipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/realtime/manager.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"

namespace fanout_logging_test {

namespace asio = boost::asio;
using mirbex::Json;
using mirbex::api_types::WebSocketMessage;
using mirbex::common::testing::wait_until;
using mirbex::http::testing::WsClient;
using namespace mirbex::realtime;
using namespace std::chrono_literals;

const mirbex::common::ComponentLogger test_logger{"mirbex_realtime::test"};

// Makes standard output a pipe that is full and never read.
bool stdout_to_full_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, '.');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);  // the writer's next write would wait for good
  return ::dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO;  // fds[0] stays open, unread
}

// 50 clients receive 3,000 events each; 200 registered clients never take
// theirs, so each of them logs a back-pressure warning, and the publisher
// logs a warning with every event: far more lines than the log queue holds.
// Each event is published once every reader has all but the last 32, so
// that no reader's queue can overflow: every reader gets every event unless
// something holds the fan-out up.
void fan_out_with_stdout_never_read() {
  if (!stdout_to_full_pipe()) {
    std::fputs("no pipe\n", stderr);
    std::_Exit(2);
  }
  auto guard = mirbex::common::start_stdout_log({spdlog::level::info, 4096, std::chrono::milliseconds(200)});
  mirbex::common::async::Runtime rt(2);
  auto manager = std::make_shared<WebSocketManager>();
  auto state = std::make_shared<WsHandlerState>();
  state->manager = manager;
  state->router = std::make_shared<NoopMessageRouter>();
  state->token_validator = [](const std::string&) { return true; };
  state->token_extractor = [](const mirbex::http::Headers&) { return std::optional<std::string>("t"); };
  auto router = std::make_shared<mirbex::http::Router>();
  add_ws_route(*router, std::shared_ptr<const WsHandlerState>(state));
  auto server = std::move(*mirbex::http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}));
  server->start(router);

  constexpr int kReaders = 50;
  constexpr int kStalled = 200;
  constexpr int kEvents = 3000;
  constexpr int kWindow = 32;
  std::vector<OutboundReceiver> stalled;
  for (int i = 0; i < kStalled; ++i) {
    auto queue = make_outbound_queue();
    manager->add_client("stalled", std::move(queue.sender));
    stalled.push_back(std::move(queue.receiver));
  }
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kReaders; ++i)
    clients.push_back(std::make_unique<WsClient>(server->local_endpoint().port(), "/ws"));
  if (!wait_until([&] { return manager->client_count() == kReaders + kStalled; })) {
    std::fputs("clients did not register\n", stderr);
    std::_Exit(3);
  }
  std::vector<std::atomic<int>> received(kReaders);
  std::atomic<bool> out_of_order{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      for (int n = 0; n < kEvents; ++n) {
        auto frame = clients[static_cast<std::size_t>(i)]->receive();
        if (!frame || Json::parse(*frame).at("data").at("n") != n) {
          out_of_order = true;
          return;
        }
        received[static_cast<std::size_t>(i)].store(n + 1);
      }
    });
  }
  const auto slowest = [&] {
    int least = kEvents;
    for (const auto& r : received) least = std::min(least, r.load());
    return least;
  };
  bool kept_up = true;
  for (int n = 0; n < kEvents && kept_up; ++n) {
    kept_up = wait_until([&] { return slowest() >= n - kWindow || out_of_order; }, 60s) && !out_of_order;
    test_logger()->warn("publishing event n={}", n);
    manager->broadcast_all(WebSocketMessage::make("test.event", Json{{"n", n}}));
  }
  kept_up = kept_up && wait_until([&] { return slowest() == kEvents || out_of_order; }, 60s) && !out_of_order;
  if (!kept_up) {
    // The readers may wait for good: the process ends without them.
    std::fprintf(stderr, "fan-out stalled: the slowest reader got %d of %d events\n", slowest(), kEvents);
    std::_Exit(4);
  }
  for (auto& t : readers) t.join();
  clients.clear();
  rt.block_on(server->shutdown());
  std::fputs("all events delivered\n", stderr);
  std::_Exit(0);
}

TEST(FanOutLogging, StandardOutputNeverReadHoldsUpNeitherTheFanOutNorTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fan_out_with_stdout_never_read(), ::testing::ExitedWithCode(0), "all events delivered");
}

}  // namespace fanout_logging_test
