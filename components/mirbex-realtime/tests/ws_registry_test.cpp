#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/realtime/manager.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"

namespace ws_registry_test {

namespace asio = boost::asio;
using mirbex::Json;
using mirbex::api_types::WebSocketMessage;
using mirbex::common::testing::LogCapture;
using mirbex::common::testing::wait_until;
using mirbex::http::testing::WsClient;
using namespace mirbex::realtime;

WebSocketMessage event(int n, std::size_t padding = 0) {
  return WebSocketMessage::make("test.event", Json{{"n", n}, {"pad", std::string(padding, 'x')}});
}

std::size_t cost(const WebSocketMessage& message) { return kOutboundItemOverhead + message.to_text().size(); }

TEST(WebSocketManagerTest, IdsCountFromOneAndAQueuePastItsByteCapOverflowsForThatClientAlone) {
  WebSocketManager manager;
  std::size_t ten = 0;  // exactly events 0 to 9
  for (int i = 0; i < 10; ++i) ten += cost(event(i, 100));
  auto slow = make_outbound_queue(ten);
  auto fast = make_outbound_queue();
  const auto slow_id = manager.add_client("t1", std::move(slow.sender));
  const auto fast_id = manager.add_client("t2", std::move(fast.sender));
  EXPECT_EQ(slow_id.to_string(), "conn-1");
  EXPECT_EQ(fast_id.value, 2U);
  LogCapture log("mirbex_realtime", spdlog::level::warn);
  // Far more than the old 64-item queue: a client that reads gets them all.
  for (int i = 0; i < 10; ++i) manager.broadcast_all(event(i, 100));
  EXPECT_FALSE(slow.receiver.overflow());
  for (int i = 10; i < 1000; ++i) manager.broadcast_all(event(i, 100));
  for (int i = 0; i < 1000; ++i) {
    auto delivered = fast.receiver.try_recv();
    ASSERT_TRUE(delivered) << i;
    ASSERT_EQ(delivered->text(), event(i, 100).to_text());
  }
  EXPECT_FALSE(fast.receiver.overflow());
  // The slow client's queue was emptied at the eleventh event and took
  // nothing since: it is to be closed, never handed a stream with holes.
  const auto overflow = slow.receiver.overflow();
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->queued_bytes, ten);
  EXPECT_EQ(overflow->dropped_items, 1000U);
  EXPECT_FALSE(slow.receiver.try_recv());
  EXPECT_EQ(manager.client_count(), 2U);  // until its send task ends
  // Publishing logs nothing: the send task logs the client once.
  EXPECT_EQ(log.count("conn-1"), 0);
}

// A client dropped for a stalled write takes nothing more, as one whose queue
// overflowed; a drop after an overflow keeps the overflow's account.
TEST(OutboundQueueTest, ADroppedQueueIsEmptiedAndRefusesEverythingAfter) {
  auto queue = make_outbound_queue();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.sender.try_push(WsOutbound::Text("x")), PushResult::Queued);
  const auto dropped = queue.receiver.probe().drop();
  EXPECT_TRUE(dropped.stalled);
  EXPECT_EQ(dropped.dropped_items, 3U);
  EXPECT_EQ(dropped.queued_bytes, 3 * (kOutboundItemOverhead + 1));
  EXPECT_EQ(queue.sender.try_push(WsOutbound::Text("later")), PushResult::Full);
  EXPECT_EQ(queue.sender.push_final(WsOutbound::Close(1000, "bye")), PushResult::Full);
  EXPECT_FALSE(queue.receiver.try_recv());
  mirbex::common::async::Runtime rt(1);
  EXPECT_FALSE(rt.block_on(queue.receiver.recv()));
  EXPECT_EQ(queue.receiver.probe().drop().dropped_items, 5U);

  auto full = make_outbound_queue(kOutboundItemOverhead + 1);
  ASSERT_EQ(full.sender.try_push(WsOutbound::Text("x")), PushResult::Queued);
  ASSERT_EQ(full.sender.try_push(WsOutbound::Text("y")), PushResult::Full);
  const auto overflowed = full.receiver.probe().drop();
  EXPECT_FALSE(overflowed.stalled);
  EXPECT_EQ(overflowed.dropped_items, 2U);
}

TEST(WebSocketManagerTest, AClientWhoseSendTaskEndedIsRemovedOnce) {
  WebSocketManager manager;
  LogCapture log("mirbex_realtime", spdlog::level::debug);
  std::optional<ConnectionId> id;
  {
    auto queue = make_outbound_queue();
    id = manager.add_client("t", std::move(queue.sender));
  }  // the receiver is gone
  manager.broadcast_all(event(1));
  EXPECT_EQ(manager.client_count(), 0U);
  manager.remove_client(*id);
  manager.send_to(*id, event(2));
  EXPECT_EQ(log.count("client removed conn_id=conn-1"), 1);
}

// The consumers below run on an io_context that the test thread drives
// itself: once `settle` returns, every handler that was ready has run, so a
// consumer that has not ended is parked, and one that a push did not wake
// stays parked. No pause stands in for either.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `io` until `done` holds; false if it does not within a minute (a
// failure bound: a consumer that is due ends as soon as its handler runs).
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The first item a waiting recv gets (1), or its end (2).
asio::awaitable<void> receive_first(OutboundReceiver& receiver, std::atomic<int>& got) {
  auto item = co_await receiver.recv();
  got = item ? 1 : 2;
}

// A send task gathering a batch ends its pause early once its gather count
// is queued, or its last sender is gone; a cancelled pause says so. (The
// deadline itself is a plain timer.)
asio::awaitable<void> gather_once(OutboundReceiver& receiver, std::chrono::steady_clock::time_point until,
                                  std::atomic<int>& ended) {
  const bool went_on = co_await receiver.gather(until);
  ended = went_on ? 1 : 2;
}

TEST(OutboundQueueTest, AGatheringConsumerWakesAtItsGatherCountItsLastSenderOrItsDeadline) {
  asio::io_context io;
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto run = [&](OutboundReceiver& receiver, std::chrono::steady_clock::time_point until,
                 std::atomic<int>& ended) {
    auto task =
        mirbex::common::async::spawn(io.get_executor(), gather_once(receiver, until, ended), "gather");
    settle(io);  // parked in its pause, or ended
    return task;
  };
  {
    auto queue = make_outbound_queue(kOutboundByteCap, 4);
    std::atomic<int> ended{0};
    auto task = run(queue.receiver, far, ended);
    ASSERT_EQ(ended, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.sender.try_push(WsOutbound::Text("x")), PushResult::Queued);
    settle(io);
    EXPECT_EQ(ended, 0) << "three of four do not end the pause";
    ASSERT_EQ(queue.sender.try_push(WsOutbound::Text("x")), PushResult::Queued);
    EXPECT_TRUE(run_until(io, [&] { return ended == 1; }));
    std::vector<WsOutbound> taken;
    queue.receiver.take_queued(taken);
    EXPECT_EQ(taken.size(), 4U) << "the pause takes nothing";
  }
  {
    auto queue = make_outbound_queue(kOutboundByteCap, 4);
    std::atomic<int> ended{0};
    auto task = run(queue.receiver, far, ended);
    ASSERT_EQ(ended, 0);
    { OutboundSender gone = std::move(queue.sender); }
    EXPECT_TRUE(run_until(io, [&] { return ended == 1; }));
  }
  {
    auto queue = make_outbound_queue(kOutboundByteCap, 4);
    std::atomic<int> ended{0};
    auto task = run(queue.receiver, std::chrono::steady_clock::now() + std::chrono::milliseconds(30), ended);
    EXPECT_TRUE(run_until(io, [&] { return ended == 1; }));
  }
  {
    auto queue = make_outbound_queue(kOutboundByteCap, 4);
    std::atomic<int> ended{0};
    auto task = run(queue.receiver, far, ended);
    ASSERT_EQ(ended, 0);
    task.cancel();
    EXPECT_TRUE(run_until(io, [&] { return ended == 2; }));
    // A gather cut short leaves the queue as it was: the next item is still
    // delivered to a waiting recv.
    std::atomic<int> got{0};
    auto waiting =
        mirbex::common::async::spawn(io.get_executor(), receive_first(queue.receiver, got), "recv");
    settle(io);
    ASSERT_EQ(got, 0);
    ASSERT_EQ(queue.sender.try_push(WsOutbound::Text("after")), PushResult::Queued);
    EXPECT_TRUE(run_until(io, [&] { return got == 1; }));
  }
  // An urgent item (the end of a turn) ends the pause at once, whether it
  // comes during it or was queued before it began.
  auto urgent = [](std::string text) {
    auto item = WsOutbound::Text(std::move(text));
    item.urgent = true;
    return item;
  };
  {
    auto queue = make_outbound_queue(kOutboundByteCap, 4);
    std::atomic<int> ended{0};
    auto task = run(queue.receiver, far, ended);
    ASSERT_EQ(queue.sender.try_push(WsOutbound::Text("delta")), PushResult::Queued);
    settle(io);
    EXPECT_EQ(ended, 0);
    ASSERT_EQ(queue.sender.try_push(urgent("end")), PushResult::Queued);
    EXPECT_TRUE(run_until(io, [&] { return ended == 1; }));
    std::vector<WsOutbound> taken;
    queue.receiver.take_queued(taken);
    ASSERT_EQ(taken.size(), 2U);
    EXPECT_EQ(taken[1].text(), "end");
  }
  {
    auto queue = make_outbound_queue(kOutboundByteCap, 4);
    ASSERT_EQ(queue.sender.try_push(urgent("end")), PushResult::Queued);
    std::atomic<int> ended{0};
    auto task = run(queue.receiver, far, ended);
    EXPECT_TRUE(run_until(io, [&] { return ended == 1; }));
    // Once it is taken, a later pause waits again.
    ASSERT_TRUE(queue.receiver.try_recv());
    std::atomic<int> again{0};
    auto second = run(queue.receiver, far, again);
    EXPECT_EQ(again, 0);
    second.cancel();
    EXPECT_TRUE(run_until(io, [&] { return again == 2; }));
  }
}

// The broadcasts made under a WakeHold queue their frames at once, but a
// parked send task is woken once, when the hold ends, and then finds them all
// in order. Only "turn.completed" is urgent.

TEST(WebSocketManagerTest, WakesHeldByAHoldArePostedOnceWhenItEnds) {
  asio::io_context io;
  WebSocketManager manager;
  auto queue = make_outbound_queue();
  manager.add_client("t", std::move(queue.sender));
  std::atomic<int> got{0};
  auto task = mirbex::common::async::spawn(io.get_executor(), receive_first(queue.receiver, got), "first");
  settle(io);  // the send task is parked in recv
  ASSERT_EQ(got, 0);
  {
    const WakeHold outer;
    manager.broadcast_all(event(0));
    {
      const WakeHold inner;
      manager.broadcast_all(event(1));
    }
    manager.broadcast_all(event(2));
    settle(io);
    EXPECT_EQ(got, 0) << "no wake while a hold is open on this thread";
  }
  EXPECT_TRUE(run_until(io, [&] { return got == 1; }));
  for (int i = 1; i < 3; ++i) {
    auto next = queue.receiver.try_recv();
    ASSERT_TRUE(next) << i;
    EXPECT_EQ(next->text(), event(i).to_text());
    EXPECT_FALSE(next->urgent);
  }
  manager.broadcast_all(event(3), true);
  auto last = queue.receiver.try_recv();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->urgent);
}

// Wakes kept past their hold wake the parked send task only when the kept
// value goes, from whichever thread: a frame queued after them (the turn's
// end, urgent) wakes nothing of its own, and both are found in order. Only
// the outermost hold gives its wakes up, and a client that left meanwhile
// is skipped.
TEST(WebSocketManagerTest, WakesKeptPastAHoldArePostedWhenTheyGo) {
  asio::io_context io;
  WebSocketManager manager;
  auto queue = make_outbound_queue();
  manager.add_client("t", std::move(queue.sender));
  auto gone = make_outbound_queue();
  manager.add_client("g", std::move(gone.sender));
  std::atomic<int> got{0};
  std::atomic<int> gone_got{0};
  auto task = mirbex::common::async::spawn(io.get_executor(), receive_first(queue.receiver, got), "first");
  auto gone_receiver = std::make_unique<OutboundReceiver>(std::move(gone.receiver));
  auto gone_task =
      mirbex::common::async::spawn(io.get_executor(), receive_first(*gone_receiver, gone_got), "gone");
  settle(io);  // both send tasks are parked in recv
  ASSERT_EQ(got, 0);
  HeldWakes kept;
  EXPECT_TRUE(kept.empty());
  {
    const WakeHold outer;
    manager.broadcast_all(event(0));
    {
      const WakeHold inner;
      EXPECT_TRUE(inner.keep().empty()) << "an inner hold leaves its wakes to the outer one";
    }
    kept = outer.keep();
  }
  EXPECT_FALSE(kept.empty());
  manager.broadcast_all(event(1), true);
  settle(io);
  EXPECT_EQ(got, 0) << "the kept wake is not posted yet, and the later frame posts none";
  // The other client's send task ends and its receiver goes before the wake.
  gone_task.cancel();
  ASSERT_TRUE(run_until(io, [&] { return gone_task.done(); }));
  gone_receiver.reset();
  std::thread([moved = std::move(kept)]() mutable { moved = HeldWakes(); }).join();
  EXPECT_TRUE(run_until(io, [&] { return got == 1; }));
  auto next = queue.receiver.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text(), event(1).to_text());
  EXPECT_TRUE(next->urgent);
  EXPECT_EQ(gone_got, 2);
}

// Registrations of one token racing on many threads never pass its cap;
// a removal makes room again, and other tokens are not held back.
TEST(WebSocketManagerTest, ATokensRegistrationsNeverPassItsCap) {
  WebSocketManager manager;
  constexpr std::size_t kCap = 50;
  std::vector<OutboundQueuePair> queues;
  for (int i = 0; i < 400; ++i) queues.push_back(make_outbound_queue());
  std::mutex mutex;
  std::vector<ConnectionId> added;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto id = manager.add_client_within(kCap, "t",
                                            std::move(queues[static_cast<std::size_t>(t * 50 + i)].sender));
        if (!id) continue;
        std::lock_guard lock(mutex);
        added.push_back(*id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(added.size(), kCap);
  EXPECT_EQ(manager.clients_of_token("t"), kCap);
  EXPECT_EQ(manager.client_count(), kCap);
  auto more = make_outbound_queue();
  EXPECT_FALSE(manager.add_client_within(kCap, "t", std::move(more.sender)));
  auto other = make_outbound_queue();
  EXPECT_TRUE(manager.add_client_within(kCap, "u", std::move(other.sender)));
  manager.remove_client(added.front());
  EXPECT_EQ(manager.clients_of_token("t"), kCap - 1);
  auto again = make_outbound_queue();
  EXPECT_TRUE(manager.add_client_within(kCap, "t", std::move(again.sender)));
  for (const auto id : added) manager.remove_client(id);
  EXPECT_EQ(manager.clients_of_token("t"), 1U);
}

TEST(RealtimeErrorTest, EventsCarrySortedFields) {
  EXPECT_EQ(
      RealtimeError(RealtimeError::Kind::AuthMissing).into_event().to_text(),
      R"({"name":"realtime.error","data":{"code":"REALTIME_AUTH_MISSING","details":{},"message":"Authentication is required.","recoverable":false}})");
  EXPECT_EQ(RealtimeError(RealtimeError::Kind::InvalidMessage).details().dump(),
            R"({"expected":"{ \"name\": \"event-name\", \"data\": {...} }"})");
  EXPECT_FALSE(NoopMessageRouter().route({1}, "x", Json()));
}

// "/ws" over the registry on a real server; tokens are accepted while
// `valid_tokens` holds them.
class WsEndpointTest : public ::testing::Test {
 protected:
  void start(bool same_origin_only = false, std::chrono::milliseconds recheck = std::chrono::seconds(30),
             std::chrono::milliseconds stall_limit = kOutboundStallLimit,
             std::size_t byte_cap = kOutboundByteCap,
             std::chrono::milliseconds close_limit = kOutboundCloseLimit) {
    auto state = std::make_shared<WsHandlerState>();
    state->manager = manager;
    state->router = std::make_shared<NoopMessageRouter>();
    state->token_validator = [this](const std::string& token) {
      std::lock_guard lock(mutex);
      ++checks[token];
      return valid.contains(token);
    };
    state->token_extractor = [](const mirbex::http::Headers& headers) -> std::optional<std::string> {
      auto value = headers.get("sec-websocket-protocol");
      if (!value) return std::nullopt;
      return std::string(value->substr(0, value->find(',')));
    };
    state->same_origin_only = same_origin_only;
    state->recheck_interval = recheck;
    state->tasks = &tasks;
    state->stall_limit = stall_limit;
    state->outbound_byte_cap = byte_cap;
    state->close_limit = close_limit;
    state->connections_per_token = per_token;
    auto router = std::make_shared<mirbex::http::Router>();
    add_ws_route(*router, std::shared_ptr<const WsHandlerState>(state));
    auto bound = mirbex::http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }
  void TearDown() override {
    if (server) rt.block_on(server->shutdown());
    (void)rt.block_on(tasks.shutdown(std::chrono::seconds(5)));
  }
  void revoke(const std::string& token) {
    std::lock_guard lock(mutex);
    valid.erase(token);
  }
  std::unique_ptr<WsClient> connect(const std::string& token) {
    auto client = std::make_unique<WsClient>(
        port, "/ws", std::vector<std::pair<std::string, std::string>>{{"sec-websocket-protocol", token}});
    return client;
  }
  // Connects with a valid token and waits for the registration.
  std::unique_ptr<WsClient> connect_registered() {
    const auto before = manager->client_count();
    auto client = connect("good");
    EXPECT_TRUE(wait_until([&] { return manager->client_count() == before + 1; }));
    return client;
  }

  mirbex::common::async::Runtime rt{2};
  mirbex::common::async::TaskGroup tasks{rt.executor(), "ws-endpoint-test"};
  std::size_t per_token = kWebSocketsPerToken;  // set before start()
  std::shared_ptr<WebSocketManager> manager = std::make_shared<WebSocketManager>();
  std::mutex mutex;
  std::set<std::string> valid = {"good"};
  std::map<std::string, int> checks;  // of each token, under `mutex`
  std::unique_ptr<mirbex::http::Server> server;
  unsigned short port = 0;
};

TEST_F(WsEndpointTest, RefusedConnectionsGetTheErrorEventAndClose1008) {
  start();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{}, "REALTIME_AUTH_MISSING", "authentication required"},
      {{{"sec-websocket-protocol", "bad"}}, "REALTIME_AUTH_EXPIRED", "authentication failed"},
  };
  for (const auto& c : cases) {
    WsClient client(port, "/ws", c.headers);
    auto frame = client.receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(Json::parse(*frame).at("data").at("code"), c.code);
    EXPECT_FALSE(client.receive());
    EXPECT_EQ(client.close_code(), 1008);
    EXPECT_EQ(client.close_reason(), c.reason);
  }
  EXPECT_EQ(manager->client_count(), 0U);
}

TEST_F(WsEndpointTest, RegisteredClientGetsEventsAndAnswersToItsFrames) {
  start();
  auto client = connect_registered();
  EXPECT_EQ(client->handshake_header("sec-websocket-protocol"), "good");
  manager->broadcast_all(event(7));
  EXPECT_EQ(client->receive(), event(7).to_text());

  client->send_binary("ignored");
  client->send(R"({"name":"pong"})");
  EXPECT_EQ(Json::parse(*client->receive()).at("data").at("code"), "REALTIME_INVALID_MESSAGE");
  client->send(R"({"name":"pong","data":null})");
  client->send(R"({"name":"   ","data":{}})");
  EXPECT_EQ(Json::parse(*client->receive()).at("data").at("code"), "REALTIME_INVALID_MESSAGE");
  client->send(R"({"name":" pong","data":{}})");
  EXPECT_EQ(Json::parse(*client->receive()).at("data").at("code"), "REALTIME_UNSUPPORTED_MESSAGE");
  client->send(R"({"name":"subscribe-show-open","data":{"id":"d1","data":{"properties":["openFile",7]}}})");
  EXPECT_EQ(
      client->receive(),
      R"({"name":"show-open-request","data":{"id":"d1","isFileMode":true,"properties":["openFile",7]}})");
  client->send(R"(["subscribe-show-open",{"id":3}])");
  EXPECT_EQ(client->receive(),
            R"({"name":"show-open-request","data":{"id":"","isFileMode":false,"properties":[]}})");
  // What the reply echoes is quoted by its start, and a frame past the
  // bounds of a client's message (a long name, a NUL) is no message.
  Json many = Json::array();
  for (int i = 0; i < 200; ++i) many.push_back(std::string(1000, 'p'));
  client->send(Json{{"name", "subscribe-show-open"},
                    {"data", {{"id", std::string(10000, 'i')}, {"data", {{"properties", many}}}}}}
                   .dump());
  const Json echoed = Json::parse(*client->receive()).at("data");
  EXPECT_EQ(echoed.at("id"), std::string(128, 'i') + "...");
  EXPECT_EQ(echoed.at("properties").size(), 32U);
  EXPECT_EQ(echoed.at("properties")[0], std::string(128, 'p') + "...");
  client->send(Json{{"name", std::string(20000, 'n')}, {"data", Json::object()}}.dump());
  EXPECT_EQ(Json::parse(*client->receive()).at("data").at("code"), "REALTIME_INVALID_MESSAGE");
  client->send(R"({"name":"pong\u0000","data":{}})");
  EXPECT_EQ(Json::parse(*client->receive()).at("data").at("code"), "REALTIME_INVALID_MESSAGE");
  client->send(Json{{"name", "subscribe-show-open"}, {"data", {{"id", std::string(20000, 'i')}}}}.dump());
  EXPECT_EQ(Json::parse(*client->receive()).at("data").at("code"), "REALTIME_INVALID_MESSAGE");

  client->close();
  EXPECT_TRUE(wait_until([&] { return manager->client_count() == 0; }));
}

// Every message of the endpoint's own table, its data past the bounds of a
// client's message at the top and inside: a string of 1 MB, a NUL, 10,000
// entries, 10,000 members, nesting 1,000 deep. Each is answered with the
// short "invalid message" error and nothing of the value; the connection
// stays. The names come from the table, so a message added later is swept
// without a line here.
TEST_F(WsEndpointTest, EveryClientMessagePastTheBoundsOfItsDataIsNoMessage) {
  start();
  auto client = connect_registered();
  std::string entries = "[";
  std::string members = "{";
  for (int i = 0; i < 10000; ++i) {
    entries += i == 0 ? "0" : ",0";
    members += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
  }
  entries += "]";
  members += "}";
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"a long string", "\"" + std::string(1024 * 1024, 'a') + "\""},
      {"a NUL", R"("a\u0000b")"},
      {"many entries", entries},
      {"many members", members},
      {"deep nesting", std::string(1000, '[') + std::string(1000, ']')},
  };
  ASSERT_FALSE(client_messages().empty());
  for (const auto& message : client_messages()) {
    for (const auto& [what, value] : probes) {
      for (const std::string& data :
           {value, R"({"id":)" + value + "}", R"({"data":{"properties":)" + value + "}}"}) {
        client->send(R"({"name":")" + std::string(message.name) + R"(","data":)" + data + "}");
        const auto frame = client->receive();
        ASSERT_TRUE(frame) << message.name << " " << what;
        EXPECT_LT(frame->size(), 4096U) << message.name << " " << what;
        EXPECT_EQ(Json::parse(*frame).at("data").at("code"), "REALTIME_INVALID_MESSAGE")
            << message.name << " " << what << ": " << frame->substr(0, 200);
      }
    }
  }
  client->close();
}

// A connection is taken in before its upgrade is answered: a client that
// has read the answer is among those events go to, so an event published
// at once reaches it.
TEST_F(WsEndpointTest, AClientIsTakenInBeforeItsUpgradeIsAnswered) {
  start();
  for (int round = 0; round < 20; ++round) {
    auto client = connect("good");  // returns once the answer is read
    ASSERT_EQ(client->handshake_header("sec-websocket-protocol"), "good");
    EXPECT_EQ(manager->client_count(), 1U);
    manager->broadcast_all(event(round));
    EXPECT_EQ(client->receive(), event(round).to_text());
    client->close();
    ASSERT_TRUE(wait_until([&] { return manager->client_count() == 0; }));
  }
}

TEST_F(WsEndpointTest, ARevokedSessionClosesItsOpenSocket) {
  start(false, std::chrono::milliseconds(20));
  auto client = connect_registered();
  revoke("good");
  auto frame = client->receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(Json::parse(*frame).at("data").at("code"), "REALTIME_AUTH_EXPIRED");
  EXPECT_FALSE(client->receive());
  EXPECT_EQ(client->close_code(), 1008);
  EXPECT_TRUE(wait_until([&] { return manager->client_count() == 0; }));
}

// The tokens of the open connections are checked again together, each once
// a round however many connections hold it; once one is revoked every
// connection of it gets the refusal and closes, and another token's
// connection stays open and gets events.
TEST_F(WsEndpointTest, ATokenIsCheckedOnceARoundAndItsRevocationClosesAllItsSockets) {
  valid.insert("other");
  start(false, std::chrono::milliseconds(20));
  std::vector<std::unique_ptr<WsClient>> good;
  for (int i = 0; i < 5; ++i) good.push_back(connect_registered());
  auto other = connect("other");
  ASSERT_TRUE(wait_until([&] { return manager->client_count() == 6; }));
  const auto counted = [&](const std::string& token) {
    std::lock_guard lock(mutex);
    return checks[token];
  };
  const int good_before = counted("good");
  const int other_before = counted("other");
  ASSERT_TRUE(wait_until([&] { return counted("other") - other_before >= 4; }));
  // Both are checked in each round: five connections cost one check.
  const int good_rounds = counted("good") - good_before;
  const int other_rounds = counted("other") - other_before;
  EXPECT_LE(good_rounds, other_rounds + 1);
  EXPECT_GE(good_rounds, other_rounds - 1);

  revoke("good");
  for (auto& client : good) {
    auto frame = client->receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(Json::parse(*frame).at("data").at("code"), "REALTIME_AUTH_EXPIRED");
    EXPECT_FALSE(client->receive());
    EXPECT_EQ(client->close_code(), 1008);
  }
  ASSERT_TRUE(wait_until([&] { return manager->client_count() == 1; }));
  manager->broadcast_all(event(1));
  EXPECT_EQ(other->receive(), event(1).to_text());
  other->close();
  EXPECT_TRUE(wait_until([&] { return manager->client_count() == 0; }));
}

// The upgrade request of `token` as a plain request (its reply is read, the
// connection then closes).
mirbex::http::testing::Reply upgrade_reply(unsigned short port, const std::string& token) {
  return mirbex::http::testing::send_request(port, "GET", "/ws", {},
                                             {{"Upgrade", "websocket"},
                                              {"Connection", "Upgrade"},
                                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                              {"Sec-WebSocket-Version", "13"},
                                              {"Sec-WebSocket-Protocol", token}});
}

// A token holds at most its cap of connections: the next upgrade is
// refused before it is answered (429, a Retry-After and a JSON error body
// that names the cap), nothing of it registered; another token is not held
// back, and once one of the token's connections closes it connects again.
TEST_F(WsEndpointTest, ATokenHoldsAtMostItsCapOfConnections) {
  per_token = 3;
  valid.insert("other");
  start();
  std::vector<std::unique_ptr<WsClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_registered());
  const auto refused = upgrade_reply(port, "good");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("retry-after"), "5");
  const auto body = Json::parse(refused.body);
  EXPECT_EQ(body.value("code", ""), "RATE_LIMITED");
  EXPECT_EQ(body.value("success", true), false);
  EXPECT_EQ(body["details"].value("limit", 0), 3);
  EXPECT_NE(body.value("error", "").find("at most 3"), std::string::npos) << body.dump();
  EXPECT_EQ(manager->clients_of_token("good"), 3U);
  EXPECT_EQ(manager->client_count(), 3U);

  auto other = connect("other");
  EXPECT_TRUE(wait_until([&] { return manager->clients_of_token("other") == 1; }));
  held.back()->close();
  held.pop_back();
  ASSERT_TRUE(wait_until([&] { return manager->clients_of_token("good") == 2; }));
  held.push_back(connect_registered());
  EXPECT_EQ(manager->clients_of_token("good"), 3U);
  EXPECT_EQ(upgrade_reply(port, "good").status, 429);
}

TEST_F(WsEndpointTest, CrossSiteOriginIsRefusedInNormalMode) {
  start(true);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_ANY_THROW(
      WsClient(port, "/ws", Headers{{"sec-websocket-protocol", "good"}, {"origin", "http://evil.example"}}));
  EXPECT_EQ(manager->client_count(), 0U);
  // The test client's Host is "127.0.0.1" (no port): this Origin is its own.
  WsClient same(port, "/ws", Headers{{"sec-websocket-protocol", "good"}, {"origin", "http://127.0.0.1"}});
  EXPECT_TRUE(wait_until([&] { return manager->client_count() == 1; }));
}

TEST(SameOriginTest, ComparesTheOriginWithTheHost) {
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool same;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "a.example", true},
      {"http://a.example", "a.example", true},
      {"http://A.example:80", "a.example", true},
      {"https://a.example:8443", "a.example:8443", true},
      {"http://a.example:3000", "a.example:4000", false},
      {"http://b.example", "a.example", false},
      {"null", "a.example", false},
  };
  for (const auto& c : cases) {
    mirbex::http::Headers headers;
    headers.add("host", c.host);
    if (c.origin) headers.add("origin", *c.origin);
    EXPECT_EQ(same_origin(headers), c.same) << c.origin.value_or("-");
  }
}

TEST_F(WsEndpointTest, EveryClientGetsEveryEventInOrderWhileOthersLeave) {
  start();
  // Spread over the server's workers, so that one broadcast wakes several.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(connect_registered());
  constexpr int kBurst = 40;
  int next = 0;
  for (int round = 0; round < 24; ++round) {
    for (int i = 0; i < kBurst; ++i) manager->broadcast_all(event(next + i));
    // A client leaves with events still queued for it.
    if (round % 3 == 1 && clients.size() > 2)
      clients.erase(clients.begin() + static_cast<long>(static_cast<std::size_t>(round) % clients.size()));
    for (auto& client : clients) {
      for (int i = 0; i < kBurst; ++i) {
        auto frame = client->receive();
        ASSERT_TRUE(frame) << "round " << round;
        ASSERT_EQ(Json::parse(*frame).at("data").at("n"), next + i);
      }
    }
    next += kBurst;
  }
  EXPECT_TRUE(wait_until([&] { return manager->client_count() == clients.size(); }));
}

TEST_F(WsEndpointTest, AClientThatStopsReadingIsClosedOnceItsQueueIsFullAndTheOthersLoseNothing) {
  start();
  auto stalled = connect_registered();  // never reads
  auto reader = connect_registered();
  LogCapture log("mirbex_realtime::handler", spdlog::level::warn);
  // 64 KiB each: 40 MiB in all, far more than the stalled socket's buffers
  // and the queue's 16 MiB hold.
  constexpr int kEvents = 640;
  for (int i = 0; i < kEvents; ++i) {
    manager->broadcast_all(event(i, 64 * 1024));
    auto frame = reader->receive();
    ASSERT_TRUE(frame) << i;
    ASSERT_EQ(Json::parse(*frame).at("data").at("n"), i);
  }
  const std::string dropped = "websocket client fell behind, closing conn_id=conn-1 reason=queue_full";
  EXPECT_TRUE(wait_until([&] { return log.count(dropped) == 1; }));
  // The closed client reads what its socket still held, then the close
  // frame (its answer ends the connection, well before the close limit).
  int last = -1;
  while (auto frame = stalled->receive()) last = Json::parse(*frame).at("data").at("n");
  EXPECT_LT(last, kEvents - 1);
  EXPECT_EQ(stalled->close_code(), 1013);
  EXPECT_TRUE(wait_until([&] { return manager->client_count() == 1; }));
  EXPECT_EQ(log.count("websocket client fell behind"), 1);
  EXPECT_EQ(log.count("took no close frame in time"), 0);
  // The reader goes on getting every event.
  manager->broadcast_all(event(kEvents));
  EXPECT_EQ(reader->receive(), event(kEvents).to_text());
}

TEST_F(WsEndpointTest, AClientWhoseWriteStallsPastTheLimitIsClosed) {
  start(false, std::chrono::seconds(30), std::chrono::milliseconds(300), 512 * 1024 * 1024);
  auto stalled = connect_registered();  // never reads
  auto reader = connect_registered();
  LogCapture log("mirbex_realtime::handler", spdlog::level::warn);
  // Enough to fill the stalled socket's buffers, well under its byte cap.
  for (int i = 0; i < 200; ++i) {
    manager->broadcast_all(event(i, 64 * 1024));
    ASSERT_TRUE(reader->receive()) << i;
  }
  const std::string dropped = "websocket client fell behind, closing conn_id=conn-1 reason=stopped_reading";
  EXPECT_TRUE(wait_until([&] { return log.count(dropped) == 1; }));
  // Reading again, it gets what its socket held, in order, and the close
  // frame; its answer ends the connection well before the close limit.
  int last = -1;
  while (auto frame = stalled->receive()) {
    const int n = Json::parse(*frame).at("data").at("n");
    EXPECT_EQ(n, last + 1);
    last = n;
  }
  EXPECT_EQ(stalled->close_code(), 1013);
  EXPECT_TRUE(wait_until([&] { return manager->client_count() == 1; }));
  EXPECT_EQ(log.count("websocket client fell behind"), 1);
  EXPECT_EQ(log.count("took no close frame in time"), 0);
  manager->broadcast_all(event(200));
  EXPECT_EQ(reader->receive(), event(200).to_text());
}

// A frame as a server sends it: opcode and payload.
struct RawFrame {
  int opcode = 0;
  std::string payload;
};

// Reads `count` whole frames from a raw WebSocket connection, checking each
// header as it goes; fewer when the stream ends, breaks or stalls for a
// minute (a broken server, not a slow one).
std::vector<RawFrame> read_frames(mirbex::http::testing::Connection& conn, std::size_t count) {
  std::vector<RawFrame> frames;
  std::string buffer;
  const int fd = conn.socket().native_handle();
  while (frames.size() < count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    std::size_t head = 2;
    std::uint64_t length = 0;
    if (buffer.size() >= 2) {
      if ((bytes[0] & 0x80) == 0 || (bytes[1] & 0x80) != 0) return frames;  // not FIN, or masked
      length = bytes[1] & 0x7F;
      head = length == 126 ? 4 : length == 127 ? 10 : 2;
      if (buffer.size() >= head && head > 2) {
        length = 0;
        for (std::size_t i = 2; i < head; ++i) length = (length << 8) | bytes[i];
      }
      if (buffer.size() >= head + length) {
        frames.push_back({bytes[0] & 0x0F, buffer.substr(head, length)});
        buffer.erase(0, head + length);
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return frames;
    char chunk[65536];
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return frames;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return frames;
}

// A raw client of "/ws" that reads as slowly as its test says: whole frames
// are taken from what it has read so far.
class RawWsReader {
 public:
  explicit RawWsReader(unsigned short port) : conn_(port) {
    const auto reply = conn_.request("GET", "/ws", {},
                                     {{"Upgrade", "websocket"},
                                      {"Connection", "Upgrade"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                      {"Sec-WebSocket-Version", "13"},
                                      {"Sec-WebSocket-Protocol", "good"}});
    upgraded_ = reply.status == 101;
  }
  bool upgraded() const { return upgraded_; }

  // Reads at most `most` bytes (waits for one at least); false at the end of
  // the stream (or a reset).
  bool read_some(std::size_t most) {
    std::string chunk(most, '\0');
    pollfd p{conn_.socket().native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;  // a broken test, not a slow one
    const auto n = ::recv(p.fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) return false;
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    take_frames();
    return true;
  }
  // Whole frames so far, in order; `broken` when one was not a server's
  // (masked, or without FIN).
  const std::vector<RawFrame>& frames() const { return frames_; }
  bool broken() const { return broken_; }
  bool closed() const { return !frames_.empty() && frames_.back().opcode == 8; }
  // A close frame's code and reason.
  static std::pair<int, std::string> close_of(const RawFrame& frame) {
    if (frame.payload.size() < 2) return {0, {}};
    const auto* b = reinterpret_cast<const unsigned char*>(frame.payload.data());
    return {b[0] << 8 | b[1], frame.payload.substr(2)};
  }
  // The answer to the server's close frame, masked with a zero key, and the
  // end of the client's stream, as a client closes.
  void answer_close() {
    conn_.write_raw(std::string{'\x88', static_cast<char>(0x80 | 2), 0, 0, 0, 0, '\x03', '\xe8'});
    conn_.shutdown_send();
  }

 private:
  void take_frames() {
    for (;;) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data());
      if (buffer_.size() < 2) return;
      if ((bytes[0] & 0x80) == 0 || (bytes[1] & 0x80) != 0) {
        broken_ = true;
        return;
      }
      std::uint64_t length = bytes[1] & 0x7F;
      const std::size_t head = length == 126 ? 4 : length == 127 ? 10 : 2;
      if (buffer_.size() < head) return;
      if (head > 2) {
        length = 0;
        for (std::size_t i = 2; i < head; ++i) length = (length << 8) | bytes[i];
      }
      if (buffer_.size() < head + length) return;
      frames_.push_back({bytes[0] & 0x0F, buffer_.substr(head, length)});
      buffer_.erase(0, head + length);
    }
  }

  mirbex::http::testing::Connection conn_;
  bool upgraded_ = false;
  std::string buffer_;
  std::vector<RawFrame> frames_;
  bool broken_ = false;
};

// Whether the text frames before any close frame carry the events 0, 1, 2,
// ... in order, with no hole; their number.
std::optional<int> events_in_order(const std::vector<RawFrame>& frames) {
  int next = 0;
  for (const auto& frame : frames) {
    if (frame.opcode == 8) break;
    if (frame.opcode != 1 || Json::parse(frame.payload).at("data").at("n") != next) return std::nullopt;
    ++next;
  }
  return next;
}

// This process's resident memory (the server runs in it).
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A client that reads more slowly than events come (a quarter of each
// event's size per event published) is dropped by its queue's cap while a
// write to it is in progress. It still reads, and gets what its socket held
// then, with no hole, and the close frame 1013 "client fell behind"; nothing
// is queued for it after the drop, so the server's memory stays bounded
// while events go on coming.
TEST_F(WsEndpointTest, AClientThatReadsSlowlyGetsTheCloseFrameAfterWhatItsSocketHeld) {
  start(false, std::chrono::seconds(30), kOutboundStallLimit, 1024 * 1024, std::chrono::minutes(5));
  RawWsReader slow(port);
  ASSERT_TRUE(slow.upgraded());
  ASSERT_TRUE(wait_until([&] { return manager->client_count() == 1; }));
  LogCapture log("mirbex_realtime::handler", spdlog::level::warn);
  constexpr std::size_t kEvent = 64 * 1024;
  const std::size_t before = resident_bytes();
  std::size_t most = before;
  int published = 0;
  // Far more than the socket's buffers, the queue's cap and the write in
  // progress together: the drop must come long before the end.
  for (; published < 20000 && !slow.closed(); ++published) {
    manager->broadcast_all(event(published, kEvent));
    if (!slow.read_some(kEvent / 16)) break;
    if (published % 64 == 0) most = std::max(most, resident_bytes());
  }
  ASSERT_TRUE(slow.closed()) << "events published: " << published;
  EXPECT_FALSE(slow.broken());
  const auto in_order = events_in_order(slow.frames());
  ASSERT_TRUE(in_order);
  EXPECT_GT(*in_order, 0);
  EXPECT_LT(*in_order, published);
  EXPECT_EQ(RawWsReader::close_of(slow.frames().back()),
            std::make_pair(1013, std::string("client fell behind")));
  EXPECT_EQ(static_cast<std::size_t>(*in_order) + 1, slow.frames().size()) << "nothing after the close frame";
  // Everything published after the drop was refused, never held.
  EXPECT_LT(most - before, std::size_t{48} << 20) << "published " << published * kEvent;
  slow.answer_close();
  EXPECT_TRUE(wait_until([&] { return manager->client_count() == 0; }));
  EXPECT_EQ(log.count("websocket client fell behind, closing conn_id=conn-1 reason=queue_full"), 1);
  EXPECT_EQ(log.count("took no close frame in time"), 0);
}

// A client that stopped reading is dropped once a write to it has stalled
// for the stall limit. One that reads again afterwards gets what its socket
// held and the close frame; one that reads nothing is cut at the close limit
// (its socket then holds whole frames, a part of the stalled write at most,
// and no close frame).
TEST_F(WsEndpointTest, AClientThatStopsReadingGetsTheCloseFrameIfItReadsAgainAndIsCutIfNot) {
  int connection = 0;
  for (const bool reads_again : {true, false}) {
    const std::string conn_id = "conn-" + std::to_string(++connection);
    SCOPED_TRACE(reads_again ? "reads again" : "reads nothing");
    const auto close_limit =
        reads_again ? std::chrono::milliseconds(std::chrono::minutes(5)) : std::chrono::milliseconds(200);
    start(false, std::chrono::seconds(30), std::chrono::milliseconds(200), 512 * 1024 * 1024, close_limit);
    RawWsReader stopped(port);
    ASSERT_TRUE(stopped.upgraded());
    ASSERT_TRUE(wait_until([&] { return manager->client_count() == 1; }));
    LogCapture log("mirbex_realtime::handler", spdlog::level::warn);
    // Enough to fill the socket's buffers, well under the byte cap.
    for (int i = 0; i < 300; ++i) manager->broadcast_all(event(i, 64 * 1024));
    const std::string dropped =
        "websocket client fell behind, closing conn_id=" + conn_id + " reason=stopped_reading";
    ASSERT_TRUE(wait_until([&] { return log.count(dropped) == 1; }, std::chrono::minutes(2)));
    if (!reads_again) {
      ASSERT_TRUE(wait_until([&] { return manager->client_count() == 0; }, std::chrono::minutes(2)));
      EXPECT_EQ(log.count("websocket client took no close frame in time, cut conn_id=" + conn_id +
                          " close_limit_ms=200"),
                1);
    }
    // Events published after the drop are not queued for it.
    for (int i = 300; i < 310; ++i) manager->broadcast_all(event(i, 64 * 1024));
    while (!stopped.closed() && stopped.read_some(64 * 1024)) {
    }
    EXPECT_FALSE(stopped.broken());
    const auto in_order = events_in_order(stopped.frames());
    ASSERT_TRUE(in_order);
    EXPECT_LT(*in_order, 300);
    if (reads_again) {
      ASSERT_TRUE(stopped.closed());
      EXPECT_EQ(RawWsReader::close_of(stopped.frames().back()),
                std::make_pair(1013, std::string("client fell behind")));
      stopped.answer_close();
      EXPECT_TRUE(wait_until([&] { return manager->client_count() == 0; }));
    } else {
      EXPECT_FALSE(stopped.closed());
    }
    EXPECT_EQ(log.count("websocket client fell behind"), 1);
    rt.block_on(server->shutdown());
    server.reset();
  }
}

// The queued events leave in batches larger than the socket takes at once,
// so a batch's write waits for the reader; a ping that arrives meanwhile is
// answered after the batch, never inside one of its frames.
TEST_F(WsEndpointTest, APingDuringABatchSplitByTheSocketIsAnsweredBetweenWholeFrames) {
  start();
  mirbex::http::testing::Connection conn(port);
  const auto reply = conn.request("GET", "/ws", {},
                                  {{"Upgrade", "websocket"},
                                   {"Connection", "Upgrade"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Protocol", "good"}});
  ASSERT_EQ(reply.status, 101);
  ASSERT_TRUE(wait_until([&] { return manager->client_count() == 1; }));
  constexpr int kEvents = 60;  // 32 KiB each: about 2 MB, more than the socket buffers hold
  for (int i = 0; i < kEvents; ++i) manager->broadcast_all(event(i, 32 * 1024));
  // A ping masked with a zero key, as a client must mask.
  conn.write_raw(std::string{'\x89', static_cast<char>(0x80 | 4), 0, 0, 0, 0} + "ping");
  const auto frames = read_frames(conn, kEvents + 1);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kEvents + 1));
  int next = 0;
  int pongs = 0;
  for (const auto& frame : frames) {
    if (frame.opcode == 0xA) {
      EXPECT_EQ(frame.payload, "ping");
      ++pongs;
      continue;
    }
    ASSERT_EQ(frame.opcode, 1);
    EXPECT_EQ(Json::parse(frame.payload).at("data").at("n"), next++);
  }
  EXPECT_EQ(pongs, 1);
  EXPECT_EQ(next, kEvents);
}

// The few events of a turn after a quiet spell (the user's message, the
// stream's start, its first text, its end, the turn's end) leave at once; a
// client fed faster than its writes, or behind, is written once per pause.
TEST(SendPacingTest, AQuietSpellOpensABurstOfWritesAndABusyQueueIsWrittenOncePerPause) {
  SendPacing pacing;
  const auto t0 = SendPacing::Clock::now();
  pacing.woke(t0);
  for (int i = 0; i < kSendBurst; ++i) {
    EXPECT_LE(pacing.next_write(), t0) << "write " << i;
    pacing.wrote(t0);
  }
  EXPECT_EQ(pacing.next_write(), t0 + kSendGather);
  // Items waiting all along (no wake) never open a burst, however late the write.
  auto t = t0 + 10 * kSendGather;
  pacing.wrote(t);
  EXPECT_EQ(pacing.next_write(), t + kSendGather);
  // Nor does an item that comes to an empty queue sooner than a pause after the last write.
  pacing.woke(t + kSendGather / 2);
  EXPECT_EQ(pacing.next_write(), t + kSendGather);
  pacing.wrote(t + kSendGather);
  t += kSendGather;
  // A pause long with nothing to write does.
  pacing.woke(t + kSendGather);
  EXPECT_LE(pacing.next_write(), t + kSendGather);
}

}  // namespace ws_registry_test
