#pragma once
// What the two one-shot provider calls share: the exchange with the
// provider through the one HttpClient, its failure texts and small header
// helpers.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/shell/error.hpp"

namespace mirbex::shell::stt_http {

// type "/" subtype, both HTTP tokens.
bool is_mime_type(std::string_view text);
// A value inside a quoted header parameter: '"', CR and LF percent-encoded.
std::string quoted_header_value(std::string_view text);
// A byte that may not stand in a header value (controls but the tab).
bool has_control_character(std::string_view text);
// "401 Unauthorized".
std::string status_text(int status);
// Sends `request` (under kOneShotLimit) and gives the JSON answer, or the
// RequestFailed of `provider` ("OpenAI", "Deepgram").
boost::asio::awaitable<std::expected<Json, SttError>> exchange(std::shared_ptr<http::HttpClient> client,
                                                               http::ClientRequest request,
                                                               std::string provider);

}  // namespace mirbex::shell::stt_http
