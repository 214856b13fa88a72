#pragma once
// Decoding a body that arrives in pieces as one UTF-8 text: a character whose
// bytes are split across pieces is decoded whole; invalid sequences become
// U+FFFD.

#include <string>
#include <string_view>

namespace mirbex::engine_providers::detail {

// Appends the decodable text of `pending` + `bytes` to `out`; keeps in
// `pending` the bytes of a sequence that may still be completed.
void decode_utf8_piece(std::string& pending, std::string_view bytes, std::string& out);

}  // namespace mirbex::engine_providers::detail
