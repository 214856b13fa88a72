// The one store of trusted roots that the HTTP client, the WebSocket client
// and the TLS dialer share: read once when the first connection needs it,
// read again only when the trust settings change.

#include "mirbex/http/trust_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/http/testing/ws_peer.hpp"
#include "mirbex/http/websocket_client.hpp"

namespace mirbex::http {
namespace {

namespace asio = boost::asio;
namespace ht = mirbex::http::testing;
namespace fs = std::filesystem;

class TrustStore : public ::testing::Test {
 protected:
  TrustStore()
      : ca_(dir_.path / "a", "localhost"),
        other_(dir_.path / "b", "localhost"),
        http_([](const ht::RecordedRequest&, ht::ScriptedConnection& conn) {
          conn.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
        }),
        https_(ca_, http_.port()),
        wss_(ca_, peer_.port()) {}

  // The file SSL_CERT_FILE names, replaced by a copy of `from` (a new inode).
  void trust(const ht::TestCa& from) {
    const fs::path next = dir_.path / "next.pem";
    fs::copy_file(from.ca_file(), next, fs::copy_options::overwrite_existing);
    fs::rename(next, trusted_);
    env_.set("SSL_CERT_FILE", trusted_.string());
  }

  // Whether each kind of client gets through to the front of the test CA.
  // A new HttpClient each time, so that no kept connection hides a dial.
  bool https_ok() {
    HttpClient client;
    auto get = [&client](std::string url) -> asio::awaitable<std::expected<ClientReply, ClientError>> {
      ClientRequest req;
      req.url = std::move(url);
      co_return co_await client.fetch(std::move(req), 1024);
    };
    auto reply = rt_.block_on(get("https://127.0.0.1:" + std::to_string(https_.port()) + "/"));
    if (!reply) {
      EXPECT_EQ(reply.error().kind, ClientErrorKind::Tls) << reply.error().message;
    }
    return reply && reply->status == 200;
  }
  bool wss_ok() {
    auto conn = rt_.block_on(websocket_connect("wss://127.0.0.1:" + std::to_string(wss_.port()) + "/ws"));
    if (!conn) {
      EXPECT_EQ(conn.error().kind, WebSocketError::Kind::Tls) << conn.error().message;
      return false;
    }
    static_cast<void>(rt_.block_on((*conn)->close(1000, "")));
    return true;
  }
  bool dial_ok() {
    TlsDialSettings settings;
    settings.host = "localhost";
    settings.port = wss_.port();
    settings.alpn = {"http/1.1"};
    auto dialed = rt_.block_on(tls_dial(std::move(settings)));
    if (!dialed) {
      EXPECT_EQ(dialed.error().kind, TlsDialError::Kind::Certificate) << dialed.error().message;
    }
    return dialed.has_value();
  }

  common::testing::TempDir dir_{"mirbex-trust-store"};
  fs::path trusted_ = dir_.path / "trusted.pem";
  ht::TestCa ca_;
  ht::TestCa other_;
  ht::ScriptedServer http_;
  ht::WsPeer peer_;
  ht::TlsFront https_;
  ht::TlsFront wss_;
  common::testing::ScopedEnv env_;
  common::async::Runtime rt_{1};
};

TEST_F(TrustStore, EveryClientSharesOneStoreUntilTheTrustSettingsChange) {
  trust(ca_);
  const std::uint64_t before = trust_store_builds();
  // Making clients reads nothing.
  HttpClient idle;
  EXPECT_EQ(trust_store_builds(), before);

  EXPECT_TRUE(https_ok());
  EXPECT_TRUE(wss_ok());
  EXPECT_TRUE(dial_ok());
  EXPECT_TRUE(https_ok());
  EXPECT_TRUE(wss_ok());
  EXPECT_TRUE(dial_ok());
  EXPECT_EQ(trust_store_builds(), before + 1);
  // The one CA of the file (the hashed folder's roots are read when needed).
  EXPECT_EQ(trusted_root_count(), 1U);
  EXPECT_EQ(trust_store_builds(), before + 1);

  // The file replaced by another CA's: the next connection reads it, and
  // the first front is no longer trusted by any client.
  trust(other_);
  EXPECT_FALSE(wss_ok());
  EXPECT_FALSE(https_ok());
  EXPECT_FALSE(dial_ok());
  EXPECT_EQ(trust_store_builds(), before + 2);

  // Another file named: read again.
  env_.set("SSL_CERT_FILE", ca_.ca_file().string());
  EXPECT_TRUE(dial_ok());
  EXPECT_TRUE(https_ok());
  EXPECT_TRUE(wss_ok());
  EXPECT_EQ(trust_store_builds(), before + 3);
}

// A CA file that is a named pipe with no writer, or one past the size
// limit, is refused with a warning naming it: no reader waits on the pipe,
// nothing of the large file is read, and no client trusts what it would have
// held. A regular file in its place is read again at the next connection.
TEST_F(TrustStore, APipeOrAnOversizedCaFileIsRefusedWithAWarningAndNeverWaitedOn) {
  const fs::path pipe = dir_.path / "pipe.pem";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path large = dir_.path / "large.pem";
  {
    // The test CA first, then the file grown past 16 MiB (a hole, nothing
    // written): were it read, the front would be trusted.
    fs::copy_file(ca_.ca_file(), large);
    fs::resize_file(large, (std::uintmax_t{16} << 20) + 1);
  }
  for (const auto& refused : {pipe, large}) {
    SCOPED_TRACE(refused.string());
    common::testing::LogCapture log("mirbex_http", spdlog::level::warn);
    env_.set("SSL_CERT_FILE", refused.string());
    EXPECT_EQ(trusted_root_count(), 0U);
    EXPECT_FALSE(https_ok());
    EXPECT_FALSE(dial_ok());
    EXPECT_EQ(log.count("trust store refused"), 1) << log.text();
    EXPECT_EQ(log.count("file=" + refused.string()), 1) << log.text();
  }
  trust(ca_);
  EXPECT_TRUE(https_ok());
  EXPECT_EQ(trusted_root_count(), 1U);
}

}  // namespace
}  // namespace mirbex::http
