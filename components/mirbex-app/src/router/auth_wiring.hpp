#pragma once
// The session services of the server (signing secret, revocation list,
// cookie settings, QR tokens, WebSocket client registry) and the slots of the
// route tree they fill: security headers, CSRF, authentication, the
// authentication routes and "/ws" over the client registry.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "bootstrap/bootstrap_error.hpp"
#include "router/create_router.hpp"

namespace mirbex::db {
class Database;
}

namespace mirbex::app {

// Signs sessions with `secret` (the service container's: the launch value,
// else the one stored on the system user, else a new one it stored). Revoked
// sessions are kept in "<data_dir>/revoked-sessions"; a file there that
// cannot be read (a link in its place, say) fails with stage
// "data.revoked_sessions". Uses deps.local_mode, so it runs after that is set.
boost::asio::awaitable<std::expected<void, BootstrapError>> wire_authentication(
    RouterDeps& deps, const db::Database& db, std::string secret, const std::filesystem::path& data_dir);

}  // namespace mirbex::app
