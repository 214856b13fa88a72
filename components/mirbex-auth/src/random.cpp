#include "random.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>

#include "log.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/per_thread.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::auth::detail {

namespace {

[[noreturn]] void entropy_unavailable() {
  logger()->critical("OS entropy source unavailable");
  std::fputs("OS entropy source unavailable\n", stderr);
  std::abort();
}

// Fills `out` from the operating system's source.
void fill_from_os(std::span<std::uint8_t> out) {
  if (!common::try_os_random(out.data(), out.size())) entropy_unavailable();
}

// Moves on in a child made by fork(), so that no batch is handed out twice.
std::atomic<std::uint64_t> fork_generation{0};

void count_forks() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); }); });
}

// One thread's unused generator output; bytes handed out are wiped. (A
// CSRF cookie's token, on every reply to a request without one, takes 32:
// a refill every 128 of them.)
struct Batch {
  static constexpr std::size_t kSize = 4096;
  std::array<std::uint8_t, kSize> bytes{};
  std::size_t used = kSize;
  std::uint64_t generation = 0;

  ~Batch() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  void refill() {
    fill_from_os(bytes);
    used = 0;
  }
};

// Each thread's batch (see per_thread.hpp: a request's first random bytes
// never wait for a library another thread is loading).
constinit common::PerThread<Batch> batches;

}  // namespace

std::vector<std::uint8_t> os_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  fill_from_os(out);
  return out;
}

void csprng_bytes(std::span<std::uint8_t> out) {
  count_forks();
  Batch& batch = batches.get();
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (batch.generation != generation) {
    batch.generation = generation;
    batch.used = Batch::kSize;
  }
  while (!out.empty()) {
    if (batch.used == Batch::kSize) batch.refill();
    const std::size_t n = std::min(out.size(), Batch::kSize - batch.used);
    std::copy_n(batch.bytes.begin() + static_cast<std::ptrdiff_t>(batch.used), n, out.begin());
    OPENSSL_cleanse(batch.bytes.data() + batch.used, n);
    batch.used += n;
    out = out.subspan(n);
  }
}

std::string random_hex(std::size_t count) {
  // A token's bytes (a CSRF cookie's on every reply that sets one) on the
  // stack; a larger count on the heap.
  std::array<std::uint8_t, 64> small{};
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> bytes(small.data(), std::min(count, small.size()));
  if (count > small.size()) {
    large.resize(count);
    bytes = large;
  }
  csprng_bytes(bytes);
  std::string hex = common::text::hex_encode(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return hex;
}

}  // namespace mirbex::auth::detail
