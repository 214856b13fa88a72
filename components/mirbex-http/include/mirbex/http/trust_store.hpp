#pragma once
// The trusted roots of every TLS client of the process: the HTTP client, the
// outgoing WebSocket client and the TLS dialer share one store of them. It is
// built when a connection first needs it (never at start-up, never by making
// a client), and built again only when the trust settings change: the
// values of SSL_CERT_FILE or SSL_CERT_DIR, or the CA file they name replaced
// on disk (its inode, size or change time). A connection made after that
// uses the new store; one made before keeps the store it started with.

#include <cstddef>
#include <cstdint>

namespace mirbex::http {

// How many root certificates the store holds (building it when needed); the
// certificates of a hashed folder are read when a verification needs them
// and are not counted.
std::size_t trusted_root_count();

// How many times the store was built in this process (tests and benchmarks).
std::uint64_t trust_store_builds();

}  // namespace mirbex::http
