#pragma once
// One call of a platform's open API through the process's HTTP client: the
// request is sent, the whole body read whatever the status (both platforms
// answer errors with JSON bodies), with the two stages of failure kept apart
// for the callers' messages.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "mirbex/http/client.hpp"

namespace mirbex::channel::plugins {

// Whole-call limit of every platform API call.
inline constexpr std::chrono::seconds kPlatformCallTimeout{30};
// The largest reply body read.
inline constexpr std::size_t kPlatformBodyLimit = std::size_t{1} << 20;

struct PlatformReply {
  int status = 0;
  std::string body;
};

struct PlatformCallError {
  bool sent = false;  // false: the request failed; true: reading the body did
  std::string text;   // req_err_text of the client error (no URL)
};

// POST/PUT/PATCH with a JSON body (empty `body`: GET without one).
boost::asio::awaitable<std::expected<PlatformReply, PlatformCallError>> platform_call(
    std::shared_ptr<http::HttpClient> client, http::ClientRequest request);

// Whether a reply body says the access token was refused as invalid or
// expired (the cached token must then be dropped).
bool says_token_invalid(const std::string& body);

}  // namespace mirbex::channel::plugins

namespace mirbex::channel::plugins {
// The class of a JSON reading failure of `body`: "Eof" (cut short or empty),
// "Syntax" (not JSON) or "Data" (JSON of the wrong shape).
const char* json_error_class(const std::string& body);
}  // namespace mirbex::channel::plugins
