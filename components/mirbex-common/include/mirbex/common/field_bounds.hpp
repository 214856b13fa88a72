#pragma once
// The bounds of the names, texts, launch settings, addresses and keys that
// the server stores. Each is far past any real use; a value past its limit,
// holding a NUL character or (an address) not being one is refused whole
// (never cut), with a text that names the field and its limit. The service
// that stores a value checks it, so that every road to it (create, edit,
// import, rename, a connection test, a tool call) refuses alike; a route only
// shapes the answer (Fault::to_api_error: 400 with details.field).
//
//   what                                              limit    counted in
//   names (team, agent, MCP server, assistant,
//     conversation, provider, remote agent)           256      characters
//   descriptions                                      4096     characters
//   a session's permission mode                       64       characters
//   a program to start (command)                      4096     bytes
//   its arguments                                     256 of 16384 bytes each
//   its environment (and an MCP server's headers)     256 variables; a name
//                                                     256 bytes without "=",
//                                                     a value 32768 bytes
//   an address (URL)                                  8192     bytes
//   a key or token                                    16384    bytes
//   an assistant's rules or skill text                32768    bytes (as a
//                                                     team message)
//   an assistant's skills                             256, each a name
//   an import (MCP servers, assistants)               256 entries
//   a provider's model list                           2048 models
//   an object of free keys (a scheduled job's
//     config options, a conversation's extra)         256 keys
//
// A character is one Unicode code point; an ill-formed part of the UTF-8
// text (a stray byte, a cut sequence: at most three bytes) counts as one.
// An address must parse as an absolute URL of one of the schemes its field
// allows, with a host; a header value holds no line break either.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/error.hpp"

namespace mirbex::common::bounds {

inline constexpr std::size_t kMaxNameChars = 256;
inline constexpr std::size_t kMaxDescriptionChars = 4096;
inline constexpr std::size_t kMaxModeChars = 64;
inline constexpr std::size_t kMaxCommandBytes = 4096;
inline constexpr std::size_t kMaxArguments = 256;
inline constexpr std::size_t kMaxArgumentBytes = 16384;
inline constexpr std::size_t kMaxVariables = 256;
inline constexpr std::size_t kMaxVariableNameBytes = 256;
inline constexpr std::size_t kMaxVariableValueBytes = 32768;
inline constexpr std::size_t kMaxUrlBytes = 8192;
inline constexpr std::size_t kMaxKeyBytes = 16384;
inline constexpr std::size_t kMaxRulesBytes = 32768;
inline constexpr std::size_t kMaxSkills = 256;
inline constexpr std::size_t kMaxImportEntries = 256;
inline constexpr std::size_t kMaxModels = 2048;
inline constexpr std::size_t kMaxFreeKeys = 256;
// A text that only the request's body limit holds (a message, a file's
// content): as a request field (record.hpp) it declares this bound.
inline constexpr std::size_t kMaxBodyText = std::size_t{10} * 1024 * 1024;
// An MCP server's configuration as its tool wrote it (original_json).
inline constexpr std::size_t kMaxConfigTextBytes = std::size_t{256} * 1024;
// The files one request copies or zips.
inline constexpr std::size_t kMaxFileEntries = 4096;

enum class Unit { Characters, Bytes };

// The length of `value` in `unit`.
std::size_t length_in(std::string_view value, Unit unit);

// What is wrong with `value` as the field `field` of at most `limit` units:
// "name must not contain a NUL character", "name is 300 characters; the
// limit is 256 characters"; none when it may be taken.
std::optional<std::string> text_fault(std::string_view field, std::string_view value, std::size_t limit,
                                      Unit unit);

// The same as a refusal of the request: 400 naming the field.
std::expected<void, ApiError> check_text(std::string_view field, std::string_view value, std::size_t limit,
                                         Unit unit);

inline std::optional<std::string> name_fault(std::string_view field, std::string_view value) {
  return text_fault(field, value, kMaxNameChars, Unit::Characters);
}
inline std::expected<void, ApiError> check_name(std::string_view field, std::string_view value) {
  return check_text(field, value, kMaxNameChars, Unit::Characters);
}

// ---- the checks of the storing services

// A value refused: the request field that held it, as a dotted path
// ("transport.args[2]", "env[0].value", "transport.env.TOKEN"), and what is
// wrong with it.
struct Fault {
  std::string field;
  std::string text;

  // 400 BAD_REQUEST with `text` and details {"field": field}.
  ApiError to_api_error() const;
  bool operator==(const Fault&) const = default;
};

// None: the value may be taken.
using Verdict = std::optional<Fault>;

Verdict bounded(std::string_view field, std::string_view value, std::size_t limit, Unit unit);
Verdict bounded_name(std::string_view field, std::string_view value);
Verdict bounded_description(std::string_view field, std::string_view value);
Verdict bounded_mode(std::string_view field, std::string_view value);
Verdict bounded_command(std::string_view field, std::string_view value);
Verdict bounded_key(std::string_view field, std::string_view value);
// Absent values are taken.
Verdict bounded_given_name(std::string_view field, const std::optional<std::string>& value);
Verdict bounded_given_description(std::string_view field, const std::optional<std::string>& value);

// A list or object of `count` entries where at most `limit` may stand:
// "{field} holds 10000 {what}; the limit is 17 {what}" ("agents", "servers").
Verdict bounded_count(std::string_view field, std::size_t count, std::size_t limit, std::string_view what);

// An assistant's rules or one of its skill texts, whichever road writes it
// (a file write, the guide's tool).
Verdict bounded_rules(std::string_view field, std::string_view text);
// A list of skill names ("enabled_skills"): at most kMaxSkills, each a name;
// "{field}[i]" names the one at fault.
Verdict bounded_skills(std::string_view field, const std::vector<std::string>& names);

// Arguments of a program: "{field}[i]" names the one at fault.
Verdict bounded_arguments(std::string_view field, const std::vector<std::string>& args);
// One variable of a program's environment given as an entry of a list:
// "{field}.name" or "{field}.value" names the part at fault.
Verdict bounded_variable(std::string_view field, std::string_view name, std::string_view value);
// The number of variables of an environment given as a list.
Verdict bounded_variable_count(std::string_view field, std::size_t count);
// An environment given as an object of name to value: a bad name is told
// under "{field}" (its text is not quoted), a bad value under "{field}.NAME".
Verdict bounded_variables(std::string_view field, const std::map<std::string, std::string>& env);
// HTTP headers given as an object: as variables, and a value holds no line
// break (carriage return or line feed).
Verdict bounded_headers(std::string_view field, const std::map<std::string, std::string>& headers);

// Texts under keys of an object (translations by locale): a key of at most
// kMaxNameChars characters without a NUL, told under "{field}" (its text is
// not quoted); a value of at most `limit` units under "{field}.KEY".
Verdict bounded_keyed_texts(std::string_view field, const std::map<std::string, std::string>& texts,
                            std::size_t limit, Unit unit);

// An address: at most kMaxUrlBytes, an absolute URL whose scheme is one of
// `schemes` (lower case, compared without regard to case; none: any) with a
// non-empty host. "{field} must be an absolute ws:// or wss:// URL with a
// host".
Verdict bounded_url(std::string_view field, std::string_view value,
                    std::initializer_list<std::string_view> schemes);
inline Verdict bounded_http_url(std::string_view field, std::string_view value) {
  return bounded_url(field, value, {"http", "https"});
}

// The text cut to fit as a name: before its first NUL character and to
// kMaxNameChars characters; for values stored before names had a bound,
// handed on to a road that checks them.
std::string fitted_name(std::string_view value);

}  // namespace mirbex::common::bounds
