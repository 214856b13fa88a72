#pragma once
// The fixed labels of remote control. The relay and the phone app are built
// against these exact bytes: once released they never change. None of them
// is ever transmitted. The remote-control page of the documentation
// (docs/api/remote-control.md) lists them with their lengths.

#include <string_view>

namespace mirbex::tunnel::labels {

// Hashed with a desktop's X25519 public key into its DesktopId.
inline constexpr std::string_view kDesktopId = "mirbex-tunnel desktop id 1";
// Hashed with a phone's X25519 public key into its DeviceId.
inline constexpr std::string_view kDeviceId = "mirbex-tunnel device id 1";
// Hashed with the relay's authority into the relay tag of the QR text.
inline constexpr std::string_view kRelayTag = "mirbex-tunnel relay tag 1";
// Hashed with the handshake hash of a pair channel into the check code.
inline constexpr std::string_view kCheckCode = "mirbex-tunnel sas 1";
// The prologue of the desktop's handshake with the relay.
inline constexpr std::string_view kAuthPrologue = "mirbex-tunnel auth 1";
// The prologue of a device channel, followed by one byte of channel kind.
inline constexpr std::string_view kChannelPrologue = "mirbex-tunnel e2e 1";

static_assert(kDesktopId.size() == 26);
static_assert(kDeviceId.size() == 25);
static_assert(kRelayTag.size() == 25);
static_assert(kCheckCode.size() == 19);
static_assert(kAuthPrologue.size() == 20);
static_assert(kChannelPrologue.size() == 19);

}  // namespace mirbex::tunnel::labels
