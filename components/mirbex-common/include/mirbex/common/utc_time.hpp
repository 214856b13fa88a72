#pragma once
// A UTC instant with nanosecond precision and its RFC 3339 text.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::common {

// Nanoseconds since the Unix epoch: the years 1677 to 2262.
struct UtcTime {
  std::int64_t unix_nanos = 0;

  // The system clock now, at its full precision.
  static UtcTime now();

  auto operator<=>(const UtcTime&) const = default;
};

// "2024-05-01T10:20:30Z", with a fraction of 3, 6 or 9 digits when the
// nanoseconds are whole milliseconds, whole microseconds or neither
// (".250", ".250001", ".250000001"), and no fraction when they are zero.
std::string to_rfc3339(UtcTime time);

// Reads an RFC 3339 date-time with any offset ("Z" or "+02:00") as the same
// instant in UTC. The date and time must be valid (seconds 0 to 59), the
// fraction may have any number of digits (those beyond nanoseconds are
// dropped); "T" may also be written "t" or a space, "Z" also "z". None for
// anything else and for instants outside the range of UtcTime.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace mirbex::common
