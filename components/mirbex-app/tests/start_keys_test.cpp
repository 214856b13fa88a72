// The keys a new installation's start makes are written beside its serving:
// the data key's file (save_data_key, its writer held open here by a
// stand-in), and every request but /health waits for it and for the session
// secret's write (start_keys_layer), over a real socket.

#include "services/start_keys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirbex/common/async/durable_write.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/typed_route.hpp"
#include "services/data_key.hpp"
#include "services/start_keys_layer.hpp"

namespace start_keys_test {

namespace asio = boost::asio;
namespace http = mirbex::http;
using mirbex::common::async::DurableWrite;

std::atomic<int> stores_reached{0};

asio::awaitable<http::Result<http::Response>> answer_health(http::RouteContext&) {
  co_return http::Response::text(200, "ok");
}

// Stands in for a route that seals what it stores under the data key.
asio::awaitable<http::Result<http::Response>> answer_store(http::RouteContext&) {
  stores_reached.fetch_add(1);
  co_return http::Response::text(200, "stored");
}

// A key file writer that waits until the test releases it, then gives what
// the test says: the real write, a failure, or "a file was there".
struct HeldWriter {
  std::promise<void> release_promise;
  std::shared_future<void> released = release_promise.get_future().share();
  std::atomic<bool> entered{false};
  std::once_flag once;
  void release() {
    std::call_once(once, [this] { release_promise.set_value(); });
  }
};

// Settles what a test left pending when it ends early, so that a request
// held by the layer gets its answer before its client thread is joined.
struct SettleOnExit {
  std::shared_ptr<HeldWriter> held;
  std::shared_ptr<DurableWrite> first;
  std::shared_ptr<DurableWrite> second;
  ~SettleOnExit() {
    held->release();
    first->fail("the test ended");
    second->fail("the test ended");
  }
};

// Lets the held writer go when a test ends early, before the runtime that
// waits for its job goes.
struct ReleaseOnExit {
  std::shared_ptr<HeldWriter> held;
  ~ReleaseOnExit() { held->release(); }
};

enum class WriteEnd { Written, Fails, AnotherKeyThere };
struct Row {
  const char* name;
  WriteEnd end;
  bool secret_fails;
};

class StartKeys : public ::testing::TestWithParam<Row> {};

TEST_P(StartKeys, EveryRequestButHealthWaitsForBothWritesAndAFailedOneIsRefusedWithItsError) {
  const auto row = GetParam();
  stores_reached = 0;
  const mirbex::common::testing::TempDir tmp("start-keys");
  const auto dir = tmp.path / "data";
  auto chosen = mirbex::app::choose_data_key(dir, true, "unused");
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
  ASSERT_TRUE(chosen->to_write);
  const auto key = chosen->key;

  auto held = std::make_shared<HeldWriter>();
  mirbex::app::KeyFileWriter writer = [held, end = row.end](
                                          const std::filesystem::path& folder,
                                          const mirbex::app::DataKey& k) -> std::expected<bool, std::string> {
    held->entered = true;
    held->released.wait();
    if (end == WriteEnd::Fails) return std::unexpected(std::string("No space left on device"));
    if (end == WriteEnd::AnotherKeyThere) {
      mirbex::app::DataKey other = k;
      other[0] ^= 0xff;
      (void)mirbex::app::write_key_file_once(folder, other);
      return false;
    }
    return mirbex::app::write_key_file_once(folder, k);
  };

  mirbex::common::async::Runtime rt{2};
  const ReleaseOnExit release_on_exit{held};
  auto key_saved = std::make_shared<DurableWrite>();
  auto secret_saved = std::make_shared<DurableWrite>();
  auto router = std::make_shared<http::Router>();
  router->get("/health", answer_health);
  router->post("/api/store", answer_store);
  router->layer(mirbex::app::start_keys_layer(key_saved, secret_saved));
  auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.has_value());
  auto server = std::move(*bound);
  server->start(router);
  const auto port = server->local_endpoint().port();

  auto writing = mirbex::common::async::spawn(
      rt.executor(), mirbex::app::save_data_key(dir, key, key_saved, writer), "data-key-write");
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return held->entered.load(); }));
  // The first answer does not wait for the writes.
  EXPECT_EQ(http::testing::send_request(port, "GET", "/health").status, 200);
  auto store = std::async(std::launch::async, [port] {
    return http::testing::send_request(port, "POST", "/api/store", "{}",
                                       {{"content-type", "application/json"}});
  });
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return key_saved->waiting() == 1; }));
  EXPECT_EQ(stores_reached.load(), 0);
  held->release();
  rt.block_on(writing.join());
  ASSERT_FALSE(key_saved->pending());
  // The data key settled; the request still waits for the secret's write.
  if (row.end == WriteEnd::Written) {
    ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return secret_saved->waiting() == 1; }));
    EXPECT_EQ(stores_reached.load(), 0);
  }
  if (row.secret_fails) {
    secret_saved->fail("Failed to persist JWT secret: database or disk is full");
  } else {
    secret_saved->succeed();
  }
  const auto reply = store.get();
  const auto again =
      http::testing::send_request(port, "POST", "/api/store", "{}", {{"content-type", "application/json"}});
  rt.block_on(server->shutdown());

  const auto on_disk = mirbex::app::read_data_key(dir);
  switch (row.end) {
    case WriteEnd::Written:
      // A restart reads the key that was in use.
      ASSERT_TRUE(on_disk.has_value());
      EXPECT_EQ(*on_disk, key);
      if (row.secret_fails) {
        EXPECT_EQ(reply.status, 503) << reply.body;
        EXPECT_NE(reply.body.find("Failed to persist JWT secret: database or disk is full"),
                  std::string::npos)
            << reply.body;
        EXPECT_EQ(again.status, 503);
        EXPECT_EQ(stores_reached.load(), 0);
      } else {
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(stores_reached.load(), 2);
      }
      break;
    case WriteEnd::Fails:
      EXPECT_FALSE(on_disk.has_value());
      EXPECT_EQ(reply.status, 503) << reply.body;
      EXPECT_NE(reply.body.find("failed to write the data key file " + (dir / "data-key").string() +
                                ": No space left on device"),
                std::string::npos)
          << reply.body;
      EXPECT_EQ(again.status, 503);
      EXPECT_EQ(stores_reached.load(), 0);
      break;
    case WriteEnd::AnotherKeyThere:
      // The stored key is not the one in use: nothing is sealed under it.
      ASSERT_TRUE(on_disk.has_value());
      EXPECT_NE(*on_disk, key);
      EXPECT_EQ(reply.status, 503) << reply.body;
      EXPECT_NE(reply.body.find("was written by another process meanwhile"), std::string::npos) << reply.body;
      EXPECT_EQ(stores_reached.load(), 0);
      break;
  }
  auto outcome = key_saved->outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->has_value(), row.end == WriteEnd::Written);
}

INSTANTIATE_TEST_SUITE_P(Writes, StartKeys,
                         ::testing::Values(Row{"BothWritten", WriteEnd::Written, false},
                                           Row{"SecretWriteFails", WriteEnd::Written, true},
                                           Row{"KeyWriteFails", WriteEnd::Fails, false},
                                           Row{"AnotherKeyTookTheName", WriteEnd::AnotherKeyThere, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write whose task is cancelled (a stop) while the file is being written
// still ends (a write cannot be cut short) and is settled by what it did:
// the key is on the disk and taken as done, never left pending.
TEST(StartKeysWrite, AWriteCancelledWhileItRunsEndsAndIsSettledByItsOutcome) {
  const mirbex::common::testing::TempDir tmp("start-keys");
  auto held = std::make_shared<HeldWriter>();
  mirbex::app::KeyFileWriter writer = [held](const std::filesystem::path& folder,
                                             const mirbex::app::DataKey& k) {
    held->entered = true;
    held->released.wait();
    return mirbex::app::write_key_file_once(folder, k);
  };
  mirbex::common::async::Runtime rt{2};
  const ReleaseOnExit release_on_exit{held};
  auto saved = std::make_shared<DurableWrite>();
  mirbex::app::DataKey key{};
  key.fill(7);
  auto writing = mirbex::common::async::spawn(
      rt.executor(), mirbex::app::save_data_key(tmp.path, key, saved, writer), "data-key-write");
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return held->entered.load(); }));
  writing.cancel();
  EXPECT_TRUE(saved->pending());
  held->release();
  rt.block_on(writing.join());
  auto outcome = saved->outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  EXPECT_EQ(mirbex::app::read_data_key(tmp.path), key);
}

asio::awaitable<void> failed_into(std::shared_ptr<DurableWrite> data_key,
                                  std::shared_ptr<DurableWrite> secret,
                                  std::shared_ptr<std::optional<std::string>> why) {
  co_await mirbex::app::start_key_failed(std::move(data_key), std::move(secret), why.get());
}

// The server's wait for a failed start key: it ends with the first failure
// (the data key's ahead of the secret's), and not while both are pending or
// done (a stop cancels it then).
TEST(StartKeyFailed, EndsWithTheFirstFailedWriteOnlyAndWaitsWhileTheWritesAreDoneOrPending) {
  struct Case {
    const char* name;
    std::optional<std::string> key_fails;
    std::optional<std::string> secret_fails;
    std::optional<std::string> why;
  };
  for (const Case& c : {Case{"both done", std::nullopt, std::nullopt, std::nullopt},
                        Case{"the secret's fails", std::nullopt, "disk full", "disk full"},
                        Case{"both fail", "no key", "disk full", "no key"}}) {
    SCOPED_TRACE(c.name);
    mirbex::common::async::Runtime rt{1};
    auto key = std::make_shared<DurableWrite>();
    auto secret = std::make_shared<DurableWrite>();
    auto why = std::make_shared<std::optional<std::string>>();
    auto waiting = mirbex::common::async::spawn(rt.executor(), failed_into(key, secret, why), "key-failed");
    ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return key->waiting() == 1; }));
    EXPECT_FALSE(waiting.done());
    if (c.key_fails) {
      key->fail(*c.key_fails);
    } else {
      key->succeed();
    }
    if (!c.key_fails) {
      ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return secret->waiting() == 1; }));
      EXPECT_FALSE(waiting.done());
    }
    if (c.secret_fails) {
      secret->fail(*c.secret_fails);
    } else {
      secret->succeed();
    }
    if (!c.why) {
      // Both done: it waits on until the stop cancels it.
      waiting.cancel();
    }
    rt.block_on(waiting.join());
    EXPECT_EQ(*why, c.why);
  }
}

}  // namespace start_keys_test
