// A group of stand-ins settles only once each has taken in all that reached
// it: a request half sent, a connection waiting for its TLS handshake or for
// the accept hold it open, and what was sent is recorded when it settles.

#include "mirbex/http/testing/stand_in_group.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"

namespace ht = mirbex::http::testing;
using namespace std::chrono_literals;

namespace {

// A plain TCP connection to 127.0.0.1:`port` (closed when it goes).
struct RawPeer {
  int fd = -1;
  explicit RawPeer(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void send(std::string_view bytes) const {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~RawPeer() { close(); }
};

void answer_ok(const ht::RecordedRequest&, ht::ScriptedConnection& conn) {
  conn.send("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
}

}  // namespace

TEST(StandInGroup, SettlesOnlyOnceEveryRequestThatReachedItIsRecorded) {
  ht::StandInGroup group;
  ht::ScriptedServer server(answer_ok);
  group.close();
  EXPECT_EQ(group.settle(60s), "");

  RawPeer peer(server.port());
  peer.send("POST /sent-whole HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\n\r\nab");
  // Half a request: it cannot settle, however long it waits.
  const auto left = group.settle(100ms);
  EXPECT_NE(left.find("the scripted server on port " + std::to_string(server.port())), std::string::npos)
      << left;
  peer.send("cd");
  peer.close();
  ASSERT_EQ(group.settle(60s), "");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/sent-whole");
  EXPECT_EQ(seen[0].body, "abcd");
}

TEST(StandInGroup, AConnectionOfTheFrontIsWaitedForUntilItsRelayEnds) {
  mirbex::common::testing::TempDir certs;
  ht::TestCa ca(certs.path);
  ht::StandInGroup group;
  ht::ScriptedServer server(answer_ok);
  ht::TlsFront front(ca, server.port());
  group.close();
  {
    // Connected, its handshake never begun: the relay waits in it.
    RawPeer peer(front.port());
    const auto left = group.settle(100ms);
    EXPECT_NE(left.find("the TLS front on port " + std::to_string(front.port())), std::string::npos) << left;
  }
  EXPECT_EQ(group.settle(60s), "");
}

TEST(StandInGroup, TakesInOnlyWhatIsMadeWhileItIsOpenAndOutlivesOrIsOutlivedByItsMembers) {
  auto early = std::make_unique<ht::ScriptedServer>(answer_ok);  // made before any group
  RawPeer held(early->port());
  held.send("GET / HTTP/1.1\r\n");
  auto group = std::make_unique<ht::StandInGroup>();
  auto member = std::make_unique<ht::ScriptedServer>(answer_ok);
  {
    // A group opened inside another takes in what is made meanwhile; the
    // outer one takes in again once it is closed.
    ht::StandInGroup inner;
    ht::ScriptedServer inner_member(answer_ok);
    inner.close();
    RawPeer busy(inner_member.port());
    busy.send("GET / HTTP/1.1\r\n");
    EXPECT_NE(inner.settle(100ms), "");
    EXPECT_EQ(group->settle(60s), "");  // not the inner group's member
  }
  auto later = std::make_unique<ht::ScriptedServer>(answer_ok);  // the outer group's again
  group->close();
  auto after = std::make_unique<ht::ScriptedServer>(answer_ok);  // made once it closed
  RawPeer half(after->port());
  half.send("GET / HTTP/1.1\r\n");
  // The server made before the group and the one made after it closed are
  // not waited for.
  EXPECT_EQ(group->settle(60s), "");
  {
    RawPeer busy(later->port());
    busy.send("GET / HTTP/1.1\r\n");
    EXPECT_NE(group->settle(100ms), "");
  }
  EXPECT_EQ(group->settle(60s), "");
  member.reset();  // a member that ends first leaves the group
  EXPECT_EQ(group->settle(60s), "");
  group.reset();  // a group that ends first lets its members go
  later.reset();
}
