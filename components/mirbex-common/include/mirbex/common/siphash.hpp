#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds), fed in
// pieces. Fingerprints that are stored (folder names) or compared within one
// run use it with both keys 0.

#include <cstdint>
#include <string_view>

namespace mirbex::common {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t key0 = 0, std::uint64_t key1 = 0);

  void write(std::string_view bytes);
  void write_u8(std::uint8_t byte);
  // The hash of everything written so far; the hasher is left unchanged.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  std::uint64_t length_ = 0;
};

}  // namespace mirbex::common
