/*
 * Checks the size and form of incoming field values and words the refusal. A Verdict is empty when
 * the value is accepted and otherwise holds a Fault with the field's path and a text, which
 * to_api_error turns into a 400 answer. Most checks come down to text_fault for a single text or
 * count_fault for a number of entries. Collections stop at the first fault, with the index or key
 * added to the path so that the client can find the entry.
 */
#include "mirbex/common/field_bounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "mirbex/common/text.hpp"

namespace mirbex::common::bounds {

namespace {

Verdict fault(std::string_view field, std::string text) { return Fault{std::string(field), std::move(text)}; }

Verdict from(std::string_view field, std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return fault(field, std::move(*text));
}

// "{field} holds 300 arguments; the limit is 256 arguments".
Verdict count_fault(std::string_view field, std::size_t count, std::size_t limit, std::string_view what) {
  // The limit itself is still allowed: with a limit of 256, 256 entries pass and 257 are refused.
  if (count <= limit) return std::nullopt;
  return fault(field, fmt::format("{} holds {} {}; the limit is {} {}", field, count, what, limit, what));
}

Verdict variable_name_fault(std::string_view field, std::string_view name) {
  // An environment entry is one NAME=value string ended by a NUL. A name "A=B" with the value "c"
  // would read back as A with the value "B=c".
  if (name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos)
    return fault(field, fmt::format("{} must not contain \"=\" or a NUL character", field));
  // The NUL test inside text_fault cannot hit any more here; this call adds the length limit.
  return from(field, text_fault(field, name, kMaxVariableNameBytes, Unit::Bytes));
}

// The same for a name that is a key of an object: the name is not quoted.
Verdict key_name_fault(std::string_view field, std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos)
    return fault(field, fmt::format("{} holds a name with \"=\" or a NUL character", field));
  // Gives the length and not the name, so an overlong key is not echoed in the answer.
  if (name.size() > kMaxVariableNameBytes)
    return fault(field, fmt::format("{} holds a name of {} bytes; the limit is {} bytes", field, name.size(),
                                    kMaxVariableNameBytes));
  return std::nullopt;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. Only A
  // to Z are folded, independent of the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Counts either bytes or decoded UTF-8 characters: "é" is 2 in bytes and 1 in characters.
std::size_t length_in(std::string_view value, Unit unit) {
  if (unit == Unit::Bytes) return value.size();
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < value.size(); ++count)
    pos += std::max<std::size_t>(text::decode_utf8(value, pos).length, 1);
  return count;
}

std::optional<std::string> text_fault(std::string_view field, std::string_view value, std::size_t limit,
                                      Unit unit) {
  // Comes before the length test, so a NUL is refused in short texts too.
  if (value.find('\0') != std::string_view::npos)
    return fmt::format("{} must not contain a NUL character", field);
  // A text of no more bytes than the limit has no more characters either.
  if (value.size() <= limit) return std::nullopt;
  const std::size_t length = length_in(value, unit);
  // Matters for characters: with a limit of 4, "ééé" has 6 bytes and gets past the shortcut above,
  // but counts 3 and is accepted.
  if (length <= limit) return std::nullopt;
  const std::string_view units = unit == Unit::Bytes ? "bytes" : "characters";
  return fmt::format("{} is {} {}; the limit is {} {}", field, length, units, limit, units);
}

// The same test as bounded, for callers that want the ApiError directly instead of a Verdict.
std::expected<void, ApiError> check_text(std::string_view field, std::string_view value, std::size_t limit,
                                         Unit unit) {
  auto fault = text_fault(field, value, limit, unit);
  if (!fault) return {};
  return std::unexpected(ApiError::InvalidField(std::string(field), std::move(*fault)));
}

ApiError Fault::to_api_error() const { return ApiError::InvalidField(field, text); }

Verdict bounded(std::string_view field, std::string_view value, std::size_t limit, Unit unit) {
  return from(field, text_fault(field, value, limit, unit));
}

Verdict bounded_name(std::string_view field, std::string_view value) {
  return bounded(field, value, kMaxNameChars, Unit::Characters);
}

Verdict bounded_description(std::string_view field, std::string_view value) {
  return bounded(field, value, kMaxDescriptionChars, Unit::Characters);
}

Verdict bounded_mode(std::string_view field, std::string_view value) {
  return bounded(field, value, kMaxModeChars, Unit::Characters);
}

Verdict bounded_command(std::string_view field, std::string_view value) {
  return bounded(field, value, kMaxCommandBytes, Unit::Bytes);
}

Verdict bounded_key(std::string_view field, std::string_view value) {
  return bounded(field, value, kMaxKeyBytes, Unit::Bytes);
}

Verdict bounded_given_name(std::string_view field, const std::optional<std::string>& value) {
  // An absent value is accepted; a present one, even if empty, goes through the check.
  return value ? bounded_name(field, *value) : std::nullopt;
}

Verdict bounded_given_description(std::string_view field, const std::optional<std::string>& value) {
  return value ? bounded_description(field, *value) : std::nullopt;
}

Verdict bounded_count(std::string_view field, std::size_t count, std::size_t limit, std::string_view what) {
  return count_fault(field, count, limit, what);
}

Verdict bounded_rules(std::string_view field, std::string_view text) {
  return bounded(field, text, kMaxRulesBytes, Unit::Bytes);
}

Verdict bounded_skills(std::string_view field, const std::vector<std::string>& names) {
  // Checked first, so that the loop never runs over more than kMaxSkills names.
  if (auto refused = count_fault(field, names.size(), kMaxSkills, "skills")) return refused;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The path names the entry: the third skill of "skills" is reported as "skills[2]".
    if (auto refused = bounded_name(fmt::format("{}[{}]", field, i), names[i])) return refused;
  }
  return std::nullopt;
}

Verdict bounded_arguments(std::string_view field, const std::vector<std::string>& args) {
  if (auto refused = count_fault(field, args.size(), kMaxArguments, "arguments")) return refused;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto refused = bounded(fmt::format("{}[{}]", field, i), args[i], kMaxArgumentBytes, Unit::Bytes))
      return refused;
  }
  return std::nullopt;
}

Verdict bounded_variable(std::string_view field, std::string_view name, std::string_view value) {
  // Name and value get paths of their own, so "env[0]" is reported as "env[0].name" or
  // "env[0].value".
  if (auto refused = variable_name_fault(fmt::format("{}.name", field), name)) return refused;
  return bounded(fmt::format("{}.value", field), value, kMaxVariableValueBytes, Unit::Bytes);
}

Verdict bounded_variable_count(std::string_view field, std::size_t count) {
  return count_fault(field, count, kMaxVariables, "variables");
}

Verdict bounded_variables(std::string_view field, const std::map<std::string, std::string>& env) {
  if (auto refused = bounded_variable_count(field, env.size())) return refused;
  for (const auto& [name, value] : env) {
    // The name has to pass before the next check builds a path from it, so a refused name does not
    // end up in a path.
    if (auto refused = key_name_fault(field, name)) return refused;
    if (auto refused = bounded(fmt::format("{}.{}", field, name), value, kMaxVariableValueBytes, Unit::Bytes))
      return refused;
  }
  return std::nullopt;
}

Verdict bounded_headers(std::string_view field, const std::map<std::string, std::string>& headers) {
  // Headers share the limits for variables, in number as well as in the size of names and values.
  if (auto refused = count_fault(field, headers.size(), kMaxVariables, "headers")) return refused;
  for (const auto& [name, value] : headers) {
    if (auto refused = key_name_fault(field, name)) return refused;
    const std::string at = fmt::format("{}.{}", field, name);
    if (auto refused = bounded(at, value, kMaxVariableValueBytes, Unit::Bytes)) return refused;
    // A line break ends a header line in HTTP/1.1, so the rest of the value would be taken for
    // another header.
    if (value.find_first_of("\r\n") != std::string::npos)
      return fault(at, fmt::format("{} must not contain a line break", at));
  }
  return std::nullopt;
}

Verdict bounded_keyed_texts(std::string_view field, const std::map<std::string, std::string>& texts,
                            std::size_t limit, Unit unit) {
  for (const auto& [key, value] : texts) {
    if (key.find('\0') != std::string::npos)
      return fault(field, fmt::format("{} holds a key with a NUL character", field));
    // Keys are measured in characters against the name limit, whatever unit the caller chose for
    // the values.
    if (const std::size_t length = length_in(key, Unit::Characters); length > kMaxNameChars)
      return fault(field, fmt::format("{} holds a key of {} characters; the limit is {} characters", field,
                                      length, kMaxNameChars));
    if (auto refused = bounded(fmt::format("{}.{}", field, key), value, limit, unit)) return refused;
  }
  return std::nullopt;
}

Verdict bounded_url(std::string_view field, std::string_view value,
                    std::initializer_list<std::string_view> schemes) {
  if (auto refused = bounded(field, value, kMaxUrlBytes, Unit::Bytes)) return refused;
  std::string wanted;
  for (const auto scheme : schemes) {
    if (!wanted.empty()) wanted += " or ";
    wanted += fmt::format("{}://", scheme);
  }
  if (!wanted.empty()) wanted += ' ';
  auto not_one = [&] {
    return fault(field, fmt::format("{} must be an absolute {}URL with a host", field, wanted));
  };
  // Accepts absolute URIs only: a relative reference fails here, and so does a URL with a
  // fragment, which that grammar leaves out.
  const auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(value.data(), value.size()));
  if (!parsed) return not_one();
  const std::string_view scheme(parsed->scheme().data(), parsed->scheme().size());
  // An empty list allows any scheme. Case is ignored, so "HTTPS" matches https.
  const bool allowed =
      schemes.size() == 0 || std::any_of(schemes.begin(), schemes.end(),
                                         [&](std::string_view s) { return ascii_iequals(s, scheme); });
  if (!allowed || !parsed->has_authority() || parsed->encoded_host().empty()) return not_one();
  return std::nullopt;
}

// Cuts a name to fit where bounded_name would refuse it.
std::string fitted_name(std::string_view value) {
  // Without a NUL, find gives npos and substr keeps the whole text; "ab", a NUL and "cd" becomes
  // "ab".
  value = value.substr(0, value.find('\0'));
  return std::string(text::utf8_first_chars(value, kMaxNameChars));
}

}  // namespace mirbex::common::bounds
