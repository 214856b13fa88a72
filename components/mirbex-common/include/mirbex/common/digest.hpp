#pragma once
// SHA-256 of byte strings and HMAC-SHA-256: the one digest module of the
// tree, for pinned downloads, catalog and package digests, request signing,
// session tokens and HTTP ETags; and a fast 64-bit check of bytes written to
// disk by this program.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace mirbex::common {

// The 32 raw bytes of the SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);
// The same as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The 32 raw bytes of HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

// SHA-256 over bytes given piece by piece, for digests of values walked in
// place rather than written out whole first:
//
//   Sha256 h;
//   h.update("prefix");
//   h.update(std::span(id));
//   std::array<std::uint8_t, 32> digest = h.finish();
//
// Small pieces are gathered in a buffer before they reach the hash, so many
// short updates cost about what one long update does. finish() ends the
// hash; the object then starts over empty. Not thread-safe: one hash per
// thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes) {
    update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void update(char byte) {
    if (used_ == buffer_.size()) drain();
    buffer_[used_++] = byte;
  }
  // The 32 bytes of the digest of everything given since the start.
  std::array<std::uint8_t, 32> finish();

 private:
  void drain();

  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::size_t used_ = 0;
  std::array<char, 512> buffer_{};
};

// A 64-bit check of `bytes` that finds what a crash tore or a disk altered
// (no digest against deliberate change): four lanes over its 8-byte words (a
// multiply and a rotation each, so that the check of a large file keeps up
// with the memory rather than taking a multiply's latency a byte), the bytes
// that remain, and the lanes folded together. Its values are kept in files
// (the engine's session journals): they never change.
std::uint64_t check64(std::string_view bytes);
// Two 64-bit values mixed into one, as check64 folds its lanes: for checks
// that cover a value and its place (a record and its number).
std::uint64_t mix64(std::uint64_t a, std::uint64_t b);

}  // namespace mirbex::common
