#include "mirbex/common/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "mirbex/common/text.hpp"

namespace mirbex::common {

std::string sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &length, EVP_sha256(),
             nullptr);
  out.resize(length);
  return out;
}

std::string sha256_hex(std::string_view bytes) { return text::hex_encode(sha256(bytes)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace mirbex::common
