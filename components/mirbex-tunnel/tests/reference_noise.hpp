/*
 * Computes handshake messages and transport records from keys the caller supplies, ephemeral ones
 * included, so a run can be repeated exactly. Sym carries the chaining key, hash, cipher key and
 * nonce; the four pattern structs feed it public keys, DH results and ciphertexts. Both sides must
 * mix the same values in the same order, or the next sealed field does not open. A handshake
 * object serves one run, with its two messages handled in turn, because every step changes Sym.
 * The second message ends in split, whose two keys become a RefTransport.
 */
#pragma once
// A second Noise implementation for the tests, written apart from the one
// under test: straight from the framework's formulas, message by message,
// over OpenSSL's one-shot SHA-256 and HMAC (not the house digest module) and
// its EVP interfaces. It plays the relay (IN responder) and the phone (IK
// and IKpsk2 initiator), and also the desktop's side, so that every message
// can be compared byte for byte.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::tunnel::reference {

using Buf = std::vector<std::uint8_t>;

inline Buf bytes_of(std::string_view s) { return Buf(s.begin(), s.end()); }

// Reads two digits per byte, so "0aff" gives 0x0a and 0xff. An odd last digit is dropped, and a
// pair such as "zz" makes stoi throw.
inline Buf hex(std::string_view text) {
  Buf out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes the high half of a byte first, in lower case: 0xa7 becomes "a7".
inline std::string to_hex(const Buf& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The first buffer is taken by value and extended, so the caller's own copy, such as the running
// hash, stays as it was.
inline Buf cat(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Buf ref_sha256(const Buf& data) {
  Buf out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

inline Buf ref_hmac(const Buf& key, const Buf& data) {
  Buf out(32);
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// HKDF(ck, ikm) of the framework: T1 = HMAC(temp, 0x01), Tn = HMAC(temp, Tn-1 || n).
inline std::vector<Buf> ref_hkdf(const Buf& ck, const Buf& ikm, int outputs) {
  // The chaining key is the HMAC key and the new secret is the data. Swapping them would give
  // other keys than the peer's.
  const Buf temp = ref_hmac(ck, ikm);
  std::vector<Buf> out;
  // Empty in the first round, so the first output covers the counter byte alone; each later one
  // also covers the output before it.
  Buf prev;
  for (int i = 1; i <= outputs; ++i) {
    prev = ref_hmac(temp, cat(prev, Buf{static_cast<std::uint8_t>(i)}));
    out.push_back(prev);
  }
  return out;
}

inline Buf ref_public(const Buf& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  Buf out(32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, out.data(), &len);
  EVP_PKEY_free(k);
  return out;
}

// Gives both sides the same secret: one private key with the other's public key, whichever side
// computes it. This is why a token such as es is es on one end and the mirrored pair of keys on
// the other.
inline Buf ref_dh(const Buf& priv, const Buf& pub) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  Buf out(32);
  std::size_t len = 32;
  const bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, p) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  // Thrown after the three objects are freed. OpenSSL's derive also fails when the peer's point
  // would give an all-zero secret.
  if (!ok) throw std::runtime_error("reference DH failed");
  return out;
}

// Four zero bytes, then the counter with its lowest byte first, as Noise sets it for ChaChaPoly.
// For n = 258 the bytes from index 4 are 02 01 and six zeros.
inline Buf ref_nonce(std::uint64_t n) {
  Buf nonce(12, 0);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

inline Buf ref_encrypt(const Buf& k, std::uint64_t n, const Buf& ad, const Buf& pt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const Buf nonce = ref_nonce(n);
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, k.data(), nonce.data());
  int len = 0;
  // With no output buffer the bytes count as associated data: they are authenticated but not
  // encrypted. This has to come before the plaintext.
  EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  Buf out(pt.size() + 16);
  EVP_EncryptUpdate(c, out.data(), &len, pt.data(), static_cast<int>(pt.size()));
  // Writes no more bytes for this stream cipher, but it completes the tag, which can be fetched
  // only afterwards.
  EVP_EncryptFinal_ex(c, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

inline std::optional<Buf> ref_decrypt(const Buf& k, std::uint64_t n, const Buf& ad, const Buf& ct) {
  // Shorter than a tag cannot be a sealed field, and the size computed below would wrap around.
  if (ct.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const Buf nonce = ref_nonce(n);
  EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, k.data(), nonce.data());
  int len = 0;
  EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  Buf out(ct.size() - 16);
  EVP_DecryptUpdate(c, out.data(), &len, ct.data(), static_cast<int>(out.size()));
  Buf tag(ct.end() - 16, ct.end());
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds, out holds unverified plaintext, and on failure it is not returned.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  const bool ok = EVP_DecryptFinal_ex(c, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

// The symmetric state, field for field as the framework names it.
struct Sym {
  // An empty k means that no key has been agreed yet, and fields then pass in the clear.
  Buf ck, h, k;
  std::uint64_t n = 0;

  explicit Sym(std::string_view name) {
    // The IN and IK names are exactly 32 bytes and are used as they are; the IKpsk2 name has 36
    // and is hashed.
    h = name.size() <= 32 ? bytes_of(name) : ref_sha256(bytes_of(name));
    h.resize(32, 0);
    ck = h;
  }
  void mix_hash(const Buf& data) { h = ref_sha256(cat(h, data)); }
  // A new key starts its nonces at 0 again. Both sides do this at the same step, so the counters
  // stay equal without being sent.
  void mix_key(const Buf& ikm) {
    auto o = ref_hkdf(ck, ikm, 2);
    ck = o[0];
    k = o[1];
    n = 0;
  }
  // The second of three outputs goes into the hash and the third becomes the key, so the
  // pre-shared key binds both.
  void mix_key_and_hash(const Buf& ikm) {
    auto o = ref_hkdf(ck, ikm, 3);
    ck = o[0];
    mix_hash(o[1]);
    k = o[2];
    n = 0;
  }
  // The hash before this field is the associated data, which ties the field to everything sent so
  // far. The ciphertext is mixed in afterwards, also when it is plain or empty.
  Buf encrypt_and_hash(const Buf& pt) {
    Buf ct = k.empty() ? pt : ref_encrypt(k, n++, h, pt);
    mix_hash(ct);
    return ct;
  }
  std::optional<Buf> decrypt_and_hash(const Buf& ct) {
    std::optional<Buf> pt = k.empty() ? std::optional<Buf>(ct) : ref_decrypt(k, n++, h, ct);
    // Mixes the ciphertext, as the sender did. After a refused field the hash stays but the nonce
    // has moved on, so the handshake cannot go on from there.
    if (pt) mix_hash(ct);
    return pt;
  }
  std::pair<Buf, Buf> split() const {
    auto o = ref_hkdf(ck, {}, 2);
    return {o[0], o[1]};
  }
};

// One side's transport keys with their counters.
struct RefTransport {
  // Keys are named from this side's view: one end's send key is the other end's receive key. The
  // counters start at 0 and rise with every call, so records must be opened in the order they were
  // sealed.
  Buf send_k, recv_k;
  std::uint64_t send_n = 0, recv_n = 0;
  Buf seal(const Buf& pt) { return ref_encrypt(send_k, send_n++, {}, pt); }
  std::optional<Buf> open(const Buf& ct) { return ref_decrypt(recv_k, recv_n++, {}, ct); }
};

// ---- IN: the desktop (initiator) and the relay (responder) ----

struct InInitiator {
  Sym sym{"Noise_IN_25519_ChaChaPoly_SHA256"};
  Buf s, e;
  InInitiator(const Buf& prologue, Buf s_priv, Buf e_priv) : s(std::move(s_priv)), e(std::move(e_priv)) {
    sym.mix_hash(prologue);
  }
  // No key exists yet, so the static key travels in the clear and the message is 32 + 32 = 64
  // bytes. The empty payload adds no bytes but still changes the hash, and the responder must
  // repeat that step.
  Buf write1() {
    const Buf e_pub = ref_public(e);
    sym.mix_hash(e_pub);
    Buf out = e_pub;
    out = cat(out, sym.encrypt_and_hash(ref_public(s)));
    return cat(out, sym.encrypt_and_hash({}));
  }
  std::optional<RefTransport> read2(const Buf& m) {
    if (m.size() < 32) return std::nullopt;
    const Buf re(m.begin(), m.begin() + 32);
    sym.mix_hash(re);
    sym.mix_key(ref_dh(e, re));  // ee
    sym.mix_key(ref_dh(s, re));  // se
    if (!sym.decrypt_and_hash(Buf(m.begin() + 32, m.end()))) return std::nullopt;
    // The first key is for initiator to responder. The initiator therefore sends with it, and the
    // responder stores the two swapped.
    auto [c1, c2] = sym.split();
    return RefTransport{c1, c2};
  }
};

struct InResponder {
  Sym sym{"Noise_IN_25519_ChaChaPoly_SHA256"};
  Buf e, re, rs;
  InResponder(const Buf& prologue, Buf e_priv) : e(std::move(e_priv)) { sym.mix_hash(prologue); }
  bool read1(const Buf& m) {
    if (m.size() != 64) return false;
    re.assign(m.begin(), m.begin() + 32);
    sym.mix_hash(re);
    // With no key set this returns its input, so the value is present.
    auto s = sym.decrypt_and_hash(Buf(m.begin() + 32, m.begin() + 64));
    rs = *s;
    return sym.decrypt_and_hash({}).has_value();
  }
  // `payload` is empty for the real protocol; tests give one to check refusals.
  std::pair<Buf, RefTransport> write2(const Buf& payload = {}) {
    const Buf e_pub = ref_public(e);
    sym.mix_hash(e_pub);
    sym.mix_key(ref_dh(e, re));  // ee
    sym.mix_key(ref_dh(e, rs));  // se
    Buf out = cat(e_pub, sym.encrypt_and_hash(payload));
    auto [c1, c2] = sym.split();
    return {out, RefTransport{c2, c1}};
  }
};

// ---- IK / IKpsk2: the phone (initiator) and the desktop (responder) ----

struct IkInitiator {
  bool psk_mode;
  Sym sym;
  Buf s, e, rs, psk, re;
  IkInitiator(bool with_psk, const Buf& prologue, Buf s_priv, Buf e_priv, Buf responder_static,
              Buf psk_bytes = {})
      : psk_mode(with_psk),
        sym(with_psk ? "Noise_IKpsk2_25519_ChaChaPoly_SHA256" : "Noise_IK_25519_ChaChaPoly_SHA256"),
        s(std::move(s_priv)),
        e(std::move(e_priv)),
        rs(std::move(responder_static)),
        psk(std::move(psk_bytes)) {
    sym.mix_hash(prologue);
    // The phone must know the responder's static key beforehand. It enters the hash but is not
    // sent, so a wrong key makes the first sealed field fail.
    sym.mix_hash(rs);
  }
  Buf write1(const Buf& payload) {
    const Buf e_pub = ref_public(e);
    sym.mix_hash(e_pub);
    // The psk patterns also mix each ephemeral public key into the key, and both messages do so on
    // both sides.
    if (psk_mode) sym.mix_key(e_pub);
    sym.mix_key(ref_dh(e, rs));  // es
    Buf out = cat(e_pub, sym.encrypt_and_hash(ref_public(s)));
    sym.mix_key(ref_dh(s, rs));  // ss
    return cat(out, sym.encrypt_and_hash(payload));
  }
  // The payload, and the transport.
  std::optional<std::pair<Buf, RefTransport>> read2(const Buf& m) {
    if (m.size() < 32) return std::nullopt;
    re.assign(m.begin(), m.begin() + 32);
    sym.mix_hash(re);
    if (psk_mode) sym.mix_key(re);
    sym.mix_key(ref_dh(e, re));  // ee
    sym.mix_key(ref_dh(s, re));  // se
    // The pre-shared key enters here, at the end of the second message. A wrong one leaves the
    // first message readable and shows when this payload fails to open.
    if (psk_mode) sym.mix_key_and_hash(psk);
    auto payload = sym.decrypt_and_hash(Buf(m.begin() + 32, m.end()));
    if (!payload) return std::nullopt;
    auto [c1, c2] = sym.split();
    return std::pair{*payload, RefTransport{c1, c2}};
  }
};

struct IkResponder {
  bool psk_mode;
  Sym sym;
  Buf s, e, re, rs, psk;
  IkResponder(bool with_psk, const Buf& prologue, Buf s_priv, Buf e_priv, Buf psk_bytes = {})
      : psk_mode(with_psk),
        sym(with_psk ? "Noise_IKpsk2_25519_ChaChaPoly_SHA256" : "Noise_IK_25519_ChaChaPoly_SHA256"),
        s(std::move(s_priv)),
        e(std::move(e_priv)),
        psk(std::move(psk_bytes)) {
    sym.mix_hash(prologue);
    sym.mix_hash(ref_public(s));
  }
  std::optional<Buf> read1(const Buf& m) {
    // 32 bytes of ephemeral key and 48 of sealed static key (32 and a tag). A payload too short
    // for its own tag is refused by the decrypt call at the end.
    if (m.size() < 32 + 48) return std::nullopt;
    re.assign(m.begin(), m.begin() + 32);
    sym.mix_hash(re);
    if (psk_mode) sym.mix_key(re);
    sym.mix_key(ref_dh(s, re));  // es
    auto opened = sym.decrypt_and_hash(Buf(m.begin() + 32, m.begin() + 80));
    if (!opened) return std::nullopt;
    // The phone's identity is learned here and is needed at once for ss, whose result keys the
    // payload.
    rs = *opened;
    sym.mix_key(ref_dh(s, rs));  // ss
    return sym.decrypt_and_hash(Buf(m.begin() + 80, m.end()));
  }
  std::pair<Buf, RefTransport> write2(const Buf& payload) {
    const Buf e_pub = ref_public(e);
    sym.mix_hash(e_pub);
    if (psk_mode) sym.mix_key(e_pub);
    sym.mix_key(ref_dh(e, re));  // ee
    sym.mix_key(ref_dh(e, rs));  // se
    if (psk_mode) sym.mix_key_and_hash(psk);
    Buf out = cat(e_pub, sym.encrypt_and_hash(payload));
    auto [c1, c2] = sym.split();
    return {out, RefTransport{c2, c1}};
  }
};

}  // namespace mirbex::tunnel::reference
