/*
 * Builds the session services around one signing secret and stores them in the slots of
 * RouterDeps. The JWT service, with its revocation file, comes first because the authentication
 * layer, the authentication routes and the "/ws" token check share it. One client registry serves
 * both the socket endpoint and the event broadcaster, so events reach the clients that connected
 * through "/ws".
 */
#include "router/auth_wiring.hpp"

#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "mirbex/auth/extract.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/auth/qr_token.hpp"
#include "mirbex/auth/routes.hpp"
#include "mirbex/db/repository/sqlite_user.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"
#include "router/event_bridge.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

// The client registry as the event bridge sees it.
class RegistryBroadcaster final : public WsClientBroadcaster {
 public:
  explicit RegistryBroadcaster(std::shared_ptr<realtime::WebSocketManager> manager)
      : manager_(std::move(manager)) {}
  void broadcast_all(const api_types::WebSocketMessage& message) override {
    manager_->broadcast_all(message);
  }

 private:
  std::shared_ptr<realtime::WebSocketManager> manager_;
};

}  // namespace

asio::awaitable<std::expected<void, BootstrapError>> wire_authentication(
    RouterDeps& deps, const db::Database& db, std::string secret, const std::filesystem::path& data_dir) {
  // Taken here because the auth_routes slot is a plain function, called later, and cannot await
  // the executor itself.
  auto executor = co_await asio::this_coro::executor;
  auto users = std::make_shared<db::SqliteUserRepository>(db);
  const auto revocation_file = data_dir / "revoked-sessions";
  auto loaded = auth::JwtService::with_revocation_file(std::move(secret), revocation_file);
  // No slot of deps has been filled yet, so a failure leaves deps as it was.
  if (!loaded) {
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::DataInitFailed, "data.revoked_sessions",
                                             "failed to initialize application data")
                                  .with_field("path", revocation_file.string())
                                  .with_source(std::move(loaded.error())));
  }
  auto jwt = std::move(*loaded);
  auto cookies = std::make_shared<const auth::CookieConfig>(auth::CookieConfig::from_env());
  auto qr = std::make_shared<auth::QrTokenStore>();
  // Copied so that the stored lambda holds a value and not a reference into deps.
  const bool local_mode = deps.local_mode;

  deps.layers.security_headers = auth::security_headers_layer();
  deps.layers.csrf = auth::csrf_layer(cookies);
  // A factory, not a layer: each call makes a new layer over the same JWT service and user
  // repository.
  deps.layers.authentication = [jwt, users, local_mode] {
    return auth::auth_layer({jwt, users, local_mode});
  };
  auth::AuthRouterState state{jwt, users, cookies, qr, local_mode, nullptr};
  deps.auth_routes = [state, executor](http::Router& router) { auth::auth_routes(router, state, executor); };

  auto manager = std::make_shared<realtime::WebSocketManager>();
  auto ws = std::make_shared<realtime::WsHandlerState>();
  ws->manager = manager;
  ws->router = std::make_shared<realtime::NoopMessageRouter>();
  if (local_mode) {
    // The local guard has admitted the upgrade with the per-launch token.
    ws->token_extractor = [](const http::Headers&) { return std::optional<std::string>("local"); };
    ws->token_validator = [](const std::string&) { return true; };
    ws->recheck_interval = std::chrono::milliseconds(0);
  } else {
    ws->token_extractor = auth::extract_token_from_ws_headers;
    // Asks the JWT service at each call and remembers no answer, so a token that stops verifying
    // is refused the next time it is checked.
    ws->token_validator = [jwt](const std::string& token) { return jwt->verify(token).has_value(); };
    // Browsers can send cookies with a WebSocket handshake started by another site, and CORS does
    // not govern that handshake.
    ws->same_origin_only = true;
  }
  deps.ws_state = std::move(ws);
  // The last use of the local pointer; ws_state holds its own reference to the same registry.
  deps.ws_clients = std::make_shared<RegistryBroadcaster>(std::move(manager));
  co_return std::expected<void, BootstrapError>{};
}

}  // namespace mirbex::app
