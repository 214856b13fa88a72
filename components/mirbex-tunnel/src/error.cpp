#include "mirbex/tunnel/error.hpp"

#include <utility>

namespace mirbex::tunnel {

std::string_view unconfigured_name(Unconfigured reason) {
  switch (reason) {
    case Unconfigured::NoRelayHost:
      return "NoRelayHost";
    case Unconfigured::BadRelayHost:
      return "BadRelayHost";
    case Unconfigured::NoAdminToken:
      return "NoAdminToken";
  }
  return "NoRelayHost";
}

TunnelError TunnelError::storage(db::DbError error) {
  TunnelError e(Kind::Storage);
  e.detail_ = std::move(error);
  return e;
}

TunnelError TunnelError::unavailable(Unconfigured reason) {
  TunnelError e(Kind::Unavailable);
  e.detail_ = reason;
  return e;
}

TunnelError TunnelError::invalid_input(std::string_view text) {
  TunnelError e(Kind::InvalidInput);
  e.detail_ = text;
  return e;
}

TunnelError TunnelError::relay_refused(std::string_view text) {
  TunnelError e(Kind::RelayRefused);
  e.detail_ = text;
  return e;
}

TunnelError TunnelError::slow_down(std::optional<std::uint64_t> retry_ms) {
  TunnelError e(Kind::SlowDown);
  if (retry_ms) e.detail_ = *retry_ms;
  return e;
}

std::optional<std::uint64_t> TunnelError::retry_ms() const {
  const auto* ms = std::get_if<std::uint64_t>(&detail_);
  return ms != nullptr ? std::optional<std::uint64_t>(*ms) : std::nullopt;
}

std::string_view TunnelError::text() const {
  const auto* text = std::get_if<std::string_view>(&detail_);
  return text != nullptr ? *text : std::string_view();
}

std::string TunnelError::display() const {
  switch (kind_) {
    case Kind::RandomUnavailable:
      return "the system random source is unavailable";
    case Kind::Storage:
      return "storage failed";
    case Kind::KeyUnreadable:
      return "the stored desktop key cannot be read";
    case Kind::Unavailable: {
      std::string out = "remote control is not available: ";
      if (const auto* r = reason()) out.append(unconfigured_name(*r));
      return out;
    }
    case Kind::NotEnabled:
      return "remote control is not enabled";
    case Kind::DeviceNotFound:
      return "device not found";
    case Kind::RosterFull:
      return "the device roster is full";
    case Kind::PushNoRoom:
      return "the device roster has no room for this push registration";
    case Kind::InvalidInput:
      return "invalid input: " + std::string(text());
    case Kind::RelayRefused:
      return "the relay did not accept the request: " + std::string(text());
    case Kind::SlowDown:
      return "the relay asks to slow down";
    case Kind::NoPairing:
      return "no pairing is in progress";
    case Kind::NotRemovable:
      return "the device cannot be removed yet";
    case Kind::Busy:
      return "busy; nothing was done";
    case Kind::DeviceKnown:
      return "the device is known already";
    case Kind::NoAnswer:
      return "the operation ended without an answer";
    case Kind::Internal:
      return "a part of the backend could not answer";
  }
  return "a part of the backend could not answer";
}

bool TunnelError::operator==(const TunnelError& other) const {
  if (kind_ != other.kind_) return false;
  if (kind_ == Kind::Unavailable) return *reason() == *other.reason();
  if (kind_ == Kind::SlowDown) return retry_ms() == other.retry_ms();
  return text() == other.text();
}

}  // namespace mirbex::tunnel
