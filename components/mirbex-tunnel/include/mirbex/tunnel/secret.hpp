#pragma once
// Values that carry secrets: each wipes its bytes when released. And the
// six-digit check code that the user compares while pairing a phone.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirbex::tunnel {

// 32 secret bytes, zeroed when released. Copies are wiped the same way.
class SecretBytes32 {
 public:
  SecretBytes32() = default;
  explicit SecretBytes32(std::span<const std::uint8_t, 32> bytes);
  SecretBytes32(const SecretBytes32& other);
  SecretBytes32& operator=(const SecretBytes32& other);
  // The source is wiped.
  SecretBytes32(SecretBytes32&& other) noexcept;
  SecretBytes32& operator=(SecretBytes32&& other) noexcept;
  ~SecretBytes32();

  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }
  // For filling from the random source.
  std::span<std::uint8_t, 32> mutable_bytes() { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The desktop's X25519 private key.
class StaticKey : public SecretBytes32 {
 public:
  using SecretBytes32::SecretBytes32;
  // From the system random source; nothing when it fails.
  static std::optional<StaticKey> generate();
  // Its X25519 public key (the same function the handshakes use).
  std::array<std::uint8_t, 32> public_key() const;
};

// The pre-shared key of one pairing window's pair channels.
class PairingSecret : public SecretBytes32 {
 public:
  using SecretBytes32::SecretBytes32;
  static std::optional<PairingSecret> generate();
};

// The management key of the remote-control routes: at least 32 bytes of
// ASCII letters, digits, "-" and "_", no upper limit. Its bytes are wiped
// when the last copy is released.
class AdminToken {
 public:
  // Nothing when the text breaks the rules; the refused text is wiped.
  static std::optional<AdminToken> create(std::string text);
  std::string_view text() const { return text_->value; }

 private:
  struct Wiped {
    std::string value;
    ~Wiped();
  };
  explicit AdminToken(std::shared_ptr<const Wiped> text) : text_(std::move(text)) {}
  std::shared_ptr<const Wiped> text_;
};

// The check code of a pairing: 0 to 999,999, shown as six digits.
class Sas {
 public:
  explicit Sas(std::uint32_t value) : value_(value % 1'000'000) {}
  std::uint32_t value() const { return value_; }
  // The six digits, most significant first.
  std::array<std::uint8_t, 6> digits() const;
  // Whether `text` could show the code: its numeric characters in order
  // (digits of any script by their value, other numbers as wildcards) hold
  // six in a row that match.
  bool appears_in(std::string_view text) const;
  // Whether `typed` is exactly the six digits, with only spaces around and
  // between them. Compared without an early exit.
  bool matches(std::string_view typed) const;

 private:
  std::uint32_t value_;
};

// Wipes a text's bytes, its spare capacity included, and empties it.
void wipe_text(std::string& text);

}  // namespace mirbex::tunnel
