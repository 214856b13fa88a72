// The start-up preparation of the managed runtimes never stands between the
// ready line and the first answer: the real server, with a Node.js publisher
// that accepts connections and never answers and a trust store whose
// certificate file is a named pipe with no writer, answers its first GET
// /health at once; the pipe is refused with a warning naming it, never
// waited on; the preparation reaches the publisher, the server goes on
// answering while the publisher keeps it waiting, and its stop is not held.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"

namespace startup_preparation_test {

namespace fs = std::filesystem;
using mirbex::app::testing::backend_log_text;
using mirbex::app::testing::Child;
using mirbex::app::testing::port_of;
using namespace std::chrono_literals;

// A publisher on 127.0.0.1 that takes connections into its queue and never
// answers any.
class SilentPublisher {
 public:
  SilentPublisher() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("the publisher could not listen");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPublisher() {
    for (const int c : held_) ::close(c);
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  // Takes the next connection and holds it open unanswered; false when none
  // came within `limit`.
  bool hold_next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    held_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> held_;
};

// The name of the thread of process `pid` that waits to open a named pipe
// (its kernel wait channel), or nothing while none does.
std::optional<std::string> thread_opening_a_pipe(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string channel;
    std::getline(wchan, channel);
    if (channel != "wait_for_partner") continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
  }
  return std::nullopt;
}

TEST(StartupPreparation, TheFirstAnswerWaitsNeitherForThePublisherNorForTheTrustStore) {
  mirbex::common::testing::TempDir dir{"mirbex-startup-preparation"};
  SilentPublisher publisher;
  const fs::path certificates = dir.path / "ca.pem";
  ASSERT_EQ(::mkfifo(certificates.c_str(), 0600), 0);

  const fs::path data = dir.path / "data";
  const fs::path logs = dir.path / "logs";
  // No Node.js on PATH that the preparation would take: it downloads.
  Child child({"--port", "0", "--data-dir", data.string(), "--log-dir", logs.string()},
              {"MIRBEX_NODE_DIST_BASE=https://127.0.0.1:" + std::to_string(publisher.port()),
               "SSL_CERT_FILE=" + certificates.string(), "SSL_CERT_DIR=" + (dir.path / "none").string(),
               "PATH=" + (dir.path / "no-node").string()});
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line);
  const auto port = port_of(*line);
  ASSERT_NE(port, 0);

  // Nothing has been given by the publisher.
  EXPECT_EQ(mirbex::http::testing::send_request(port, "GET", "/health").status, 200);

  // The preparation reaches the publisher, which keeps it waiting; the trust
  // store was built on the way, the pipe refused.
  ASSERT_TRUE(publisher.hold_next(60s)) << "the preparation never reached the publisher";
  EXPECT_EQ(mirbex::http::testing::send_request(port, "GET", "/health").status, 200);
  EXPECT_EQ(thread_opening_a_pipe(child.pid()), std::nullopt);
  const std::string refused = "trust store refused: the CA file is not a regular file";
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] {
    return backend_log_text(logs).find(refused) != std::string::npos;
  })) << backend_log_text(logs);
  EXPECT_NE(backend_log_text(logs).find(R"("file":")" + certificates.string() + "\""), std::string::npos);

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  const auto log = backend_log_text(logs);
  EXPECT_EQ(log.find("startup: managed runtime background preparation completed"), std::string::npos) << log;
}

// The start-up preparation says when it starts and, when it fails, the code,
// the stage, how long it ran and the cause: here a publisher whose port
// refuses every connection.
TEST(StartupPreparation, AFailedPreparationLogsItsStartCodeStageTimeAndCause) {
  mirbex::common::testing::TempDir dir{"mirbex-startup-failure"};
  const mirbex::common::testing::RefusingLoopbackPort refusing;
  const fs::path logs = dir.path / "logs";
  Child child({"--port", "0", "--data-dir", (dir.path / "data").string(), "--log-dir", logs.string()},
              {"MIRBEX_NODE_DIST_BASE=https://127.0.0.1:" + std::to_string(refusing.port()),
               "PATH=" + (dir.path / "no-node").string()});
  ASSERT_TRUE(child.read_line_starting("MIRBEX_CORE_LISTENING"));
  const std::string failed = "startup: managed runtime background preparation failed";
  EXPECT_TRUE(mirbex::common::testing::wait_until(
      [&] { return backend_log_text(logs).find(failed) != std::string::npos; }, 60s))
      << backend_log_text(logs);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  const auto log = backend_log_text(logs);
  const auto started = log.find("startup: managed runtime background preparation started");
  ASSERT_NE(started, std::string::npos) << log;
  const auto at = log.find(failed);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_LT(started, at);
  // The whole line: its fields may come before its message.
  const auto begin = log.rfind('\n', at);
  const auto from = begin == std::string::npos ? 0 : begin + 1;
  const std::string line = log.substr(from, log.find('\n', at) - from);
  for (const std::string_view field :
       {R"("code":"BOOTSTRAP_DEGRADED_MANAGED_RUNTIME_PREPARE")", R"("stage":"runtime.prepare")",
        R"("prepare_elapsed_ms":)", R"("error":"download )"})
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  EXPECT_EQ(line.find("Bad "), std::string::npos) << line;
  EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
  EXPECT_EQ(log.find("startup runtime preparation"), std::string::npos) << log;
}

// A stop in the middle of the start-up's download of Node.js (its
// publisher sends half the archive and holds the rest) leaves no download
// file in the runtime folder: the server ends the download, and the file
// goes with it.
TEST(StartupPreparation, AStopInTheMiddleOfTheDownloadLeavesNoDownloadFile) {
  mirbex::common::testing::TempDir dir{"mirbex-startup-download"};
  const std::string archive(4 * 1024 * 1024, 'n');
  const std::string list = mirbex::common::sha256_hex(archive) + "  node-v24.11.0-linux-x64.tar.gz\n";
  mirbex::http::testing::ScriptedServer server{[&](const mirbex::http::testing::RecordedRequest& req,
                                                   mirbex::http::testing::ScriptedConnection& conn) {
    if (req.target == "/dist/v24.11.0/SHASUMS256.txt") {
      conn.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(list.size()) +
                "\r\nconnection: close\r\n\r\n" + list);
      return;
    }
    if (!conn.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(archive.size()) +
                   "\r\nconnection: close\r\n\r\n"))
      return;
    conn.send(std::string_view(archive).substr(0, archive.size() / 2));
    conn.wait_peer_closed(120s);
  }};
  mirbex::http::testing::TestCa ca(dir.path / "ca");
  mirbex::http::testing::TlsFront front(ca, server.port());
  const fs::path data = dir.path / "data";
  Child child({"--port", "0", "--data-dir", data.string()},
              {"MIRBEX_NODE_DIST_BASE=" + front.base(), "SSL_CERT_FILE=" + ca.ca_file().string(),
               "PATH=" + (dir.path / "no-node").string()});
  ASSERT_TRUE(child.read_line_starting("MIRBEX_CORE_LISTENING"));
  const fs::path download = data / "runtime" / "node" / "node-v24.11.0-linux-x64.download";
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(download, ec) >= archive.size() / 2 && !ec;
      },
      120s))
      << "the download never got half-way";
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(download));
}

}  // namespace startup_preparation_test
