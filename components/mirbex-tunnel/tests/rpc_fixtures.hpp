#pragma once
// Small values the remote-call tests share.

#include <cstdint>

#include "mirbex/tunnel/proto/ident.hpp"

namespace mirbex::tunnel::rpc::testing {

// A device id whose 32 bytes are all `n`.
inline DeviceId device_n(std::uint8_t n) {
  Bytes32 b{};
  b.fill(n);
  return DeviceId(b);
}

}  // namespace mirbex::tunnel::rpc::testing
