#pragma once
// Secret random bytes.
//
// os_random_bytes() reads the operating system's source for every call: for
// long-lived keys (the JWT secret, password salts). csprng_bytes() and
// random_hex() serve short-lived tokens (CSRF cookies, login tokens) on every
// request, so they draw from the same source in batches: each thread keeps a
// block of random bytes, read in one call, and hands out each byte once; a
// child made by fork() drops the block its parent left. Neither waits for
// OpenSSL's generator, whose set-up (some milliseconds, once per process)
// would otherwise fall on the first request that is given a CSRF cookie.
// There is no fallback: when the source fails the process stops.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mirbex::auth::detail {

std::vector<std::uint8_t> os_random_bytes(std::size_t count);
// Fills `out` from the calling thread's batch of generator output.
void csprng_bytes(std::span<std::uint8_t> out);
// `count` random bytes from csprng_bytes as 2 * count lower-case hexadecimal digits.
std::string random_hex(std::size_t count);

}  // namespace mirbex::auth::detail
