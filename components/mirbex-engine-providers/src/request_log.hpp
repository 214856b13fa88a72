#pragma once
// The debug record of an outgoing provider request: its body, indented; the
// headers (keys, tokens) are never logged.

#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_types/llm.hpp"

namespace mirbex::engine_providers::detail {

// Logs "outgoing request" with the body when debug logging is on; the
// indented text is only built then, and text that is not UTF-8 is replaced.
void log_outgoing_request(const Json& body);

// Logs the body (as log_outgoing_request does) and returns its text, letting
// go of the request and the body on return. The request copies the whole
// history and the body holds it once more: kept in a provider's frame to its
// end, both would be freed once the answer's head has come, in front of the
// answer's first event, which would wait for it (half a millisecond and
// more with a long conversation).
std::string outgoing_text(engine_types::LlmRequest request, Json body);

}  // namespace mirbex::engine_providers::detail
