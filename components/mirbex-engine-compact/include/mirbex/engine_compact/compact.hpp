#pragma once
// Shrinks a tool result before it goes back to the model, at the configured
// level: terminal clean-up (`safe`), then folding of repeated lines and a
// shorter layout of JSON (`full`); and, when switched on, the tabular TOON
// form of the first uniform JSON array. Every function takes a text and
// returns a new one; none fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_config/compact.hpp"

namespace mirbex::engine_compact {

using engine_config::CompactionLevel;

// off: unchanged; safe: sanitize; full: sanitize, fold_repeated_lines,
// compact_json.
std::string compact_output(std::string_view text, CompactionLevel level);

// strip_ansi, collapse_cr_lines, trim_trailing_whitespace, merge_blank_lines.
std::string sanitize(std::string_view text);
// Removes ESC "[" digits-and-semicolons letter sequences.
std::string strip_ansi(std::string_view text);
// Keeps of each line what its last carriage return left visible; a carriage
// return that ends the line (CRLF text) is only a line end.
std::string collapse_cr_lines(std::string_view text);
std::string trim_trailing_whitespace(std::string_view text);
// Runs of blank lines become one empty line.
std::string merge_blank_lines(std::string_view text);

// Runs of three or more similar lines become the first, a marker and the last.
std::string fold_repeated_lines(std::string_view text);

// The text's JSON part laid out by format_value when that is shorter.
std::string compact_json(std::string_view text);
// Compact when at most 80 bytes, else broken up one level at a time.
std::string format_value(const Json& value, std::size_t depth);

// The first JSON array of the text re-encoded as a TOON table when it is
// tabular; otherwise an unchanged copy.
std::string compact_output_toon(std::string_view text);
std::string try_toon_encode(std::string_view text);
std::optional<std::string> toon_encode_array(const Json& value);
std::string format_toon_value(const Json& value);

}  // namespace mirbex::engine_compact
