#pragma once
// What the outgoing HTTP client (client.hpp) counts of its own work, process
// wide, for tests and diagnostics.

#include <cstdint>

namespace mirbex::http {

// The times a socket's input was left to gather before it was read (the
// pieces of a stream coming close on one another).
std::uint64_t client_gathered_reads();

}  // namespace mirbex::http
