#pragma once
// The text a phone scans to pair: "RTPAIR1." followed by the unpadded
// base64url of an 85-byte payload (122 characters in all).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirbex::tunnel {

inline constexpr std::string_view kQrPrefix = "RTPAIR1.";
inline constexpr std::size_t kQrPayloadLength = 85;
inline constexpr std::size_t kQrTextLength = 122;

// The payload: version 1, the desktop public key, the pairing secret, the
// pairing id and the relay tag. Its buffers are wiped; the text returned is
// the caller's to protect.
std::string qr_text(std::span<const std::uint8_t, 32> desktop_public,
                    std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 16> pairing_id,
                    std::span<const std::uint8_t, 4> relay_tag);

}  // namespace mirbex::tunnel
