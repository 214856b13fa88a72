#pragma once
// Turning what an agent wrote on its standard error into one short error line
// for the user. Agents often fail a turn without a protocol error and explain
// themselves only there (a usage limit, a rejected key, a network failure).

#include <optional>
#include <string>
#include <string_view>

namespace mirbex::ai_agent::manager::acp {

// The text without CSI control sequences (ESC "[" ... up to the first ASCII
// letter; an unterminated one removes the rest of the text). Any other ESC is
// kept.
std::string strip_ansi(std::string_view text);

// True when the (lower-case) text holds one of the keywords that mark an
// error worth showing: usage or rate limits, quotas, billing, keys, network.
bool matches_allowlist(std::string_view text);

// The line to show, at most 240 characters ("…" ends a cut line): the last
// line holding "error" and a keyword, else the last line holding a keyword;
// of it, the text after its last ": ". None when no line qualifies.
std::optional<std::string> extract_error_message(std::string_view stderr_text);

}  // namespace mirbex::ai_agent::manager::acp
