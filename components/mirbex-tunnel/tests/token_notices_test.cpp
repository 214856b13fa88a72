// Push token notices from the relay: batches that clear stored push
// registrations, a bounded queue, notices during a batch, batches at least a
// second apart and one summary line a minute, on a clock the test holds.

#include "mirbex/tunnel/channel/token_notices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::testing::wait_until;
using testing::run_to_end;

constexpr const char* kSummary = "push token notices from the relay were not acted on";
// Where the held clock starts (any time well after its zero).
constexpr std::chrono::steady_clock::time_point kNoticesClockStart{std::chrono::hours(1000)};

class TokenNoticesTest : public ::testing::Test {
 protected:
  TokenNoticesTest()
      : registry_(std::make_shared<DeviceRegistry>(db_.repo(), key())),
        guard_(asio::make_work_guard(io_)),
        tasks_(io_.get_executor(), "tunnel"),
        clock_(std::make_shared<common::testing::GateClock>(nullptr, kNoticesClockStart)) {
    notices_ = TokenNotices::create(
        registry_, [this] { on_change(); }, tasks_, clock_);
    runner_ = std::thread([this] { io_.run(); });
  }
  ~TokenNoticesTest() override {
    tasks_.cancel_all();
    EXPECT_TRUE(wait_until([this] { return tasks_.running() == 0; }));
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  static common::DataKey key() {
    common::DataKey k{};
    k.fill(3);
    return k;
  }
  // An active device, with a push registration when `push`.
  DeviceId device(std::uint8_t b, bool push = true) {
    Bytes32 public_key{};
    public_key.fill(b);
    EXPECT_TRUE(run_to_end(registry_->add_pending(public_key, "Phone", "Phone", "ios", "1.0")));
    const DeviceId id = device_id_of(public_key);
    EXPECT_TRUE(
        run_to_end(registry_->transition(id, DeviceState::Pending, DeviceState::Active)).value_or(false));
    if (push) {
      EXPECT_TRUE(run_to_end(registry_->set_push(id, PushRegistration{"apns", "tok", std::nullopt})));
    }
    return id;
  }
  bool has_push(const DeviceId& id) {
    auto push = run_to_end(registry_->push_of(id));
    return push && push->has_value();
  }
  bool idle() const { return !notices_->draining(); }
  void on_change() {
    ++changes_;
    if (during_batch_) during_batch_();
  }

  testing::TunnelDb db_;
  std::shared_ptr<DeviceRegistry> registry_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  common::async::TaskGroup tasks_;
  std::shared_ptr<common::testing::GateClock> clock_;
  std::shared_ptr<TokenNotices> notices_;
  std::thread runner_;
  std::atomic<int> changes_{0};
  std::function<void()> during_batch_;
};

TEST_F(TokenNoticesTest, ABatchClearsRegistrationsAndCountsTheRest) {
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::warn);
  const DeviceId a = device(1);
  const DeviceId b = device(2);
  const DeviceId bare = device(3, false);
  Bytes32 unknown_key{};
  unknown_key.fill(9);
  const DeviceId unknown = device_id_of(unknown_key);
  notices_->push_token_invalid(a);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_FALSE(has_push(a));
  EXPECT_TRUE(has_push(b));
  EXPECT_EQ(changes_.load(), 1);
  // No line for a batch that acted on everything.
  EXPECT_EQ(log.count(kSummary), 0);

  for (const auto& id : {b, bare, unknown}) notices_->push_token_invalid(id);
  ASSERT_TRUE(wait_until([&] { return !clock_->sleeps().empty(); }));
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{1000ms}));
  // Nothing is cleared before the batch's time.
  EXPECT_TRUE(has_push(b));
  clock_->open();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_FALSE(has_push(b));
  EXPECT_EQ(changes_.load(), 2);
  ASSERT_EQ(log.count(kSummary), 1);
  EXPECT_NE(log.text().find("ignored=2 dropped=0 failed=0"), std::string::npos) << log.text();
  EXPECT_EQ(notices_->counts(), TokenNotices::Counts{});
  EXPECT_EQ(tasks_.running(), 0u);
}

TEST_F(TokenNoticesTest, AtMost64DevicesWaitAndTheRestAreDropped) {
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::warn);
  Bytes32 k{};
  auto id_of = [&k](int i) {
    k.fill(static_cast<std::uint8_t>(i));
    return device_id_of(k);
  };
  // A first batch, so that the next one has to wait its second.
  notices_->push_token_invalid(id_of(200));
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  for (int i = 0; i < 64; ++i) notices_->push_token_invalid(id_of(i));
  ASSERT_TRUE(wait_until([&] { return !clock_->sleeps().empty(); }));
  EXPECT_EQ(notices_->pending(), 64u);
  notices_->push_token_invalid(id_of(64));
  EXPECT_EQ(notices_->counts().dropped, 1u);
  notices_->push_token_invalid(id_of(5));
  EXPECT_EQ(notices_->pending(), 64u);
  EXPECT_EQ(notices_->counts().dropped, 1u);
  clock_->advance(1s);
  clock_->open();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(notices_->pending(), 0u);
  // The first batch's summary came at once; this one is within the minute.
  EXPECT_EQ(log.count(kSummary), 1);
  EXPECT_EQ(notices_->counts(), (TokenNotices::Counts{64, 1, 0}));
}

TEST_F(TokenNoticesTest, ANoticeForTheBatchInProgressIsIgnoredOutright) {
  const DeviceId a = device(1);
  during_batch_ = [&] { notices_->push_token_invalid(a); };
  notices_->push_token_invalid(a);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(changes_.load(), 1);
  EXPECT_EQ(notices_->pending(), 0u);
  EXPECT_EQ(notices_->counts(), TokenNotices::Counts{});
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(TokenNoticesTest, TwoBurstsAFifthOfASecondApartAreTwoBatchesASecondApart) {
  const DeviceId a = device(1);
  const DeviceId b = device(2);
  const DeviceId c = device(3);
  notices_->push_token_invalid(a);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  clock_->advance(200ms);
  notices_->push_token_invalid(b);
  notices_->push_token_invalid(c);
  ASSERT_TRUE(wait_until([&] { return !clock_->sleeps().empty(); }));
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{800ms}));
  EXPECT_TRUE(has_push(b));
  EXPECT_TRUE(has_push(c));
  EXPECT_EQ(changes_.load(), 1);
  clock_->open();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_FALSE(has_push(b));
  EXPECT_FALSE(has_push(c));
  // One batch for both, one change.
  EXPECT_EQ(changes_.load(), 2);
}

TEST_F(TokenNoticesTest, OneSummaryAMinuteWithTheCountsOfTheWholePeriod) {
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::warn);
  // One notice for a device the roster does not hold (ignored); a batch
  // that has to wait its second is let go (the clock moves on by it).
  auto batch = [&](int key) {
    Bytes32 k{};
    k.fill(static_cast<std::uint8_t>(key));
    const auto sleeps = clock_->sleeps().size();
    notices_->push_token_invalid(device_id_of(k));
    ASSERT_TRUE(wait_until([&] { return idle() || clock_->sleeps().size() > sleeps; }));
    if (clock_->sleeps().size() > sleeps) clock_->open();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
  };
  batch(1);  // t0: the first summary comes at once
  EXPECT_EQ(log.count(kSummary), 1);
  clock_->advance(30s);
  batch(2);  // t0 + 30 s
  batch(3);  // waits its second: t0 + 31 s
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{1000ms}));
  EXPECT_EQ(log.count(kSummary), 1);
  EXPECT_EQ(notices_->counts().ignored, 2u);
  clock_->advance(28s);
  batch(4);  // t0 + 59 s: still within the minute
  EXPECT_EQ(log.count(kSummary), 1);
  clock_->advance(1s);
  batch(5);  // t0 + 60 s
  ASSERT_EQ(log.count(kSummary), 2);
  EXPECT_NE(log.text().find("ignored=4 dropped=0 failed=0"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace mirbex::tunnel
