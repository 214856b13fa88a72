#pragma once
// What the device registry hands out about a paired phone's push
// registration and its place in the roster declared to the relay.

#include <optional>
#include <string>

#include "mirbex/tunnel/proto/ident.hpp"

namespace mirbex::tunnel {

struct PushRegistration {
  std::string provider;
  std::string token;
  std::optional<std::string> env;

  bool operator==(const PushRegistration&) const = default;
};

struct RosterEntry {
  std::optional<PushRegistration> push;
  DeviceId device;

  bool operator==(const RosterEntry&) const = default;
};

}  // namespace mirbex::tunnel
