#pragma once
// Checks of request heads that Beast's parser leaves to the server.

#include <string_view>

namespace mirbex::http::detail {

// True when the last transfer coding of a Transfer-Encoding value is
// "chunked" (any case); a body with another final coding has no length the
// server can find.
bool last_coding_is_chunked(std::string_view transfer_encoding);

// True for a Sec-WebSocket-Key that is the base64 form of 16 bytes.
bool is_websocket_key(std::string_view key);

}  // namespace mirbex::http::detail
