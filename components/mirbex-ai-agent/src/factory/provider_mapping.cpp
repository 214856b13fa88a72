// A stored model provider in the engine's terms. Pure functions: the
// provider health check calls them too, to reach a provider exactly as an
// engine agent would.

#include "mirbex/ai_agent/factory/engine.hpp"
#include "mirbex/api_types/provider.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/unicode.hpp"

namespace mirbex::ai_agent::factory::engine {

// "openai" is the fallback for a platform not named here, and also for "new-api" when the
// protocols are missing, unreadable or say anything but "anthropic" for the model.
std::string map_mirbex_provider(std::string_view platform, std::string_view model,
                                const std::optional<std::string>& model_protocols) {
  if (platform == "gemini-vertex-ai") return "vertex";
  if (platform == "anthropic") return "anthropic";
  if (platform == "bedrock") return "bedrock";
  if (platform == "new-api" && model_protocols) {
    const auto protocols = common::json::parse(*model_protocols);
    if (protocols && protocols->is_object()) {
      // The protocols map a model name to its protocol. With {"m1": "anthropic"}, model "m1" gives
      // "anthropic" and "m2" falls through to "openai".
      const auto it = protocols->find(std::string(model));
      if (it != protocols->end() && it->is_string() && it->get_ref<const std::string&>() == "anthropic")
        return "anthropic";
    }
  }
  return "openai";
}

namespace {

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string unicode_lower(std::string_view text) {
  return common::unicode::to_lower(text, common::unicode::CaseRules::DefaultLocale);
}

// Only the base URL is lowered, so the host must be passed in lower case. It must be followed by a
// slash or the end: for host "h.test", "h.test/v1" after the scheme matches, while "h.test.org"
// and "h.test:8443" do not.
bool is_official_openai(std::string_view base_url, std::string_view host) {
  const std::string lower = unicode_lower(base_url);
  std::string_view rest = lower;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return false;
  if (!rest.starts_with(host)) return false;
  rest.remove_prefix(host.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace

UrlAndCompat resolve_mirbex_url_and_compat(std::string_view platform, std::string_view base_url,
                                           std::string_view provider_kind, bool is_full_url,
                                           std::string_view official_openai_host) {
  UrlAndCompat out;
  // A full URL wins over the platform. Its api_path is set to an empty text, which is not the same
  // as leaving it unset, as the last case below does.
  if (is_full_url) {
    out.base_url = without_trailing_slashes(base_url);
    out.compat.api_path = std::string();
    return out;
  }
  if (platform == "gemini") {
    out.base_url = without_trailing_slashes(base_url) + "/v1beta/openai";
    out.compat.api_path = std::string("/chat/completions");
    return out;
  }
  std::string url = without_trailing_slashes(base_url);
  // The slashes go first, so a URL ending in "/v1/" loses its "/v1" as well, while one ending in
  // "/v1beta" is kept whole. Only one "/v1" is removed.
  if (url.size() >= 3 && url.ends_with("/v1")) url.resize(url.size() - 3);
  // When nothing is left of the URL, base_url stays unset instead of becoming an empty text.
  if (!url.empty()) out.base_url = std::move(url);
  if (provider_kind == "openai" && is_official_openai(base_url, official_openai_host))
    out.compat.max_tokens_field = std::string("max_completion_tokens");
  return out;
}

// No stored text and text that cannot be read both give nullopt, so the caller cannot tell the two
// apart.
std::optional<engine_config::BedrockConfig> resolve_bedrock_config(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto parsed = common::record::read_text<api_types::provider::BedrockConfig>(*stored);
  if (!parsed) return std::nullopt;
  engine_config::BedrockConfig out;
  out.region = std::move(parsed->region);
  out.access_key_id = std::move(parsed->access_key_id);
  out.secret_access_key = std::move(parsed->secret_access_key);
  out.profile = std::move(parsed->profile);
  return out;
}

}  // namespace mirbex::ai_agent::factory::engine
