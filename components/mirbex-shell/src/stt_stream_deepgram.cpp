// The Deepgram live upstream: audio as binary frames, "CloseStream" at the
// stop, "Results" messages as partial and final transcripts.
#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/shell/stt_stream.hpp"
#include "ws_upstream.hpp"

namespace asio = boost::asio;

namespace mirbex::shell {

namespace stt_stream_deepgram {

// Percent-encodes each byte outside letters, digits and "-._~", so a value cannot add parameters
// to the query. A space becomes "%20", and a two-byte UTF-8 letter becomes two escapes, such as
// "%C3%A9".
std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, one from 0x80 up would be negative and `c >>
  // 4` would index before kHex. For 0xC3 the two lookups are 12 and 3, "C" and "3".
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string build_ws_url(const DeepgramSpeechToTextConfig& section, std::uint32_t sample_rate,
                         const std::optional<std::string>& language, std::string_view default_base) {
  std::string base;
  // A base that is blank after trimming counts as unset and gives way to the default. Trailing
  // slashes are then cut, because the path added at the end brings its own.
  if (section.base_url) base = std::string(common::trim_white_space(*section.base_url));
  if (base.empty()) base = std::string(default_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A base configured with a web scheme is turned into its WebSocket twin, keeping TLS on or off
  // as written; 8 and 7 are the lengths of the two prefixes. Another scheme is left as it stands.
  if (base.starts_with("https://")) {
    base = "wss://" + base.substr(8);
  } else if (base.starts_with("http://")) {
    base = "ws://" + base.substr(7);
  }
  // The caller's language goes before the section's. Without one, the query asks for multilingual
  // recognition and adds an endpointing value that is not sent along with a fixed language.
  std::optional<std::string> chosen = language ? language : section.language;
  if (chosen && chosen->empty()) chosen.reset();
  std::string query = "encoding=linear16&sample_rate=" + std::to_string(sample_rate) +
                      "&channels=1&interim_results=true&model=" + encode_query_value(section.model);
  if (chosen) {
    query += "&language=" + encode_query_value(*chosen);
  } else {
    query += "&language=multi&endpointing=100";
  }
  if (section.punctuate.value_or(false)) query += "&punctuate=true";
  if (section.smart_format.value_or(false)) query += "&smart_format=true";
  return base + "/v1/listen?" + query;
}

namespace {

// The event of one text frame, if it makes one.
std::optional<UpstreamEvent> deepgram_text_frame(const std::string& text) {
  // Frames that cannot be used give nullopt instead of an error, so odd text or an unknown frame
  // type does not end the session.
  auto read = common::json::parse(text);
  if (!read) {
    stt_deepgram_logger()->debug("stt deepgram stream: ignoring unparseable text frame error={}",
                                 "the text is not JSON");
    return std::nullopt;
  }
  Json frame = std::move(*read);
  // The checks for an object and for the key come first, so JSON such as a bare number or an array
  // counts as having no type and is not indexed by name.
  const Json* type = frame.is_object() && frame.contains("type") ? &frame["type"] : nullptr;
  if (type == nullptr || !type->is_string()) {
    stt_deepgram_logger()->debug("stt deepgram stream: ignoring unknown frame type frame_type=none");
    return std::nullopt;
  }
  const auto kind = type->get<std::string>();
  if (kind == "Metadata" || kind == "UtteranceEnd" || kind == "SpeechStarted") return std::nullopt;
  if (kind != "Results") {
    stt_deepgram_logger()->debug("stt deepgram stream: ignoring unknown frame type frame_type={}", kind);
    return std::nullopt;
  }
  std::string transcript;
  // Each level is checked before the next is opened. A gap anywhere leaves the transcript empty,
  // and the frame is then dropped like one without speech. Only the first alternative is used.
  auto channel = frame.find("channel");
  if (channel != frame.end() && channel->is_object()) {
    auto alternatives = channel->find("alternatives");
    if (alternatives != channel->end() && alternatives->is_array() && !alternatives->empty()) {
      const Json& first = (*alternatives)[0];
      if (first.is_object()) {
        auto t = first.find("transcript");
        if (t != first.end() && t->is_string()) transcript = t->get<std::string>();
      }
    }
  }
  // Trimming serves the test alone: a transcript that passes goes out with its white space. A
  // blank one is dropped even when it is marked final.
  if (common::trim_white_space(transcript).empty()) return std::nullopt;
  auto is_final = frame.find("is_final");
  // A missing "is_final", or one that is not a boolean, makes the event a partial.
  const bool final = is_final != frame.end() && is_final->is_boolean() && is_final->get<bool>();
  return UpstreamEvent{final ? UpstreamEvent::Kind::Final : UpstreamEvent::Kind::Partial,
                       std::move(transcript)};
}

// Keeps no transcript state of its own: one frame gives at most one event, and the end of the
// session is left to the service, which closes the socket after the stop.
class DeepgramStream final : public WsUpstream {
 public:
  using WsUpstream::WsUpstream;

  // The samples go out unwrapped, which fits the "linear16" encoding named in the URL and the
  // "pcm16" that parse_start_frame insists on.
  asio::awaitable<std::expected<void, SttError>> send_audio(std::string audio) override {
    std::expected<void, http::WebSocketError> sent;
    sent = co_await connection()->write_binary(std::move(audio));
    if (!sent)
      co_return std::unexpected(
          SttError::request_failed("Deepgram audio send failed: " + sent.error().message));
    co_return std::expected<void, SttError>{};
  }

  // Asks the service to finish but leaves the socket open, so later transcripts can still be read.
  // run_stream_session forwards no audio after this call.
  asio::awaitable<std::expected<void, SttError>> finish() override {
    std::expected<void, http::WebSocketError> sent;
    std::string close_stream = R"({"type":"CloseStream"})";
    sent = co_await connection()->write_text(std::move(close_stream));
    if (!sent)
      co_return std::unexpected(
          SttError::request_failed("Deepgram CloseStream send failed: " + sent.error().message));
    co_return std::expected<void, SttError>{};
  }

  // Skips frames that make no event until one does or nothing is left. An empty result means
  // nothing to report for now, and the caller waits on arrivals() before asking again.
  asio::awaitable<std::optional<UpstreamItem>> poll_event() override {
    std::optional<UpstreamItem> item;
    for (;;) {
      bool ended = false;
      auto raw = try_raw(ended);
      if (!raw) {
        if (ended) item = UpstreamEvent{UpstreamEvent::Kind::Closed, {}};
        break;
      }
      if (!*raw) {
        const auto kind = raw->error().kind;
        // A lost connection is reported as Closed, like an orderly close; run_stream_session
        // decides from its stop flag whether that is success or failure. Other errors are passed
        // on as errors.
        if (kind == http::WebSocketError::Kind::Closed ||
            kind == http::WebSocketError::Kind::ConnectionLost) {
          item = UpstreamEvent{UpstreamEvent::Kind::Closed, {}};
        } else {
          item = std::unexpected(SttError::request_failed("Deepgram stream error: " + raw->error().message));
        }
        break;
      }
      if ((*raw)->binary) continue;
      auto event = deepgram_text_frame((*raw)->data);
      if (event) {
        item = std::move(*event);
        break;
      }
    }
    co_return item;
  }
};

}  // namespace

}  // namespace stt_stream_deepgram

asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> DeepgramUpstreamFactory::connect(
    SpeechToTextConfig config, std::uint32_t sample_rate, std::optional<std::string> language) {
  // validate_config makes this check too, but config.deepgram is dereferenced right below, so the
  // rule is kept here for callers that come another way.
  if (!config.deepgram || config.deepgram->api_key.empty())
    co_return std::unexpected(SttError{SttError::Kind::DeepgramNotConfigured, {}});
  // A reference into `config`, which is a by-value parameter held in the coroutine frame; it
  // therefore stays valid across the co_await below.
  const auto& section = *config.deepgram;
  const std::string url =
      stt_stream_deepgram::build_ws_url(section, sample_rate, language, context_.endpoints.deepgram_base_url);
  // Checked before the key is put into the header, where a control character such as a line break
  // could split it. The message leaves the key itself out.
  if (!valid_credential(section.api_key.reveal()))
    co_return std::unexpected(SttError::request_failed(
        "invalid Deepgram API key for Authorization header: the value holds a control character"));
  std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError> connected;
  std::string authorization = "Token " + section.api_key.reveal();
  connected = co_await connect_upstream(url, std::move(authorization), context_);
  if (!connected) {
    if (connected.error().kind == http::WebSocketError::Kind::Invalid)
      co_return std::unexpected(
          SttError::request_failed("invalid Deepgram WS URL " + url + ": " + connected.error().message));
    co_return std::unexpected(upstream_connect_error(connected.error(), "Deepgram WS handshake returned",
                                                     "Deepgram WS connect error"));
  }
  auto executor = co_await asio::this_coro::executor;
  // Ownership passes from the unique_ptr to a shared_ptr, the form in which the stream's
  // constructor is given the connection.
  std::shared_ptr<http::WebSocketConnection> connection = std::move(*connected);
  std::unique_ptr<UpstreamStream> stream =
      std::make_unique<stt_stream_deepgram::DeepgramStream>(std::move(connection), context_, executor);
  co_return stream;
}

}  // namespace mirbex::shell
