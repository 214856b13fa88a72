/*
 * Gives the streamed-payload structs their field tables, so that read_stream_object can fill them
 * from JSON text, and holds small text helpers for the stream readers. Reading goes from the outer
 * record inwards, such as OpenAiChunk to OpenAiChoice to OpenAiDelta, and a value of the wrong
 * type is dropped at its own level. The helpers keep no state between calls; a refusal's message
 * is built through quoted_prefix.
 */
#include "stream_records.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::engine_providers::detail {

// Every member is optional: a missing one is a Lenient without `present`.
MIRBEX_RECORD(OpenAiUsage, MIRBEX_FIELD(prompt_tokens).optional(),
              MIRBEX_FIELD(prompt_cache_hit_tokens).optional(), MIRBEX_FIELD(completion_tokens).optional());
MIRBEX_RECORD(OpenAiFunctionPiece, MIRBEX_FIELD(name).optional(), MIRBEX_FIELD(arguments).optional());
MIRBEX_RECORD(OpenAiToolCallPiece, MIRBEX_FIELD(index).optional(), MIRBEX_FIELD(id).optional(),
              MIRBEX_FIELD(function).optional(), MIRBEX_FIELD(extra_content).optional());
MIRBEX_RECORD(OpenAiDelta, MIRBEX_FIELD(reasoning_content).optional(), MIRBEX_FIELD(content).optional(),
              MIRBEX_FIELD(tool_calls).optional());
MIRBEX_RECORD(OpenAiChoice, MIRBEX_FIELD(delta).optional(), MIRBEX_FIELD(finish_reason).optional());
// The elements of `choices` are Lenient too, so a bad one costs its own value and not the list:
// [{}, 5] gives two entries, the second without a value.
MIRBEX_RECORD(OpenAiChunk, MIRBEX_FIELD(usage).optional(), MIRBEX_FIELD(choices).optional(),
              MIRBEX_FIELD(error).optional());

// The counts are unsigned, so a -1 leaves its member present but without a value.
MIRBEX_RECORD(AnthropicUsage, MIRBEX_FIELD(input_tokens).optional(), MIRBEX_FIELD(output_tokens).optional(),
              MIRBEX_FIELD(cache_creation_input_tokens).optional(),
              MIRBEX_FIELD(cache_read_input_tokens).optional());
MIRBEX_RECORD(AnthropicMessage, MIRBEX_FIELD(usage).optional());
MIRBEX_RECORD(AnthropicContentBlock, MIRBEX_FIELD(type).optional(), MIRBEX_FIELD(id).optional(),
              MIRBEX_FIELD(name).optional());
MIRBEX_RECORD(AnthropicDelta, MIRBEX_FIELD(type).optional(), MIRBEX_FIELD(text).optional(),
              MIRBEX_FIELD(thinking).optional(), MIRBEX_FIELD(signature).optional(),
              MIRBEX_FIELD(partial_json).optional(), MIRBEX_FIELD(stop_reason).optional());
MIRBEX_RECORD(AnthropicErrorBody, MIRBEX_FIELD(message).optional());
MIRBEX_RECORD(AnthropicEvent, MIRBEX_FIELD(type).optional(), MIRBEX_FIELD(message).optional(),
              MIRBEX_FIELD(content_block).optional(), MIRBEX_FIELD(delta).optional(),
              MIRBEX_FIELD(usage).optional(), MIRBEX_FIELD(error).optional());

MIRBEX_RECORD(BedrockChunkPayload, MIRBEX_FIELD(bytes).optional());

std::string quoted_prefix(std::string_view text, std::size_t limit) {
  // Exactly `limit` bytes still go out whole. The limit counts bytes before escaping, so the
  // quoted result can be longer.
  if (text.size() <= limit) return fmt::format("{:?}", text);
  return fmt::format("{:?}...", common::text::utf8_prefix(text, limit));
}

std::optional<ProviderError> refuse_overlong(std::string& text, std::size_t limit, std::string_view what) {
  if (text.size() <= limit) return std::nullopt;
  // The message quotes `text`, so it has to be built before the text is cleared.
  auto refusal = ProviderError::parse(
      fmt::format("{} of the stream exceeds {} bytes: {}", what, limit, quoted_prefix(text)));
  text.clear();
  // clear() alone would keep the buffer's capacity.
  text.shrink_to_fit();
  return refusal;
}

namespace {

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
  // The digest is raw bytes that may include zeros, so its length is taken from `len`: SHA-1 sets
  // 20, which gives 40 hex digits.
  return common::text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }

}  // namespace mirbex::engine_providers::detail
