/*
 * Turns one LlmRequest into a streaming POST to the messages path under the base URL. The JSON
 * body comes from the builders shared by the Anthropic-format clients, with the model name and
 * stream switch added here. The key is checked while the headers are built, so a malformed one
 * ends the call before anything is sent. The finished spec then goes to the retry helpers, which
 * send it and start the task that feeds the returned receiver.
 */
#include "mirbex/engine_providers/anthropic.hpp"

#include "log.hpp"
#include "mirbex/engine_providers/anthropic_shared.hpp"
#include "mirbex/engine_providers/retry.hpp"
#include "request_log.hpp"

namespace mirbex::engine_providers {

namespace asio = boost::asio;

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url,
                                     engine_config::ProviderCompat compat,
                                     std::shared_ptr<http::HttpClient> client, ProviderSettings settings)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      compat_(std::move(compat)),
      client_(std::move(client)),
      settings_(settings) {}

std::expected<http::Headers, ProviderError> AnthropicProvider::build_headers() const {
  if (!anthropic_shared::valid_header_value(api_key_))
    return std::unexpected(
        ProviderError::connection("Invalid x-api-key header: failed to parse header value"));
  http::Headers headers;
  headers.add("x-api-key", api_key_);
  headers.add("anthropic-version", "2023-06-01");
  headers.add("content-type", "application/json");
  // The same flag makes build_common_body add the cache_control marks, so header and body agree.
  if (prompt_caching_) headers.add("anthropic-beta", "prompt-caching-2024-07-31");
  return headers;
}

Json AnthropicProvider::build_body(const LlmRequest& request) const {
  // The last argument leaves the tools' input schemas unsanitized.
  Json body = anthropic_shared::build_common_body(request, compat_, prompt_caching_, false);
  body["model"] = request.model;
  body["stream"] = true;
  return body;
}

asio::awaitable<std::expected<EventReceiver, ProviderError>> AnthropicProvider::stream(LlmRequest request) {
  retry::RequestSpec spec;
  spec.url = base_url_ + "/v1/messages";
  // Built first, because the next line moves from the request.
  Json body = build_body(request);
  spec.body = detail::outgoing_text(std::move(request), std::move(body));
  auto headers = build_headers();
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  spec.headers = std::move(*headers);
  co_return co_await retry::send_first_and_stream(client_, std::move(spec), settings_,
                                                  StreamFormat::AnthropicSse);
}

}  // namespace mirbex::engine_providers
