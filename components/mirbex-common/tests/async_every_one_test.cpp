// A range of operations awaited together (every_one): every one runs and
// its result comes back in its place, a failure comes back as its
// exception, and a group whose operations end at once on the other threads
// of the caller's context, round after round, ends whole each time with the
// caller resumed after its start (the group's range read after it ended
// was a use of freed memory).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mirbex/common/async/every_one.hpp"

namespace asio = boost::asio;
using mirbex::common::async::every_one;

namespace {

asio::awaitable<int> square_of(int i) {
  if (i < 0) throw std::runtime_error("negative");
  co_return i* i;
}

asio::awaitable<void> count_in(std::atomic<int>* ran) {
  ++*ran;
  co_return;
}

}  // namespace

TEST(EveryOne, EachResultComesBackInItsPlaceAndAFailureAsItsException) {
  asio::io_context io;
  auto awaited = [](int count) -> asio::awaitable<std::vector<int>> {
    const auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, square_of(0), asio::deferred));
    std::vector<Op> ops;
    for (int i = 0; i < count; ++i)
      ops.push_back(asio::co_spawn(executor, square_of(i == 3 ? -1 : i), asio::deferred));
    auto [order, failures, results] = co_await every_one(std::move(ops));
    EXPECT_EQ(order.size(), static_cast<std::size_t>(count));
    std::vector<int> squares;
    for (int i = 0; i < count; ++i) {
      if (i == 3) {
        EXPECT_TRUE(failures[i] != nullptr);
        continue;
      }
      EXPECT_TRUE(failures[i] == nullptr);
      squares.push_back(results[i]);
    }
    co_return squares;
  };
  auto squares = asio::co_spawn(io, awaited(6), asio::use_future);
  io.run();
  EXPECT_EQ(squares.get(), (std::vector<int>{0, 1, 4, 16, 25}));
}

TEST(EveryOne, OperationsThatEndAtOnceOnOtherThreadsEndTheGroupWholeRoundAfterRound) {
  asio::io_context io(4);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  std::atomic<int> ran{0};
  constexpr int kRounds = 2000;
  constexpr int kOps = 4;
  auto rounds = [](std::atomic<int>* counted) -> asio::awaitable<int> {
    const auto executor = co_await asio::this_coro::executor;
    int whole = 0;
    for (int round = 0; round < kRounds; ++round) {
      using Op = decltype(asio::co_spawn(executor, count_in(counted), asio::deferred));
      std::vector<Op> ops;
      for (int i = 0; i < kOps; ++i)
        ops.push_back(asio::co_spawn(executor, count_in(counted), asio::deferred));
      auto [order, failures] = co_await every_one(std::move(ops));
      if (order.size() == kOps) ++whole;
    }
    co_return whole;
  };
  // (On the context itself, not a strand: the caller resumes on whichever
  // thread ended the group.)
  auto whole = asio::co_spawn(io, rounds(&ran), asio::use_future);
  EXPECT_EQ(whole.get(), kRounds);
  EXPECT_EQ(ran.load(), kRounds * kOps);
  guard.reset();
  for (auto& t : threads) t.join();
}
