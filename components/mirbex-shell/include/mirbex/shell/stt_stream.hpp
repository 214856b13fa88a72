#pragma once
// Streaming speech-to-text: one WebSocket per dictation. The client sends a
// start frame, binary PCM chunks and a stop frame; the session relays the
// audio to a speech service (Deepgram live or OpenAI realtime) and sends back
// "ready", "partial", "final", "done" or one "error", then a close frame.
//
// Each connection is three tasks (the session, a socket reader, a socket
// writer) joined by two queues of kStreamQueueCapacity; each upstream socket
// has one reader task of its own that queues what it reads, so the session
// waits on the client's queue and the upstream's together and a client frame
// that comes first never costs an upstream event.
//
// Time limits: the start frame (start_wait), connecting the upstream (the
// WebSocket client's connect and handshake limits), and an upstream that
// stays silent after the stop (finish_silence). A client that closes is
// noticed in every state: the session and its upstream end at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/api_types/shell.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/shell/error.hpp"
#include "mirbex/shell/stt.hpp"

namespace mirbex::shell {

using api_types::shell::SttStreamServerMessage;

inline constexpr std::size_t kStreamQueueCapacity = 32;
// The largest message read from a speech service's socket.
inline constexpr std::size_t kUpstreamMessageLimit = std::size_t{1} << 20;

struct StreamLimits {
  std::chrono::milliseconds start_wait{30'000};
  std::chrono::milliseconds finish_silence{30'000};
  std::chrono::milliseconds connect{10'000};  // each of resolve, TCP, TLS and the upgrade
};

struct ClientFrame {
  enum class Kind { Text, Binary, Closed };
  Kind kind = Kind::Closed;
  std::string data;
};

struct UpstreamEvent {
  enum class Kind { Partial, Final, Closed };
  Kind kind = Kind::Closed;
  std::string text;
};

using UpstreamItem = std::expected<UpstreamEvent, SttError>;

class UpstreamStream {
 public:
  virtual ~UpstreamStream() = default;
  virtual boost::asio::awaitable<std::expected<void, SttError>> send_audio(std::string audio) = 0;
  virtual boost::asio::awaitable<std::expected<void, SttError>> finish() = 0;
  // What has arrived, without waiting for more: an event or an error, or
  // nothing yet. Read `arrivals().epoch()` before, and wait on it after
  // nothing came.
  virtual boost::asio::awaitable<std::optional<UpstreamItem>> poll_event() = 0;
  virtual common::async::WaitSet& arrivals() = 0;
  // Waits for the next event (poll_event and arrivals in a loop); nothing
  // once the stream has nothing more.
  boost::asio::awaitable<std::optional<UpstreamItem>> next_event();
};

class UpstreamFactory {
 public:
  virtual ~UpstreamFactory() = default;
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> connect(
      SpeechToTextConfig config, std::uint32_t sample_rate, std::optional<std::string> language) = 0;
};

// The upstreams' shared settings: the default base URLs and the connect
// limit. (An upstream's socket reader is not in a task group: it lives as
// long as its socket, which the session that owns the stream closes.)
struct UpstreamContext {
  SttEndpoints endpoints;
  std::chrono::milliseconds connect_limit{10'000};
  bool tcp_no_delay = false;  // Nagle's algorithm stays on, as the services expect
};

class DeepgramUpstreamFactory final : public UpstreamFactory {
 public:
  explicit DeepgramUpstreamFactory(UpstreamContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> connect(
      SpeechToTextConfig config, std::uint32_t sample_rate, std::optional<std::string> language) override;

 private:
  UpstreamContext context_;
};

class OpenAIRealtimeUpstreamFactory final : public UpstreamFactory {
 public:
  explicit OpenAIRealtimeUpstreamFactory(UpstreamContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> connect(
      SpeechToTextConfig config, std::uint32_t sample_rate, std::optional<std::string> language) override;

 private:
  UpstreamContext context_;
};

// Deepgram for provider "deepgram", OpenAI realtime otherwise.
class ProviderUpstreamFactory final : public UpstreamFactory {
 public:
  explicit ProviderUpstreamFactory(UpstreamContext context)
      : deepgram_(context), openai_(std::move(context)) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> connect(
      SpeechToTextConfig config, std::uint32_t sample_rate, std::optional<std::string> language) override;

 private:
  DeepgramUpstreamFactory deepgram_;
  OpenAIRealtimeUpstreamFactory openai_;
};

struct StartParams {
  std::uint32_t sample_rate = 0;
  std::optional<std::string> language_hint;
};

std::expected<std::optional<StartParams>, SttError> parse_start_frame(ClientFrame frame);
std::expected<void, SttError> validate_config(const SpeechToTextConfig& config);
std::optional<std::string> config_language(const SpeechToTextConfig& config);
SttStreamServerMessage error_frame(const SttError& error);

using ClientFrames = common::async::Channel<ClientFrame>;
using ServerFrames = common::async::Channel<SttStreamServerMessage>;

// One whole session. `client_gone` is set by the socket reader once the
// client has closed (the session watches it while it connects).
boost::asio::awaitable<void> run_stream_session(SpeechToTextConfig config, ClientFrames::Receiver clients,
                                                ServerFrames::Sender out,
                                                std::shared_ptr<UpstreamFactory> factory,
                                                std::shared_ptr<common::async::Event> client_gone,
                                                StreamLimits limits);

namespace stt_stream_deepgram {
std::string build_ws_url(const DeepgramSpeechToTextConfig& section, std::uint32_t sample_rate,
                         const std::optional<std::string>& language, std::string_view default_base);
std::string encode_query_value(std::string_view text);
}  // namespace stt_stream_deepgram

namespace stt_stream_openai {
inline constexpr std::uint32_t kExpectedSampleRate = 24000;
std::string build_ws_url(const std::optional<std::string>& base_url, std::string_view default_base);
std::optional<std::string> resolve_language(const std::optional<std::string>& configured,
                                            const std::optional<std::string>& hint);
std::string session_update_payload(const std::string& model, std::uint32_t sample_rate,
                                   const std::optional<std::string>& language,
                                   const std::optional<std::string>& prompt);
}  // namespace stt_stream_openai

}  // namespace mirbex::shell
