// The OpenAI realtime upstream in transcription mode: one "session.update",
// audio as base64 append frames, a commit at the stop, and the socket closed
// by us once every committed item has its transcript.
#include <boost/asio/this_coro.hpp>
#include <map>
#include <set>

#include "log.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/shell/stt_stream.hpp"
#include "ws_upstream.hpp"

namespace asio = boost::asio;

namespace mirbex::shell {

namespace stt_stream_openai {

// The transcription intent is the only query parameter; model, language and sample rate travel in
// the session.update frame that connect sends.
std::string build_ws_url(const std::optional<std::string>& base_url, std::string_view default_base) {
  std::string base = resolve_base_url(base_url, default_base);
  if (base.starts_with("https://")) {
    base = "wss://" + base.substr(8);
  } else if (base.starts_with("http://")) {
    base = "ws://" + base.substr(7);
  }
  return base + "/v1/realtime?intent=transcription";
}

// The hint goes before the configured value, though run_stream_session has already put the
// configured language first in what it passes as the hint. Blank text counts as unset on both
// sides.
std::optional<std::string> resolve_language(const std::optional<std::string>& configured,
                                            const std::optional<std::string>& hint) {
  std::optional<std::string> chosen;
  if (hint && !common::trim_white_space(*hint).empty()) {
    chosen = std::string(common::trim_white_space(*hint));
  } else if (configured && !common::trim_white_space(*configured).empty()) {
    chosen = std::string(common::trim_white_space(*configured));
  }
  // Keeps only the primary tag: "en-US" becomes "en". Without a "-", find gives npos and substr
  // keeps the whole text.
  if (chosen) chosen = chosen->substr(0, chosen->find('-'));
  return chosen;
}

// Builds the nesting from the inside out: transcription and format go into input, input into
// audio, audio into session. Language and prompt are left out when unset, not sent as null or
// empty text.
std::string session_update_payload(const std::string& model, std::uint32_t sample_rate,
                                   const std::optional<std::string>& language,
                                   const std::optional<std::string>& prompt) {
  // Json objects keep their keys in ascending order, which the frame wants.
  Json transcription = Json::object();
  transcription["model"] = model;
  if (language) transcription["language"] = *language;
  if (prompt) transcription["prompt"] = *prompt;
  Json format = Json::object();
  format["type"] = "audio/pcm";
  format["rate"] = sample_rate;
  Json input = Json::object();
  input["format"] = std::move(format);
  input["transcription"] = std::move(transcription);
  Json audio = Json::object();
  audio["input"] = std::move(input);
  Json session = Json::object();
  session["type"] = "transcription";
  session["audio"] = std::move(audio);
  Json frame = Json::object();
  frame["type"] = "session.update";
  frame["session"] = std::move(session);
  return frame.dump();
}

namespace {

// Lets the frame parser read members without checking each shape: a value that is no object, a
// missing member and a member that is not a string all give the fallback.
std::string openai_member_text(const Json& object, std::string_view name, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Unlike the Deepgram stream, this one decides itself when the session is complete. It tracks the
// items still owed a transcript and closes the socket once the commit is acknowledged and none is
// left.
class OpenAIRealtimeStream final : public WsUpstream {
 public:
  using WsUpstream::WsUpstream;

  asio::awaitable<std::expected<void, SttError>> send_audio(std::string audio) override {
    // The frame is put together as plain text, which holds because the base64 alphabet has no
    // quote or backslash to escape. The keys are in the ascending order that the Json frames have.
    std::string frame =
        R"({"audio":")" + common::base64::encode(audio) + R"(","type":"input_audio_buffer.append"})";
    std::expected<void, http::WebSocketError> sent;
    sent = co_await connection()->write_text(std::move(frame));
    if (!sent)
      co_return std::unexpected(
          SttError::request_failed("OpenAI audio send failed: " + sent.error().message));
    co_return std::expected<void, SttError>{};
  }

  asio::awaitable<std::expected<void, SttError>> finish() override {
    // Set before the write, so that a "committed" frame handled from here on counts as the answer
    // to this commit.
    commit_sent_ = true;
    std::string frame = R"({"type":"input_audio_buffer.commit"})";
    std::expected<void, http::WebSocketError> sent;
    sent = co_await connection()->write_text(std::move(frame));
    if (!sent)
      co_return std::unexpected(
          SttError::request_failed("OpenAI commit send failed: " + sent.error().message));
    co_return std::expected<void, SttError>{};
  }

  asio::awaitable<std::optional<UpstreamItem>> poll_event() override {
    std::optional<UpstreamItem> item;
    for (;;) {
      // Example: after the commit, "committed" for item A makes pending_ {A} and sets the
      // acknowledgement; "completed" for A empties pending_ and returns a Final; the next poll
      // gets here, closes, and returns Closed, which the relay loop turns into done. Without the
      // acknowledgement, an empty pending_ right after the commit would close the socket before
      // its item was announced.
      if (commit_sent_ && commit_acknowledged_ && pending_.empty() && !close_sent_) {
        close_sent_ = true;
        // The house client sends close frames with a code (1000, normal
        // closure) and waits, bounded, for the service's.
        std::expected<void, http::WebSocketError> closed;
        closed = co_await connection()->close(1000);
        // A failed close is only logged: the transcripts have been handed over by now, so the
        // session still ends as Closed.
        if (!closed)
          stt_openai_logger()->debug("stt openai stream: close handshake send failed error={}",
                                     closed.error().message);
        item = UpstreamEvent{UpstreamEvent::Kind::Closed, {}};
        break;
      }
      bool ended = false;
      auto raw = try_raw(ended);
      if (!raw) {
        if (ended) item = UpstreamEvent{UpstreamEvent::Kind::Closed, {}};
        break;
      }
      if (!*raw) {
        const auto kind = raw->error().kind;
        if (kind == http::WebSocketError::Kind::Closed ||
            kind == http::WebSocketError::Kind::ConnectionLost) {
          // Once our own close was started, other read errors count as the end of the stream too,
          // as the next branch shows; before that they are failures.
          item = UpstreamEvent{UpstreamEvent::Kind::Closed, {}};
        } else if (close_sent_) {
          stt_openai_logger()->debug("stt openai stream: error after close initiated error={}",
                                     raw->error().message);
          item = UpstreamEvent{UpstreamEvent::Kind::Closed, {}};
        } else {
          item = std::unexpected(
              SttError::request_failed("OpenAI realtime stream error: " + raw->error().message));
        }
        break;
      }
      if ((*raw)->binary) continue;
      item = parse_text_frame((*raw)->data);
      // A frame without an event sends the loop back to its top, where the closing condition is
      // tested again. That matters when a blank "completed" has just emptied pending_: no event is
      // returned for it, yet the socket can now be closed.
      if (item) break;
    }
    co_return item;
  }

 private:
  // Turns a frame into an event, an error or nothing, and updates the bookkeeping that poll_event
  // closes by. Even a frame that returns nothing may have changed pending_ or the acknowledgement.
  std::optional<UpstreamItem> parse_text_frame(const std::string& text) {
    auto read = common::json::parse(text);
    if (!read) {
      stt_openai_logger()->debug("stt openai stream: ignoring unparseable text frame error={}",
                                 "the text is not JSON");
      return std::nullopt;
    }
    Json frame = std::move(*read);
    // An empty type matches none of the names below, so JSON that is not an object falls through
    // to the log line at the end.
    const std::string type = openai_member_text(frame, "type", "");
    const bool typed = frame.is_object() && frame.contains("type") && frame["type"].is_string();
    const std::string item_id = openai_member_text(frame, "item_id", "");
    if (type == "input_audio_buffer.committed") {
      // The item is owed a transcript from now on. A commit before the stop adds its item too, but
      // only one seen after finish() sets the acknowledgement.
      pending_.insert(item_id);
      if (commit_sent_) commit_acknowledged_ = true;
      return std::nullopt;
    }
    if (type == "conversation.item.input_audio_transcription.delta") {
      // A delta also marks its item as open, in case it is seen before the "committed" frame;
      // inserting an id twice changes nothing.
      pending_.insert(item_id);
      const std::string delta = openai_member_text(frame, "delta", "");
      if (delta.empty()) return std::nullopt;
      auto& text_so_far = partials_[item_id];
      text_so_far += delta;
      // The event carries a copy of the item's whole text so far, not the piece: the deltas "hel"
      // and "lo" give the partials "hel" and "hello".
      return UpstreamEvent{UpstreamEvent::Kind::Partial, text_so_far};
    }
    if (type == "conversation.item.input_audio_transcription.completed") {
      // The item is settled before its text is looked at, so a blank transcript, which makes no
      // event, cannot hold up the close.
      pending_.erase(item_id);
      partials_.erase(item_id);
      std::string transcript = openai_member_text(frame, "transcript", "");
      if (common::trim_white_space(transcript).empty()) return std::nullopt;
      return UpstreamEvent{UpstreamEvent::Kind::Final, std::move(transcript)};
    }
    if (type == "conversation.item.input_audio_transcription.failed") {
      pending_.erase(item_id);
      partials_.erase(item_id);
      // When "error" is missing, the null value used in its place is no object, and
      // openai_member_text then gives "unknown error".
      const Json error = frame.value("error", Json());
      return std::unexpected(SttError::request_failed("OpenAI transcription failed: " +
                                                      openai_member_text(error, "message", "unknown error")));
    }
    if (type == "error") {
      const Json error = frame.value("error", Json());
      const std::string code = openai_member_text(error, "code", "");
      // A commit with nothing buffered creates no item, so this error stands in for the
      // "committed" frame. Were it not counted, a stop after silence would wait until the relay
      // loop's silence limit and end in an error.
      if (code == "input_audio_buffer_commit_empty") {
        if (commit_sent_) commit_acknowledged_ = true;
        return std::nullopt;
      }
      return std::unexpected(SttError::request_failed(
          "OpenAI realtime error (" + code + "): " + openai_member_text(error, "message", "unknown error")));
    }
    // `typed` tells a frame without a text type, logged as "none", from one whose type is an empty
    // string.
    stt_openai_logger()->debug("stt openai stream: ignoring lifecycle/unknown frame frame_type={}",
                               typed ? type : std::string("none"));
    return std::nullopt;
  }

  // The text collected for each item, by item id, until the item completes or fails.
  std::map<std::string, std::string> partials_;
  // Ids of items that were committed or have sent deltas but have neither completed nor failed
  // yet.
  std::set<std::string> pending_;
  bool commit_sent_ = false;
  bool commit_acknowledged_ = false;
  bool close_sent_ = false;
};

}  // namespace

}  // namespace stt_stream_openai

asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>>
OpenAIRealtimeUpstreamFactory::connect(SpeechToTextConfig config, std::uint32_t sample_rate,
                                       std::optional<std::string> language) {
  if (!config.openai || config.openai->api_key.empty())
    co_return std::unexpected(SttError{SttError::Kind::OpenAiNotConfigured, {}});
  const auto& section = *config.openai;
  const std::string url =
      stt_stream_openai::build_ws_url(section.base_url, context_.endpoints.openai_base_url);
  if (!valid_credential(section.api_key.reveal()))
    co_return std::unexpected(SttError::request_failed(
        "invalid OpenAI API key for Authorization header: the value holds a control character"));
  std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError> connected;
  std::string authorization = "Bearer " + section.api_key.reveal();
  connected = co_await connect_upstream(url, std::move(authorization), context_);
  if (!connected) {
    if (connected.error().kind == http::WebSocketError::Kind::Invalid)
      co_return std::unexpected(SttError::request_failed("invalid OpenAI realtime WS URL " + url + ": " +
                                                         connected.error().message));
    co_return std::unexpected(upstream_connect_error(
        connected.error(), "OpenAI realtime WS handshake returned", "OpenAI realtime WS connect error"));
  }
  // Another rate is only warned about: the session goes on, and the update below names the
  // client's real rate.
  if (sample_rate != stt_stream_openai::kExpectedSampleRate)
    stt_openai_logger()->warn(
        "stt openai stream: non-standard sample rate for audio/pcm input sample_rate={} expected={}",
        sample_rate, stt_stream_openai::kExpectedSampleRate);
  const auto chosen = stt_stream_openai::resolve_language(section.language, language);
  std::optional<std::string> prompt;
  if (section.prompt && !common::trim_white_space(*section.prompt).empty())
    prompt = std::string(common::trim_white_space(*section.prompt));
  std::string update = stt_stream_openai::session_update_payload(section.model, sample_rate, chosen, prompt);
  std::expected<void, http::WebSocketError> sent;
  // Written before the stream is handed back, so the session settings go out ahead of the first
  // audio. If it fails, no stream is returned and `connected` drops the connection.
  sent = co_await (*connected)->write_text(std::move(update));
  if (!sent)
    co_return std::unexpected(
        SttError::request_failed("OpenAI session.update send failed: " + sent.error().message));
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<http::WebSocketConnection> connection = std::move(*connected);
  std::unique_ptr<UpstreamStream> stream =
      std::make_unique<stt_stream_openai::OpenAIRealtimeStream>(std::move(connection), context_, executor);
  co_return stream;
}

}  // namespace mirbex::shell
