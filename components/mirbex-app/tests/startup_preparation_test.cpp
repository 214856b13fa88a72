// The start-up preparation of the managed runtimes never stands between the
// ready line and the first answer: the real server, with a Node.js publisher
// that accepts connections and never answers and a trust store whose
// certificate file (a named pipe) gives nothing until the test writes it,
// answers its first GET /health while both still wait; the certificates are
// read on the blocking pool, not on an event loop; the preparation then
// reaches the publisher, and the server goes on answering while the
// publisher keeps it waiting.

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
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/client.hpp"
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

// A certificate file that is a named pipe: whoever reads it waits until
// release() writes the certificates (or the pipe is let go of).
class HeldCertificateFile {
 public:
  explicit HeldCertificateFile(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  ~HeldCertificateFile() { release(""); }
  const fs::path& path() const { return path_; }
  // What release_to_reader() hands the reader.
  void give(const std::string& pem) { pending_ = pem; }
  // Gives a reader waiting now, or the next one, `pem` and the end. A
  // reader that has not opened the pipe yet is not waited for.
  void release(const std::string& pem) {
    if (released_) return;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: no reader
    if (fd < 0) {
      pending_ = pem;
      return;
    }
    released_ = true;
    pending_ = pem;
    (void)!::write(fd, pem.data(), pem.size());
    ::close(fd);
  }
  // Waits (up to `limit`) for a reader and hands it what release() was
  // given; then a plain file with the same certificates takes the pipe's
  // place (the pipe's times moved with the write: the next look at the
  // trust settings reads the file again, and must not wait).
  //
  // The file takes the pipe's place before the reader gets its end: the
  // reader already waits on the pipe itself (kept under a second name), so
  // no later look at the trust settings can open the pipe and wait for a
  // writer that never comes.
  bool release_to_reader(std::chrono::milliseconds limit) {
    const fs::path kept = path_.string() + ".pipe";
    if (::link(path_.c_str(), kept.c_str()) != 0) return false;
    const fs::path plain = path_.string() + ".plain";
    std::ofstream(plain, std::ios::binary) << pending_;
    fs::rename(plain, path_);
    const fs::path name = path_;
    path_ = kept;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!released_ && std::chrono::steady_clock::now() < deadline) {
      release(pending_);
      if (!released_) std::this_thread::sleep_for(10ms);  // the pace of the look
    }
    path_ = name;
    std::error_code gone;
    fs::remove(kept, gone);
    return released_;
  }

 private:
  fs::path path_;
  std::string pending_;
  bool released_ = false;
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
  HeldCertificateFile certificates(dir.path / "ca.pem");
  mirbex::http::testing::TestCa ca(dir.path / "test-ca");
  std::ifstream pem_in(ca.ca_file(), std::ios::binary);
  const std::string pem(std::istreambuf_iterator<char>(pem_in), {});

  const fs::path data = dir.path / "data";
  const fs::path logs = dir.path / "logs";
  // No Node.js on PATH that the preparation would take: it downloads.
  Child child({"--port", "0", "--data-dir", data.string(), "--log-dir", logs.string()},
              {"MIRBEX_NODE_DIST_BASE=https://127.0.0.1:" + std::to_string(publisher.port()),
               "SSL_CERT_FILE=" + certificates.path().string(),
               "SSL_CERT_DIR=" + (dir.path / "none").string(), "PATH=" + (dir.path / "no-node").string()});
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line);
  const auto port = port_of(*line);
  ASSERT_NE(port, 0);

  // Nothing has been given to the trust store nor by the publisher.
  EXPECT_EQ(mirbex::http::testing::send_request(port, "GET", "/health").status, 200);

  // The preparation goes on behind the answer. Its connection reads the
  // certificates on a thread of the blocking pool, never on one of the
  // runtime's event loops (the services' and the start-up's).
  std::optional<std::string> reader;
  const auto read_started = [&] {
    reader = thread_opening_a_pipe(child.pid());
    return reader.has_value();
  };
  EXPECT_TRUE(mirbex::common::testing::wait_until(read_started)) << "nothing came to read the certificates";
  EXPECT_EQ(reader.value_or(""), "mirbex-blocking");
  // Then it reaches the publisher, which keeps it waiting.
  certificates.give(pem);
  ASSERT_TRUE(certificates.release_to_reader(60s)) << "the trust store was never read";
  ASSERT_TRUE(publisher.hold_next(60s)) << "the preparation never reached the publisher";
  EXPECT_EQ(mirbex::http::testing::send_request(port, "GET", "/health").status, 200);

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  const auto log = backend_log_text(logs);
  EXPECT_EQ(log.find("startup runtime preparation completed"), std::string::npos) << log;
}

}  // namespace startup_preparation_test
