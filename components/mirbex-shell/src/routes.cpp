#include "mirbex/shell/routes.hpp"

#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "mirbex/api_types/response.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace mirbex::shell {

namespace {

namespace api = api_types::shell;
using http::Result;
using http::RouteContext;
using State = const ShellRouterState&;

// What a shell operation answers: {"success":true}, or its error. A
// refusal of the opener (an executable, a desktop launcher) keeps its
// reason: 403 FORBIDDEN with the refusal's own text, where the plain
// variant would say only "Forbidden.".
// A launcher of the system's that is not installed is 503
// SERVICE_UNAVAILABLE naming it ("launcher not installed: xdg-open"): the
// request was sound, this machine cannot serve it. A launch that failed (a
// launcher or a document's application that did not start) is 500
// INTERNAL_ERROR naming why ("command failed: ..."), where the plain
// variant would say only "Internal server error.".
Result<http::Response> shell_reply(std::expected<void, common::ApiError> done) {
  if (done) return http::ok_json(R"({"success":true})");
  if (is_launcher_missing(done.error())) {
    common::ErrorBody body{done.error().text(), "SERVICE_UNAVAILABLE", std::nullopt};
    return http::json_reply(503, body.to_text());
  }
  if (is_launch_failure(done.error())) {
    common::ErrorBody body{done.error().text(), std::string(done.error().code()), std::nullopt};
    return http::json_reply(done.error().status(), body.to_text());
  }
  if (!is_opener_refusal(done.error())) return std::unexpected(std::move(done.error()));
  common::ErrorBody body{done.error().text(), std::string(done.error().code()), std::nullopt};
  return http::json_reply(done.error().status(), body.to_text());
}

asio::awaitable<Result<http::Response>> open_file(State state, RouteContext& ctx, api::OpenFileRequest body) {
  std::expected<void, common::ApiError> done;
  done = co_await state.shell->open_file(std::move(body.file_path), ctx);
  co_return shell_reply(std::move(done));
}

asio::awaitable<Result<http::Response>> show_item_in_folder(State state, RouteContext& ctx,
                                                            api::ShowItemInFolderRequest body) {
  std::expected<void, common::ApiError> done;
  done = co_await state.shell->show_item_in_folder(std::move(body.file_path), ctx);
  co_return shell_reply(std::move(done));
}

asio::awaitable<Result<http::Response>> open_external(State state, RouteContext& /*ctx*/,
                                                      api::OpenExternalRequest body) {
  std::expected<void, common::ApiError> done;
  done = co_await state.shell->open_external(std::move(body.url));
  co_return shell_reply(std::move(done));
}

asio::awaitable<Result<http::Response>> check_tool_installed(State state, RouteContext& /*ctx*/,
                                                             api::CheckToolInstalledRequest body) {
  bool installed = false;
  installed = co_await state.shell->check_tool_installed(body.tool);
  co_return http::ok_json(installed ? R"({"success":true,"data":{"installed":true}})"
                                    : R"({"success":true,"data":{"installed":false}})");
}

asio::awaitable<Result<http::Response>> open_folder_with(State state, RouteContext& ctx,
                                                         api::OpenFolderWithRequest body) {
  std::expected<void, common::ApiError> done;
  done = co_await state.shell->open_folder_with(std::move(body.folder_path), body.tool, ctx);
  co_return shell_reply(std::move(done));
}

// The one-shot route writes its failures itself: success, error (the
// error's display text) and code, without details.
http::Response stt_failure_reply(const common::ApiError& error) {
  std::string body = R"({"success":false,"error":)";
  common::json::write_string(body, error.display());
  body += R"(,"code":)";
  common::json::write_string(body, error.code());
  body += '}';
  return http::json_reply(error.status(), std::move(body));
}

asio::awaitable<http::Response> speech_to_text(State state, http::Request& request, RouteContext& /*ctx*/) {
  auto upload = extract_stt_multipart(request);
  if (!upload) co_return stt_failure_reply(upload.error());
  std::expected<SpeechToTextConfig, common::ApiError> config;
  config = co_await load_stt_config(state.preferences);
  if (!config) co_return stt_failure_reply(config.error());
  std::expected<SpeechToTextResult, SttError> result;
  result = co_await state.stt->transcribe(std::move(*config), std::move(*upload));
  if (!result) {
    auto reply = stt_error_response(result.error());
    co_return http::json_reply(reply.status, std::move(reply.body));
  }
  co_return http::api_reply(api_types::ApiResponse<SpeechToTextResult>::ok(std::move(*result)));
}

// --- the streaming socket ---

asio::awaitable<void> stream_socket_reader(http::WebSocketSession* socket, ClientFrames::Sender frames,
                                           std::shared_ptr<common::async::Event> gone) {
  for (;;) {
    std::expected<http::WsMessage, http::WsError> message;
    message = co_await socket->receive();
    if (!message) {
      gone->set();
      ClientFrame closed;
      (void)co_await frames.send(std::move(closed));
      co_return;
    }
    ClientFrame frame{message->binary ? ClientFrame::Kind::Binary : ClientFrame::Kind::Text,
                      std::move(message->data)};
    bool queued = false;
    queued = co_await frames.send(std::move(frame));
    if (!queued) co_return;
  }
}

asio::awaitable<void> stream_socket_writer(http::WebSocketSession* socket, ServerFrames::Receiver frames) {
  for (;;) {
    std::optional<SttStreamServerMessage> frame;
    frame = co_await frames.recv();
    if (!frame) break;
    std::string text = common::record::write_text(*frame);
    std::expected<void, http::WsError> written;
    written = co_await socket->send_text(std::move(text));
    if (!written) co_return;
  }
  // Every frame is out: the close frame, without a status code.
  co_await socket->close(0);
}

asio::awaitable<void> speech_to_text_stream_socket(ShellRouterState state, http::WebSocketSession* socket) {
  auto executor = co_await asio::this_coro::executor;
  std::expected<SpeechToTextConfig, common::ApiError> config;
  config = co_await load_stt_config(state.preferences);
  if (!config) {
    routes_logger()->error("stt stream: failed to load config error={}", config.error().display());
    std::string text =
        R"({"type":"error","code":"STT_UNKNOWN","msg":"failed to load speech-to-text configuration"})";
    (void)co_await socket->send_text(std::move(text));
    socket->abort();
    co_return;
  }
  auto [client_tx, client_rx] = ClientFrames::make(kStreamQueueCapacity);
  auto [server_tx, server_rx] = ServerFrames::make(kStreamQueueCapacity);
  auto gone = std::make_shared<common::async::Event>();
  auto reader = state.tasks->spawn(executor, stream_socket_reader(socket, std::move(client_tx), gone),
                                   "stt-stream-reader");
  auto writer =
      state.tasks->spawn(executor, stream_socket_writer(socket, std::move(server_rx)), "stt-stream-writer");
  auto session =
      state.tasks->spawn(executor,
                         run_stream_session(std::move(*config), std::move(client_rx), std::move(server_tx),
                                            state.upstreams, gone, state.limits),
                         "stt-stream-session");
  // The session's end closes its queue, so the writer sends what is left and
  // the close frame; then the reader goes, and the socket with it.
  (void)co_await session.join();
  (void)co_await writer.join();
  socket->abort();
  (void)co_await reader.join();
}

asio::awaitable<http::Response> speech_to_text_stream(ShellRouterState state, http::Request& request,
                                                      RouteContext& /*ctx*/) {
  http::WebSocketHandler handler = [state = std::move(state)](http::WebSocketSession& socket) {
    return speech_to_text_stream_socket(state, &socket);
  };
  co_return http::accept_websocket(request, std::move(handler));
}

}  // namespace

void shell_routes(http::StateGroup<ShellRouterState> group) {
  group.post("/api/shell/open-file", open_file)
      .post("/api/shell/show-item-in-folder", show_item_in_folder)
      .post("/api/shell/open-external", open_external)
      .post("/api/shell/check-tool-installed", check_tool_installed)
      .post("/api/shell/open-folder-with", open_folder_with)
      .post("/api/stt", speech_to_text)
      .get("/api/stt/stream", speech_to_text_stream);
}

}  // namespace mirbex::shell
