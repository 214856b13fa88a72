#include "mirbex/ai_agent/guide_token.hpp"

#include "mirbex/common/digest.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::ai_agent {

std::string guide_caller_token(std::string_view secret, std::string_view conversation_id,
                               std::string_view user_id) {
  std::string message = std::to_string(conversation_id.size());
  message += ':';
  message += conversation_id;
  message += user_id;
  return common::text::hex_encode(common::hmac_sha256(secret, message));
}

}  // namespace mirbex::ai_agent
