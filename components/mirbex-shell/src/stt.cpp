/*
 * Loads the stored speech-to-text settings, cuts the audio clip out of a multipart request and
 * hands both to the selected provider. SttService::transcribe ties these together: it runs
 * check_config first, because the provider calls receive sections that are dereferenced without
 * another test. The remaining functions are pure helpers for the provider code: base URL clean-up,
 * model name lookup and number formatting. Failures travel as std::expected values, ApiError for
 * loading and upload parsing, SttError for the transcription itself.
 */
#include "mirbex/shell/stt.hpp"

#include <charconv>
#include <cmath>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/file/multipart.hpp"
#include "mirbex/http/request.hpp"
#include "stt_log.hpp"

namespace asio = boost::asio;

namespace mirbex::shell {

namespace {

// The stored text as a JSON value: parsed, or kept as a JSON string.
Json preference_value(const std::string& text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return Json(text);
  return std::move(*parsed);
}

}  // namespace

// Only a failed query is an error here. No stored row, or a row that does not read as a config,
// gives a default SpeechToTextConfig instead, the latter with a warning in the log.
asio::awaitable<std::expected<SpeechToTextConfig, common::ApiError>> load_stt_config(
    std::shared_ptr<const db::IClientPreferenceRepository> preferences) {
  std::vector<std::string> keys{std::string(kSttLegacyPreferenceKey), std::string(kSttPreferenceKey)};
  std::expected<std::vector<db::ClientPreference>, db::DbError> rows;
  rows = co_await preferences->get_by_keys(std::move(keys));
  if (!rows)
    co_return std::unexpected(
        common::ApiError::Internal("Failed to get preferences: " + rows.error().to_string()));
  // Points into `rows`, so `rows` must stay alive and unchanged until the value has been read.
  const db::ClientPreference* chosen = nullptr;
  for (const auto& row : *rows)
    if (row.key == kSttPreferenceKey) chosen = &row;
  // The legacy key counts only when the current key has no row, whatever order the repository
  // returns the rows in.
  if (chosen == nullptr)
    for (const auto& row : *rows)
      if (row.key == kSttLegacyPreferenceKey) chosen = &row;
  SpeechToTextConfig config;
  if (chosen == nullptr) co_return config;
  auto read = common::record::read_json<SpeechToTextConfig>(preference_value(chosen->value));
  if (!read) {
    stt_logger()->warn("ignoring malformed speechToText config: {}", read.error().message);
    co_return config;
  }
  co_return std::move(*read);
}

// Tests only the section of the selected provider, so a missing Deepgram key does not matter while
// OpenAI is selected. A disabled config is reported as Disabled before any key is looked at.
std::expected<void, SttError> check_config(const SpeechToTextConfig& config) {
  using Provider = api_types::shell::SpeechToTextProvider;
  if (!config.enabled) return std::unexpected(SttError{SttError::Kind::Disabled, {}});
  if (config.provider == Provider::Openai && (!config.openai || config.openai->api_key.empty()))
    return std::unexpected(SttError{SttError::Kind::OpenAiNotConfigured, {}});
  if (config.provider == Provider::Deepgram && (!config.deepgram || config.deepgram->api_key.empty()))
    return std::unexpected(SttError{SttError::Kind::DeepgramNotConfigured, {}});
  return {};
}

// Consumes the request body: on success the body's buffer is moved into the returned upload. On an
// error return the body is left as it was.
std::expected<SttUpload, common::ApiError> extract_stt_multipart(http::Request& request) {
  const auto content_type = request.headers.get("content-type");
  const auto boundary = content_type ? file::multipart::boundary_of(*content_type) : std::nullopt;
  if (!boundary)
    return std::unexpected(
        common::ApiError::BadRequest("Invalid `boundary` for `multipart/form-data` request"));
  if (request.body_too_large)
    return std::unexpected(common::ApiError::BadRequest("multipart error: request body is too large"));
  auto parts = file::multipart::parse(request.body, *boundary);
  if (!parts) return std::unexpected(common::ApiError::BadRequest("multipart error: " + parts.error()));
  std::optional<std::string_view> audio;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::string> hint;
  auto text_of = [](const file::multipart::Part& part) -> std::optional<std::string> {
    if (!common::text::is_valid_utf8(part.data)) return std::nullopt;
    return std::string(part.data);
  };
  for (const auto& part : *parts) {
    if (part.name == "file" || part.name == "audio") {
      // The part's own file name and content type only fill gaps. The text fields below assign
      // unconditionally, so "fileName" and "mimeType" win whether they come before or after the
      // file part.
      if (!file_name && part.file_name && !part.file_name->empty()) file_name = *part.file_name;
      if (!mime_type && part.content_type) mime_type = *part.content_type;
      // A view into request.body, not a copy; the offset arithmetic after the loop depends on
      // that.
      audio = part.data;
    } else if (part.name == "fileName" || part.name == "mimeType" || part.name == "languageHint") {
      auto text = text_of(part);
      if (!text)
        return std::unexpected(common::ApiError::BadRequest("failed to read " + part.name +
                                                            ": stream did not contain valid UTF-8"));
      if (part.name == "fileName") {
        file_name = std::move(*text);
      } else if (part.name == "mimeType") {
        mime_type = std::move(*text);
      } else if (!text->empty()) {
        hint = std::move(*text);
      }
    }
  }
  if (!audio) return std::unexpected(common::ApiError::BadRequest("missing 'file' field"));
  if (!file_name) return std::unexpected(common::ApiError::BadRequest("missing 'fileName' field"));
  if (!mime_type) return std::unexpected(common::ApiError::BadRequest("missing 'mimeType' field"));
  // The clip is cut out of the body in place.
  const std::size_t offset = static_cast<std::size_t>(audio->data() - request.body.data());
  const std::size_t size = audio->size();
  // Offset and size must be taken before this move. A short string is copied into the new object's
  // own storage, so `audio` may no longer point at the clip's bytes afterwards.
  std::string clip = std::move(request.body);
  // Cutting the tail first means the erase shifts only the clip. With a 1000-byte body and a
  // 700-byte clip at offset 200, this shortens to 900 and the erase then leaves 700.
  clip.resize(offset + size);
  clip.erase(0, offset);
  return SttUpload{std::move(clip), std::move(*file_name), std::move(*mime_type), std::move(hint)};
}

// Gives a base to which the caller can append "/v1/...", whether or not the configured value
// already ends that way. A blank setting counts as unset. For example, "host/v1/v1/" loses its
// slash, then each "/v1" in turn, and ends as "host".
std::string resolve_base_url(const std::optional<std::string>& configured, std::string_view fallback) {
  std::string base;
  if (configured) base = std::string(common::trim_white_space(*configured));
  if (base.empty()) base = std::string(fallback);
  for (;;) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.ends_with("/v1")) break;
    base.resize(base.size() - 3);
    // A "/" in front of a removed "/v1" stays.
    if (!base.empty() && base.back() == '/') break;
  }
  return base;
}

// Looks up metadata.model_info.<first key>.name and gives nullopt as soon as a level is missing or
// has another type. With entries "b" and "a" the name of "a" is returned, wherever it stood in the
// reply.
std::optional<std::string> extract_model_name(const Json& response) {
  if (!response.is_object()) return std::nullopt;
  auto metadata = response.find("metadata");
  if (metadata == response.end() || !metadata->is_object()) return std::nullopt;
  auto info = metadata->find("model_info");
  if (info == metadata->end() || !info->is_object() || info->empty()) return std::nullopt;
  // nlohmann keeps object keys in ascending byte order.
  const Json& first = info->begin().value();
  if (!first.is_object()) return std::nullopt;
  auto name = first.find("name");
  if (name == first.end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::string plain_decimal(double value) {
  // Fixed notation writes out every zero: the largest double has 309 digits before the point and
  // the smallest need over 320 characters, so 400 is enough. 0.2 gives "0.2" and 1e-7 gives
  // "0.0000001", with no exponent.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  std::string text(buffer, end);
  if (text == "-0") text = "0";
  return text;
}

asio::awaitable<std::expected<SpeechToTextResult, SttError>> SttService::transcribe(SpeechToTextConfig config,
                                                                                    SttUpload upload) const {
  std::expected<SpeechToTextResult, SttError> result;
  // Must come before the dereferences below: it has refused an OpenAI or Deepgram selection that
  // lacks its section.
  auto checked = check_config(config);
  if (!checked) {
    result = std::unexpected(checked.error());
    co_return result;
  }
  if (config.provider == api_types::shell::SpeechToTextProvider::Openai) {
    result = co_await stt_openai::transcribe(client_, endpoints_.openai_base_url, std::move(*config.openai),
                                             std::move(upload));
  } else {
    result = co_await stt_deepgram::transcribe(client_, endpoints_.deepgram_base_url,
                                               std::move(*config.deepgram), std::move(upload));
  }
  co_return result;
}

}  // namespace mirbex::shell
