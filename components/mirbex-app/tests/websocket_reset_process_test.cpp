// The real mirbex-core executable and WebSocket clients that reset their
// connections in the middle of large messages: the server gives their
// memory and sockets back at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/unfinished_message.hpp"

namespace websocket_reset_test {

using namespace mirbex::app::testing;
using mirbex::http::testing::UnfinishedMessage;

constexpr std::string_view kToken = "websocket-reset-test-local-token-0123456789";
constexpr std::size_t kMessage = 45 * 1024 * 1024;

// The resident memory of PID in bytes (-1: unknown).
long long resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;  // given in kB
  }
  return -1;
}

// The inodes of the sockets among the open descriptors of PID.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The inode of PID's TCP socket from `local_port` to `remote_port` on the
// loopback ("": none).
std::string connection_inode(pid_t pid, unsigned short local_port, unsigned short remote_port) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // the column titles
  char local[16];
  char remote[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", local_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", remote_port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (from == local && to == remote) return inode;
  }
  return {};
}

// Three clients 45 MiB into messages they never finish hold all that large
// messages may use of the server's memory budget, so the server waits for
// room before it reads on. They reset their connections: within about a
// second the server's resident memory is back to where it was before the
// messages, and the server's ends of the connections are closed.
TEST(WebSocketReset, ClientsResetInTheMiddleOfLargeMessagesGiveTheirMemoryAndSocketsBackAtOnce) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  Child child({"--local", "--port", "0", "--data-dir", (tmp.path / "data").string()},
              {"MIRBEX_LOCAL_API_TOKEN=" + std::string(kToken)});
  const auto ready = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(ready.has_value());
  const auto port = port_of(*ready);
  ASSERT_NE(port, 0) << *ready;
  const std::vector<std::pair<std::string, std::string>> local_headers{
      {"Host", "127.0.0.1:" + std::to_string(port)}, {"x-mirbex-local-token", std::string(kToken)}};
  ASSERT_TRUE(wait_healthy(port, local_headers));
  const pid_t pid = child.pid();

  std::vector<std::unique_ptr<UnfinishedMessage>> clients;
  std::vector<std::string> server_sockets;  // the server's ends of the clients' connections
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<UnfinishedMessage>(
        port, "/ws",
        std::vector<std::pair<std::string, std::string>>{{"x-mirbex-local-token", std::string(kToken)}}));
    ASSERT_TRUE(clients.back()->upgraded()) << "client " << i;
    server_sockets.push_back(connection_inode(pid, port, clients.back()->local_port()));
    ASSERT_TRUE(socket_inodes(pid).contains(server_sockets.back())) << "client " << i;
  }
  const long long resident_before = resident_bytes(pid);
  mirbex::http::testing::push_until_stalled(clients, kMessage, std::chrono::milliseconds(1000));
  // The server holds the messages (well over 100 MB between them).
  constexpr long long kHeld = 100'000'000;
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return resident_bytes(pid) > resident_before + kHeld; }, std::chrono::seconds(60)))
      << "resident before: " << resident_before << " now: " << resident_bytes(pid);

  for (auto& client : clients) client->reset();
  constexpr long long kSlack = 16'000'000;
  const bool memory_back = mirbex::common::testing::wait_until(
      [&] { return resident_bytes(pid) < resident_before + kSlack; }, std::chrono::milliseconds(1500));
  const auto still_open = [&] {
    const auto open = socket_inodes(pid);
    return std::count_if(server_sockets.begin(), server_sockets.end(),
                         [&](const std::string& inode) { return open.contains(inode); });
  };
  const bool sockets_closed =
      mirbex::common::testing::wait_until([&] { return still_open() == 0; }, std::chrono::milliseconds(1500));
  EXPECT_TRUE(memory_back) << "resident before: " << resident_before
                           << " after the resets: " << resident_bytes(pid);
  EXPECT_TRUE(sockets_closed) << "sockets still open: " << still_open();

  ASSERT_TRUE(wait_healthy(port, local_headers));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace websocket_reset_test
