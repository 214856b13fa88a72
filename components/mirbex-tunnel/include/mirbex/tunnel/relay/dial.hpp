#pragma once
// The desktop's one outgoing connection to the relay: the TLS dial (system
// roots, TLS 1.2 and 1.3, ALPN "http/1.1") and the WebSocket upgrade on
// "/tunnel" with the two subprotocols, over the house WebSocket client.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mirbex/http/websocket_client.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/proto/host.hpp"

namespace mirbex::tunnel {

inline constexpr std::string_view kTunnelPath = "/tunnel";
inline constexpr std::string_view kSubprotocolV0 = "relay-tunnel.v0";
inline constexpr std::string_view kSubprotocolErr = "relay-tunnel.err";
// One link frame: type byte, channel id and a 65,536-byte payload.
inline constexpr std::size_t kMaxLinkFrame = 65'541;

enum class CertificateProblem { Expired, NotYetValid, WrongName, UntrustedIssuer, Revoked, Other };

struct DialFailure {
  enum class Kind {
    NoRootCertificates,
    Resolve,
    Refused,
    Unreachable,
    TimedOut,
    Reset,
    Tcp,
    Certificate,
    Tls
  };
  Kind kind = Kind::Tls;
  CertificateProblem certificate = CertificateProblem::Other;  // Certificate

  bool operator==(const DialFailure& other) const {
    return kind == other.kind && (kind != Kind::Certificate || certificate == other.certificate);
  }
};

std::string_view dial_failure_text(const DialFailure& failure);

class RelayDialer {
 public:
  virtual ~RelayDialer() = default;
  virtual boost::asio::awaitable<std::expected<http::DialedTls, DialFailure>> dial() const = 0;
  virtual const RelayHost& relay() const = 0;
};

// The system's trusted roots are not read when the dialer is made (that is
// start-up, for a configured server) but by the first dial, from the store
// every TLS client of the process shares (mirbex/http/trust_store.hpp).
class TlsDialer final : public RelayDialer {
 public:
  static std::expected<std::shared_ptr<TlsDialer>, TunnelError> create(RelayHost relay);

  boost::asio::awaitable<std::expected<http::DialedTls, DialFailure>> dial() const override;
  const RelayHost& relay() const override { return relay_; }

  explicit TlsDialer(RelayHost relay) : relay_(std::move(relay)) {}

 private:
  RelayHost relay_;
};

// The WebSocket client settings of the relay connection.
http::WebSocketOptions relay_websocket_options(std::chrono::milliseconds handshake_timeout);

}  // namespace mirbex::tunnel
