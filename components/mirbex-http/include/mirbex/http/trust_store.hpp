#pragma once
// The trusted roots of every TLS client of the process: the HTTP client, the
// outgoing WebSocket client and the TLS dialer share one store of them. It is
// built when a connection first needs it (never at start-up, never by making
// a client), and built again only when the trust settings change: the
// values of SSL_CERT_FILE or SSL_CERT_DIR, or the CA file they name replaced
// on disk (its inode, size or change time). A connection made after that
// uses the new store; one made before keeps the store it started with.
//
// A CA file that is not a regular file (a named pipe, a device) or is
// larger than 16 MiB is refused with a warning naming it: it gives no roots
// (the hashed folder still does), and no reader waits on it.
//
// Reading and decoding the system's roots takes milliseconds (and waits on
// the disk), so every client builds the store through
// prepare_trusted_roots() on the blocking pool before it sets up a TLS
// connection: no event loop waits for it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

namespace mirbex::http {

// How many root certificates the store holds (building it when needed); the
// certificates of a hashed folder are read when a verification needs them
// and are not counted.
std::size_t trusted_root_count();

// The same, building the store on the blocking pool when it is missing or
// the trust settings changed; at once when it is current.
boost::asio::awaitable<std::size_t> prepare_trusted_roots();

// How many times the store was built in this process (tests and benchmarks).
std::uint64_t trust_store_builds();

}  // namespace mirbex::http
