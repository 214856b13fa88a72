/*
 * Turns a relay address into a normalised host, port and authority, and derives a short tag from
 * the authority. parse splits off the port and leaves the name to from_parts, so both entry points
 * apply the same rules. Letter case and an explicit ":443" do not change the authority, and
 * therefore not the tag either.
 */
#include "mirbex/tunnel/proto/host.hpp"

#include <algorithm>
#include <cstring>

#include "mirbex/common/digest.hpp"
#include "mirbex/tunnel/proto/labels.hpp"

namespace mirbex::tunnel {

std::string_view relay_host_error_name(RelayHostError error) {
  switch (error) {
    case RelayHostError::Empty:
      return "Empty";
    case RelayHostError::NotAscii:
      return "NotAscii";
    case RelayHostError::BadCharacter:
      return "BadCharacter";
    case RelayHostError::BadLabel:
      return "BadLabel";
    case RelayHostError::NumericHost:
      return "NumericHost";
    case RelayHostError::TooLong:
      return "TooLong";
    case RelayHostError::BadPort:
      return "BadPort";
  }
  return "Empty";
}

std::expected<RelayHost, RelayHostError> RelayHost::parse(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return from_parts(address, 443);
  const std::string_view port_text = address.substr(colon + 1);
  // A second colon, as in an IPv6 literal, is reported as a bad character and not as a bad port.
  if (port_text.find(':') != std::string_view::npos) return std::unexpected(RelayHostError::BadCharacter);
  // Five digits at most keep the sum below 100000, so it cannot overflow. A leading zero is
  // refused, which rules out port 0 and second spellings such as "0443".
  if (port_text.empty() || port_text.size() > 5 || port_text.front() == '0' ||
      !std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(RelayHostError::BadPort);
  std::uint32_t port = 0;
  for (char c : port_text) port = port * 10 + static_cast<std::uint32_t>(c - '0');
  if (port > 65535) return std::unexpected(RelayHostError::BadPort);
  return from_parts(address.substr(0, colon), static_cast<std::uint16_t>(port));
}

std::expected<RelayHost, RelayHostError> RelayHost::from_parts(std::string_view name, std::uint16_t port) {
  if (name.empty()) return std::unexpected(RelayHostError::Empty);
  // Where char is signed, such bytes are negative and the comparison would never hold without the
  // cast.
  if (std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::unexpected(RelayHostError::NotAscii);
  std::string host(name);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  if (!std::ranges::all_of(host, allowed)) return std::unexpected(RelayHostError::BadCharacter);
  // Names of up to 253 characters pass.
  if (host.size() >= 254) return std::unexpected(RelayHostError::TooLong);
  std::string_view last_label;
  // Walks the labels between dots. A leading, doubled or trailing dot produces an empty label and
  // so BadLabel.
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    const std::string_view label =
        std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-')
      return std::unexpected(RelayHostError::BadLabel);
    if (label.size() >= 64) return std::unexpected(RelayHostError::TooLong);
    last_label = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A dotted IPv4 address ends in an all-digit label and is refused here. last_label is a view
  // into host, so host must not be moved before this point.
  if (std::ranges::all_of(last_label, [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(RelayHostError::NumericHost);
  if (port == 0) return std::unexpected(RelayHostError::BadPort);
  RelayHost out;
  out.authority_ = port == 443 ? host : host + ":" + std::to_string(port);
  // Moved only after authority_ has been built from it.
  out.host_ = std::move(host);
  out.port_ = port;
  return out;
}

// The tag is the first four bytes of the SHA-256 digest over the label followed by the authority,
// so a port other than 443 changes it.
std::array<std::uint8_t, 4> RelayHost::tag() const {
  std::string input(labels::kRelayTag);
  input.append(authority_);
  const std::string digest = common::sha256(input);
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

}  // namespace mirbex::tunnel
