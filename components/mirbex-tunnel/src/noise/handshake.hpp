#pragma once
// The Noise handshake state machine (X25519, ChaChaPoly, SHA-256) for the
// three patterns remote control uses: IN, IK and IKpsk2. The fixed-size
// wrappers of mirbex/tunnel/noise.hpp drive it; tests drive it directly with
// chosen ephemeral keys.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/tunnel/noise.hpp"
#include "mirbex/tunnel/secret.hpp"
#include "noise/primitives.hpp"

namespace mirbex::tunnel::noise {

enum class Pattern { IN, IK, IKpsk2 };

std::string_view protocol_name(Pattern pattern);

// One direction's key and nonce counter.
class CipherState {
 public:
  bool has_key() const { return has_key_; }
  void initialize_key(std::span<const std::uint8_t, 32> key);
  // With no key the plaintext passes unchanged.
  std::optional<std::vector<std::uint8_t>> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                           std::span<const std::uint8_t> plaintext);
  std::optional<std::vector<std::uint8_t>> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                           std::span<const std::uint8_t> ciphertext);
  // With a key only, in place (primitive::aead_seal_in_place and
  // aead_open_in_place with an empty associated data).
  bool encrypt_in_place(std::span<std::uint8_t> buffer);
  bool decrypt_in_place(std::span<std::uint8_t> buffer);
  std::uint64_t nonce() const { return n_; }
  // Tests: skip ahead to the end of the nonce space.
  void set_nonce(std::uint64_t n) { n_ = n; }

 private:
  SecretBytes32 k_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

// HKDF of the Noise framework (RFC 5869 with the chaining key as salt and
// an empty info): two or three 32-byte outputs.
void noise_hkdf(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm,
                std::span<std::uint8_t, 32> out1, std::span<std::uint8_t, 32> out2,
                std::span<std::uint8_t, 32>* out3 = nullptr);

// How reading or writing a message failed.
enum class StepError {
  Rejected,  // malformed for the pattern, a DH failed or decryption failed
  Failed,    // anything else (wrong turn, the library failed)
};

class HandshakeState {
 public:
  // `remote_static` is the responder's key known beforehand (IK, IKpsk2
  // initiators); `ephemeral` replaces the random ephemeral key (tests).
  HandshakeState(Pattern pattern, bool initiator, std::span<const std::uint8_t> prologue, const StaticKey& s,
                 std::optional<std::array<std::uint8_t, 32>> remote_static = std::nullopt,
                 std::optional<StaticKey> ephemeral = std::nullopt);

  // The pre-shared key of IKpsk2; set before the message that mixes it in.
  void set_psk(std::span<const std::uint8_t, 32> psk);

  std::expected<std::vector<std::uint8_t>, StepError> write_message(std::span<const std::uint8_t> payload);
  std::expected<std::vector<std::uint8_t>, StepError> read_message(std::span<const std::uint8_t> message);

  bool finished() const { return message_ >= 2; }
  const std::array<std::uint8_t, 32>& handshake_hash() const { return h_; }
  const std::optional<std::array<std::uint8_t, 32>>& remote_static() const { return rs_; }
  // The initiator's sending state first.
  std::pair<CipherState, CipherState> split() const;

 private:
  enum class Token { E, S, EE, ES, SE, SS, PSK };
  const std::vector<Token>& tokens(int message) const;

  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  void mix_key_and_hash(std::span<const std::uint8_t> ikm);
  std::optional<std::vector<std::uint8_t>> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  std::optional<std::vector<std::uint8_t>> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
  // Fails when a key object is missing (the library failed) or the DH does.
  bool mix_dh(const std::optional<primitive::X25519Key>& local, const std::array<std::uint8_t, 32>& remote);

  Pattern pattern_;
  bool initiator_;
  int message_ = 0;
  std::array<std::uint8_t, 32> h_{};
  SecretBytes32 ck_;
  CipherState cipher_;
  // The key objects, each built once: the static one once per process.
  std::optional<primitive::X25519Key> s_;
  std::array<std::uint8_t, 32> s_public_{};
  std::optional<primitive::X25519Key> e_;
  std::array<std::uint8_t, 32> e_public_{};
  std::optional<std::array<std::uint8_t, 32>> rs_;
  std::optional<std::array<std::uint8_t, 32>> re_;
  std::optional<SecretBytes32> psk_;
  std::optional<StaticKey> chosen_ephemeral_;
};

// The inner forms of the wrappers, with a chosen ephemeral key (tests).
std::expected<std::pair<AuthInitiator, std::array<std::uint8_t, 64>>, NoiseError> start_auth_with(
    const StaticKey& key, std::optional<StaticKey> ephemeral);
std::expected<E2eResponder, NoiseError> read_hs1_with(const StaticKey& key, bool pair,
                                                      std::span<const std::uint8_t> hs1,
                                                      std::optional<StaticKey> ephemeral);

}  // namespace mirbex::tunnel::noise
