// System information: the folders from the environment or the XDG folders,
// the office tool's version as its `--version` tells it, and the cache that
// asks once per process.

#include "mirbex/system/sysinfo.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::system {
namespace {

namespace asio = boost::asio;
using common::testing::run_to_end;
using common::testing::ScopedEnv;
using common::testing::TempDir;

// Pins how the system information is put together and how the version probe is run and shared. The
// folder test changes environment variables in stages, each building on what the stage before left
// set. The probe tests run shell scripts placed first on PATH. The cache tests pass in probes of
// their own that record their starts or their end, some waiting on an hour-long timer, and step an
// io_context by hand so that caller, probe and cache end in a chosen order.
TEST(SystemInfo, FoldersComeFromTheVariablesElseFromTheXdgFolders) {
  ScopedEnv env;
  env.set("HOME", "/home/a");
  env.set("XDG_CACHE_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  // Empty counts as unset: cache_dir falls back to the folder under HOME.
  env.set("MIRBEX_CACHE_DIR", "");
  env.set("MIRBEX_WORK_DIR", std::nullopt);
  env.set("MIRBEX_LOG_DIR", std::nullopt);
  auto info = sysinfo::get_system_info_with(std::nullopt);
  EXPECT_EQ(info.cache_dir, "/home/a/.cache/mirbex");
  EXPECT_EQ(info.work_dir, "/home/a/.local/share/mirbex");
  EXPECT_EQ(info.log_dir, "/home/a/.local/share/mirbex/logs");
  EXPECT_EQ(info.platform, "linux");
  EXPECT_EQ(info.backend_version, "0.1.49");
  EXPECT_EQ(info.quarnix_version, std::nullopt);
  // A missing version is written as null; the key is not left out.
  EXPECT_NE(common::record::write_text(info).find(R"("quarnix_version":null)"), std::string::npos);

  env.set("XDG_CACHE_HOME", "/xdg/cache");
  env.set("XDG_DATA_HOME", "relative/ignored");
  // The program's own variables are taken as they stand, relative paths and outer blanks included,
  // unlike the XDG ones.
  env.set("MIRBEX_WORK_DIR", "relative/work");
  env.set("MIRBEX_LOG_DIR", " /logs with blanks ");
  info = sysinfo::get_system_info_with("1.0.148");
  EXPECT_EQ(info.cache_dir, "/xdg/cache/mirbex");
  EXPECT_EQ(info.work_dir, "relative/work");
  EXPECT_EQ(info.log_dir, " /logs with blanks ");
  EXPECT_EQ(info.quarnix_version, "1.0.148");

  // An empty HOME is no home: the password database names it, never "/".
  env.set("HOME", "");
  env.set("XDG_CACHE_HOME", std::nullopt);
  env.set("MIRBEX_LOG_DIR", std::nullopt);
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_TRUE(user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/');
  info = sysinfo::get_system_info_with(std::nullopt);
  EXPECT_EQ(info.cache_dir, std::string(user->pw_dir) + "/.cache/mirbex");
  // XDG_DATA_HOME still holds "relative/ignored" from the stage before: a relative XDG folder is
  // passed over for the one under the home.
  EXPECT_EQ(info.log_dir, std::string(user->pw_dir) + "/.local/share/mirbex/logs");

  env.hide_home();
  info = sysinfo::get_system_info_with(std::nullopt);
  // With no home to be found, the folder is empty, not a path from the root such as
  // "/.cache/mirbex".
  EXPECT_EQ(info.cache_dir, "");
  EXPECT_EQ(info.log_dir, "");
}

// A fake quarnix on PATH whose "--version" runs `script`.
class FakeQuarnix {
 public:
  explicit FakeQuarnix(const std::string& script) {
    const auto path = dir_.path / "quarnix";
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    // The fake's folder comes first, so it wins over an installed quarnix; the system folders stay
    // for the commands a script may call.
    env_.set("PATH", dir_.path.string() + ":/usr/bin:/bin");
    env_.set("HOME", (dir_.path / "home").string());
  }

 private:
  // Declared before env_ and so destroyed after it: the folder outlives the environment that
  // points into it.
  TempDir dir_{"mirbex-quarnix-fake"};
  ScopedEnv env_;
};

TEST(QuarnixVersion, TheTrimmedAnswerOfASuccessfulRunElseNone) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> version;
  };
  // Blanks, carriage returns and newlines go from both ends, so the padded case gives "1.0.148". A
  // good answer with exit status 1 counts for nothing, stderr is not mixed in, and the leading v
  // of "v2.0.0" is kept.
  const Case cases[] = {
      {"padded", R"(printf '  \n 1.0.148 \r\n\n')", "1.0.148"},
      {"exit 1", "echo 1.0.148; exit 1", std::nullopt},
      {"empty", "printf '  \\n'", std::nullopt},
      {"warnings on stderr", "echo warning >&2; echo v2.0.0", "v2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuarnix fake(c.script);
    EXPECT_EQ(run_to_end(sysinfo::probe_quarnix_version()), c.version);
  }
  TempDir empty("mirbex-no-quarnix");
  ScopedEnv env;
  env.set("PATH", empty.path.string());
  env.set("HOME", empty.path.string());
  // No program on PATH gives none, just as a failed run does.
  EXPECT_EQ(run_to_end(sysinfo::probe_quarnix_version()), std::nullopt);
}

// Holds the cache by reference, so the cache must live until this coroutine has ended.
asio::awaitable<std::optional<std::string>> ask(VersionCache& cache) { co_return co_await cache.get(); }

TEST(VersionCacheOnce, CallersAtOnceShareOneProbeAndLaterOnesReadTheKeptValue) {
  std::atomic<int> probes{0};
  VersionCache cache([&]() -> asio::awaitable<std::optional<std::string>> {
    ++probes;
    // The pause keeps the probe running while the other four callers arrive; an instant answer
    // would test only the kept value.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::string("9.9.9");
  });
  asio::io_context io;
  // Sized once, so the references taken by the handlers stay valid; a caller that got no answer
  // would leave its none here.
  std::vector<std::optional<std::string>> answers(5);
  for (auto& answer : answers)
    asio::co_spawn(io, ask(cache),
                   [&answer](std::exception_ptr, std::optional<std::string> v) { answer = v; });
  io.run();
  for (const auto& answer : answers) EXPECT_EQ(answer, "9.9.9");
  EXPECT_EQ(run_to_end(ask(cache)), "9.9.9");
  EXPECT_EQ(probes.load(), 1);
}

TEST(VersionCacheOnce, AProbeCutShortByItsExecutorIsStartedAgainByTheNextCaller) {
  std::atomic<int> probes{0};
  VersionCache cache([&]() -> asio::awaitable<std::optional<std::string>> {
    if (++probes == 1) {
      // Only the first probe waits, and far longer than the test runs; the second answers at once.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return std::nullopt;
  });
  {
    // Destroying the io_context destroys the suspended probe without resuming it, so no result is
    // ever delivered. The cache has to notice this, or the next caller would wait for a probe that
    // is gone.
    asio::io_context io;
    asio::co_spawn(io, ask(cache), [](std::exception_ptr, std::optional<std::string>) {});
    while (probes.load() == 0) io.run_one();
  }  // the io_context goes with the probe waiting in it
  EXPECT_EQ(run_to_end(ask(cache)), std::nullopt);
  EXPECT_EQ(probes.load(), 2);
}

// The probe is the cache's task: a caller that goes away leaves it running,
// the cache's end cancels it.
TEST(VersionCacheOnce, TheCachesEndCancelsAProbeStillRunning) {
  // Both flags stand outside the cache's scope because the probe may still write to them after the
  // cache is gone.
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  asio::io_context io;
  {
    VersionCache cache([&]() -> asio::awaitable<std::optional<std::string>> {
      started = true;
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      try {
        co_await forever.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        // The cancelled wait throws; the error is noted and passed on, so the probe still ends as
        // cancelled.
        cancelled = true;
        throw;
      }
      co_return std::nullopt;
    });
    asio::cancellation_signal leave;
    asio::co_spawn(
        io, ask(cache),
        asio::bind_cancellation_slot(leave.slot(), [](std::exception_ptr, std::optional<std::string>) {}));
    while (!started.load()) io.run_one();
    leave.emit(asio::cancellation_type::terminal);
    // Runs everything that is ready without waiting, so a cancellation passed on to the probe
    // would show in the next check.
    io.poll();
    EXPECT_FALSE(cancelled.load()) << "the caller's going does not end the probe";
  }
  // The aborted wait resumes only when the io_context runs again.
  io.poll();
  EXPECT_TRUE(cancelled.load());
}

// The server's stop ends a probe still running and returns once it has
// ended; a caller after it probes again, and a kept value outlives a stop.
TEST(VersionCacheOnce, AStopEndsTheProbeBeforeItReturnsAndALaterCallerProbesAgain) {
  std::atomic<int> probes{0};
  std::atomic<bool> ended{false};
  VersionCache cache([&]() -> asio::awaitable<std::optional<std::string>> {
    if (++probes == 1) {
      // The destructor sets the flag however the probe's frame ends, by exception or by being
      // destroyed.
      struct Ends {
        std::atomic<bool>& ended;
        ~Ends() { ended = true; }
      } ends{ended};
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return std::string("2.0.0");
  });
  asio::io_context io;
  // The caller goes; the probe it started runs on.
  asio::cancellation_signal leave;
  asio::co_spawn(
      io, ask(cache),
      asio::bind_cancellation_slot(leave.slot(), [](std::exception_ptr, std::optional<std::string>) {}));
  while (probes.load() == 0) io.run_one();
  leave.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_FALSE(ended.load());
  bool stopped = false;
  asio::co_spawn(io, cache.stop(std::chrono::seconds(60)), [&](std::exception_ptr) { stopped = true; });
  while (!stopped) io.run_one();
  // Handlers were run one at a time up to the stop's completion, so a probe ending only later
  // would be caught here.
  EXPECT_TRUE(ended.load()) << "the stop returned before the probe ended";
  EXPECT_EQ(run_to_end(ask(cache)), "2.0.0");
  EXPECT_EQ(probes.load(), 2);
  // With no probe running, a stop leaves the kept value alone: the count stays at 2.
  run_to_end(cache.stop(std::chrono::seconds(60)));
  EXPECT_EQ(run_to_end(ask(cache)), "2.0.0");
  EXPECT_EQ(probes.load(), 2);
}

}  // namespace
}  // namespace mirbex::system
