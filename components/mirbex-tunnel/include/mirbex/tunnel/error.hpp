#pragma once
// The one error of remote-control operations that a caller must see. Its
// display texts are shown as they are by the management API and to paired
// phones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mirbex/db/error.hpp"

namespace mirbex::tunnel {

// Why remote control cannot be offered at all.
enum class Unconfigured { NoRelayHost, BadRelayHost, NoAdminToken };

std::string_view unconfigured_name(Unconfigured reason);

class TunnelError {
 public:
  enum class Kind {
    RandomUnavailable,
    Storage,
    KeyUnreadable,
    Unavailable,
    NotEnabled,
    DeviceNotFound,
    RosterFull,
    PushNoRoom,
    InvalidInput,
    RelayRefused,
    SlowDown,
    NoPairing,
    NotRemovable,
    Busy,
    DeviceKnown,
    NoAnswer,
    Internal,
  };

  static TunnelError random_unavailable() { return TunnelError(Kind::RandomUnavailable); }
  static TunnelError storage(db::DbError error);
  static TunnelError key_unreadable() { return TunnelError(Kind::KeyUnreadable); }
  static TunnelError unavailable(Unconfigured reason);
  static TunnelError not_enabled() { return TunnelError(Kind::NotEnabled); }
  static TunnelError device_not_found() { return TunnelError(Kind::DeviceNotFound); }
  static TunnelError roster_full() { return TunnelError(Kind::RosterFull); }
  static TunnelError push_no_room() { return TunnelError(Kind::PushNoRoom); }
  // `text` is a fixed text of the failing operation (a literal).
  static TunnelError invalid_input(std::string_view text);
  static TunnelError relay_refused(std::string_view text);
  // `retry_ms`: when the relay says it may be asked again, if it says so.
  static TunnelError slow_down(std::optional<std::uint64_t> retry_ms = std::nullopt);
  static TunnelError no_pairing() { return TunnelError(Kind::NoPairing); }
  static TunnelError not_removable() { return TunnelError(Kind::NotRemovable); }
  static TunnelError busy() { return TunnelError(Kind::Busy); }
  static TunnelError device_known() { return TunnelError(Kind::DeviceKnown); }
  static TunnelError no_answer() { return TunnelError(Kind::NoAnswer); }
  static TunnelError internal() { return TunnelError(Kind::Internal); }

  Kind kind() const { return kind_; }
  // Storage: the database error (never part of the display text).
  const db::DbError* db_error() const { return std::get_if<db::DbError>(&detail_); }
  // Unavailable: the reason.
  const Unconfigured* reason() const { return std::get_if<Unconfigured>(&detail_); }
  // InvalidInput, RelayRefused: the fixed text.
  std::string_view text() const;
  // SlowDown: the relay's retry time in milliseconds, when it gave one.
  std::optional<std::uint64_t> retry_ms() const;

  // The display text.
  std::string display() const;

  bool operator==(const TunnelError& other) const;

 private:
  explicit TunnelError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::variant<std::monostate, db::DbError, Unconfigured, std::string_view, std::uint64_t> detail_;
};

}  // namespace mirbex::tunnel
