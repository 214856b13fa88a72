/*
 * Fills the placeholders in a skill's text. parse_arguments splits the raw argument string, then
 * substitute_args runs the named, indexed, positional and whole-string replacements in that order,
 * each on the result of the one before. substitute_env_vars is a separate step that swaps fixed
 * "${...}" names for the skill folder and the session id. Everything works on copies, and a
 * placeholder whose argument is missing becomes empty text.
 */
#include "mirbex/engine_skills/substitution.hpp"

#include <charconv>
#include <cstdint>

#include "mirbex/common/white_space.hpp"
#include "skill_text.hpp"

namespace mirbex::engine_skills {
namespace {

// Builds a new string from left to right and never searches inserted text again, so the loop ends
// even when `to` contains `from`.
void replace_all_in(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(from, start);
    if (at == std::string::npos) break;
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  // `from` is not empty, so each match moves `start` past 0; a `start` still at 0 means nothing
  // matched and `text` can stay as it is.
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Returns a reference either into `values` or to a static empty string, so the result must not
// outlive `values`. An index past the end, one too large for 64 bits, or digits outside ASCII
// (which from_chars does not read) give the empty string: with two values, "1" gives the second
// and "2" gives "".
const std::string& argument_at(const std::vector<std::string>& values, std::string_view digits) {
  static const std::string kEmpty;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n >= values.size()) return kEmpty;
  return values[n];
}

// The end of a run of decimal digits (Unicode) starting at `pos`.
std::size_t digits_end(std::string_view s, std::size_t pos) {
  std::size_t len = 0;
  while (pos < s.size() && text::is_decimal_digit_at(s, pos, len)) pos += len;
  return pos;
}

// Replaces "$" + key + (end | one character that is neither "[" nor a word
// character); the following character stays.
std::string replace_named(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find('$', pos)) != std::string_view::npos) {
    // When "$" is the last byte, pos + 1 equals the size, which substr accepts and answers with an
    // empty view, so the comparison fails without an exception.
    if (text.substr(pos + 1, name.size()) != name) {
      ++pos;
      continue;
    }
    const std::size_t after = pos + 1 + name.size();
    std::size_t follow_len = 0;
    // With the name "file", "$file." is replaced, while "$files" and "$file[" are left alone, as
    // they may be longer names or indexed forms.
    if (after < text.size() && (text[after] == '[' || text::is_word_char_at(text, after, follow_len))) {
      ++pos;
      continue;
    }
    if (after < text.size()) text::is_word_char_at(text, after, follow_len);
    // The character after the name is copied out together with the value, and the search resumes
    // behind it.
    out.append(text.substr(copied, pos - copied)).append(value).append(text.substr(after, follow_len));
    pos = after + follow_len;
    copied = pos;
  }
  out.append(text.substr(copied));
  return out;
}

// $ARGUMENTS[n]
std::string replace_indexed(std::string_view text, const std::vector<std::string>& values) {
  constexpr std::string_view kOpen = "$ARGUMENTS[";
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    const std::size_t digits = pos + kOpen.size();
    const std::size_t end = digits_end(text, digits);
    // At least one digit and a closing "]" are required. "$ARGUMENTS[x]" therefore passes through
    // here unchanged, and its "$ARGUMENTS" part is left to the last replacement in
    // substitute_args.
    if (end == digits || end >= text.size() || text[end] != ']') {
      ++pos;
      continue;
    }
    out.append(text.substr(copied, pos - copied))
        .append(argument_at(values, text.substr(digits, end - digits)));
    pos = end + 1;
    copied = pos;
  }
  out.append(text.substr(copied));
  return out;
}

// $n followed by the end or a character that is not a word character.
std::string replace_positional(std::string_view text, const std::vector<std::string>& values) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find('$', pos)) != std::string_view::npos) {
    const std::size_t digits = pos + 1;
    const std::size_t end = digits_end(text, digits);
    std::size_t follow_len = 0;
    // The whole run of digits is the index, so "$10" means index 10, not index 1 followed by "0".
    // "$1st" stays as written because a word character follows the digits.
    if (end == digits || (end < text.size() && text::is_word_char_at(text, end, follow_len))) {
      ++pos;
      continue;
    }
    out.append(text.substr(copied, pos - copied))
        .append(argument_at(values, text.substr(digits, end - digits)))
        .append(text.substr(end, follow_len));
    pos = end + follow_len;
    copied = pos;
  }
  out.append(text.substr(copied));
  return out;
}

// True for an empty string too; the caller tests for that separately.
bool ascii_digits_only(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Splits at spaces and tabs outside quotes and drops the quote characters: `a "b c" d'e'` gives
// "a", "b c" and "de". A quote of the other kind inside quotes is plain text, and a backslash has
// no special meaning. Empty arguments are not kept, so `a "" b` gives two values. An unclosed
// quote runs to the end of the input.
std::vector<std::string> parse_arguments(std::string_view args) {
  std::vector<std::string> out;
  if (common::trim_white_space(args).empty()) return out;
  std::string current;
  bool in_single = false;
  bool in_double = false;
  for (char c : args) {
    if (c == ' ' || c == '\t') {
      if (in_single || in_double) {
        current += c;
      } else if (!current.empty()) {
        out.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next argument
        // is collected.
        current.clear();
      }
    } else if (c == '"') {
      if (in_single) {
        current += c;
      } else {
        in_double = !in_double;
        in_single = false;
      }
    } else if (c == '\'') {
      if (in_double) {
        current += c;
      } else {
        in_single = !in_single;
        in_double = false;
      }
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string substitute_args(std::string_view text, const std::optional<std::string>& args,
                            const std::vector<std::string>& argument_names) {
  // No arguments at all leaves the placeholders in the text, unlike an empty argument string,
  // which replaces them with nothing.
  if (!args) return std::string(text);
  const auto values = parse_arguments(*args);
  std::string result(text);
  for (std::size_t i = 0; i < argument_names.size(); ++i) {
    const auto& name = argument_names[i];
    // A name made of digits would clash with the positional "$n" form, so it is left to that pass.
    if (name.empty() || ascii_digits_only(name)) continue;
    result =
        replace_named(result, name, i < values.size() ? std::string_view(values[i]) : std::string_view());
  }
  // The indexed form must go before the bare "$ARGUMENTS"; otherwise "$ARGUMENTS[0]" would turn
  // into the whole argument string followed by "[0]".
  result = replace_indexed(result, values);
  result = replace_positional(result, values);
  replace_all_in(result, "$ARGUMENTS", *args);
  // When no pass changed the text, the arguments are appended so that they still reach the reader:
  // "Do it" with "x" becomes "Do it", a blank line and "ARGUMENTS: x".
  if (result == text && !args->empty()) result += "\n\nARGUMENTS: " + *args;
  return result;
}

std::string substitute_env_vars(std::string_view text, const std::optional<std::string>& skill_dir,
                                const std::optional<std::string>& session_id) {
  std::string out(text);
  // An absent value leaves its placeholders standing; a present but empty one removes them.
  if (skill_dir) {
    replace_all_in(out, "${MIRBEX_SKILL_DIR}", *skill_dir);
    replace_all_in(out, "${TOLVRS_SKILL_DIR}", *skill_dir);
  }
  if (session_id) {
    replace_all_in(out, "${MIRBEX_SESSION_ID}", *session_id);
    replace_all_in(out, "${TOLVRS_SESSION_ID}", *session_id);
  }
  return out;
}

}  // namespace mirbex::engine_skills
