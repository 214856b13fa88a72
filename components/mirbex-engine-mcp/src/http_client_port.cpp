/*
 * Puts the HTTP client behind the port interface that the MCP transports call. A request is
 * rebuilt as the client's own request type and sent, and its response comes back inside an adapter
 * that owns it, so the body can be pulled chunk by chunk after the send has returned. Failures of
 * both steps are reduced to plain strings, which the transports wrap in their own error text.
 */
#include "mirbex/engine_mcp/http_client_port.hpp"

#include "mirbex/http/client.hpp"
#include "mirbex/http/response.hpp"

namespace mirbex::engine_mcp {

namespace {

// Streams and tool calls may be quiet for long: a day stands for no limit.
constexpr auto kQuietLimit = std::chrono::hours(24);

class ClientResponseAdapter final : public McpHttpResponse {
 public:
  explicit ClientResponseAdapter(http::ClientResponse response) : response_(std::move(response)) {}
  int status() const override { return response_.status(); }
  std::string reason() const override { return std::string(http::reason_phrase(response_.status())); }
  std::optional<std::string> header(std::string_view name) const override {
    const auto value = response_.headers().get(name);
    if (!value.has_value()) return std::nullopt;
    return std::string(*value);
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    auto chunk = co_await response_.next_chunk();
    if (!chunk.has_value()) co_return std::unexpected(chunk.error().message);
    // The client's empty chunk is read as the end of the body and becomes an empty optional inside
    // a successful result. Callers therefore test the outer result for an error first, then the
    // inner one for the end.
    if (chunk->empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{std::move(*chunk)};
  }

 private:
  http::ClientResponse response_;
};

class HttpClientPort final : public McpHttpPort {
 public:
  explicit HttpClientPort(std::shared_ptr<http::HttpClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<std::expected<std::unique_ptr<McpHttpResponse>, std::string>> send(
      McpHttpRequest request) override {
    http::ClientRequest out;
    out.method = std::move(request.method);
    out.url = std::move(request.url);
    for (auto& [name, value] : request.headers) out.headers.add(std::move(name), std::move(value));
    out.body = std::move(request.body);
    out.idle_timeout = kQuietLimit;
    auto response = co_await client_->send(std::move(out));
    // Falls back to the name of the error kind, so that the caller's message does not end in
    // nothing.
    if (!response.has_value()) {
      co_return std::unexpected(response.error().message.empty()
                                    ? std::string(http::client_error_kind_name(response.error().kind))
                                    : response.error().message);
    }
    // The status is not judged here: a 404 is a successful send, and the caller checks the range.
    co_return std::make_unique<ClientResponseAdapter>(std::move(*response));
  }

 private:
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace

std::shared_ptr<McpHttpPort> make_http_client_port(std::shared_ptr<http::HttpClient> client) {
  return std::make_shared<HttpClientPort>(std::move(client));
}

}  // namespace mirbex::engine_mcp
