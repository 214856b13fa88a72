// Ed25519 keys in JWK form and strict signature verification.
//
// OpenSSL verifies the RFC 8032 equation. What it leaves open is checked
// here: the canonical y of keys, that a key or R decodes to a curve point not
// of small order, and that S is below the group order. The point work uses
// OpenSSL's big numbers; it runs a few times per catalog, not per byte.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/package/catalog.hpp"

namespace mirbex::package {
namespace {

// Parses Ed25519 public keys from JWK and verifies signatures under stricter rules than the curve
// equation alone. PublicKey::from_jwk decodes the base64url text, requires a point accepted by
// is_strong_point, and keeps both the text and the raw bytes; kid hashes the text, verify uses the
// bytes. verify runs the same point check on the first signature half and a range check on the
// second before it hands over to OpenSSL. The number types below free their OpenSSL objects on
// scope exit, and Curve25519Field holds the constants that the point checks share.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// BN_dec2bn allocates the number itself when it is handed a null pointer, so the result is owned
// from here on.
Bn bn_from_dec(const char* dec) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, dec);
  return Bn(b);
}

// Field arithmetic modulo p = 2^255 - 19 on affine Edwards points.
class Curve25519Field {
 public:
  // The order matters: mul reduces by p_ and uses ctx_, so both must exist before d_ is computed,
  // and the square root exponent is derived from the finished p_.
  Curve25519Field() : ctx_(BN_CTX_new()) {
    p_ = bn();
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    // d = -121665 / 121666
    auto num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    // p - 121665 stands for -121665, which keeps the numerator non-negative.
    BN_sub(num.get(), p_.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p_.get(), ctx_.get());
    d_ = mul(num.get(), den.get());
    // sqrt(-1) = 2^((p - 1) / 4)
    auto two = bn(), e = bn();
    BN_set_word(two.get(), 2);
    BN_sub(e.get(), p_.get(), BN_value_one());
    // The shift is exact because p - 1 is divisible by 4.
    BN_rshift(e.get(), e.get(), 2);
    sqrt_m1_ = bn();
    BN_mod_exp(sqrt_m1_.get(), two.get(), e.get(), p_.get(), ctx_.get());
    // (p + 3) / 8
    sqrt_exp_ = bn();
    BN_add_word(sqrt_exp_.get(), 3);
    BN_add(sqrt_exp_.get(), sqrt_exp_.get(), p_.get());
    // Exact as well: p + 3 = 2^255 - 16, so the exponent is 2^252 - 2.
    BN_rshift(sqrt_exp_.get(), sqrt_exp_.get(), 3);
  }

  // Affine coordinates, each reduced to 0..p-1. The owning pointers make a Point movable but not
  // copyable.
  struct Point {
    Bn x, y;
  };

  // RFC 8032 decoding of a 32-byte encoding whose y is canonical.
  std::optional<Point> decode(std::string_view encoded) {
    // The caller must pass exactly 32 bytes; a longer view would run past the array.
    std::array<unsigned char, 32> le{};
    std::copy(encoded.begin(), encoded.end(), le.begin());
    // The top bit of the last byte is not part of y; it carries the parity of x and has to be
    // cleared before y is read.
    const bool sign = (le[31] & 0x80) != 0;
    le[31] &= 0x7F;
    Bn y(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
    if (BN_cmp(y.get(), p_.get()) >= 0) return std::nullopt;
    auto yy = mul(y.get(), y.get());
    auto u = bn(), v = bn();
    // The curve equation solved for x gives x^2 = (y^2 - 1) / (d y^2 + 1), here u / v. The
    // denominator is never zero, since -1 is a square modulo p and d is not.
    BN_mod_sub(u.get(), yy.get(), BN_value_one(), p_.get(), ctx_.get());
    auto dyy = mul(d_.get(), yy.get());
    BN_mod_add(v.get(), dyy.get(), BN_value_one(), p_.get(), ctx_.get());
    auto v_inv = bn();
    BN_mod_inverse(v_inv.get(), v.get(), p_.get(), ctx_.get());
    auto x2 = mul(u.get(), v_inv.get());
    auto x = bn();
    // If x2 is a square, this power squares to either x2 or -x2. In the second case multiplying by
    // sqrt(-1) corrects the sign; if that fails too, x2 has no root and y belongs to no curve
    // point.
    BN_mod_exp(x.get(), x2.get(), sqrt_exp_.get(), p_.get(), ctx_.get());
    if (!square_is(x.get(), x2.get())) {
      x = mul(x.get(), sqrt_m1_.get());
      if (!square_is(x.get(), x2.get())) return std::nullopt;
    }
    if (BN_is_zero(x.get())) {
      // Zero has no second root, so a set sign bit would be another encoding of the same point.
      if (sign) return std::nullopt;
    } else if ((BN_is_odd(x.get()) != 0) != sign) {
      // p is odd, so p - x has the other parity, and a nonzero x stays within 1..p-1.
      BN_sub(x.get(), p_.get(), x.get());
    }
    return Point{std::move(x), std::move(y)};
  }

  // A point of small order becomes the neutral element (0, 1) after three
  // doublings; every other point does not.
  bool has_small_order(const Point& point) {
    // Works on a copy, as the doublings replace q at each step.
    Point q{Bn(BN_dup(point.x.get())), Bn(BN_dup(point.y.get()))};
    // Three doublings multiply by 8, the cofactor of the curve.
    for (int i = 0; i < 3; ++i) q = twice(q);
    return BN_is_zero(q.x.get()) && BN_is_one(q.y.get());
  }

 private:
  Bn mul(const BIGNUM* a, const BIGNUM* b) {
    auto r = bn();
    BN_mod_mul(r.get(), a, b, p_.get(), ctx_.get());
    return r;
  }

  // The comparison is on plain integers, so target must already be reduced modulo p, as results of
  // mul are.
  bool square_is(const BIGNUM* x, const BIGNUM* target) {
    auto sq = mul(x, x);
    return BN_cmp(sq.get(), target) == 0;
  }

  // The complete affine addition law of -x^2 + y^2 = 1 + d x^2 y^2, doubling.
  Point twice(const Point& a) {
    // Computes x' = 2xy / (1 + t) and y' = (y^2 + x^2) / (1 - t) with t = d x^2 y^2. For points on
    // the curve neither denominator is zero, because d is not a square, so both inverses exist.
    auto xy = mul(a.x.get(), a.y.get());
    auto xx = mul(a.x.get(), a.x.get());
    auto yy = mul(a.y.get(), a.y.get());
    auto t = mul(d_.get(), mul(xx.get(), yy.get()).get());
    auto num_x = bn(), num_y = bn(), den_x = bn(), den_y = bn();
    BN_mod_add(num_x.get(), xy.get(), xy.get(), p_.get(), ctx_.get());
    BN_mod_add(num_y.get(), yy.get(), xx.get(), p_.get(), ctx_.get());
    BN_mod_add(den_x.get(), BN_value_one(), t.get(), p_.get(), ctx_.get());
    BN_mod_sub(den_y.get(), BN_value_one(), t.get(), p_.get(), ctx_.get());
    BN_mod_inverse(den_x.get(), den_x.get(), p_.get(), ctx_.get());
    BN_mod_inverse(den_y.get(), den_y.get(), p_.get(), ctx_.get());
    return Point{mul(num_x.get(), den_x.get()), mul(num_y.get(), den_y.get())};
  }

  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
  Bn p_, d_, sqrt_m1_, sqrt_exp_;
};

// A canonical encoding of a curve point that is not of small order.
bool is_strong_point(std::string_view encoded) {
  // The length test comes first because decode copies into a fixed array of 32 bytes.
  if (encoded.size() != 32 || !is_canonical_y(encoded)) return false;
  Curve25519Field field;
  auto point = field.decode(encoded);
  return point && !field.has_small_order(*point);
}

// S below the group order L = 2^252 + 27742317777372353535851937790883648493.
bool is_canonical_s(std::string_view s) {
  // Built once, on first use. The decimal tail is below 2^252, so setting bit 252 adds exactly
  // 2^252.
  static const Bn order = [] {
    auto l = bn_from_dec("27742317777372353535851937790883648493");
    BN_set_bit(l.get(), 252);
    return l;
  }();
  // S is stored little-endian. A value equal to the order is refused too.
  Bn value(
      BN_lebin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr));
  return BN_cmp(value.get(), order.get()) < 0;
}

}  // namespace

// Accepts a single spelling per byte string. The alphabet check refuses padding and whitespace,
// and re-encoding catches stray bits in the last character: "AB" has the same leading eight bits
// as "AA", but the byte encodes only to "AA".
std::optional<std::string> decode_base64url(std::string_view text) {
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  auto decoded = common::base64::decode_url_unpadded(text);
  if (!decoded || common::base64::encode_url_unpadded(*decoded) != text) return std::nullopt;
  return std::move(*decoded);
}

// In little-endian form p is ED, thirty bytes FF, then 7F. A y of p or more therefore needs FF in
// bytes 1 to 30, 7F in the last byte without its sign bit, and at least ED in the first. With EC
// in front the value is p - 1 and still canonical.
bool is_canonical_y(std::string_view b) {
  if (b.size() != 32) return false;
  for (std::size_t i = 1; i <= 30; ++i) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return true;
  }
  return !((static_cast<unsigned char>(b[31]) & 0x7F) == 0x7F && static_cast<unsigned char>(b[0]) >= 0xED);
}

std::optional<PublicKey> PublicKey::from_jwk(const Json& value) {
  const auto* object = value.as_object();
  // Exactly three members: together with the three lookups below this refuses a JWK that carries
  // anything else, such as a private part.
  if (!object || object->size() != 3) return std::nullopt;
  const auto text_of = [&](std::string_view key) -> const std::string* {
    const Json* v = find_member(*object, key);
    return v ? v->as_string() : nullptr;
  };
  const auto* kty = text_of("kty");
  const auto* crv = text_of("crv");
  const auto* x = text_of("x");
  if (!kty || *kty != "OKP" || !crv || *crv != "Ed25519" || !x) return std::nullopt;
  auto raw = decode_base64url(*x);
  if (!raw || raw->size() != 32 || !is_strong_point(*raw)) return std::nullopt;
  PublicKey key;
  // The text is kept beside the bytes because kid hashes it; decode_base64url admits only one
  // spelling, so one key cannot obtain two ids.
  key.x_ = *x;
  key.raw_ = std::move(*raw);
  return key;
}

// The RFC 7638 thumbprint: the required members in lexicographic order without whitespace, hashed
// with SHA-256. Changing the order or spacing would change each key id.
std::string PublicKey::kid() const {
  std::string thumbprint_input = R"({"crv":"Ed25519","kty":"OKP","x":)";
  write_string(x_, thumbprint_input);
  thumbprint_input.push_back('}');
  return common::base64::encode_url_unpadded(common::sha256(thumbprint_input));
}

bool PublicKey::verify(std::string_view message, std::string_view signature) const {
  // A signature is R, 32 bytes, followed by S, 32 bytes. The key length is tested as well, so a
  // PublicKey without key bytes verifies nothing.
  if (signature.size() != 64 || raw_.size() != 32) return false;
  if (!is_strong_point(signature.substr(0, 32)) || !is_canonical_s(signature.substr(32))) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_.data()), raw_.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the message goes in with one call.
  // Only a return value of 1 counts, as OpenSSL also reports errors with other values.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both frees run on success and failure alike; a null context is accepted here.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Collects the differences of all bytes instead of stopping at the first, so the running time does
// not tell where two digests of equal length diverge.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace mirbex::package
