#include "glob.hpp"

#include <cstddef>
#include <cstdint>

namespace mirbex::engine_config::glob {

namespace {

// The code points of UTF-8 text; an invalid byte stands for itself.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

using Token = Pattern::Token;

bool in_set(const Token& t, char32_t c) {
  for (const auto& [lo, hi] : t.ranges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

bool match_from(const std::vector<Token>& tokens, std::size_t ti, const std::u32string& text,
                std::size_t pos) {
  while (ti < tokens.size()) {
    const Token& t = tokens[ti];
    switch (t.kind) {
      case Token::Kind::AnySequence:
        for (std::size_t p = pos; p <= text.size(); ++p) {
          if (match_from(tokens, ti + 1, text, p)) return true;
        }
        return false;
      case Token::Kind::AnyComponents:
        // None, or any run of text that ends just after a "/" (or, at the end
        // of the pattern, any run at all).
        if (ti + 1 == tokens.size()) return true;
        if (match_from(tokens, ti + 1, text, pos)) return true;
        for (std::size_t p = pos; p < text.size(); ++p) {
          if (text[p] == U'/' && match_from(tokens, ti + 1, text, p + 1)) return true;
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
    ++ti;
    ++pos;
  }
  return pos == text.size();
}

}  // namespace

std::optional<Pattern> Pattern::parse(std::string_view pattern) {
  const std::u32string p = decode(pattern);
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
      if (stars > 2) return std::nullopt;
      if (stars == 1) {
        out.tokens_.push_back({Token::Kind::AnySequence});
        ++i;
        continue;
      }
      // "**" must be a whole path component; a "/" after it belongs to it.
      const bool starts_component = i == 0 || p[i - 1] == U'/';
      const std::size_t after = i + 2;
      if (!starts_component || (after < p.size() && p[after] != U'/')) return std::nullopt;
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
      if (first >= p.size() || close >= p.size()) return std::nullopt;
      for (std::size_t k = first; k < close; ++k) {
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

bool Pattern::matches(std::string_view text) const { return match_from(tokens_, 0, decode(text), 0); }

}  // namespace mirbex::engine_config::glob
