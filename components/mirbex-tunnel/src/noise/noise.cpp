/*
 * Wraps HandshakeState in single-use steps with fixed message sizes that end in a Transport.
 * AuthInitiator is the initiating side of IN: start writes the first message and finish reads the
 * reply. E2eResponder is the answering side of IK or IKpsk2: read_hs1 takes the peer's message,
 * and write_hs2 replies with a decision and yields a Transport only when that decision accepts.
 * finish and write_hs2 move hs_ out, so a second call on the same object fails. From then on the
 * Transport's two cipher states count messages on their own, and one failed operation on either
 * closes both directions.
 */
#include "mirbex/tunnel/noise.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/proto/labels.hpp"
#include "noise/handshake.hpp"

namespace mirbex::tunnel {

namespace {

std::span<const std::uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// The label fills the front and the last byte tells the modes apart, 2 for pairing and 1
// otherwise. The label may take at most 19 bytes: its size is not checked, and byte 19 is written
// over.
std::array<std::uint8_t, 20> channel_prologue(bool pair) {
  std::array<std::uint8_t, 20> out{};
  std::memcpy(out.data(), labels::kChannelPrologue.data(), labels::kChannelPrologue.size());
  out[19] = pair ? 2 : 1;
  return out;
}

NoiseError step_error(noise::StepError e) {
  return e == noise::StepError::Rejected ? NoiseError::Rejected : NoiseError::Failed;
}

}  // namespace

// ---- Transport ----

Transport::Transport(std::unique_ptr<noise::CipherState> send, std::unique_ptr<noise::CipherState> recv,
                     bool may_send)
    : send_(std::move(send)), recv_(std::move(recv)), may_send_(may_send) {}
// Defaulted here, where noise::CipherState is complete, because the unique_ptr members need the
// full type to delete it.
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

std::expected<Transport, NoiseError> Transport::from_handshake(const noise::HandshakeState& hs,
                                                               bool initiator) {
  // Before both messages are through, ck_ lacks some of the DH results, so no transport keys may
  // be taken from it.
  if (!hs.finished()) return std::unexpected(NoiseError::Failed);
  auto [c1, c2] = hs.split();
  auto first = std::make_unique<noise::CipherState>(std::move(c1));
  auto second = std::make_unique<noise::CipherState>(std::move(c2));
  // split() puts the initiator's sending state first, so the responder takes the pair the other
  // way round. The last argument is may_send_: a responder starts with false and has to wait for
  // the peer's first message.
  if (initiator) return Transport(std::move(first), std::move(second), true);
  return Transport(std::move(second), std::move(first), false);
}

void Transport::set_send_nonce_for_test(std::uint64_t n) { send_->set_nonce(n); }

// Refusals here leave failed_ alone, so the caller may wait or send something shorter and try
// again. Closed is tested first and hides the other two.
std::expected<void, NoiseError> Transport::may_seal(std::size_t plaintext_size) const {
  if (failed_) return std::unexpected(NoiseError::Closed);
  if (!may_send_) return std::unexpected(NoiseError::NotYet);
  if (plaintext_size > kMaxSealPlaintext) return std::unexpected(NoiseError::TooLong);
  return {};
}

std::expected<void, NoiseError> Transport::seal_in_place(std::span<std::uint8_t> buffer) {
  // Tested first, so that the subtraction below cannot wrap. The buffer is plaintext plus room for
  // the tag: 100 bytes of text need 116.
  if (buffer.size() < kNoiseTag) return std::unexpected(NoiseError::BadLength);
  if (auto may = may_seal(buffer.size() - kNoiseTag); !may) return may;
  if (!send_->encrypt_in_place(buffer)) {
    // Final, for instance when the counter is used up. The buffer may already be partly
    // overwritten and must not be sent.
    failed_ = true;
    return std::unexpected(NoiseError::Closed);
  }
  return {};
}

// No counter travels with a message, so messages have to be opened in the order they were sealed,
// with none lost or repeated. The result is a view into the caller's buffer without the tag.
std::expected<std::span<std::uint8_t>, NoiseError> Transport::open_in_place(std::span<std::uint8_t> buffer) {
  if (failed_) return std::unexpected(NoiseError::Closed);
  if (buffer.size() < kNoiseTag || buffer.size() > kMaxNoiseMessage) {
    // A bad length closes the transport just as a bad tag does: the stream cannot be picked up
    // again after it.
    failed_ = true;
    return std::unexpected(NoiseError::Decrypt);
  }
  if (!recv_->decrypt_in_place(buffer)) {
    failed_ = true;
    return std::unexpected(NoiseError::Decrypt);
  }
  // An opened message shows that the peer holds the same keys; this is what lets a responder start
  // sending.
  may_send_ = true;
  return buffer.first(buffer.size() - kNoiseTag);
}

std::expected<std::vector<std::uint8_t>, NoiseError> Transport::seal(
    std::span<const std::uint8_t> plaintext) {
  // Checked before anything is allocated; seal_in_place checks again for its own callers.
  if (auto may = may_seal(plaintext.size()); !may) return std::unexpected(may.error());
  std::vector<std::uint8_t> out;
  // Room for the tag is reserved up front, so the resize does not move the plaintext and leave a
  // copy in freed memory.
  out.reserve(plaintext.size() + kNoiseTag);
  out.assign(plaintext.begin(), plaintext.end());
  out.resize(plaintext.size() + kNoiseTag);
  auto sealed = seal_in_place(out);
  if (!sealed) return std::unexpected(sealed.error());
  return out;
}

std::expected<std::vector<std::uint8_t>, NoiseError> Transport::open(
    std::span<const std::uint8_t> ciphertext) {
  std::vector<std::uint8_t> out(ciphertext.begin(), ciphertext.end());
  auto opened = open_in_place(out);
  if (!opened) return std::unexpected(opened.error());
  // Shrinks the copy to the plaintext by dropping the tag.
  out.resize(opened->size());
  return out;
}

// ---- AuthInitiator ----

AuthInitiator::AuthInitiator(std::unique_ptr<noise::HandshakeState> hs) : hs_(std::move(hs)) {}
AuthInitiator::AuthInitiator(AuthInitiator&&) noexcept = default;
AuthInitiator& AuthInitiator::operator=(AuthInitiator&&) noexcept = default;
AuthInitiator::~AuthInitiator() = default;

std::expected<std::pair<AuthInitiator, std::array<std::uint8_t, kAuthMessage1>>, NoiseError>
AuthInitiator::start(const StaticKey& key) {
  return noise::start_auth_with(key, std::nullopt);
}

std::expected<Transport, NoiseError> AuthInitiator::finish(std::span<const std::uint8_t> message2) && {
  // Taken out before any check, so even a reply of the wrong length uses up the handshake.
  auto hs = std::move(hs_);
  if (!hs) return std::unexpected(NoiseError::Failed);
  if (message2.size() != kAuthMessage2) return std::unexpected(NoiseError::BadLength);
  auto payload = hs->read_message(message2);
  if (!payload) return std::unexpected(step_error(payload.error()));
  // The reply has verified by now, but nothing is expected inside it, so content is an error of
  // its own.
  if (!payload->empty()) return std::unexpected(NoiseError::UnexpectedPayload);
  return Transport::from_handshake(*hs, true);
}

// ---- E2eResponder ----

E2eResponder::E2eResponder(std::unique_ptr<noise::HandshakeState> hs, bool pair,
                           std::optional<std::pair<std::uint16_t, std::uint16_t>> offered,
                           std::array<std::uint8_t, 32> peer)
    : hs_(std::move(hs)), pair_(pair), offered_(offered), peer_static_(peer) {}
E2eResponder::E2eResponder(E2eResponder&&) noexcept = default;
E2eResponder& E2eResponder::operator=(E2eResponder&&) noexcept = default;
E2eResponder::~E2eResponder() = default;

std::expected<E2eResponder, NoiseError> E2eResponder::read_hs1(const StaticKey& key, bool pair,
                                                               std::span<const std::uint8_t> hs1) {
  return noise::read_hs1_with(key, pair, hs1, std::nullopt);
}

// Every return below has used up hs_, including those for bad arguments. The range and the
// decision are checked before anything is written, so a wrong call sends nothing.
std::expected<Hs2Written, NoiseError> E2eResponder::write_hs2(const PairingSecret* secret,
                                                              std::uint16_t lowest, std::uint16_t highest,
                                                              HandshakeDecision decision) && {
  auto hs = std::move(hs_);
  if (!hs) return std::unexpected(NoiseError::Failed);
  // These three reasons are not valid answers to a pairing request.
  if (!decision.accept && pair_ &&
      (decision.reason == RefuseReason::Revoked || decision.reason == RefuseReason::UnknownDevice ||
       decision.reason == RefuseReason::Expired))
    return std::unexpected(NoiseError::Failed);
  // With lowest 1 and highest 3, selecting 4 fails. Zero is tested on its own because lowest may
  // itself be 0.
  if (decision.accept &&
      (decision.selected == 0 || decision.selected < lowest || decision.selected > highest))
    return std::unexpected(NoiseError::Failed);
  // A secret must be given when pairing and must be absent otherwise. It has to be set before
  // write_message, whose PSK token mixes it in.
  if (pair_ != (secret != nullptr)) return std::unexpected(NoiseError::Failed);
  if (secret != nullptr) hs->set_psk(secret->bytes());

  // Byte 0 is 0 for accept, otherwise the reason plus one, so that a reason of value 0 does not
  // read as accept. Three big-endian numbers follow: accepting 2 from the range 1 to 3 gives 00 00
  // 01 00 03 00 02.
  const std::array<std::uint8_t, 7> payload{
      static_cast<std::uint8_t>(decision.accept ? 0 : static_cast<std::uint8_t>(decision.reason) + 1),
      static_cast<std::uint8_t>(lowest >> 8),
      static_cast<std::uint8_t>(lowest),
      static_cast<std::uint8_t>(highest >> 8),
      static_cast<std::uint8_t>(highest),
      static_cast<std::uint8_t>(decision.selected >> 8),
      static_cast<std::uint8_t>(decision.selected),
  };
  auto written = hs->write_message(payload);
  // Both patterns write 32 bytes of ephemeral key, the 7 of payload and a 16-byte tag, 55 in all.
  if (!written || written->size() != kHs2) return std::unexpected(NoiseError::Failed);
  Hs2Written out;
  std::copy(written->begin(), written->end(), out.message.begin());
  // A refusal is still a sealed message to send, but established stays empty.
  if (!decision.accept) return out;
  std::optional<Sas> code;
  if (pair_) {
    // Read after write_message, when h_ covers both messages, so the peer gets the same code only
    // from the same transcript.
    const Bytes32 digest = labelled_hash(labels::kCheckCode, hs->handshake_hash());
    const std::uint32_t value = (static_cast<std::uint32_t>(digest[0]) << 24) |
                                (static_cast<std::uint32_t>(digest[1]) << 16) |
                                (static_cast<std::uint32_t>(digest[2]) << 8) | digest[3];
    // Four digest bytes, big-endian, reduced to 0 to 999999: 00 0F 42 41 is 1000001 and gives 1.
    code.emplace(value % 1'000'000);
  }
  auto transport = Transport::from_handshake(*hs, false);
  if (!transport) return std::unexpected(transport.error());
  out.established.emplace(Established{std::move(*transport), code});
  return out;
}

namespace noise {

std::expected<std::pair<AuthInitiator, std::array<std::uint8_t, kAuthMessage1>>, NoiseError> start_auth_with(
    const StaticKey& key, std::optional<StaticKey> ephemeral) {
  // IN sends both public keys in the clear and the empty payload adds nothing: 32 + 32 = 64 bytes.
  // The state moves into the AuthInitiator because finish needs the ephemeral private key.
  auto hs = std::make_unique<HandshakeState>(Pattern::IN, true, label_bytes(labels::kAuthPrologue), key,
                                             std::nullopt, std::move(ephemeral));
  auto written = hs->write_message({});
  if (!written || written->size() != kAuthMessage1) return std::unexpected(NoiseError::Failed);
  std::array<std::uint8_t, kAuthMessage1> message{};
  std::copy(written->begin(), written->end(), message.begin());
  return std::pair{AuthInitiator(std::move(hs)), message};
}

std::expected<E2eResponder, NoiseError> read_hs1_with(const StaticKey& key, bool pair,
                                                      std::span<const std::uint8_t> hs1,
                                                      std::optional<StaticKey> ephemeral) {
  const auto prologue = channel_prologue(pair);
  auto hs = std::make_unique<HandshakeState>(pair ? Pattern::IKpsk2 : Pattern::IK, false, prologue, key,
                                             std::nullopt, std::move(ephemeral));
  // A wrong length is turned away before any DH with the peer's key.
  if (hs1.size() != kHs1) return std::unexpected(NoiseError::BadLength);
  auto payload = hs->read_message(hs1);
  if (!payload) return std::unexpected(step_error(payload.error()));
  if (!hs->remote_static()) return std::unexpected(NoiseError::Rejected);
  std::optional<std::pair<std::uint16_t, std::uint16_t>> offered;
  // Two big-endian numbers: 00 01 00 03 becomes the pair (1, 3). A payload of another size leaves
  // offered empty and is not an error.
  if (payload->size() == 4) {
    const auto& p = *payload;
    offered.emplace(static_cast<std::uint16_t>((p[0] << 8) | p[1]),
                    static_cast<std::uint16_t>((p[2] << 8) | p[3]));
  }
  // Copied first, because hs may already be moved from by the time the other arguments of the call
  // are evaluated.
  const auto peer = *hs->remote_static();
  return E2eResponder(std::move(hs), pair, offered, peer);
}

}  // namespace noise

}  // namespace mirbex::tunnel
