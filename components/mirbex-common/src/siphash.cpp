/*
 * Computes SipHash-1-3, with one round per eight-byte word and three at the end, over bytes fed in
 * pieces of any size.
 */
#include "mirbex/common/siphash.hpp"

namespace mirbex::common {

namespace {

constexpr std::uint64_t sip_rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = sip_rotl(v1, 13);
  v1 ^= v0;
  v0 = sip_rotl(v0, 32);
  v2 += v3;
  v3 = sip_rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = sip_rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = sip_rotl(v1, 17);
  v1 ^= v2;
  v2 = sip_rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t key0, std::uint64_t key1)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write_u8(std::uint8_t byte) {
  // Bytes fill the word from the low end, so the third byte of a word is shifted by 16; the eighth
  // completes it and has it mixed in.
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
  ++length_;
  if (length_ % 8 == 0) {
    compress(tail_);
    tail_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) {
  for (const char c : bytes) write_u8(static_cast<std::uint8_t>(c));
}

std::uint64_t SipHasher13::finish() const {
  // Working on a copy lets finish be called midway, after which writing can go on.
  SipHasher13 s = *this;
  // At most seven bytes wait in the tail, which leaves the top byte free for the length modulo
  // 256.
  s.compress(s.tail_ | ((length_ & 0xff) << 56));
  s.v2_ ^= 0xff;
  sip_round(s.v0_, s.v1_, s.v2_, s.v3_);
  sip_round(s.v0_, s.v1_, s.v2_, s.v3_);
  sip_round(s.v0_, s.v1_, s.v2_, s.v3_);
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

}  // namespace mirbex::common
