/*
 * Compiles glob patterns into a list of tokens and matches whole texts against it.
 * Pattern::compile reports a syntax error with its position, and parse is the same without the
 * reason. Pattern and text are both decoded first, so "?" or a set takes one code point and not
 * one byte. matches then starts a Matcher at the first token and position, which recurses only at
 * wildcards and keeps its table of failures for that one call. "*" and "?" match a "/" like any
 * other character.
 */
#include "mirbex/engine_config/glob.hpp"

#include <cstddef>
#include <cstdint>

#include "mirbex/common/text.hpp"

namespace mirbex::engine_config::glob {

namespace {

using Token = Pattern::Token;

// Both bounds belong to the range.
bool in_set(const Token& t, char32_t c) {
  for (const auto& [lo, hi] : t.ranges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// Whether tokens[ti..] match text[pos..]. `failed` remembers the pairs that
// did not match, so that patterns with many stars stay polynomial.
struct Matcher {
  const std::vector<Token>& tokens;
  const std::u32string& text;
  std::vector<bool> failed;

  bool from(std::size_t ti, std::size_t pos) {
    // Rows are text.size() + 1 wide because pos may equal the text length. With a text of 4
    // characters, ti 2 and pos 3 give 2 * 5 + 3 = 13.
    const std::size_t key = ti * (text.size() + 1) + pos;
    if (failed[key]) return false;
    const bool ok = step(ti, pos);
    // Only failures need remembering: the first success ends the whole search.
    if (!ok) failed[key] = true;
    return ok;
  }

  bool step(std::size_t ti, std::size_t pos);
};

bool Matcher::step(std::size_t ti, std::size_t pos) {
  while (ti < tokens.size()) {
    const Token& t = tokens[ti];
    switch (t.kind) {
      case Token::Kind::AnySequence:
        // Tries the empty run first and the whole rest of the text last, hence the "<=".
        for (std::size_t p = pos; p <= text.size(); ++p) {
          if (from(ti + 1, p)) return true;
        }
        return false;
      case Token::Kind::AnyComponents:
        // None, or any run of text that ends just after a "/" (or, at the end
        // of the pattern, any run at all).
        if (ti + 1 == tokens.size()) return true;
        if (from(ti + 1, pos)) return true;
        for (std::size_t p = pos; p < text.size(); ++p) {
          if (text[p] == U'/' && from(ti + 1, p + 1)) return true;
        }
        return false;
      case Token::Kind::AnyChar:
        if (pos >= text.size()) return false;
        break;
      case Token::Kind::Char:
        if (pos >= text.size() || text[pos] != t.ch) return false;
        break;
      case Token::Kind::Set:
        if (pos >= text.size() || !in_set(t, text[pos])) return false;
        break;
      case Token::Kind::NotSet:
        if (pos >= text.size() || in_set(t, text[pos])) return false;
        break;
    }
    // Reached only by the tokens that take exactly one character; the two wildcards return from
    // inside the switch.
    ++ti;
    ++pos;
  }
  // Tokens used up before the end of the text are no match, so "a" does not match "ab".
  return pos == text.size();
}

}  // namespace

std::optional<Pattern> Pattern::parse(std::string_view pattern) {
  auto compiled = compile(pattern);
  if (!compiled.has_value()) return std::nullopt;
  return std::move(*compiled);
}

std::expected<Pattern, std::string> Pattern::compile(std::string_view pattern) {
  const std::u32string p = common::text::utf8_code_points(pattern);
  Pattern out;
  std::size_t i = 0;
  while (i < p.size()) {
    const char32_t c = p[i];
    if (c == U'?') {
      out.tokens_.push_back({Token::Kind::AnyChar});
      ++i;
    } else if (c == U'*') {
      std::size_t stars = 0;
      while (i + stars < p.size() && p[i + stars] == U'*') ++stars;
      if (stars > 2)
        return std::unexpected("Pattern syntax error near position " + std::to_string(i) +
                               ": wildcards are either regular `*` or recursive `**`");
      if (stars == 1) {
        out.tokens_.push_back({Token::Kind::AnySequence});
        ++i;
        continue;
      }
      // "**" must be a whole path component; a "/" after it belongs to it.
      const bool starts_component = i == 0 || p[i - 1] == U'/';
      const std::size_t after = i + 2;
      if (!starts_component || (after < p.size() && p[after] != U'/'))
        return std::unexpected("Pattern syntax error near position " + std::to_string(i) +
                               ": recursive wildcards must form a single path component");
      i = after < p.size() ? after + 1 : after;
      if (out.tokens_.empty() || out.tokens_.back().kind != Token::Kind::AnyComponents) {
        out.tokens_.push_back({Token::Kind::AnyComponents});
      }
    } else if (c == U'[') {
      std::size_t j = i + 1;
      Token t{Token::Kind::Set};
      if (j < p.size() && p[j] == U'!') {
        t.kind = Token::Kind::NotSet;
        ++j;
      }
      const std::size_t first = j;
      // The set ends at the first "]" that is not its first character.
      std::size_t close = first + 1;
      while (close < p.size() && p[close] != U']') ++close;
      if (first >= p.size() || close >= p.size())
        return std::unexpected("Pattern syntax error near position " + std::to_string(i) +
                               ": invalid range pattern");
      for (std::size_t k = first; k < close; ++k) {
        // A "-" forms a range only between two characters inside the brackets: "[a-c]" holds a to
        // c, while "[a-]" holds "a" and "-".
        if (k + 2 < close && p[k + 1] == U'-') {
          t.ranges.emplace_back(p[k], p[k + 2]);
          k += 2;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
        }
      }
      out.tokens_.push_back(std::move(t));
      i = close + 1;
    } else {
      out.tokens_.push_back({Token::Kind::Char, c});
      ++i;
    }
  }
  return out;
}

bool Pattern::matches(std::string_view text) const {
  const std::u32string decoded = common::text::utf8_code_points(text);
  // Matcher keeps references to the tokens and to decoded, so both must outlive it.
  Matcher m{tokens_, decoded, std::vector<bool>((tokens_.size() + 1) * (decoded.size() + 1))};
  return m.from(0, 0);
}

}  // namespace mirbex::engine_config::glob
