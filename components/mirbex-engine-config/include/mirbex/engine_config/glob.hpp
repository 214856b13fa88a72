#pragma once
// Shell-style wildcard patterns matched against a whole text, case-sensitively:
// `?` one character, `*` any sequence (across "/" too), `**` as a whole path
// component any sequence of components (none included), `[...]` and `[!...]`
// sets with `a-z` ranges. A `]` first in a set belongs to it; `-` first or
// last is literal.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::engine_config::glob {

class Pattern {
 public:
  // None when the pattern is not valid (an unclosed `[`, three stars in a
  // row, `**` beside other characters of its component).
  static std::optional<Pattern> parse(std::string_view pattern);
  // The same, with the reason when the pattern is not valid.
  static std::expected<Pattern, std::string> compile(std::string_view pattern);

  bool matches(std::string_view text) const;

  struct Token;

 private:
  std::vector<Token> tokens_;
};

struct Pattern::Token {
  enum class Kind { Char, AnyChar, AnySequence, AnyComponents, Set, NotSet };
  Kind kind = Kind::Char;
  char32_t ch = 0;
  // Sets: inclusive ranges (a single character is a range of one).
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

}  // namespace mirbex::engine_config::glob
