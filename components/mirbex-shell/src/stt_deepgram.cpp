// One-shot transcription by Deepgram's pre-recorded listen endpoint.
#include "mirbex/common/white_space.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/shell/stt.hpp"
#include "stt_http.hpp"

namespace asio = boost::asio;

namespace mirbex::shell::stt_deepgram {

namespace {

// application/x-www-form-urlencoded: space as "+", the unreserved set kept.
std::string form_encode(std::string_view text) {
  // Bytes are handled as unsigned, which std::isalnum requires and which keeps both hex indexes
  // within 0 to 15. "a b&c" becomes "a+b%26c", and a two-byte UTF-8 letter becomes two escapes.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Accepts and returns null, so lookups can be nested and a missing level simply falls through to
// the end. The result points into the given JSON and is valid only as long as that is.
const Json* deepgram_member(const Json* value, std::string_view name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(name);
  return it == value->end() ? nullptr : &*it;
}

// Array counterpart of deepgram_member: null for a non-array or an empty one, so index 0 is read
// only when it exists.
const Json* deepgram_first(const Json* value) {
  if (value == nullptr || !value->is_array() || value->empty()) return nullptr;
  return &(*value)[0];
}

}  // namespace

// Sends the clip as the raw request body and all options in the query string. The key and MIME
// type are checked first because both are copied into header values.
asio::awaitable<std::expected<SpeechToTextResult, SttError>> transcribe(
    std::shared_ptr<http::HttpClient> client, std::string default_base, DeepgramSpeechToTextConfig config,
    SttUpload upload) {
  if (stt_http::has_control_character(config.api_key.reveal()))
    co_return std::unexpected(
        SttError::request_failed("Deepgram request error: the API key is not a valid header value"));
  if (stt_http::has_control_character(upload.mime_type))
    co_return std::unexpected(SttError{SttError::Kind::Unknown, "invalid MIME type: " + upload.mime_type});
  std::string base;
  if (config.base_url) base = std::string(common::trim_white_space(*config.base_url));
  if (base.empty()) base = default_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The hint sent with the upload beats the configured language here; the OpenAI call ranks them
  // the other way round.
  std::optional<std::string> language = upload.language_hint;
  if (!language && config.language && !config.language->empty()) language = config.language;
  std::string query = "model=" + form_encode(config.model);
  if (language) {
    // Detection is requested only when no language is known, so the query never carries both
    // parameters.
    query += "&language=" + form_encode(*language);
  } else if (config.detect_language.value_or(false)) {
    query += "&detect_language=true";
  }
  if (config.punctuate.value_or(false)) query += "&punctuate=true";
  if (config.smart_format.value_or(false)) query += "&smart_format=true";

  http::ClientRequest request;
  request.method = "POST";
  request.url = base + "/v1/listen?" + query;
  request.headers.add("authorization", "Token " + config.api_key.reveal());
  // The MIME type goes out whole, parameters such as codecs included.
  request.headers.add("content-type", upload.mime_type);
  request.body = std::move(upload.audio);
  std::expected<Json, SttError> answer;
  std::string provider = "Deepgram";
  answer = co_await stt_http::exchange(std::move(client), std::move(request), std::move(provider));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  SpeechToTextResult result;
  // Follows results.channels[0], then alternatives[0].transcript below. These pointers refer to
  // `answer`, which therefore has to outlive them.
  const Json* channel = deepgram_first(deepgram_member(deepgram_member(&*answer, "results"), "channels"));
  const Json* transcript =
      deepgram_member(deepgram_first(deepgram_member(channel, "alternatives")), "transcript");
  // A reply without a transcript string is still a success; the text then keeps its default value.
  if (transcript != nullptr && transcript->is_string()) result.text = transcript->get<std::string>();
  const Json* detected = deepgram_member(channel, "detected_language");
  if (detected != nullptr && detected->is_string()) {
    result.language = detected->get<std::string>();
  } else {
    // Without a detected language in the reply, the language that was requested is reported, or
    // none if there was none.
    result.language = std::move(language);
  }
  // Prefers the model name found in the reply and falls back to the configured one.
  result.model = extract_model_name(*answer).value_or(config.model);
  result.provider = api_types::shell::SpeechToTextProvider::Deepgram;
  co_return result;
}

}  // namespace mirbex::shell::stt_deepgram
