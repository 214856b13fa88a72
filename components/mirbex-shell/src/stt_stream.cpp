/*
 * Runs one speech-to-text session between a client and a provider: it takes a start frame, checks
 * the configuration, connects upstream, then relays audio up and transcripts down until one side
 * ends. run_stream_session drives that order and calls the smaller functions as its steps; a
 * rejected start, an unusable configuration or an upstream failure becomes one error frame, after
 * which the session is over. ProviderUpstreamFactory picks the provider, and from then on the loop
 * works against UpstreamStream alone. Audio is forwarded only after the ready frame went out, and
 * after a stop no more goes up while transcripts still come down.
 */
#include "mirbex/shell/stt_stream.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "log.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/white_space.hpp"

namespace asio = boost::asio;

namespace mirbex::shell {

namespace shell_api = api_types::shell;

// Keeps three outcomes apart: an error for a frame that cannot start a session, an empty optional
// for a client that closed before starting, and the parameters otherwise. The caller answers the
// first with an error frame and ends silently on the second.
std::expected<std::optional<StartParams>, SttError> parse_start_frame(ClientFrame frame) {
  if (frame.kind == ClientFrame::Kind::Binary)
    return std::unexpected(SttError::protocol("expected start frame, got binary audio"));
  if (frame.kind == ClientFrame::Kind::Closed) return std::optional<StartParams>();
  auto message = common::record::read_text<shell_api::SttStreamClientMessage>(frame.data);
  if (!message)
    return std::unexpected(SttError::protocol("invalid control frame: " + message.error().message));
  // Ruling out the stop here is what lets the std::get below take the start; on a variant holding
  // another alternative it would throw.
  if (std::holds_alternative<shell_api::SttStreamStop>(*message))
    return std::unexpected(SttError::protocol("expected start frame, got stop"));
  auto& start = std::get<shell_api::SttStreamStart>(*message);
  if (start.format != "pcm16")
    return std::unexpected(SttError::protocol("unsupported audio format: " + start.format));
  if (start.channels != 1)
    return std::unexpected(
        SttError::protocol("unsupported channel count: " + std::to_string(start.channels) + " (expected 1)"));
  return std::optional<StartParams>(StartParams{start.sample_rate, std::move(start.language_hint)});
}

// Runs before the connect, so a disabled or keyless setup is reported without a network attempt. A
// provider other than Deepgram is judged by the openai section, the same split that
// ProviderUpstreamFactory::connect makes.
std::expected<void, SttError> validate_config(const SpeechToTextConfig& config) {
  if (!config.enabled) return std::unexpected(SttError{SttError::Kind::Disabled, {}});
  if (config.provider == shell_api::SpeechToTextProvider::Deepgram) {
    if (!config.deepgram || config.deepgram->api_key.empty())
      return std::unexpected(SttError{SttError::Kind::DeepgramNotConfigured, {}});
    return {};
  }
  if (!config.openai || config.openai->api_key.empty())
    return std::unexpected(SttError{SttError::Kind::OpenAiNotConfigured, {}});
  if (config.openai->model == "whisper-1")
    return std::unexpected(SttError{SttError::Kind::StreamUnsupported, {}});
  return {};
}

// Reads the section of the selected provider only, so a language set under the other one has no
// effect. A missing section, an unset language and a blank one all give nullopt, which lets
// run_stream_session fall back to the client's hint; "  de " gives "de".
std::optional<std::string> config_language(const SpeechToTextConfig& config) {
  const std::optional<std::string>* language = nullptr;
  if (config.provider == shell_api::SpeechToTextProvider::Deepgram) {
    if (config.deepgram) language = &config.deepgram->language;
  } else if (config.openai) {
    language = &config.openai->language;
  }
  if (language == nullptr || !*language) return std::nullopt;
  const auto trimmed = common::trim_white_space(**language);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

SttStreamServerMessage error_frame(const SttError& error) {
  return shell_api::SttStreamError{std::string(error.code()), error.message()};
}

asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> ProviderUpstreamFactory::connect(
    SpeechToTextConfig config, std::uint32_t sample_rate, std::optional<std::string> language) {
  std::expected<std::unique_ptr<UpstreamStream>, SttError> connected;
  if (config.provider == shell_api::SpeechToTextProvider::Deepgram) {
    connected = co_await deepgram_.connect(std::move(config), sample_rate, std::move(language));
  } else {
    connected = co_await openai_.connect(std::move(config), sample_rate, std::move(language));
  }
  co_return connected;
}

namespace {

using ConnectOutcome = std::optional<std::expected<std::unique_ptr<UpstreamStream>, SttError>>;

// The result goes through `out`, which stays empty unless connect returned; that is how the caller
// tells a dropped attempt from a failed one. `out` must outlive this coroutine, so it lives in the
// frame of run_stream_session.
asio::awaitable<void> session_connect(std::shared_ptr<UpstreamFactory> factory, SpeechToTextConfig config,
                                      std::uint32_t sample_rate, std::optional<std::string> language,
                                      ConnectOutcome& out) {
  out = co_await factory->connect(std::move(config), sample_rate, std::move(language));
}

std::string seconds_text(std::chrono::milliseconds limit) {
  // The cast drops the fraction: 1500 ms reads "1 s" and 900 ms reads "0 s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

}  // namespace

// The parameters are taken by value, so the coroutine frame owns them across its suspensions. An
// error or done frame is the last thing sent: a co_return follows each of them.
asio::awaitable<void> run_stream_session(SpeechToTextConfig config, ClientFrames::Receiver clients,
                                         ServerFrames::Sender out, std::shared_ptr<UpstreamFactory> factory,
                                         std::shared_ptr<common::async::Event> client_gone,
                                         StreamLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  bool sent = false;
  SttStreamServerMessage frame_out;

  // S1: the first frame, within the start limit.
  std::optional<ClientFrame> first;
  {
    common::async::Alarm start_limit(nullptr);
    start_limit.set(executor, std::chrono::steady_clock::now() + limits.start_wait);
    bool passed = false;
    for (;;) {
      // The epoch is taken before the read, so a frame that arrives between an empty read and the
      // wait still counts as news and ends the wait. Taken after the read, that frame could be
      // slept through.
      const auto seen = clients.waits().epoch();
      first = clients.try_recv();
      // A channel that ended with nothing left also leaves the loop; `first` is then empty and the
      // session ends without an answer.
      if (first || clients.ended()) break;
      std::size_t woke = 0;
      woke =
          co_await common::async::wait_either(clients.waits(), seen, start_limit.waits(), start_limit.seen());
      // Index 1 is the alarm, the second pair passed to the wait. Index 0 only says that the
      // client channel changed, so the loop reads it again.
      passed = woke == 1;
      if (passed) break;
    }
    if (passed && !first) {
      const auto error = SttError::protocol("no start frame within " + seconds_text(limits.start_wait));
      stt_stream_logger()->warn("stt stream: rejected start frame error={}", error.message());
      frame_out = error_frame(error);
      sent = co_await out.send(std::move(frame_out));
      co_return;
    }
  }
  if (!first) co_return;

  // S2 to S5.
  auto params = parse_start_frame(std::move(*first));
  if (!params) {
    stt_stream_logger()->warn("stt stream: rejected start frame error={}", params.error().message());
    frame_out = error_frame(params.error());
    sent = co_await out.send(std::move(frame_out));
    co_return;
  }
  if (!*params) co_return;
  auto valid = validate_config(config);
  if (!valid) {
    frame_out = error_frame(valid.error());
    sent = co_await out.send(std::move(frame_out));
    co_return;
  }
  std::optional<std::string> language = config_language(config);
  // The configured language wins and the hint only fills a gap: with "de" configured and "en"
  // hinted the session uses "de"; with a blank setting and the hint " en " it uses "en".
  if (!language && (*params)->language_hint) {
    const auto trimmed = common::trim_white_space(*(*params)->language_hint);
    if (!trimmed.empty()) language = std::string(trimmed);
  }

  // S6: connect, while watching for the client to leave.
  ConnectOutcome connected;
  auto connecting = session_connect(factory, config, (*params)->sample_rate, language, connected);
  (void)co_await common::async::unless_stopped(std::move(connecting), client_gone);
  if (!connected) co_return;  // the client left first; the attempt was dropped
  if (!*connected) {
    stt_stream_logger()->warn("stt stream: upstream connect failed error={}", connected->error().message());
    frame_out = error_frame(connected->error());
    sent = co_await out.send(std::move(frame_out));
    co_return;
  }
  // The first star opens the optional and the second the expected, both checked above. The session
  // now owns the stream, which is destroyed at whichever co_return ends it.
  std::unique_ptr<UpstreamStream> stream = std::move(**connected);
  connected.reset();

  // S7.
  shell_api::SttStreamReady ready;
  frame_out = ready;
  sent = co_await out.send(std::move(frame_out));
  if (!sent) co_return;

  // S8: the relay loop.
  bool stop_requested = false;
  // One action ends a pass, so a fixed reading order would let a busy side starve the other: with
  // the client always first, steady audio could hold back the transcripts. The coin picks the
  // first side anew on each pass.
  std::minstd_rand coin(std::random_device{}());
  common::async::Alarm silence(nullptr);
  for (;;) {
    if (client_gone->is_set()) co_return;
    // Both epochs are taken before either side is read, for the same reason as in the start wait:
    // whatever arrives during the pass must end the wait at its bottom.
    const auto client_seen = clients.waits().epoch();
    const auto upstream_seen = stream->arrivals().epoch();
    const bool client_first = (coin() & 1U) != 0;
    bool acted = false;
    // With client_first true, turn 0 reads the client and turn 1 the upstream; with false it is
    // the other way round. A `continue` in the body goes to the next turn, which the condition
    // refuses once `acted` is set.
    for (int turn = 0; turn < 2 && !acted; ++turn) {
      if ((turn == 0) == client_first) {
        auto frame = clients.try_recv();
        // An ended channel is turned into a Closed frame, so a client that vanished and one that
        // closed take the same exit.
        if (!frame && clients.ended()) frame = ClientFrame{ClientFrame::Kind::Closed, {}};
        if (!frame) continue;
        acted = true;
        if (frame->kind == ClientFrame::Kind::Closed) co_return;
        // After the stop, client frames are read only to notice a close.
        if (stop_requested) continue;
        if (frame->kind == ClientFrame::Kind::Binary) {
          std::expected<void, SttError> relayed;
          relayed = co_await stream->send_audio(std::move(frame->data));
          if (!relayed) {
            frame_out = error_frame(relayed.error());
            sent = co_await out.send(std::move(frame_out));
            co_return;
          }
          continue;
        }
        auto message = common::record::read_text<shell_api::SttStreamClientMessage>(frame->data);
        // A stop is the only text frame accepted here. Unreadable text and a second start both
        // fall through to the protocol error.
        if (message && std::holds_alternative<shell_api::SttStreamStop>(*message)) {
          std::expected<void, SttError> finished;
          finished = co_await stream->finish();
          if (!finished) {
            frame_out = error_frame(finished.error());
            sent = co_await out.send(std::move(frame_out));
            co_return;
          }
          stop_requested = true;
          // The silence limit starts at the stop and is pushed back by each partial or final after
          // it. With a limit of 5 s, a stop at 0 s and a partial at 3 s, it runs out at 8 s.
          // Frames that poll_event swallows do not extend it.
          silence.set(executor, std::chrono::steady_clock::now() + limits.finish_silence);
          continue;
        }
        const auto error = SttError::protocol("unexpected control frame mid-session");
        stt_stream_logger()->warn("stt stream: protocol violation error={}", error.message());
        frame_out = error_frame(error);
        sent = co_await out.send(std::move(frame_out));
        co_return;
      }
      std::optional<UpstreamItem> item;
      item = co_await stream->poll_event();
      if (!item) continue;
      acted = true;
      if (!*item) {
        stt_stream_logger()->warn("stt stream: upstream error error={}", item->error().message());
        frame_out = error_frame(item->error());
        sent = co_await out.send(std::move(frame_out));
        co_return;
      }
      auto& event = **item;
      if (event.kind == UpstreamEvent::Kind::Closed) {
        // The same Closed event has two meanings: after a stop it completes the session, before
        // one it is a failure.
        if (stop_requested) {
          shell_api::SttStreamDone done;
          frame_out = done;
          sent = co_await out.send(std::move(frame_out));
          co_return;
        }
        const auto error = SttError::request_failed("upstream closed unexpectedly");
        stt_stream_logger()->warn("stt stream: upstream closed before stop error={}", error.message());
        frame_out = error_frame(error);
        sent = co_await out.send(std::move(frame_out));
        co_return;
      }
      if (stop_requested) silence.set(executor, std::chrono::steady_clock::now() + limits.finish_silence);
      SttStreamServerMessage message;
      if (event.kind == UpstreamEvent::Kind::Partial) {
        message = shell_api::SttStreamPartial{std::move(event.text)};
      } else {
        message = shell_api::SttStreamFinal{std::move(event.text)};
      }
      sent = co_await out.send(std::move(message));
      if (!sent) co_return;
    }
    // After an action both sides are read again before waiting. More may be queued already, and
    // the OpenAI stream closes its socket on the poll after the last transcript, with no new
    // arrival to wake the loop for it.
    if (acted) continue;
    if (!stop_requested) {
      (void)co_await common::async::wait_either(clients.waits(), client_seen, stream->arrivals(),
                                                upstream_seen);
      continue;
    }
    std::size_t woke = 0;
    woke = co_await common::async::wait_any(clients.waits(), client_seen, stream->arrivals(), upstream_seen,
                                            silence.waits(), silence.seen());
    // Index 2 is the silence alarm. The other two only mean that a side has news, and the next
    // pass reads it.
    if (woke == 2) {
      const auto error = SttError::request_failed("upstream sent nothing for " +
                                                  seconds_text(limits.finish_silence) + " after stop");
      stt_stream_logger()->warn("stt stream: upstream error error={}", error.message());
      frame_out = error_frame(error);
      sent = co_await out.send(std::move(frame_out));
      co_return;
    }
  }
}

}  // namespace mirbex::shell
