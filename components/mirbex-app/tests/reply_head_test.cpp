// The bytes of the server's reply heads as a client reads them off the
// socket, through every global layer of the mode: the status line, each
// field's name, value and place, byte for byte. Only the Date and a new
// CSRF cookie's token differ from one reply to the next; they are checked
// for their form and replaced by markers before the comparison.

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "commands/cmd_server.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "services/local_guard.hpp"

namespace asio = boost::asio;
using mirbex::app::AppConfig;
using mirbex::app::LocalToken;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::Connection;

namespace {

constexpr std::string_view kCookieStart = "Set-Cookie: mirbex-csrf-token=";
constexpr std::string_view kDateStart = "Date: ";
const std::string kHeadsToken(40, 'k');
const std::string kUiOrigin = "http://localhost:5173";

struct RawReply {
  std::string head;  // up to and with the blank line
  std::string body;
};

// Sends `request` as it is and reads one reply: its head, then as many
// bytes as its Content-Length gives (none for a reply to HEAD).
RawReply exchange(Connection& connection, const std::string& request, bool head_request) {
  connection.write_raw(request);
  std::string buffer;
  const std::size_t end = asio::read_until(connection.socket(), asio::dynamic_buffer(buffer), "\r\n\r\n");
  RawReply reply{buffer.substr(0, end), buffer.substr(end)};
  const auto length_at = reply.head.find("Content-Length: ");
  std::size_t length = 0;
  if (length_at != std::string::npos && !head_request)
    length =
        std::stoul(reply.head.substr(length_at + 16, reply.head.find("\r\n", length_at) - length_at - 16));
  if (reply.body.size() < length)
    asio::read(connection.socket(), asio::dynamic_buffer(reply.body),
               asio::transfer_exactly(length - reply.body.size()));
  return reply;
}

bool is_http_date(std::string_view text) {
  // "Mon, 04 Jan 2027 03:03:11 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || !text.ends_with(" GMT")) return false;
  for (const std::size_t digit : {5u, 6u, 12u, 13u, 14u, 15u, 17u, 18u, 20u, 21u, 23u, 24u})
    if (!std::isdigit(static_cast<unsigned char>(text[digit]))) return false;
  return text[19] == ':' && text[22] == ':';
}

// The head with its Date value replaced by "<date>" and a CSRF token by
// "<token>", after checking that each has its form; every token it held
// goes into `tokens`.
std::string marked(std::string head, std::vector<std::string>& tokens) {
  const auto date = head.find(std::string("\r\n") + std::string(kDateStart));
  EXPECT_NE(date, std::string::npos) << head;
  if (date != std::string::npos) {
    const auto from = date + 2 + kDateStart.size();
    const auto to = head.find("\r\n", from);
    EXPECT_TRUE(is_http_date(head.substr(from, to - from))) << head;
    head.replace(from, to - from, "<date>");
  }
  for (auto at = head.find(kCookieStart); at != std::string::npos; at = head.find(kCookieStart, at + 1)) {
    const auto from = at + kCookieStart.size();
    const auto token = head.substr(from, 64);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << head;
    EXPECT_EQ(head.substr(from + 64, 1), ";") << head;
    tokens.push_back(token);
    head.replace(from, 64, "<token>");
  }
  return head;
}

struct Case {
  const char* name;
  std::string request;
  std::string head;  // with the markers
  std::string body;  // empty: not compared
};

void expect_heads(std::uint16_t port, const std::vector<Case>& cases) {
  std::vector<std::string> tokens;
  Connection connection(port);
  // Twice over one kept-alive connection: the second round's replies are
  // made with what the first left behind.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const bool head_request = c.request.starts_with("HEAD ");
      const RawReply reply = exchange(connection, c.request, head_request);
      EXPECT_EQ(marked(reply.head, tokens), c.head);
      if (!c.body.empty()) {
        EXPECT_EQ(reply.body, c.body);
      }
    }
  }
  // Each cookie carries a token of its own.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
}

const std::string kSecurityFields =
    "X-Frame-Options: DENY\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-XSS-Protection: 1; mode=block\r\n"
    "Referrer-Policy: strict-origin-when-cross-origin\r\n";
const std::string kCookieField =
    "Set-Cookie: mirbex-csrf-token=<token>; Path=/; SameSite=Lax; Max-Age=2592000\r\n";
const std::string kNotFound = R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})";
const std::string kCsrfRefused =
    R"({"success":false,"error":"CSRF token validation failed","code":"CSRF_INVALID"})";

std::string health_body() {
  return std::string(R"({"status":"ok","version":")") + mirbex::app::version() + R"(","build_time":")" +
         mirbex::app::build_time() + R"("})";
}

std::string length_field(std::size_t length) { return "Content-Length: " + std::to_string(length) + "\r\n"; }

TEST(ReplyHead, NormalModeHeadsAreTheSameByteForByte) {
  InProcessServer server;
  const std::string health = health_body();
  const std::string cookie = "Cookie: mirbex-csrf-token=" + std::string(64, 'a') + "\r\n";
  expect_heads(
      server.port(),
      {
          {"health without a cookie", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
           "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + kCookieField + kSecurityFields +
               "Date: <date>\r\n" + length_field(health.size()) + "\r\n",
           health},
          {"health with its cookie", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n",
           "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + kSecurityFields + "Date: <date>\r\n" +
               length_field(health.size()) + "\r\n",
           health},
          {"HEAD of health, HTTP/1.0 kept alive", "HEAD /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
           "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\n" + kCookieField + kSecurityFields +
               "Date: <date>\r\n" + length_field(health.size()) + "Connection: keep-alive\r\n\r\n",
           ""},
          {"no route", "GET /no/such/route HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
           "HTTP/1.1 404 Not Found\r\n" + kCookieField + kSecurityFields +
               "content-type: application/json\r\nDate: <date>\r\n" + length_field(kNotFound.size()) + "\r\n",
           kNotFound},
          {"a state-changing request without its token",
           "POST /api/auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
           "HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\n" + kSecurityFields +
               "Date: <date>\r\n" + length_field(kCsrfRefused.size()) + "\r\n",
           kCsrfRefused},
      });
}

TEST(ReplyHead, LocalModeHeadsAreTheSameByteForByte) {
  InProcessServer server([](AppConfig& config) {
    config.local = true;
    config.local_token = LocalToken::create(kHeadsToken);
    config.local_ui_origins = {kUiOrigin};
  });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string health = R"({"status":"ok"})";
  const std::string vary = "vary: origin, access-control-request-method, access-control-request-headers\r\n";
  expect_heads(server.port(),
               {
                   {"health", "GET /health HTTP/1.1\r\n" + host + "\r\n",
                    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + kSecurityFields +
                        "cross-origin-resource-policy: same-origin\r\n" + vary + "Date: <date>\r\n" +
                        length_field(health.size()) + "\r\n",
                    health},
                   {"health from the interface's origin",
                    "GET /health HTTP/1.1\r\n" + host + "Origin: " + kUiOrigin +
                        "\r\nx-mirbex-local-token: " + kHeadsToken + "\r\n\r\n",
                    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + kSecurityFields +
                        "access-control-allow-origin: " + kUiOrigin + "\r\n" + vary + "Date: <date>\r\n" +
                        length_field(health.size()) + "\r\n",
                    health},
                   {"a preflight", "OPTIONS /api/x HTTP/1.1\r\n" + host + "Origin: " + kUiOrigin + "\r\n\r\n",
                    "HTTP/1.1 200 OK\r\naccess-control-allow-origin: " + kUiOrigin +
                        "\r\naccess-control-allow-methods: GET,POST,PUT,PATCH,DELETE,OPTIONS\r\n"
                        "access-control-allow-headers: *\r\n" +
                        vary + "Date: <date>\r\nContent-Length: 0\r\n\r\n",
                    ""},
               });
}

}  // namespace
