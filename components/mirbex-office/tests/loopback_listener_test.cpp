// Whose listener sits on a loopback port: the socket tables read as the
// kernel writes them, the real check of a watch process's handle against
// listeners of its own group, of its children and of this test process, and
// the watch manager waiting out a port that another program took.

#include "mirbex/common/loopback_listener.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/office/spawner.hpp"
#include "mirbex/office/watch_manager.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace office_loopback_test {

using namespace mirbex::office;
using mirbex::common::loopback_listeners;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using mirbex::common::testing::run_to_end;
using mirbex::common::testing::wait_until;
using mirbex::runtime::spawn::Builder;

TEST(LoopbackListeners, ReadsTheListenersThatTakeLoopbackConnections) {
  // Port 8080 (1F90) throughout, but for one line.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 "
      "100 0 0 10 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 102 1 0 "
      "100 0 0 10 0\n"
      // 127.0.0.2, another port, an established connection, 192.168.1.1
      "   2: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 103 1 0 "
      "100 0 0 10 0\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 104 1 0 "
      "100 0 0 10 0\n"
      "   4: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 105 1 0 20 "
      "4 30 10 -1\n"
      "   5: 0101A8C0:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 106 1 0 "
      "100 0 0 10 0\n"
      // cut short, and an inode that is not a number
      "   6: 0100007F:1F90 00000000:0000 0A 00000000:00000000\n"
      "   7: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 10x 1 0 "
      "100 0 0 10 0\n"
      // a last line without its line break
      "   8: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 107 1 0 "
      "100 0 0 10 0";
  EXPECT_EQ(loopback_listeners(v4, 8080, false), (std::vector<std::uint64_t>{101, 102, 107}));
  EXPECT_EQ(loopback_listeners(v4, 8081, false), (std::vector<std::uint64_t>{104}));
  EXPECT_TRUE(loopback_listeners(v4, 80, false).empty());
  // A v4 table read as v6 has no address that parses.
  EXPECT_TRUE(loopback_listeners(v4, 8080, true).empty());

  const std::string tail =
      " 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 ";
  const std::string v6 =
      "  sl  local_address remote_address st tx_queue rx_queue tr tm->when retrnsmt uid timeout inode\n"
      // ::, ::ffff:127.0.0.1, ::ffff:0.0.0.0
      "   0: 00000000000000000000000000000000:1F90" +
      tail +
      "201 1 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F90" +
      tail +
      "202 1 0\n"
      "   2: 0000000000000000FFFF000000000000:1F90" +
      tail +
      "203 1 0\n"
      // ::1, ::ffff:10.0.0.1, fe80::1
      "   3: 00000000000000000000000001000000:1F90" +
      tail +
      "204 1 0\n"
      "   4: 0000000000000000FFFF00000A000001:1F90" +
      tail +
      "205 1 0\n"
      "   5: 000080FE000000000000000001000000:1F90" +
      tail + "206 1 0\n";
  EXPECT_EQ(loopback_listeners(v6, 8080, true), (std::vector<std::uint64_t>{201, 202, 203}));
  EXPECT_TRUE(loopback_listeners(v6, 8080, false).empty());
}

// Listens on `host` (any port; with SO_REUSEPORT when asked), writes the
// port to the file `out` once it listens, then sleeps.
constexpr const char* kListener = R"py(
import os, socket, sys, time
host, out, reuse = sys.argv[1], sys.argv[2], sys.argv[3] == 'reuse'
s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)
if ':' in host:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
if reuse:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind((host, 0))
s.listen()
open(out + '.part', 'w').write(str(s.getsockname()[1]))
os.rename(out + '.part', out)
time.sleep(600)
)py";

class OwnListener : public ::testing::Test {
 protected:
  // A watch process running `program` with `args`.
  std::unique_ptr<ChildProcessHandle> start(const std::string& program, std::vector<std::string> args) {
    Builder builder(program);
    builder.args(std::move(args));
    auto child = builder.spawn(io.get_executor());
    if (!child) return nullptr;
    return std::make_unique<ChildProcessHandle>(std::move(*child));
  }
  // A process listening on `host`, directly or (`nested`) as the child of
  // a shell that leads the group; its port, 0 when it never listened.
  std::pair<std::unique_ptr<ChildProcessHandle>, std::uint16_t> listening(const std::string& host,
                                                                          bool nested, bool reuse = false) {
    const auto out = (tmp.path / ("port-" + std::to_string(++count))).string();
    const std::vector<std::string> listener = {kListener, host, out, reuse ? "reuse" : "plain"};
    std::unique_ptr<ChildProcessHandle> handle;
    if (nested) {
      std::vector<std::string> args = {"-c", "/usr/bin/python3 -c \"$0\" \"$@\" & wait"};
      args.insert(args.end(), listener.begin(), listener.end());
      handle = start("/bin/sh", std::move(args));
    } else {
      std::vector<std::string> args = {"-c"};
      args.insert(args.end(), listener.begin(), listener.end());
      handle = start("/usr/bin/python3", std::move(args));
    }
    std::uint16_t port = 0;
    if (handle && wait_until([&] { return fs::exists(out); })) {
      std::ifstream(out) >> port;
    }
    return {std::move(handle), port};
  }

  asio::io_context io;
  mirbex::common::testing::TempDir tmp{"office-own-listener"};
  int count = 0;
};

TEST_F(OwnListener, OnlyTheGroupsOwnListenersCount) {
  auto quiet = start("/bin/sh", {"-c", "sleep 600"});
  ASSERT_TRUE(quiet);

  // A listener of this test process is someone else's.
  asio::ip::tcp::acceptor mine(io, {asio::ip::address_v4::loopback(), 0});
  const auto taken = mine.local_endpoint().port();
  EXPECT_FALSE(quiet->owns_listener(taken));

  struct Case {
    const char* name;
    const char* host;
    bool nested;
  };
  const std::vector<Case> cases = {
      {"the leader on 127.0.0.1", "127.0.0.1", false},
      {"the leader on every address", "0.0.0.0", false},
      {"a child of the leader", "127.0.0.1", true},
      {"dual stack on ::", "::", false},
  };
  for (const auto& c : cases) {
    auto [tool, port] = listening(c.host, c.nested);
    ASSERT_TRUE(tool && port != 0) << c.name;
    EXPECT_TRUE(tool->owns_listener(port)) << c.name;
    EXPECT_FALSE(tool->owns_listener(taken)) << c.name;
    // The same listener is not the other process's.
    EXPECT_FALSE(quiet->owns_listener(port)) << c.name;
    tool->kill();
    EXPECT_FALSE(tool->owns_listener(port)) << c.name;
  }

  // Nothing listening.
  mine.close();
  EXPECT_FALSE(quiet->owns_listener(taken));
}

TEST_F(OwnListener, ASharedPortIsNotTheToolsWhileAnotherListenerSharesIt) {
  auto [tool, port] = listening("127.0.0.1", false, true);
  ASSERT_TRUE(tool && port != 0);
  EXPECT_TRUE(tool->owns_listener(port));
  // The kernel spreads connections over both.
  asio::ip::tcp::acceptor other(io);
  other.open(asio::ip::tcp::v4());
  other.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
  other.bind({asio::ip::address_v4::loopback(), port});
  other.listen();
  EXPECT_FALSE(tool->owns_listener(port));
  other.close();
  EXPECT_TRUE(tool->owns_listener(port));
}

// Watch processes that really run: `command` (a shell line, "$1" the port)
// in a group of its own. Before handing the process back it can let another
// listener (this test's) take the port, as another program could.
class ShellSpawner final : public ProcessSpawner {
 public:
  explicit ShellSpawner(std::string command, bool take_port)
      : command_(std::move(command)), take_port_(take_port), squatter_(io_) {}
  asio::awaitable<std::expected<std::unique_ptr<ProcessHandle>, OfficeError>> spawn_quarnix(
      std::string, std::uint16_t port, DocType) override {
    if (take_port_) {
      squatter_.open(asio::ip::tcp::v4());
      squatter_.bind({asio::ip::address_v4::loopback(), port});
      squatter_.listen();
    }
    Builder builder("/bin/sh");
    builder.args({"-c", command_, "sh", std::to_string(port)});
    const auto executor = co_await asio::this_coro::executor;
    auto child = builder.spawn(executor);
    std::expected<std::unique_ptr<ProcessHandle>, OfficeError> out =
        std::unexpected(OfficeError::start_failed("spawn"));
    if (child) {
      pid = child->pid();
      out = std::make_unique<ChildProcessHandle>(std::move(*child));
    }
    co_return out;
  }
  asio::awaitable<std::expected<void, OfficeError>> install_quarnix() override {
    co_return std::expected<void, OfficeError>();
  }
  asio::awaitable<bool> is_quarnix_installed() override { co_return true; }
  asio::awaitable<std::expected<void, OfficeError>> check_update(DocType) override {
    co_return std::expected<void, OfficeError>();
  }
  pid_t pid = 0;

 private:
  std::string command_;
  bool take_port_;
  asio::io_context io_;
  asio::ip::tcp::acceptor squatter_;
};

bool gone_or_zombie(pid_t pid) { return mirbex::common::testing::process_gone(pid); }

TEST(WatchManagerOwnListener, APortAnotherProgramTookTimesOutAndTheToolIsKilled) {
  const std::string serve = std::string(
      "exec /usr/bin/python3 -c \"import socket, time; s = socket.socket(); "
      "s.bind(('127.0.0.1', $1)); s.listen(); time.sleep(600)\"");
  struct Case {
    const char* name;
    std::string command;
    bool take_port;
    bool ready;
    unsigned attempts;  // 20 ms apart
  };
  const std::vector<Case> cases = {
      {"the tool listens", serve, false, true, 500},
      {"another program listens, the tool never does", "exec sleep 600", true, false, 25},
  };
  for (const auto& c : cases) {
    auto spawner = std::make_shared<ShellSpawner>(c.command, c.take_port);
    boost::asio::io_context io;  // outlives the manager's child, made on it
    QuarnixWatchManager manager(spawner, nullptr, nullptr,
                                ReadinessWait{c.attempts, std::chrono::milliseconds(20)},
                                std::chrono::milliseconds(0));
    const auto started = run_to_end(io, manager.start("/nowhere/a.docx", DocType::Word));
    ASSERT_NE(spawner->pid, 0) << c.name;
    if (c.ready) {
      ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error().text();
      EXPECT_TRUE(manager.is_active_watch_port(*started)) << c.name;
      manager.shutdown();
    } else {
      ASSERT_FALSE(started.has_value()) << c.name;
      EXPECT_EQ(started.error().kind, OfficeError::Kind::PortTimeout) << c.name;
      EXPECT_EQ(started.error().text(), "port readiness timeout for /nowhere/a.docx") << c.name;
    }
    EXPECT_TRUE(wait_until([&] { return gone_or_zombie(spawner->pid); })) << c.name;
  }
}

}  // namespace office_loopback_test
