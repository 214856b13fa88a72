/*
 * Runs a two-message Noise handshake as a small token interpreter. tokens() gives the list for the
 * current message, and write_message and read_message walk it, feeding public keys and DH results
 * into the running hash h_ and the chaining key ck_. Both ends reach the same keys only if they
 * mix the same bytes in the same order, so the two switches have to stay mirror images of each
 * other. Until the first key is mixed in, the cipher is unkeyed and parts travel in the clear.
 * After the second message, split() turns ck_ into one CipherState per direction.
 */
#include "noise/handshake.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "mirbex/common/digest.hpp"
#include "noise/primitives.hpp"

namespace mirbex::tunnel::noise {

namespace {

// A view and not a copy, so the bytes must outlive every use of the result.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Takes raw digest bytes, not hex: 32 bytes are read without a look at the string's length.
void copy_digest(const std::string& digest, std::span<std::uint8_t, 32> out) {
  std::memcpy(out.data(), digest.data(), out.size());
}

// The cleanse of a digest text that carried key material.
void wipe_digest(std::string& digest) {
  // OPENSSL_cleanse, because a plain memset just before the string dies may be optimised away.
  if (!digest.empty()) OPENSSL_cleanse(digest.data(), digest.size());
}

}  // namespace

// The name seeds h_ and ck_, so a change of one character here gives keys that no longer match the
// peer's.
std::string_view protocol_name(Pattern pattern) {
  switch (pattern) {
    case Pattern::IN:
      return "Noise_IN_25519_ChaChaPoly_SHA256";
    case Pattern::IK:
      return "Noise_IK_25519_ChaChaPoly_SHA256";
    case Pattern::IKpsk2:
      return "Noise_IKpsk2_25519_ChaChaPoly_SHA256";
  }
  // Reached only by a value that is none of the three enumerators.
  return "Noise_IN_25519_ChaChaPoly_SHA256";
}

// Extract, then expand: temp_key = HMAC(chaining_key, ikm), o1 = HMAC(temp_key, 01), o2 =
// HMAC(temp_key, o1 | 02), and on request o3 = HMAC(temp_key, o2 | 03). Each output feeds the
// next, so the order is fixed, and asking for the third leaves the first two unchanged.
void noise_hkdf(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm,
                std::span<std::uint8_t, 32> out1, std::span<std::uint8_t, 32> out2,
                std::span<std::uint8_t, 32>* out3) {
  std::string temp_key = common::hmac_sha256(as_chars(chaining_key), as_chars(ikm));
  std::string o1 = common::hmac_sha256(temp_key, std::string_view("\x01", 1));
  std::string input = o1;
  input.push_back('\x02');
  std::string o2 = common::hmac_sha256(temp_key, input);
  copy_digest(o1, out1);
  copy_digest(o2, out2);
  if (out3 != nullptr) {
    // Still holds o1, so it is wiped before the buffer is used again for o2.
    wipe_digest(input);
    input = o2;
    input.push_back('\x03');
    std::string o3 = common::hmac_sha256(temp_key, input);
    copy_digest(o3, *out3);
    wipe_digest(o3);
  }
  wipe_digest(temp_key);
  wipe_digest(o1);
  wipe_digest(o2);
  wipe_digest(input);
}

// The counter restarts with the key, since a nonce has to be unique only under one key. Calling
// this again with the same key would repeat nonces.
void CipherState::initialize_key(std::span<const std::uint8_t, 32> key) {
  k_ = SecretBytes32(key);
  has_key_ = true;
  n_ = 0;
}

namespace {

// 32 bits of zeros, then the counter in little-endian order.
primitive::Nonce12 noise_nonce(std::uint64_t n) {
  primitive::Nonce12 nonce{};
  // For n = 258 (0x0102), nonce[4] is 0x02, nonce[5] is 0x01 and the rest stay zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// 2^64 - 1 is reserved: a counter there can no longer be used.
constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Without a key the associated data is ignored and the counter stays put. With one, nullopt means
// that the counter is used up or that the library failed.
std::optional<std::vector<std::uint8_t>> CipherState::encrypt_with_ad(
    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext) {
  if (!has_key_) return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
  if (n_ == kNonceLimit) return std::nullopt;
  auto out = primitive::aead_seal(k_.bytes(), noise_nonce(n_), ad, plaintext);
  if (out) ++n_;
  return out;
}

std::optional<std::vector<std::uint8_t>> CipherState::decrypt_with_ad(
    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext) {
  if (!has_key_) return std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end());
  if (n_ == kNonceLimit) return std::nullopt;
  auto out = primitive::aead_open(k_.bytes(), noise_nonce(n_), ad, ciphertext);
  // Only a message that verified uses up a counter value, so a forged one does not put this side
  // out of step with the sender.
  if (out) ++n_;
  return out;
}

// Unlike encrypt_with_ad, this refuses to run without a key, so nothing passes through in the
// clear. The buffer ends in 16 spare bytes that receive the tag.
bool CipherState::encrypt_in_place(std::span<std::uint8_t> buffer) {
  if (!has_key_ || n_ == kNonceLimit) return false;
  if (!primitive::aead_seal_in_place(k_.bytes(), noise_nonce(n_), {}, buffer)) return false;
  ++n_;
  return true;
}

bool CipherState::decrypt_in_place(std::span<std::uint8_t> buffer) {
  if (!has_key_ || n_ == kNonceLimit) return false;
  if (!primitive::aead_open_in_place(k_.bytes(), noise_nonce(n_), {}, buffer)) return false;
  ++n_;
  return true;
}

// A constructor has no result to report failure with: if the static key object cannot be built, s_
// stays empty and the mix_dh that needs it returns false later.
HandshakeState::HandshakeState(Pattern pattern, bool initiator, std::span<const std::uint8_t> prologue,
                               const StaticKey& s, std::optional<std::array<std::uint8_t, 32>> remote_static,
                               std::optional<StaticKey> ephemeral)
    : pattern_(pattern),
      initiator_(initiator),
      s_(primitive::static_x25519_key(s.bytes())),
      rs_(remote_static),
      chosen_ephemeral_(std::move(ephemeral)) {
  const std::string_view name = protocol_name(pattern);
  // The IN and IK names are exactly 32 bytes and are copied as they are; the IKpsk2 name has 36
  // and is hashed down to 32.
  if (name.size() <= h_.size()) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    copy_digest(common::sha256(name), h_);
  }
  if (s_) s_public_ = s_->public_key();
  // ck_ takes the name's value before the prologue goes in; from here on h_ and ck_ differ.
  ck_ = SecretBytes32(h_);
  // The prologue is never sent. Ends that disagree on it hold different h_ values, and the first
  // decryption under a key fails.
  mix_hash(prologue);
  // IK and IKpsk2: the responder's static key is known beforehand ("<- s").
  if (pattern != Pattern::IN) {
    if (initiator) {
      // Both ends mix the same key here: the initiator the one it was given, the responder its own
      // public half. An initiator built without it mixes nothing, and its ES step then ends in
      // Failed.
      if (rs_) mix_hash(*rs_);
    } else {
      mix_hash(s_public_);
    }
  }
}

void HandshakeState::set_psk(std::span<const std::uint8_t, 32> psk) { psk_ = SecretBytes32(psk); }

// In a two-letter token the first letter is the initiator's key and the second the responder's: ES
// is the initiator's ephemeral with the responder's static key. Callers test finished() first, so
// message is 0 or 1.
const std::vector<HandshakeState::Token>& HandshakeState::tokens(int message) const {
  static const std::vector<Token> in_first{Token::E, Token::S};
  static const std::vector<Token> in_second{Token::E, Token::EE, Token::SE};
  static const std::vector<Token> ik_first{Token::E, Token::ES, Token::S, Token::SS};
  static const std::vector<Token> ik_second{Token::E, Token::EE, Token::SE};
  static const std::vector<Token> ikpsk2_second{Token::E, Token::EE, Token::SE, Token::PSK};
  if (pattern_ == Pattern::IN) return message == 0 ? in_first : in_second;
  if (message == 0) return ik_first;
  return pattern_ == Pattern::IKpsk2 ? ikpsk2_second : ik_second;
}

// h_ becomes SHA-256(h_ | data), a digest of the whole transcript so far. Empty data still changes
// it, so neither end may skip a call.
void HandshakeState::mix_hash(std::span<const std::uint8_t> data) {
  std::string input(reinterpret_cast<const char*>(h_.data()), h_.size());
  input.append(as_chars(data));
  copy_digest(common::sha256(input), h_);
}

// Replaces ck_ and rekeys the cipher, whose counter goes back to 0. Whatever is encrypted next
// depends on every key mixed in so far.
void HandshakeState::mix_key(std::span<const std::uint8_t> ikm) {
  std::array<std::uint8_t, 32> ck{};
  std::array<std::uint8_t, 32> k{};
  noise_hkdf(ck_.bytes(), ikm, ck, k);
  ck_ = SecretBytes32(ck);
  cipher_.initialize_key(k);
  OPENSSL_cleanse(ck.data(), ck.size());
  OPENSSL_cleanse(k.data(), k.size());
}

void HandshakeState::mix_key_and_hash(std::span<const std::uint8_t> ikm) {
  std::array<std::uint8_t, 32> ck{};
  std::array<std::uint8_t, 32> temp_h{};
  std::array<std::uint8_t, 32> k{};
  std::span<std::uint8_t, 32> third(k);
  noise_hkdf(ck_.bytes(), ikm, ck, temp_h, &third);
  ck_ = SecretBytes32(ck);
  // The middle output goes into the hash, so h_ also depends on the pre-shared key and not only on
  // public bytes.
  mix_hash(temp_h);
  cipher_.initialize_key(k);
  OPENSSL_cleanse(ck.data(), ck.size());
  OPENSSL_cleanse(temp_h.data(), temp_h.size());
  OPENSSL_cleanse(k.data(), k.size());
}

std::optional<std::vector<std::uint8_t>> HandshakeState::encrypt_and_hash(
    std::span<const std::uint8_t> plaintext) {
  // h_ as it stood before this part is the associated data, which ties the part to all that came
  // earlier. The output is hashed afterwards; without a key that is the plaintext itself.
  auto out = cipher_.encrypt_with_ad(h_, plaintext);
  if (out) mix_hash(*out);
  return out;
}

std::optional<std::vector<std::uint8_t>> HandshakeState::decrypt_and_hash(
    std::span<const std::uint8_t> ciphertext) {
  auto out = cipher_.decrypt_with_ad(h_, ciphertext);
  // The bytes as received are hashed, not the opened text, because the sender hashed its
  // ciphertext. On failure h_ stays as it was.
  if (out) mix_hash(ciphertext);
  return out;
}

bool HandshakeState::mix_dh(const std::optional<primitive::X25519Key>& local,
                            const std::array<std::uint8_t, 32>& remote) {
  if (!local) return false;
  auto shared = local->dh(remote);
  if (!shared) return false;
  // The raw DH result goes only into the key derivation and is wiped right after.
  mix_key(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  return true;
}

std::expected<std::vector<std::uint8_t>, StepError> HandshakeState::write_message(
    std::span<const std::uint8_t> payload) {
  // Message 0 belongs to the initiator and message 1 to the responder: a responder at message 0
  // gets true == false and is turned away. An error further down leaves h_ and ck_ partly advanced
  // while message_ stands still, so the object must be dropped after one.
  const bool my_turn = (message_ == 0) == initiator_;
  if (finished() || !my_turn) return std::unexpected(StepError::Failed);
  std::vector<std::uint8_t> out;
  for (Token t : tokens(message_)) {
    switch (t) {
      case Token::E: {
        std::optional<StaticKey> ephemeral;
        if (chosen_ephemeral_) {
          // Moved out and cleared, so a chosen ephemeral key serves for one message only.
          ephemeral = std::move(*chosen_ephemeral_);
          chosen_ephemeral_.reset();
        } else {
          ephemeral = StaticKey::generate();
          if (!ephemeral) return std::unexpected(StepError::Failed);
        }
        e_ = primitive::X25519Key::from_private(ephemeral->bytes());
        if (!e_) return std::unexpected(StepError::Failed);
        e_public_ = e_->public_key();
        out.insert(out.end(), e_public_.begin(), e_public_.end());
        mix_hash(e_public_);
        // With a pre-shared key pattern the ephemeral public key is also mixed into ck_, so the
        // cipher has a key from the first token on.
        if (pattern_ == Pattern::IKpsk2) mix_key(e_public_);
        break;
      }
      case Token::S: {
        // In IN no key exists yet and the 32 bytes go out in the clear; in IK and IKpsk2 they
        // follow ES and become 48 with the tag.
        auto sealed = encrypt_and_hash(s_public_);
        if (!sealed) return std::unexpected(StepError::Failed);
        out.insert(out.end(), sealed->begin(), sealed->end());
        break;
      }
      case Token::EE:
        if (!e_ || !re_ || !mix_dh(e_, *re_)) return std::unexpected(StepError::Failed);
        break;
      case Token::ES:
        // Each end combines its own private half with the other's public one, and both arrive at
        // the same secret.
        if (initiator_ ? (!e_ || !rs_ || !mix_dh(e_, *rs_)) : (!re_ || !mix_dh(s_, *re_)))
          return std::unexpected(StepError::Failed);
        break;
      case Token::SE:
        if (initiator_ ? (!re_ || !mix_dh(s_, *re_)) : (!e_ || !rs_ || !mix_dh(e_, *rs_)))
          return std::unexpected(StepError::Failed);
        break;
      case Token::SS:
        if (!rs_ || !mix_dh(s_, *rs_)) return std::unexpected(StepError::Failed);
        break;
      case Token::PSK:
        if (!psk_) return std::unexpected(StepError::Failed);
        mix_key_and_hash(psk_->bytes());
        break;
    }
  }
  // The payload comes last, under all keys mixed so far. Even an empty one yields a 16-byte tag
  // once there is a key, which authenticates the transcript.
  auto sealed = encrypt_and_hash(payload);
  if (!sealed) return std::unexpected(StepError::Failed);
  out.insert(out.end(), sealed->begin(), sealed->end());
  ++message_;
  return out;
}

std::expected<std::vector<std::uint8_t>, StepError> HandshakeState::read_message(
    std::span<const std::uint8_t> message) {
  const bool their_turn = (message_ == 0) != initiator_;
  if (finished() || !their_turn) return std::unexpected(StepError::Failed);
  std::size_t at = 0;
  const auto take = [&](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
    // at never passes message.size(), so the subtraction cannot wrap. With 64 bytes, at = 32 and n
    // = 48, the 32 left are too few.
    if (message.size() - at < n) return std::nullopt;
    auto part = message.subspan(at, n);
    at += n;
    return part;
  };
  for (Token t : tokens(message_)) {
    switch (t) {
      case Token::E: {
        auto part = take(32);
        if (!part) return std::unexpected(StepError::Rejected);
        std::array<std::uint8_t, 32> re{};
        std::copy(part->begin(), part->end(), re.begin());
        re_ = re;
        mix_hash(re);
        if (pattern_ == Pattern::IKpsk2) mix_key(re);
        break;
      }
      case Token::S: {
        // The sender's length depends on whether a key was set at this point, and both ends agree
        // on that because they ran the same tokens.
        auto part = take(cipher_.has_key() ? 32 + kNoiseTag : 32);
        if (!part) return std::unexpected(StepError::Rejected);
        auto opened = decrypt_and_hash(*part);
        if (!opened || opened->size() != 32) return std::unexpected(StepError::Rejected);
        std::array<std::uint8_t, 32> rs{};
        std::copy(opened->begin(), opened->end(), rs.begin());
        rs_ = rs;
        break;
      }
      case Token::EE:
        // A missing key object is a local fault, hence Failed; a DH that fails with both present
        // is put down to the peer's key, hence Rejected.
        if (!e_ || !re_) return std::unexpected(StepError::Failed);
        if (!mix_dh(e_, *re_)) return std::unexpected(StepError::Rejected);
        break;
      case Token::ES:
        if (initiator_) {
          if (!e_ || !rs_) return std::unexpected(StepError::Failed);
          if (!mix_dh(e_, *rs_)) return std::unexpected(StepError::Rejected);
        } else {
          if (!re_) return std::unexpected(StepError::Failed);
          if (!mix_dh(s_, *re_)) return std::unexpected(StepError::Rejected);
        }
        break;
      case Token::SE:
        if (initiator_) {
          if (!re_) return std::unexpected(StepError::Failed);
          if (!mix_dh(s_, *re_)) return std::unexpected(StepError::Rejected);
        } else {
          if (!e_ || !rs_) return std::unexpected(StepError::Failed);
          if (!mix_dh(e_, *rs_)) return std::unexpected(StepError::Rejected);
        }
        break;
      case Token::SS:
        if (!rs_) return std::unexpected(StepError::Failed);
        if (!mix_dh(s_, *rs_)) return std::unexpected(StepError::Rejected);
        break;
      case Token::PSK:
        if (!psk_) return std::unexpected(StepError::Failed);
        mix_key_and_hash(psk_->bytes());
        break;
    }
  }
  // All that is left is payload, possibly nothing. Under a key, fewer than 16 bytes cannot hold a
  // tag and are rejected.
  auto payload = decrypt_and_hash(message.subspan(at));
  if (!payload) return std::unexpected(StepError::Rejected);
  ++message_;
  return std::move(*payload);
}

// Does not check finished(); Transport::from_handshake does. ck_ is kept, so a second call returns
// the same keys with counters at 0: use only one result, or nonces repeat.
std::pair<CipherState, CipherState> HandshakeState::split() const {
  std::array<std::uint8_t, 32> k1{};
  std::array<std::uint8_t, 32> k2{};
  noise_hkdf(ck_.bytes(), {}, k1, k2);
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  return out;
}

}  // namespace mirbex::tunnel::noise
