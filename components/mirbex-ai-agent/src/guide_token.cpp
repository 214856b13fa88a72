/*
 * Makes and checks tokens that name a conversation and a user, so that the caller can be read from
 * the token itself with nothing stored. A token is a hex HMAC-SHA256 digest, a dot, the
 * conversation id, another dot and the user id, both ids in unpadded URL base64. Making and
 * checking share digest_of, so a change there invalidates tokens already handed out.
 */
#include "mirbex/ai_agent/guide_token.hpp"

#include "mirbex/common/base64.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::ai_agent {

namespace {

constexpr std::size_t kDigestDigits = 64;
// A token longer than this names no caller of ours.
constexpr std::size_t kMaxTokenBytes = 4096;

std::string digest_of(std::string_view secret, std::string_view conversation_id, std::string_view user_id) {
  // The length marks where the first id ends. Ids "ab" and "c" sign "2:abc", while "a" and "bc"
  // sign "1:abc"; without it both pairs would share one digest.
  std::string message = std::to_string(conversation_id.size());
  message += ':';
  message += conversation_id;
  message += user_id;
  return common::text::hex_encode(common::hmac_sha256(secret, message));
}

}  // namespace

std::string guide_caller_token(std::string_view secret, std::string_view conversation_id,
                               std::string_view user_id) {
  return digest_of(secret, conversation_id, user_id) + "." +
         common::base64::encode_url_unpadded(conversation_id) + "." +
         common::base64::encode_url_unpadded(user_id);
}

std::optional<GuideCaller> guide_token_caller(std::string_view secret, std::string_view token) {
  // The shortest form is 66 bytes, 64 digits and two dots, with both ids empty. The length is
  // tested first, which keeps the index of the dot in range.
  if (token.size() > kMaxTokenBytes || token.size() < kDigestDigits + 2 || token[kDigestDigits] != '.')
    return std::nullopt;
  const std::string_view rest = token.substr(kDigestDigits + 1);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto conversation_id = common::base64::decode_url_unpadded(rest.substr(0, dot));
  auto user_id = common::base64::decode_url_unpadded(rest.substr(dot + 1));
  if (!conversation_id || !user_id) return std::nullopt;
  // The same text back: one spelling per caller.
  if (common::base64::encode_url_unpadded(*conversation_id) != rest.substr(0, dot) ||
      common::base64::encode_url_unpadded(*user_id) != rest.substr(dot + 1))
    return std::nullopt;
  if (!common::constant_time_eq(token.substr(0, kDigestDigits),
                                digest_of(secret, *conversation_id, *user_id)))
    return std::nullopt;
  return GuideCaller{std::move(*conversation_id), std::move(*user_id)};
}

}  // namespace mirbex::ai_agent
