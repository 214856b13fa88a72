/*
 * Turns a relay address into an authenticated TLS connection, or into a failure whose name can be
 * logged, and supplies the WebSocket settings for the upgrade that follows. A dial loads the
 * system's trusted roots, then hands host, port and ALPN to the HTTP library and translates its
 * error kinds into the tunnel's own. The settings offer two subprotocols, and the caller has to
 * look at which one the relay chose.
 */
#include "mirbex/tunnel/relay/dial.hpp"

#include "log.hpp"

namespace mirbex::tunnel {

// The views point at string literals, so they outlive the failure they describe. A certificate
// failure names its problem as well: Expired gives "certificate_expired".
std::string_view dial_failure_text(const DialFailure& failure) {
  using K = DialFailure::Kind;
  switch (failure.kind) {
    case K::NoRootCertificates:
      return "no_root_certificates";
    case K::Resolve:
      return "resolve";
    case K::Refused:
      return "refused";
    case K::Unreachable:
      return "unreachable";
    case K::TimedOut:
      return "timed_out";
    case K::Reset:
      return "reset";
    case K::Tcp:
      return "tcp";
    case K::Certificate:
      switch (failure.certificate) {
        case CertificateProblem::Expired:
          return "certificate_expired";
        case CertificateProblem::NotYetValid:
          return "certificate_not_yet_valid";
        case CertificateProblem::WrongName:
          return "certificate_wrong_name";
        case CertificateProblem::UntrustedIssuer:
          return "certificate_untrusted_issuer";
        case CertificateProblem::Revoked:
          return "certificate_revoked";
        case CertificateProblem::Other:
          return "certificate_other";
      }
      // Reached when the problem holds a value outside the enumerators above.
      return "certificate_other";
    case K::Tls:
      return "tls";
  }
  return "tls";
}

std::expected<std::shared_ptr<TlsDialer>, TunnelError> TlsDialer::create(RelayHost relay) {
  // The relay address was validated as a DNS name already; the name is the
  // TLS server name as it stands.
  return std::make_shared<TlsDialer>(std::move(relay));
}

boost::asio::awaitable<std::expected<http::DialedTls, DialFailure>> TlsDialer::dial() const {
  const std::size_t roots = co_await http::prepare_trusted_roots();
  // Without roots no certificate could be verified, so the dial stops before any connection is
  // tried.
  if (roots == 0) {
    common::log_event(
        *logger(), spdlog::level::err,
        "no root certificate of the system could be read; the relay cannot be authenticated and is "
        "not dialed",
        {{"read_errors", 0}, {"unusable", 0}});
    co_return std::unexpected(DialFailure{DialFailure::Kind::NoRootCertificates});
  }
  http::TlsDialSettings settings;
  settings.host = relay_.host();
  settings.port = relay_.port();
  settings.alpn = {"http/1.1"};
  std::expected<http::DialedTls, http::TlsDialError> dialed;
  dialed = co_await http::tls_dial(std::move(settings));
  if (dialed) co_return std::move(*dialed);
  using E = http::TlsDialError;
  using K = DialFailure::Kind;
  DialFailure failure;
  switch (dialed.error().kind) {
    case E::Kind::Resolve:
      failure.kind = K::Resolve;
      break;
    case E::Kind::Refused:
      failure.kind = K::Refused;
      break;
    case E::Kind::Unreachable:
      failure.kind = K::Unreachable;
      break;
    case E::Kind::TimedOut:
      failure.kind = K::TimedOut;
      break;
    case E::Kind::Reset:
      failure.kind = K::Reset;
      break;
    case E::Kind::Tcp:
    // A cancelled dial has no kind of its own here; dial_into discards the result of a dial that
    // its time limit stopped.
    case E::Kind::Cancelled:
      failure.kind = K::Tcp;
      break;
    case E::Kind::Certificate:
      failure.kind = K::Certificate;
      // The problem is carried over by its number, so both enumerations must give the same problem
      // the same value.
      failure.certificate = static_cast<CertificateProblem>(static_cast<int>(dialed.error().certificate));
      break;
    case E::Kind::Tls:
      failure.kind = K::Tls;
      break;
  }
  co_return std::unexpected(failure);
}

http::WebSocketOptions relay_websocket_options(std::chrono::milliseconds handshake_timeout) {
  http::WebSocketOptions options;
  // Both are offered because the relay answers with the second one to refuse the version;
  // connect_link tells them apart after the upgrade.
  options.subprotocols = {std::string(kSubprotocolV0), std::string(kSubprotocolErr)};
  // The same limit is checked again on received frames, in frame_or_end and in the running loop.
  options.max_message_size = kMaxLinkFrame;
  options.handshake_timeout = handshake_timeout;
  options.write_timeout = std::chrono::seconds(30);
  // A turn's last events are small frames that must not wait behind an
  // unacknowledged one (Nagle's algorithm against a delayed acknowledgement).
  options.tcp_no_delay = true;
  return options;
}

}  // namespace mirbex::tunnel
