#include "mirbex/common/id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>

#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"

namespace mirbex::common {

namespace {

using text::kLowerHexDigits;

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Version-7 UUID layout (RFC 9562, fixed-length dedicated counter):
//   48 bits unix_ts_ms | 4 bits version | 12 bits counter (high) |
//   2 bits variant | 30 bits counter (low) | 32 bits random.
// The 42-bit counter is seeded with random bits (top bit clear, leaving room
// to count) at each new millisecond and incremented within one millisecond.
// When it runs out, or the clock goes back, the timestamp is carried forward
// from the last one so that the order of creation is kept.
class V7Generator {
 public:
  std::array<std::uint8_t, 16> next() {
    std::uint64_t random_tail = 0;
    std::uint64_t seed = 0;
    os_random(&random_tail, sizeof random_tail);
    os_random(&seed, sizeof seed);
    const auto now = static_cast<std::uint64_t>(now_ms());

    std::uint64_t ts = 0;
    std::uint64_t counter = 0;
    {
      std::lock_guard lock(mutex_);
      if (now > last_ts_) {
        last_ts_ = now;
        counter_ = seed & kSeedMask;
      } else if (++counter_ > kCounterMax) {
        ++last_ts_;
        counter_ = seed & kSeedMask;
      }
      ts = last_ts_;
      counter = counter_;
    }

    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ts >> (40 - 8 * i));
    const auto hi = static_cast<std::uint32_t>(counter >> 30);          // 12 bits
    const auto lo = static_cast<std::uint32_t>(counter & 0x3FFFFFFFu);  // 30 bits
    b[6] = static_cast<std::uint8_t>(0x70 | (hi >> 8));
    b[7] = static_cast<std::uint8_t>(hi);
    b[8] = static_cast<std::uint8_t>(0x80 | (lo >> 24));
    b[9] = static_cast<std::uint8_t>(lo >> 16);
    b[10] = static_cast<std::uint8_t>(lo >> 8);
    b[11] = static_cast<std::uint8_t>(lo);
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(random_tail >> (8 * i));
    return b;
  }

 private:
  static constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << 42) - 1;
  static constexpr std::uint64_t kSeedMask = (std::uint64_t{1} << 41) - 1;

  std::mutex mutex_;
  std::uint64_t last_ts_ = 0;
  std::uint64_t counter_ = 0;
};

V7Generator& generator() {
  static V7Generator g;
  return g;
}

std::string uuid_v7_text() {
  const auto b = generator().next();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kLowerHexDigits[b[i] >> 4]);
    out.push_back(kLowerHexDigits[b[i] & 0xF]);
  }
  return out;
}

}  // namespace

bool try_os_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void os_random(void* out, std::size_t size) {
  if (!try_os_random(out, size)) fatal("getrandom failed");
}

std::string generate_id() { return generate_id_with_length(std::nullopt); }

std::string generate_short_id() { return generate_id_with_length(8); }

std::string generate_prefixed_id(std::string_view prefix) {
  std::string out(prefix);
  out.push_back('_');
  out.append(uuid_v7_text());
  return out;
}

std::string generate_id_with_length(std::optional<std::size_t> length) {
  if (!length || *length >= 36) return uuid_v7_text();
  const std::size_t n = *length;
  if (n == 0) return {};
  std::array<unsigned char, 18> bytes{};
  const std::size_t count = (n + 1) / 2;
  os_random(bytes.data(), count);
  std::string out = text::hex_encode(std::span(bytes.data(), count));
  out.resize(n);
  return out;
}

}  // namespace mirbex::common
