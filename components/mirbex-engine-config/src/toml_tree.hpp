#pragma once
// TOML text as the located tree that the record reader reads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/record.hpp"

namespace mirbex::engine_config::toml_tree {

struct ParseFailure {
  std::optional<std::size_t> offset;  // byte offset in the text, when known
};

// Parses `text` into `out`: tables become objects (members in text order),
// arrays arrays, and every node carries the byte offset where it starts, as
// the record reader expects (a failure names the start of the value).
// Date-times become one-member objects, so that no field reads them.
std::optional<ParseFailure> parse(std::string_view text, common::record::detail::Node& out);

// The 1-based line and column (counted in characters) of a byte offset;
// none when it lies beyond the text or inside a character.
struct LineColumn {
  std::size_t line;
  std::size_t column;
};
std::optional<LineColumn> line_column(std::string_view text, std::size_t offset);

}  // namespace mirbex::engine_config::toml_tree
