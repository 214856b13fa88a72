#pragma once
// The relay's address, validated once from configuration: a lower-cased DNS
// name (never an IP literal) and a port.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mirbex::tunnel {

enum class RelayHostError { Empty, NotAscii, BadCharacter, BadLabel, NumericHost, TooLong, BadPort };

// The variant name, its only text form.
std::string_view relay_host_error_name(RelayHostError error);

class RelayHost {
 public:
  // "name" or "name:port".
  static std::expected<RelayHost, RelayHostError> parse(std::string_view address);
  static std::expected<RelayHost, RelayHostError> from_parts(std::string_view name, std::uint16_t port);

  // The lower-cased name: the TLS server name and the resolver's input.
  const std::string& host() const { return host_; }
  // The name alone for port 443, else "name:port".
  const std::string& authority() const { return authority_; }
  std::uint16_t port() const { return port_; }
  // The first four bytes of the labelled hash of the authority.
  std::array<std::uint8_t, 4> tag() const;

  bool operator==(const RelayHost&) const = default;

 private:
  std::string host_;
  std::string authority_;
  std::uint16_t port_ = 443;
};

}  // namespace mirbex::tunnel
