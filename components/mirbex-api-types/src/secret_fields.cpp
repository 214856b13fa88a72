/*
 * Wraps a secret for output: SecretAudience::InFull gets the clear text, and any other audience
 * gets it masked through common::mask_secret.
 */
#include "mirbex/api_types/secret_fields.hpp"

namespace mirbex::api_types {

ShownText show_secret(std::string_view clear, SecretAudience audience) {
  if (audience == SecretAudience::InFull) return ShownText::in_full(std::string(clear));
  return ShownText::masked(std::string(clear), &common::mask_secret);
}

}  // namespace mirbex::api_types
