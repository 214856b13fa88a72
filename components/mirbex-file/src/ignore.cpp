/*
 * Parses the text of an ignore file into patterns and decides whether an entry is ignored by them.
 * parse() strips each line of its markers ("!", the outer slashes) and records them as flags, so
 * the stored glob holds only what wild() has to match. matched() then picks the entry's name or
 * its whole relative path for each pattern and tries them from the last to the first. Backslash
 * escapes inside a line stay in the glob and are resolved during matching.
 */
#include "ignore.hpp"

namespace mirbex::file::ignore {

namespace {

// One bracket expression at p[0] == '['; advances `p` past it. Nothing when
// it is not closed (the '[' is then an ordinary character).
std::optional<bool> match_class(std::string_view pattern, std::size_t& p, char c) {
  // `p` is moved only once the closing bracket is found, so after an empty result the caller can
  // still read the '[' as a literal.
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a'.
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    char hi = lo;
    // A '-' just before the closing bracket is an ordinary member: "[a-]" matches 'a' or '-'.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      if (hi == '\\' && i + 3 < pattern.size()) {
        hi = pattern[i + 3];
        ++i;
      }
      i += 2;
    }
    // Compared as unsigned bytes, so that bytes above 0x7F sort after ASCII where char is signed.
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      matched = true;
    ++i;
  }
  if (i >= pattern.size()) return std::nullopt;
  p = i + 1;
  return matched != negate;
}

// Matches pattern from `p` against text from `t`, both to their ends. Ordinary characters advance
// in the loop; a star tries each possible length by recursion.
bool wild(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t) {
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '*') {
      const bool at_start = p == 0 || pattern[p - 1] == '/';
      if (p + 1 < pattern.size() && pattern[p + 1] == '*') {
        std::size_t after = p + 2;
        while (after < pattern.size() && pattern[after] == '*') ++after;
        if (at_start && (after == pattern.size() || pattern[after] == '/')) {
          if (after == pattern.size()) return true;  // "**" at the end: everything below
          // "**/": zero or more whole folders.
          if (wild(pattern, after + 1, text, t)) return true;
          for (std::size_t i = t; i < text.size(); ++i) {
            if (text[i] == '/' && wild(pattern, after + 1, text, i + 1)) return true;
          }
          return false;
        }
        p = after - 1;  // taken as one "*"
      }
      if (p + 1 == pattern.size()) return text.find('/', t) == std::string_view::npos;
      for (std::size_t i = t; i <= text.size(); ++i) {
        if (wild(pattern, p + 1, text, i)) return true;
        if (i < text.size() && text[i] == '/') return false;
      }
      return false;
    }
    if (t >= text.size()) return false;
    if (c == '?') {
      if (text[t] == '/') return false;
      ++p;
      ++t;
      continue;
    }
    if (c == '[') {
      // Even a negated class such as "[!a]" does not match a slash.
      if (text[t] == '/') return false;
      std::size_t q = p;
      if (auto hit = match_class(pattern, q, text[t])) {
        if (!*hit) return false;
        p = q;
        ++t;
        continue;
      }
    }
    // Also reached by a '[' that is never closed.
    char literal = c;
    if (c == '\\' && p + 1 < pattern.size()) literal = pattern[++p];
    if (literal != text[t]) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

// Trailing spaces go unless escaped with a backslash.
std::string_view trim_trailing(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    std::size_t backslashes = 0;
    for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return wild(pattern, 0, text, 0); }

IgnoreFile IgnoreFile::parse(std::string_view text) {
  IgnoreFile file;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') {
      if (end == text.size()) break;
      continue;
    }
    line = trim_trailing(line);
    Pattern pattern;
    if (line.starts_with('!')) {
      pattern.negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      pattern.dir_only = true;
      line.remove_suffix(1);
    }
    // A line of blanks alone has become empty by now and adds no pattern.
    if (!line.empty() && line != "/") {
      // Decided after the trailing slash is gone and before the leading one goes: "build/" stays
      // unanchored, while "/build" becomes anchored with the glob "build".
      pattern.anchored = line.find('/') != std::string_view::npos;
      if (line.starts_with('/')) line.remove_prefix(1);
      pattern.glob = std::string(line);
      file.patterns_.push_back(std::move(pattern));
    }
    if (end == text.size()) break;
  }
  return file;
}

// Looks at the entry itself, not at the folders above it. With "*.log" followed by "!keep.log",
// "a/keep.log" gives Include and "a/x.log" gives Ignore; an empty result means no pattern applies.
std::optional<Decision> IgnoreFile::matched(std::string_view relative, bool is_dir) const {
  const auto slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (glob_match(it->glob, it->anchored ? relative : name))
      return it->negated ? Decision::Include : Decision::Ignore;
  }
  return std::nullopt;
}

}  // namespace mirbex::file::ignore
