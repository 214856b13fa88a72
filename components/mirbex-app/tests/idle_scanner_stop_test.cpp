// The stop of the idle scanner: a scanner that ends on its flag stops
// quietly; one that failed, or that is still running at the limit (then
// cancelled), is one warning in the log's own words, and the stop goes on.

#include "services/idle_scanner_stop.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"

namespace mirbex::app {
namespace {

namespace async = common::async;

boost::asio::awaitable<void> ends_on(std::shared_ptr<async::Event> flag) { co_await flag->wait(); }

boost::asio::awaitable<void> fails_on(std::shared_ptr<async::Event> flag) {
  co_await flag->wait();
  throw std::runtime_error("scanner fault");
}

// Waits for an event nobody sets: it outlives any limit.
boost::asio::awaitable<void> never_ends(std::shared_ptr<async::Event> never) { co_await never->wait(); }

TEST(IdleScannerStop, AFailedOrStuckScannerIsOneWarning) {
  struct Case {
    const char* what;
    boost::asio::awaitable<void> (*scanner)(std::shared_ptr<async::Event>);
    bool uses_flag;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"ends on its flag", ends_on, true, ""},
      {"fails", fails_on, true,
       "idle scanner join failed code=BOOTSTRAP_DEGRADED_IDLE_SCANNER stage=idle_scanner.join error=failed"},
      {"never ends", never_ends, false,
       "idle scanner join failed code=BOOTSTRAP_DEGRADED_IDLE_SCANNER stage=idle_scanner.join error=still "
       "running after the stop limit"},
  };
  async::Runtime rt{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::testing::LogCapture log("mirbex_app::services", spdlog::level::warn);
    auto flag = std::make_shared<async::Event>();
    auto never = std::make_shared<async::Event>();
    auto scanner = async::spawn(rt.executor(), c.scanner(c.uses_flag ? flag : never), "idle-scanner");
    rt.block_on(stop_idle_scanner(flag, scanner, std::chrono::milliseconds(c.uses_flag ? 60000 : 20)));
    EXPECT_TRUE(flag->is_set());
    if (c.warning.empty()) {
      EXPECT_EQ(log.lines().size(), 0u) << log.text();
    } else {
      EXPECT_EQ(log.count(c.warning), 1) << log.text();
      EXPECT_EQ(log.lines().size(), 1u) << log.text();
    }
    never->set();  // (whether or not the cancel reached it)
    EXPECT_NE(rt.block_on(scanner.join()), async::TaskOutcome::Running);
  }
}

}  // namespace
}  // namespace mirbex::app
