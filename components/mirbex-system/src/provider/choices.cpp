// The models a paired device may pick: the chat models of the enabled
// providers whose key and columns can be read.

#include <array>

#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/system/provider.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace choices {

namespace {

// Words of model names that are not chat models (images, embeddings,
// rerankers, retired or special-purpose models).
constexpr std::array<std::string_view, 13> kNotOffered = {
    "dall-e", "flux", "stable-diffusion", "midjourney", "flash-image", "image",   "embed",
    "rerank", "aqa",  "imagen",           "o1-mini",    "o1-preview",  "gemini-1"};

// ASCII only and lower case only, so normalised has to lower the name before asking.
bool kept_as_is(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/'; }

// Lower-cased, every other character a "-" (never two in a row), one "-" at
// either end removed.
std::string normalised(std::string_view model) {
  // Brings different spellings to one form before the word search. Example: "Gemini 1.5 Pro"
  // becomes "gemini-1.5-pro", since the dot is kept and each space turns into a "-".
  const std::string lower = common::unicode::to_lower(model);
  std::string out;
  out.reserve(lower.size());
  bool dash = false;
  for (std::size_t i = 0; i < lower.size();) {
    const unsigned char c = static_cast<unsigned char>(lower[i]);
    if (c < 0x80 && kept_as_is(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
      dash = false;
      ++i;
      continue;
    }
    // One "-" per character, whatever its length in bytes.
    i += common::text::decode_utf8(lower, i).length;
    if (!dash) out.push_back('-');
    dash = true;
  }
  // One removal per end is enough because dashes never stand in a row. A name of nothing but
  // symbols shrinks to "-" and then to an empty string, for which ends_with is false.
  if (out.starts_with('-')) out.erase(0, 1);
  if (out.ends_with('-')) out.pop_back();
  return out;
}

}  // namespace

// Parses every JSON column, including those whose value is not used, so a row with one damaged
// column yields none as a whole. An empty outer result is a parse failure; the inner optional of
// model_enabled may be empty without being an error.
std::optional<ReadableModels> readable(const db::Provider& row) {
  auto models = deserialize_opt<std::vector<std::string>>(row.models, "models");
  if (!models) return std::nullopt;
  if (!deserialize_opt<std::vector<api_types::provider::ModelCapability>>(row.capabilities, "capabilities"))
    return std::nullopt;
  if (!deserialize_opt<std::map<std::string, std::string>>(row.model_protocols, "model_protocols"))
    return std::nullopt;
  auto enabled = deserialize_opt<std::map<std::string, bool>>(row.model_enabled, "model_enabled");
  if (!enabled) return std::nullopt;
  if (!deserialize_opt<std::map<std::string, api_types::provider::ModelHealthStatus>>(row.model_health,
                                                                                      "model_health"))
    return std::nullopt;
  if (!deserialize_opt<BedrockConfig>(row.bedrock_config, "bedrock_config")) return std::nullopt;
  return ReadableModels{std::move(**models), std::move(*enabled)};
}

// A word counts anywhere in the normalised name: "text-embedding-3-small" is refused for "embed"
// and "gemini-1.5-pro" for "gemini-1", while "gemini-2.5-pro" passes.
bool is_offered_by_the_desktop(std::string_view model) {
  const std::string name = normalised(model);
  for (const auto word : kNotOffered) {
    if (name.find(word) != std::string::npos) return false;
  }
  return true;
}

}  // namespace choices

asio::awaitable<SystemResult<std::vector<ModelChoice>>> ProviderService::model_choices() const {
  auto rows = co_await repository_->list();
  if (!rows) co_return std::unexpected(SystemError::from(rows.error()));
  std::vector<ModelChoice> out;
  for (const auto& row : *rows) {
    if (!row.enabled || row.platform == "gemini-vertex-ai") continue;
    // Decrypted only to see that it works; the plain text is discarded.
    if (!common::decrypt_string(row.api_key_encrypted, data_key_)) continue;
    auto models = choices::readable(row);
    if (!models) continue;
    for (const auto& model : models->models) {
      if (models->model_enabled) {
        // Only an explicit false hides a model. With models "a" and "b" and the map {"a": false},
        // "b" is still offered, and without a map both are.
        const auto it = models->model_enabled->find(model);
        if (it != models->model_enabled->end() && !it->second) continue;
      }
      if (common::is_blank(model) || !choices::is_offered_by_the_desktop(model)) continue;
      // Copies instead of moving, because the row's id and name are needed again for its next
      // model.
      out.push_back(ModelChoice{row.id, row.name, model});
    }
  }
  co_return out;
}

}  // namespace mirbex::system
