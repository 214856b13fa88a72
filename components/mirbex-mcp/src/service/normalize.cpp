/*
 * Splits a stdio command typed as one line, such as `npx -y pkg`, into a program and its
 * arguments. This happens only when no arguments were given and the first word is a known
 * launcher, so a program path that contains spaces is not torn apart. normalize_transport makes
 * that decision and split_words applies the quoting rules, walking whole UTF-8 characters. A quote
 * left open is the one error; other input that does not qualify comes back unchanged.
 */
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/mcp/target_bind.hpp"

namespace mirbex::mcp {

namespace {

// Compared exactly and with case, so `NPX` or a full path ending in `/node` does not count as a
// launcher.
constexpr std::string_view kLaunchers[] = {"uv",   "npx",  "uvx",    "pnpx",   "bunx",
                                           "node", "deno", "python", "python3"};

// The character at `pos` and its length; an ill-formed byte counts as one
// character that is not white space.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t pos) {
  const auto step = common::text::decode_utf8(s, pos);
  // The length is raised to at least one so that the scanning loops move forward at every step and
  // come to an end.
  return {step.ok ? step.code_point : common::text::kReplacementCharacter,
          std::max<std::size_t>(step.length, 1)};
}

bool holds_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto [c, len] = char_at(s, pos);
    if (common::is_white_space(c)) return true;
    pos += len;
  }
  return false;
}

std::string_view first_word(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto [c, len] = char_at(s, pos);
    if (common::is_white_space(c)) break;
    pos += len;
  }
  return s.substr(0, pos);
}

// Removes quotes from both ends without pairing them, so `"npx` also becomes `npx`. The result
// serves only the launcher comparison; the stored words come from split_words.
std::string_view strip_quotes(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  return word;
}

McpResult<std::vector<std::string>> split_words(std::string_view s) {
  enum class Quote { None, Double, Single } quote = Quote::None;
  std::vector<std::string> words;
  std::string word;
  std::size_t pos = 0;
  // After a backslash: the next character as it is (nothing at the end).
  auto take_next = [&] {
    if (pos >= s.size()) return;
    const auto [_, len] = char_at(s, pos);
    word.append(s.substr(pos, len));
    pos += len;
  };
  while (pos < s.size()) {
    const auto [c, len] = char_at(s, pos);
    const std::string_view piece = s.substr(pos, len);
    pos += len;
    if (quote == Quote::Single) {
      if (c == '\'') {
        quote = Quote::None;
      } else {
        word.append(piece);
      }
    } else if (quote == Quote::Double) {
      if (c == '"') {
        quote = Quote::None;
      } else if (c == '\\') {
        // A backslash at the end leaves the quote open.
        take_next();
      } else {
        word.append(piece);
      }
    } else if (c == '"') {
      quote = Quote::Double;
    } else if (c == '\'') {
      quote = Quote::Single;
    } else if (c == '\\') {
      take_next();
    } else if (common::is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word
      // starts.
      word.clear();
    } else {
      word.append(piece);
    }
  }
  if (quote != Quote::None)
    return std::unexpected(McpError::InvalidTransport("Unterminated quoted command string"));
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

McpResult<McpServerTransport> normalize_transport(McpServerTransport transport) {
  auto* stdio = std::get_if<McpStdio>(&transport);
  if (stdio == nullptr || !stdio->args.empty()) return transport;
  // The trimmed view is only for inspection; a transport returned unchanged keeps its outer white
  // space.
  const std::string_view trimmed = common::trim_white_space(stdio->command);
  if (!holds_white_space(trimmed)) return transport;
  const std::string_view launcher = strip_quotes(first_word(trimmed));
  if (std::find(std::begin(kLaunchers), std::end(kLaunchers), launcher) == std::end(kLaunchers))
    return transport;
  auto words = split_words(trimmed);
  if (!words) return std::unexpected(std::move(words.error()));
  // A command quoted as a whole, such as `"npx -y"`, passes the launcher test but is one word, so
  // it stays as typed.
  if (words->size() < 2) return transport;
  // `trimmed` and `launcher` point into this string and must not be used after the assignment.
  stdio->command = std::move(words->front());
  stdio->args.assign(std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
  return transport;
}

}  // namespace mirbex::mcp
