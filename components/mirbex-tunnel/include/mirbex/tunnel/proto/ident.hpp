#pragma once
// The identifiers of remote control: 32-byte hashes of X25519 public keys,
// the desktop's (DesktopId) and each phone's (DeviceId). Text form: 43
// characters of unpadded base64url; log form: its first 8 characters.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirbex::tunnel {

using Bytes32 = std::array<std::uint8_t, 32>;

// SHA-256 over `label` (at most 31 bytes) followed by `value`.
Bytes32 labelled_hash(std::string_view label, std::span<const std::uint8_t, 32> value);

template <class Tag>
class Id32 {
 public:
  Id32() = default;
  explicit Id32(const Bytes32& bytes) : bytes_(bytes) {}

  // The 43-character text; nothing for any other text.
  static std::optional<Id32> parse(std::string_view text);
  const Bytes32& bytes() const { return bytes_; }
  std::string text() const;
  std::string log() const { return text().substr(0, 8); }

  bool operator==(const Id32&) const = default;
  auto operator<=>(const Id32&) const = default;

 private:
  Bytes32 bytes_{};
};

struct DesktopIdTag;
struct DeviceIdTag;
using DesktopId = Id32<DesktopIdTag>;
using DeviceId = Id32<DeviceIdTag>;

extern template class Id32<DesktopIdTag>;
extern template class Id32<DeviceIdTag>;

DesktopId desktop_id_of(std::span<const std::uint8_t, 32> public_key);
DeviceId device_id_of(std::span<const std::uint8_t, 32> public_key);

}  // namespace mirbex::tunnel
