#include "mirbex/package/testing/support.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "mirbex/common/base64.hpp"
#include "mirbex/package/zip.hpp"

namespace mirbex::package::testing {
namespace {

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::string raw_zip(const std::vector<RawZipEntry>& entries, const RawZipOptions& options) {
  std::string local, central;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(local.size());
    const std::string& plain = e.method == 8 ? e.plain : e.data;
    const std::uint32_t crc = e.crc.value_or(zip_crc32(plain));
    const std::uint32_t csize = e.compressed.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint32_t usize = e.uncompressed.value_or(static_cast<std::uint32_t>(plain.size()));
    const std::string& lname = e.local_name ? *e.local_name : e.name;
    put32(local, 0x04034b50);
    put16(local, 20);
    put16(local, e.flags);
    put16(local, e.method);
    put16(local, 0);
    put16(local, 0x21);
    put32(local, crc);
    put32(local, csize);
    put32(local, usize);
    put16(local, static_cast<std::uint16_t>(lname.size()));
    put16(local, 0);
    local += lname;
    local += e.data;

    put32(central, 0x02014b50);
    put16(central, 0x0314);  // made by Unix
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, csize);
    put32(central, usize);
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.external_attributes);
    put32(central, offset);
    central += e.name;
  }
  const auto count = options.total_entries.value_or(static_cast<std::uint16_t>(entries.size()));
  std::string out = local + central + options.junk_before_end;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(central.size() + options.junk_before_end.size()));
  put32(out, static_cast<std::uint32_t>(local.size()));
  put16(out, static_cast<std::uint16_t>(options.comment.size()));
  out += options.comment;
  return out;
}

std::string deflate_raw(std::string_view bytes, int level) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, bytes.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

RawZipEntry stored(std::string name, std::string content, std::uint32_t mode) {
  RawZipEntry e;
  e.name = std::move(name);
  e.data = std::move(content);
  e.external_attributes = mode;
  return e;
}

RawZipEntry deflated(std::string name, std::string content) {
  RawZipEntry e;
  e.name = std::move(name);
  e.method = 8;
  e.data = deflate_raw(content);
  e.plain = std::move(content);
  e.external_attributes = 0100644u << 16;
  return e;
}

TestKey TestKey::from_seed(std::string seed) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!pkey) throw std::runtime_error("bad seed");
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(pkey);
  return TestKey{std::move(seed), std::move(pub)};
}

TestKey TestKey::generate() {
  std::string seed(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32);
  return from_seed(std::move(seed));
}

std::string TestKey::sign(std::string_view message) const {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return sig;
}

std::string b64url(std::string_view bytes) { return common::base64::encode_url_unpadded(bytes); }

std::string TestKey::x() const { return b64url(public_key); }

Json TestKey::jwk() const {
  return Json(JsonObject{{"kty", Json("OKP")}, {"crv", Json("Ed25519")}, {"x", Json(x())}});
}

std::string TestKey::kid() const { return PublicKey::from_jwk(jwk())->kid(); }

std::string make_jws(const TestKey& key, std::string_view type, std::string_view payload,
                     std::optional<std::string> kid) {
  const std::string header =
      R"({"alg":"Ed25519","kid":")" + kid.value_or(key.kid()) + R"(","typ":")" + std::string(type) + R"("})";
  const std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + b64url(key.sign(input));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

bool have_tool(std::string_view name) {
  return run_command("command -v " + shell_quote(std::string(name)) + " >/dev/null 2>&1") == 0;
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace mirbex::package::testing
