#pragma once
// One-shot speech-to-text: the configuration read from the client
// preferences, the upload read from a multipart body, and the transcription
// by OpenAI (audio transcriptions) or Deepgram (pre-recorded listen) through
// the one HttpClient.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/api_types/shell.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/client_preference.hpp"
#include "mirbex/shell/error.hpp"

namespace mirbex::http {
class HttpClient;
struct Request;
}  // namespace mirbex::http

namespace mirbex::shell {

using api_types::shell::DeepgramSpeechToTextConfig;
using api_types::shell::OpenAISpeechToTextConfig;
using api_types::shell::SpeechToTextConfig;
using api_types::shell::SpeechToTextResult;

inline constexpr std::string_view kSttPreferenceKey = "tools.speechToText";
inline constexpr std::string_view kSttLegacyPreferenceKey = "speechToText";

// The public services' base URLs, the defaults of the settings.
inline constexpr std::string_view kDefaultOpenAiBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kDefaultDeepgramBaseUrl = "https://api.deepgram.com";

// Where the services are when a configuration names no base URL (settings of
// the launch, so that tests point them at local stand-ins).
struct SttEndpoints {
  std::string openai_base_url = std::string(kDefaultOpenAiBaseUrl);
  std::string deepgram_base_url = std::string(kDefaultDeepgramBaseUrl);
};

// The whole exchange of a one-shot transcription with its service, and the
// most of its answer that is read.
inline constexpr std::chrono::seconds kOneShotLimit{120};
inline constexpr std::size_t kProviderReplyLimit = std::size_t{4} * 1024 * 1024;

// The configuration from "tools.speechToText" (else "speechToText"); the
// default (disabled) one when neither is stored or the stored value is
// malformed; Internal "Failed to get preferences: ..." when the database fails.
boost::asio::awaitable<std::expected<SpeechToTextConfig, common::ApiError>> load_stt_config(
    std::shared_ptr<const db::IClientPreferenceRepository> preferences);

// The checks before a transcription: Disabled, then the selected provider's
// section and key.
std::expected<void, SttError> check_config(const SpeechToTextConfig& config);

struct SttUpload {
  std::string audio;
  std::string file_name;
  std::string mime_type;
  std::optional<std::string> language_hint;
};

// The upload of a POST /api/stt request; the bad-request ApiError of its
// failure ("multipart error: ...", "missing 'file' field", ...). The audio
// takes over the request's body buffer (no second copy of the clip).
std::expected<SttUpload, common::ApiError> extract_stt_multipart(http::Request& request);

// The configured base URL trimmed (else `fallback`), without trailing "/"
// and without trailing "/v1".
std::string resolve_base_url(const std::optional<std::string>& configured, std::string_view fallback);
// The name of the first (by key) entry of "metadata"/"model_info".
std::optional<std::string> extract_model_name(const Json& response);
// A double as the fewest digits that read back the same, no exponent.
std::string plain_decimal(double value);

namespace stt_openai {
boost::asio::awaitable<std::expected<SpeechToTextResult, SttError>> transcribe(
    std::shared_ptr<http::HttpClient> client, std::string default_base, OpenAISpeechToTextConfig config,
    SttUpload upload);
}
namespace stt_deepgram {
boost::asio::awaitable<std::expected<SpeechToTextResult, SttError>> transcribe(
    std::shared_ptr<http::HttpClient> client, std::string default_base, DeepgramSpeechToTextConfig config,
    SttUpload upload);
}

class SttService {
 public:
  SttService(std::shared_ptr<http::HttpClient> client, SttEndpoints endpoints)
      : client_(std::move(client)), endpoints_(std::move(endpoints)) {}

  boost::asio::awaitable<std::expected<SpeechToTextResult, SttError>> transcribe(SpeechToTextConfig config,
                                                                                 SttUpload upload) const;
  const SttEndpoints& endpoints() const { return endpoints_; }

 private:
  std::shared_ptr<http::HttpClient> client_;
  SttEndpoints endpoints_;
};

}  // namespace mirbex::shell
