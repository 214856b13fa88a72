/*
 * Turns arbitrary text into an id of 1 to 120 visible ASCII characters, keeping text that already
 * fits and hashing the rest.
 */
#include "mirbex/common/remote_id.hpp"

#include <openssl/sha.h>

#include "mirbex/common/base64.hpp"

namespace mirbex::common {

bool is_remote_id(std::string_view text) {
  if (text.empty() || text.size() > 120) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

std::string remote_safe_id(std::string_view text) {
  if (is_remote_id(text)) return std::string(text);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The 32 digest bytes encode to 43 characters, so the result is 45 long and itself passes
  // is_remote_id.
  return "x-" +
         base64::encode_url_unpadded(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace mirbex::common
