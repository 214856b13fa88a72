// One-shot transcription by an OpenAI-compatible audio transcriptions endpoint.
#include <boost/asio/this_coro.hpp>

#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/shell/stt.hpp"
#include "stt_http.hpp"

namespace asio = boost::asio;

namespace mirbex::shell {

namespace stt_http {

// Parameters do not pass: "webm" is a token, while "webm;codecs=opus" fails at the ";". Callers
// strip them first.
bool is_mime_token(std::string_view text) {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0) continue;
    if (std::string_view("!#$&-^_.+").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool is_mime_type(std::string_view text) {
  // Splits at the first slash. A second one lands in the subtype, where it is not a token
  // character, so "a/b/c" is refused.
  const auto slash = text.find('/');
  return slash != std::string_view::npos && is_mime_token(text.substr(0, slash)) &&
         is_mime_token(text.substr(slash + 1));
}

// Left as they are, a quote would end the parameter early and a line break would start a new
// header line. Other bytes, UTF-8 included, pass unchanged.
std::string quoted_header_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

bool has_control_character(std::string_view text) {
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and count as
  // controls, which would refuse UTF-8 text.
  for (const unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

// A status without a known phrase gives the number alone, with no trailing space.
std::string status_text(int status) {
  std::string text = std::to_string(status);
  const auto phrase = http::reason_phrase(status);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

// Failures are told apart by their text: no response, a status outside 200 to 299, an unreadable
// body, or a body that is not JSON. The shape of the JSON is left to the caller.
asio::awaitable<std::expected<Json, SttError>> exchange(std::shared_ptr<http::HttpClient> client,
                                                        http::ClientRequest request, std::string provider) {
  // Replaces whatever total timeout the caller had set on the request.
  request.total_timeout = kOneShotLimit;
  std::expected<http::ClientResponse, http::ClientError> response;
  response = co_await client->send(std::move(request));
  if (!response)
    co_return std::unexpected(
        SttError::request_failed(provider + " request error: " + response.error().message));
  std::expected<std::string, http::ClientError> body;
  // Read before the status is examined, because an error reply's body goes into the message. A
  // failed read therefore matters only for a 2xx status; otherwise a placeholder stands in.
  body = co_await response->read_all(kProviderReplyLimit);
  const int status = response->status();
  if (status < 200 || status > 299) {
    const std::string text = body ? common::text::utf8_lossy(*body) : std::string("<unreadable>");
    co_return std::unexpected(
        SttError::request_failed(provider + " API returned " + status_text(status) + ": " + text));
  }
  if (!body)
    co_return std::unexpected(
        SttError::request_failed("failed to parse " + provider + " response: " + body.error().message));
  auto read = common::json::parse(*body);
  if (!read)
    co_return std::unexpected(
        SttError::request_failed("failed to parse " + provider + " response: the body is not JSON"));
  co_return std::move(*read);
}

}  // namespace stt_http

namespace stt_openai {

namespace {

std::string multipart_field(std::string_view boundary, std::string_view name, std::string_view value) {
  std::string out = "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"";
  out += name;
  out += "\"\r\n\r\n";
  out += value;
  out += "\r\n";
  return out;
}

}  // namespace

// Builds the multipart form in memory: the file part first, then the model and the optional
// fields, then the closing boundary.
asio::awaitable<std::expected<SpeechToTextResult, SttError>> transcribe(
    std::shared_ptr<http::HttpClient> client, std::string default_base, OpenAISpeechToTextConfig config,
    SttUpload upload) {
  // resolve_base_url removes a trailing "/v1" and it is added back here, so "host" and "host/v1"
  // both give "host/v1/audio/transcriptions".
  const std::string url = resolve_base_url(config.base_url, default_base) + "/v1/audio/transcriptions";
  const auto semi = upload.mime_type.find(';');
  // Drops MIME parameters: "audio/webm; codecs=opus" becomes "audio/webm". With no ";" the find
  // gives npos and substr keeps the whole text.
  const std::string part_type(common::trim_white_space(std::string_view(upload.mime_type).substr(0, semi)));
  if (stt_http::has_control_character(config.api_key.reveal()))
    co_return std::unexpected(
        SttError::request_failed("OpenAI request error: the API key is not a valid header value"));
  if (!stt_http::is_mime_type(part_type))
    co_return std::unexpected(SttError{SttError::Kind::Unknown, "invalid MIME type: " + part_type});
  std::optional<std::string> language;
  if (config.language && !config.language->empty()) {
    language = config.language;
  } else {
    language = upload.language_hint;
  }
  // Keeps only the primary subtag, "en-US" becoming "en"; a value without a hyphen stays whole.
  // The shortened form is also what the result reports.
  if (language) language = language->substr(0, language->find('-'));

  // The same string must appear in each separator, the closing line and the content-type header,
  // or the receiver cannot split the form.
  const std::string boundary = "mirbex-" + common::generate_id_with_length(24);
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     stt_http::quoted_header_value(upload.file_name) + "\"\r\nContent-Type: " + part_type +
                     "\r\n\r\n";
  // Makes room for the clip plus 1024 bytes of fields, so appending them normally causes no
  // reallocation that would copy the audio again. A long prompt can still make the string grow.
  body.reserve(body.size() + upload.audio.size() + 1024);
  body += upload.audio;
  // Swapping with a temporary releases the buffer; clear() would normally keep the capacity.
  std::string().swap(upload.audio);  // one copy of the clip at a time
  body += "\r\n";
  body += multipart_field(boundary, "model", config.model);
  if (language) body += multipart_field(boundary, "language", *language);
  if (config.prompt && !config.prompt->empty()) body += multipart_field(boundary, "prompt", *config.prompt);
  // plain_decimal avoids exponent notation, and a temperature of 0 is still sent because only the
  // optional's presence is tested.
  if (config.temperature)
    body += multipart_field(boundary, "temperature", plain_decimal(*config.temperature));
  body += "--" + boundary + "--\r\n";

  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.add("authorization", "Bearer " + config.api_key.reveal());
  request.headers.add("content-type", "multipart/form-data; boundary=" + boundary);
  request.body = std::move(body);
  std::expected<Json, SttError> answer;
  std::string provider = "OpenAI";
  answer = co_await stt_http::exchange(std::move(client), std::move(request), std::move(provider));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  SpeechToTextResult result;
  // A JSON answer that is not an object, or has no "text" string, is no error; the text keeps its
  // default.
  if (answer->is_object()) {
    auto text = answer->find("text");
    if (text != answer->end() && text->is_string()) result.text = text->get<std::string>();
  }
  // Reports the configured model; unlike the Deepgram call, the reply is not searched for a name.
  result.model = config.model;
  result.provider = api_types::shell::SpeechToTextProvider::Openai;
  result.language = std::move(language);
  co_return result;
}

}  // namespace stt_openai

}  // namespace mirbex::shell
