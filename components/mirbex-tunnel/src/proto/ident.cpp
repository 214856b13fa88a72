/*
 * Derives desktop and device ids from 32-byte public keys and converts ids to and from base64
 * text.
 */
#include "mirbex/tunnel/proto/ident.hpp"

#include <cassert>
#include <cstring>

#include "mirbex/common/digest.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/proto/labels.hpp"

namespace mirbex::tunnel {

// Hashes the label followed by the value, so one key gives different digests under different
// labels. The length limit is a precondition that is checked only in builds with assertions
// enabled.
Bytes32 labelled_hash(std::string_view label, std::span<const std::uint8_t, 32> value) {
  assert(label.size() <= 31);
  std::string input;
  input.reserve(label.size() + value.size());
  input.append(label);
  input.append(reinterpret_cast<const char*>(value.data()), value.size());
  const std::string digest = common::sha256(input);
  Bytes32 out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

template <class Tag>
std::optional<Id32<Tag>> Id32<Tag>::parse(std::string_view text) {
  // Only 43 characters of the URL-safe alphabet can pass; anything else gives nullopt.
  auto bytes = b64u::decode_exact<32>(text);
  if (!bytes) return std::nullopt;
  return Id32(*bytes);
}

template <class Tag>
std::string Id32<Tag>::text() const {
  return b64u::encode(bytes_);
}

// The member templates are defined in this file, so each tag type needs an instantiation here.
template class Id32<DesktopIdTag>;
template class Id32<DeviceIdTag>;

DesktopId desktop_id_of(std::span<const std::uint8_t, 32> public_key) {
  return DesktopId(labelled_hash(labels::kDesktopId, public_key));
}

DeviceId device_id_of(std::span<const std::uint8_t, 32> public_key) {
  return DeviceId(labelled_hash(labels::kDeviceId, public_key));
}

}  // namespace mirbex::tunnel
