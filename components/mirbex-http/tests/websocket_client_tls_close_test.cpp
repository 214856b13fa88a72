// A close frame over TLS from a peer that drops its socket right after the
// closing handshake, without waiting for the client's TLS close_notify (as
// a TLS terminator in front of the WebSocket server does): the client still
// reports the close with the peer's code.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/http/testing/ws_peer.hpp"
#include "mirbex/http/websocket_client.hpp"

namespace {

using namespace mirbex::http;
namespace ht = mirbex::http::testing;

TEST(WebSocketClientTlsClose, TheCloseCodeCountsWhenTheTeardownIsCutShort) {
  mirbex::common::async::Runtime rt{2};
  mirbex::common::testing::TempDir certs;
  ht::TestCa ca(certs.path);
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  ht::WsPeer peer;
  ht::TlsFront tls(ca, peer.port());
  for (const std::uint16_t code : {4004, 4000, 1000}) {
    auto conn = rt.block_on(websocket_connect("wss://127.0.0.1:" + std::to_string(tls.port()) + "/ws"));
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(rt.block_on((*conn)->write_text("close:" + std::to_string(code) + ":bye")));
    auto read = rt.block_on((*conn)->read());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, WebSocketError::Kind::Closed) << read.error().message;
    EXPECT_EQ(read.error().close_code, code);
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
