// The shared test support: temporary folders, waiting with a deadline, log
// capture.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "mirbex/common/log.hpp"
#include "mirbex/common/testing/listening_child.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/small_disk.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace fs = std::filesystem;
using namespace mirbex::common::testing;
using namespace std::chrono_literals;

namespace {

TEST(TempDir, EachIsFreshAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    const TempDir a("mirbex-support");
    const TempDir b("mirbex-support");
    EXPECT_NE(a.path, b.path);
    EXPECT_TRUE(fs::is_directory(a.path));
    EXPECT_TRUE(fs::is_empty(a.path));
    EXPECT_TRUE(a.path.filename().string().starts_with("mirbex-support-")) << a.path;
    fs::create_directories(a.path / "x" / "y");
    std::ofstream(a.path / "x" / "y" / "f.txt") << "data";
    kept = a.path;
  }
  EXPECT_FALSE(fs::exists(kept));
}

// A value that outlives the tests (a static one) has its folder removed at
// the program's end, which runs no static destructor; a value destroyed
// afterwards finds nothing left to do.
TEST(TempDir, FoldersOfValuesStillAliveAtTheEndAreRemoved) {
  auto* outliving = new TempDir("mirbex-outliving");
  const fs::path path = outliving->path;
  fs::create_directories(path / "inner");
  std::ofstream(path / "inner" / "file") << "kept until the end";
  remove_remaining_temp_dirs();
  EXPECT_FALSE(fs::exists(path));
  delete outliving;
  const TempDir later("mirbex-later");
  remove_remaining_temp_dirs();
  EXPECT_FALSE(fs::exists(later.path));
}

TEST(WaitUntil, SeesAConditionThatAnotherThreadBringsAbout) {
  std::atomic<bool> done{false};
  std::thread worker([&] { done = true; });
  EXPECT_TRUE(wait_until([&] { return done.load(); }));
  worker.join();
  int calls = 0;
  EXPECT_FALSE(wait_until(
      [&] {
        ++calls;
        return false;
      },
      20ms));
  EXPECT_GE(calls, 1);
}

// A server stand-in: the first run finds its port taken and ends; every later
// one listens and says so.
constexpr const char* kTakenOnce = R"(
import os, signal, socket, sys
port, runs = sys.argv[1], sys.argv[2]
with open(runs, "a") as f:
    f.write(port + "\n")
if len(open(runs).read().split()) == 1:
    print("port " + port + " is already in use", flush=True)
    sys.exit(1)
s = socket.socket()
s.bind(("127.0.0.1", int(port)))
s.listen()
print("listening on port " + port, file=sys.stderr, flush=True)
signal.pause()
)";

TEST(ListeningChild, AProgramThatFindsItsPortTakenIsStartedAgainOnAnother) {
  TempDir dir;
  const std::string runs = (dir.path / "runs").string();
  const auto server = ListeningChild::start(
      [&](unsigned short port) {
        return mirbex::common::ChildCommand{"python3", {"-c", kTakenOnce, std::to_string(port), runs}};
      },
      [](unsigned short port) { return "on port " + std::to_string(port); });
  ASSERT_NE(server, nullptr);
  std::ifstream in(runs);
  std::vector<unsigned short> ports{std::istream_iterator<unsigned short>(in), {}};
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[1], server->port());
  EXPECT_TRUE(loopback_port_open(server->port()));
  EXPECT_NE(server->output().find("listening on port"), std::string::npos);
}

// A server stand-in whose first run says it listens on its port while a
// program of another process group holds the port, as a program that takes
// its failed listen for a success does; it stays running. Every later run
// listens and says so. Each listener writes who it is to whoever connects.
constexpr const char* kSaysSoOnATakenPort = R"(
import os, signal, socket, sys
port, runs = sys.argv[1], sys.argv[2]
with open(runs, "a") as f:
    f.write(port + "\n")
def listen():
    s = socket.socket()
    s.bind(("127.0.0.1", int(port)))
    s.listen()
    return s
def answer(s, who):
    while True:
        c, _ = s.accept()
        c.sendall(who)
        c.close()
if len(open(runs).read().split()) == 1:
    r, w = os.pipe()
    if os.fork() == 0:
        os.setsid()
        s = listen()
        os.write(w, b"x")
        answer(s, b"another program")
    os.read(r, 1)
    print("listening on port " + port, flush=True)
    signal.pause()
s = listen()
print("listening on port " + port, flush=True)
answer(s, b"the program")
)";

// What the listener on 127.0.0.1:port writes before it closes.
std::string greeting_on(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    char chunk[256];
    for (ssize_t n = 0; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ListeningChild, AProgramSayingItListensOnAPortAnotherHoldsIsStartedAgain) {
  TempDir dir;
  const std::string runs = (dir.path / "runs").string();
  const auto server = ListeningChild::start(
      [&](unsigned short port) {
        return mirbex::common::ChildCommand{"python3",
                                            {"-c", kSaysSoOnATakenPort, std::to_string(port), runs}};
      },
      [](unsigned short port) { return "listening on port " + std::to_string(port); });
  ASSERT_NE(server, nullptr);
  std::ifstream in(runs);
  std::vector<unsigned short> ports{std::istream_iterator<unsigned short>(in), {}};
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[1], server->port());
  EXPECT_EQ(greeting_on(server->port()), "the program");
}

TEST(ListeningChild, AProgramThatNeverListensGivesNothingAndItsLastWords) {
  std::string output;
  const auto server = ListeningChild::start(
      [](unsigned short) {
        return mirbex::common::ChildCommand{"sh", {"-c", "echo no luck; exit 3"}};
      },
      [](unsigned short port) { return "on port " + std::to_string(port); }, &output);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(output, "no luck\n");
}

TEST(LogCapture, KeepsTheLinesOfOneLoggerWhileItLives) {
  const auto logger = mirbex::common::component_logger("mirbex_common::support_test");
  logger->set_level(spdlog::level::warn);
  const auto sinks_before = logger->sinks().size();
  {
    LogCapture log("mirbex_common::support_test");
    EXPECT_EQ(logger->level(), spdlog::level::info);
    logger->debug("not kept");
    logger->info("first key=1");
    std::thread other([&] { logger->warn("from another thread"); });
    other.join();
    mirbex::common::component_logger("mirbex_common::other")->error("another logger");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info first key=1", "warning from another thread"}));
    EXPECT_EQ(log.text(), "info first key=1\nwarning from another thread\n");
    EXPECT_EQ(log.count("first"), 1);
    EXPECT_EQ(log.count("thread"), 1);
    log.clear();
    EXPECT_EQ(log.text(), "");

    LogCapture inner("mirbex_common::support_test", spdlog::level::debug, "%v");
    logger->debug("both see this");
    EXPECT_EQ(inner.lines(), (std::vector<std::string>{"both see this"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{}) << "the outer capture keeps its own level";
  }
  EXPECT_EQ(logger->level(), spdlog::level::warn);
  EXPECT_EQ(logger->sinks().size(), sinks_before);
}

// Background work (an agent's connection closing, a task ending) logs on its
// own threads at any moment, also while a test's capture of that logger comes
// and goes: a capture takes what they log while it lives and is never
// written to once it is gone.
TEST(LogCapture, ComesAndGoesWhileOtherThreadsLog) {
  // A logger that writes nowhere but to the captures; the first capture
  // joins it before anything logs through it.
  const char* name = "mirbex_common::support_busy";
  auto logger = spdlog::get(name);
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name);
    spdlog::register_logger(logger);
  }
  { const LogCapture first(name); }
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  constexpr int kWriters = 3;
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&] {
      while (!stop.load()) {
        mirbex::common::log_event(*logger, spdlog::level::warn, "busy", {{"n", 1}});
        logger->error("plain");
        written.fetch_add(1);
      }
    });
  EXPECT_TRUE(wait_until([&] { return written.load() > 0; }));
  long seen = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  for (int round = 0; round < 5000 && std::chrono::steady_clock::now() < until; ++round) {
    LogCapture log(name, spdlog::level::warn);
    for (int spin = 0; spin < 50 && log.lines().empty(); ++spin) std::this_thread::yield();
    seen += log.lines().empty() ? 0 : 1;
  }
  stop = true;
  for (auto& writer : writers) writer.join();
  EXPECT_GT(seen, 0) << "a capture sees what other threads log while it lives";
  LogCapture last(name, spdlog::level::warn);
  logger->warn("after the storm");
  EXPECT_EQ(last.count("after the storm"), 1);
}

}  // namespace

namespace {

// A roomy disk is filled to its last byte without the filler taking its
// room in memory, and gets its whole size back once emptied.
TEST(SmallDiskTest, FillLeavesNoRoomOnARoomyDiskAndUnfillGivesItsSizeBack) {
  TempDir dir("mirbex-small-disk");
  constexpr std::size_t kSize = std::size_t{1} << 30;
  const SmallDisk disk(dir.path / "disk", kSize);
  if (!disk.mounted()) GTEST_SKIP() << "no small disk can be mounted here (mounting a tmpfs needs root)";
  { std::ofstream(dir.path / "disk" / "held") << std::string(1 << 20, 'h'); }
  const auto room = [&] {
    struct statvfs st {};
    EXPECT_EQ(::statvfs((dir.path / "disk").c_str(), &st), 0);
    return std::pair{static_cast<std::size_t>(st.f_bavail) * st.f_frsize,
                     static_cast<std::size_t>(st.f_blocks) * st.f_frsize};
  };
  const auto write_page = [&] {
    std::ofstream out(dir.path / "disk" / "next");
    out << std::string(4096, 'n');
    out.flush();
    return static_cast<bool>(out);
  };

  ASSERT_TRUE(disk.fill());
  EXPECT_EQ(room().first, 0u);
  EXPECT_FALSE(write_page());
  EXPECT_LT(std::filesystem::file_size(dir.path / "disk" / ".filler"), std::uintmax_t{1} << 20);

  disk.unfill();
  EXPECT_EQ(room().second, kSize);
  EXPECT_TRUE(write_page());
}

}  // namespace
