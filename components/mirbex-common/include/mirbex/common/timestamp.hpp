#pragma once
// The wall clock in milliseconds since the Unix epoch.

#include <cstdint>

namespace mirbex::common {

// Milliseconds since the Unix epoch (rounded down). A clock earlier than the
// epoch ends the process with "system time before Unix epoch".
std::int64_t now_ms();

}  // namespace mirbex::common
