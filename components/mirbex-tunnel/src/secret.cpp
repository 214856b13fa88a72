#include "mirbex/tunnel/secret.hpp"

#include <openssl/crypto.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"
#include "noise/primitives.hpp"

namespace mirbex::tunnel {

void wipe_text(std::string& text) {
  // The whole buffer, spare capacity included: a shorter value may have
  // followed a longer one in the same buffer.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

SecretBytes32::SecretBytes32(std::span<const std::uint8_t, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}
SecretBytes32::SecretBytes32(const SecretBytes32& other) : bytes_(other.bytes_) {}
SecretBytes32& SecretBytes32::operator=(const SecretBytes32& other) {
  bytes_ = other.bytes_;
  return *this;
}
SecretBytes32::SecretBytes32(SecretBytes32&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}
SecretBytes32& SecretBytes32::operator=(SecretBytes32&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}
SecretBytes32::~SecretBytes32() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<StaticKey> StaticKey::generate() {
  StaticKey key;
  if (!noise::primitive::random_bytes(key.mutable_bytes())) return std::nullopt;
  return key;
}

std::array<std::uint8_t, 32> StaticKey::public_key() const {
  // X25519 accepts every 32-byte private key; only a failing library gives
  // nothing, and then no handshake could be made either.
  return noise::primitive::x25519_public(bytes()).value_or(std::array<std::uint8_t, 32>{});
}

std::optional<PairingSecret> PairingSecret::generate() {
  PairingSecret secret;
  if (!noise::primitive::random_bytes(secret.mutable_bytes())) return std::nullopt;
  return secret;
}

AdminToken::Wiped::~Wiped() { wipe_text(value); }

std::optional<AdminToken> AdminToken::create(std::string text) {
  const auto token_byte = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (text.size() < 32 || !std::ranges::all_of(text, token_byte)) {
    wipe_text(text);
    return std::nullopt;
  }
  auto held = std::make_shared<Wiped>();
  held->value = std::move(text);
  return AdminToken(std::move(held));
}

std::array<std::uint8_t, 6> Sas::digits() const {
  std::array<std::uint8_t, 6> out{};
  std::uint32_t v = value_;
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(v % 10);
    v /= 10;
  }
  return out;
}

namespace {

constexpr int kWildcardDigit = -1;

bool is_decimal_digit(char32_t c) { return (common::unicode::category_mask(c) & U_GC_ND_MASK) != 0; }

// The value of a decimal digit: Unicode keeps each script's digits as one
// run of ten code points, 0 to 9, so the value is how many digits precede
// it in its run (modulo ten where runs follow each other, as the
// mathematical digits do).
int decimal_value(char32_t c) {
  if (c >= 0x1D7CE && c <= 0x1D7FF) return static_cast<int>((c - 0x1D7CE) % 10);
  int before = 0;
  while (before < 9 && c > static_cast<char32_t>(before) && is_decimal_digit(c - 1 - before)) ++before;
  return before;
}

}  // namespace

bool Sas::appears_in(std::string_view text) const {
  std::vector<int> kept;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = common::text::decode_utf8(text, pos);
    pos += std::max<std::size_t>(step.length, 1);
    if (!step.ok) continue;
    const char32_t c = step.code_point;
    if (c >= 0x1D7CE && c <= 0x1D7FF) {
      kept.push_back(static_cast<int>((c - 0x1D7CE) % 10));
      continue;
    }
    const std::uint32_t mask = common::unicode::category_mask(c);
    if ((mask & U_GC_ND_MASK) != 0) {
      kept.push_back(decimal_value(c));
    } else if ((mask & (U_GC_NL_MASK | U_GC_NO_MASK)) != 0) {
      kept.push_back(kWildcardDigit);
    }
  }
  if (kept.size() < 6) return false;
  const auto code = digits();
  for (std::size_t start = 0; start + 6 <= kept.size(); ++start) {
    bool all = true;
    for (std::size_t i = 0; i < 6; ++i) {
      const int d = kept[start + i];
      if (d != kWildcardDigit && d != code[i]) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

bool Sas::matches(std::string_view typed) const {
  std::array<std::uint8_t, 6> got{};
  std::size_t count = 0;
  for (char c : typed) {
    if (c == ' ') continue;
    if (c < '0' || c > '9' || count == got.size()) return false;
    got[count++] = static_cast<std::uint8_t>(c - '0');
  }
  if (count != got.size()) return false;
  const auto code = digits();
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<std::uint8_t>(got[i] ^ code[i]);
  return diff == 0;
}

}  // namespace mirbex::tunnel
