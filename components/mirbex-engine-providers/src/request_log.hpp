#pragma once
// The debug record of an outgoing provider request: its body, indented; the
// headers (keys, tokens) are never logged.

#include "mirbex/common/json.hpp"

namespace mirbex::engine_providers::detail {

// Logs "outgoing request" with the body when debug logging is on; the
// indented text is only built then, and text that is not UTF-8 is replaced.
void log_outgoing_request(const Json& body);

}  // namespace mirbex::engine_providers::detail
