#pragma once
// The Noise handshakes of remote control and the transport they yield:
//
//   AuthInitiator  the desktop proves its static key to the relay
//                  (Noise_IN_25519_ChaChaPoly_SHA256; messages of 64 and 48 bytes)
//   E2eResponder   the desktop answers a phone's channel
//                  (Noise_IK_... for sessions, Noise_IKpsk2_... with the
//                  pairing secret for pair channels; hs1 100 bytes, hs2 55)
//   Transport      seals and opens single messages; refuses all use after
//                  any fault.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mirbex/tunnel/secret.hpp"

namespace mirbex::tunnel {

enum class NoiseError : std::uint8_t {
  BadLength,
  Rejected,
  UnexpectedPayload,
  Decrypt,
  Closed,
  NotYet,
  TooLong,
  Failed
};

enum class RefuseReason : std::uint8_t {
  VersionMismatch = 0,
  Revoked = 1,
  UnknownDevice = 2,
  Expired = 3,
  Busy = 4
};

struct HandshakeDecision {
  bool accept = false;
  std::uint16_t selected = 0;                           // Accept
  RefuseReason reason = RefuseReason::VersionMismatch;  // Refuse

  static HandshakeDecision Accept(std::uint16_t version) {
    return {true, version, RefuseReason::VersionMismatch};
  }
  static HandshakeDecision Refuse(RefuseReason why) { return {false, 0, why}; }
};

inline constexpr std::size_t kAuthMessage1 = 64;
inline constexpr std::size_t kAuthMessage2 = 48;
inline constexpr std::size_t kHs1 = 100;
inline constexpr std::size_t kHs2 = 55;
inline constexpr std::size_t kNoiseTag = 16;
inline constexpr std::size_t kMaxSealPlaintext = 65'519;
inline constexpr std::size_t kMaxNoiseMessage = 65'535;

namespace noise {
class CipherState;
class HandshakeState;
}  // namespace noise

class Transport {
 public:
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;
  ~Transport();

  std::expected<std::vector<std::uint8_t>, NoiseError> seal(std::span<const std::uint8_t> plaintext);
  std::expected<std::vector<std::uint8_t>, NoiseError> open(std::span<const std::uint8_t> ciphertext);
  // The same in place, with nothing copied: `buffer` holds the plaintext
  // followed by kNoiseTag bytes of room and is sealed into the transport
  // message; or it holds a transport message and its first size -
  // kNoiseTag bytes are opened into the plaintext (the span returned).
  std::expected<void, NoiseError> seal_in_place(std::span<std::uint8_t> buffer);
  std::expected<std::span<std::uint8_t>, NoiseError> open_in_place(std::span<std::uint8_t> buffer);
  bool failed() const { return failed_; }

  // From a finished handshake.
  static std::expected<Transport, NoiseError> from_handshake(const noise::HandshakeState& hs, bool initiator);
  // Tests: move the sending nonce to `n`.
  void set_send_nonce_for_test(std::uint64_t n);

 private:
  Transport(std::unique_ptr<noise::CipherState> send, std::unique_ptr<noise::CipherState> recv,
            bool may_send);
  std::expected<void, NoiseError> may_seal(std::size_t plaintext_size) const;

  std::unique_ptr<noise::CipherState> send_;
  std::unique_ptr<noise::CipherState> recv_;
  bool failed_ = false;
  bool may_send_ = false;
};

class AuthInitiator {
 public:
  AuthInitiator(AuthInitiator&&) noexcept;
  AuthInitiator& operator=(AuthInitiator&&) noexcept;
  ~AuthInitiator();

  static std::expected<std::pair<AuthInitiator, std::array<std::uint8_t, kAuthMessage1>>, NoiseError> start(
      const StaticKey& key);
  std::expected<Transport, NoiseError> finish(std::span<const std::uint8_t> message2) &&;

  explicit AuthInitiator(std::unique_ptr<noise::HandshakeState> hs);

 private:
  std::unique_ptr<noise::HandshakeState> hs_;
};

struct Established {
  Transport transport;
  std::optional<Sas> code;  // pair channels
};

struct Hs2Written {
  std::array<std::uint8_t, kHs2> message{};
  std::optional<Established> established;  // acceptances
};

class E2eResponder {
 public:
  E2eResponder(E2eResponder&&) noexcept;
  E2eResponder& operator=(E2eResponder&&) noexcept;
  ~E2eResponder();

  static std::expected<E2eResponder, NoiseError> read_hs1(const StaticKey& key, bool pair,
                                                          std::span<const std::uint8_t> hs1);
  // `secret` on pair channels only.
  std::expected<Hs2Written, NoiseError> write_hs2(const PairingSecret* secret, std::uint16_t lowest,
                                                  std::uint16_t highest, HandshakeDecision decision) &&;

  bool is_pair() const { return pair_; }
  // The phone's (lowest, highest) channel version, when its payload held them.
  const std::optional<std::pair<std::uint16_t, std::uint16_t>>& offered() const { return offered_; }
  const std::array<std::uint8_t, 32>& peer_static() const { return peer_static_; }

  E2eResponder(std::unique_ptr<noise::HandshakeState> hs, bool pair,
               std::optional<std::pair<std::uint16_t, std::uint16_t>> offered,
               std::array<std::uint8_t, 32> peer);

 private:
  std::unique_ptr<noise::HandshakeState> hs_;
  bool pair_ = false;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> offered_;
  std::array<std::uint8_t, 32> peer_static_{};
};

}  // namespace mirbex::tunnel
