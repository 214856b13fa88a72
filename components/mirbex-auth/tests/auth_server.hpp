#pragma once
// The authentication routes on a real server over a real SQLite file, with
// the CSRF and security-header layers of normal mode and one protected route.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "mirbex/auth/extract.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/auth/qr_token.hpp"
#include "mirbex/auth/routes.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/sqlite_user.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"

namespace auth_server {

using Headers = std::vector<std::pair<std::string, std::string>>;
using mirbex::http::testing::Reply;

struct Options {
  bool local_mode = false;
  std::vector<std::string> trusted_proxies;
  // The listening address; "::" takes IPv4 clients too (as IPv4-mapped peers).
  std::string listen = "127.0.0.1";
};

class AuthServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Opens the database (kept across restarts) and serves the routes.
  void start(Options options = {});
  void stop();
  // A new server over the same database, secret and revocation file.
  void restart(Options options = {});

  // The system user "admin" with `password` (hashed here).
  void set_admin_password(const std::string& password);
  Reply request(std::string method, std::string target, std::string body = {}, Headers headers = {});
  // POST /login; the token of a success, or nothing.
  std::optional<std::string> login(const std::string& username, const std::string& password,
                                   Headers headers = {});

  mirbex::common::async::Runtime rt{2};
  mirbex::common::testing::TempDir dir;
  std::optional<mirbex::db::Database> db;
  std::shared_ptr<mirbex::db::SqliteUserRepository> users;
  std::shared_ptr<mirbex::auth::JwtService> jwt;
  std::shared_ptr<mirbex::auth::QrTokenStore> qr;
  std::string secret = "test-secret";
  std::unique_ptr<mirbex::http::Server> server;
  unsigned short port = 0;
};

// The value of `name` in the first Set-Cookie header that sets it.
std::optional<std::string> set_cookie(const Reply& reply, std::string_view name);
int set_cookie_count(const Reply& reply);

}  // namespace auth_server
