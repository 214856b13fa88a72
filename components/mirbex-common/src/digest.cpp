#include "mirbex/common/digest.hpp"

#include <openssl/evp.h>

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

}  // namespace mirbex::common
