/*
 * Checks the ids and locales that become parts of file names, and turns a refusal into a logged
 * bad-request error. The rules are small functions that return a reason or nothing; the validating
 * functions run them in order and stop at the first reason, so a caller learns one reason at a
 * time. The id of a new assistant passes the checks for any id first and then stricter ones, so a
 * stored id can stay valid although a new one like it is refused.
 */
#include "mirbex/assistant/path_guard.hpp"

#include <array>
#include <string>

#include "log.hpp"
#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::assistant {

namespace {

constexpr std::string_view kPrefixInvalidId = "Invalid assistant id: ";

// Tests code points, not bytes: the second byte of U+00C9 is 0x89, yet the character is no control
// character.
bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Calls f(code point) for each character; ill-formed bytes are passed as
// U+FFFD, which no rule here refuses.
template <class F>
bool any_character(std::string_view text, F f) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = common::text::decode_utf8(text, pos);
    if (f(step.code_point)) return true;
    pos += step.length;
  }
  return false;
}

// CON, PRN, AUX, NUL, and COM or LPT followed by one digit (ASCII or the
// superscripts one to three): names a Windows disk cannot hold.
bool is_reserved_device_name(std::string_view id) {
  // Only the part before the first full stop counts, less its trailing spaces: "nul .tar.gz" gives
  // "nul" and is refused.
  std::string_view stem = id.substr(0, id.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Also keeps substr(3) below from throwing on a shorter name.
  if (stem.size() < 3) return false;
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  const std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  const std::string_view rest = std::string_view(upper).substr(3);
  // "COM1" is reserved, "COM" and "COM10" are not. A superscript digit takes two bytes in UTF-8,
  // so it fails this test and is compared whole below.
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  static constexpr std::array<std::string_view, 3> kSuperscripts = {"\u00B9", "\u00B2", "\u00B3"};
  for (const auto digit : kSuperscripts) {
    if (rest == digit) return true;
  }
  return false;
}

// The start of the id goes to the log only; the client's message holds just the prefix and the
// reason.
AssistantError refused_id(std::string_view id, std::string_view reason, const char* log_message) {
  common::log_event(*path_guard_logger(), spdlog::level::warn, log_message,
                    {{"assistant_id", common::text::quoted_start(id)}, {"reason", reason}});
  std::string message(kPrefixInvalidId);
  message += reason;
  return AssistantError::bad_request(std::move(message));
}

}  // namespace

// The order decides which reason is given: "a/../b" is refused for its separator. Two full stops
// are refused anywhere, so "a..b" fails while "a.b" passes. Empty text passes, and each caller
// decides what that means.
std::optional<std::string_view> unsafe_component_reason(std::string_view text) {
  if (text.find_first_of("/\\") != std::string_view::npos) return "must not contain a path separator";
  if (text.find("..") != std::string_view::npos) return "must not contain '..'";
  if (text.find(':') != std::string_view::npos) return "must not contain ':'";
  if (any_character(text, is_control_character)) return "must not contain control characters";
  return std::nullopt;
}

// An absent or empty locale is valid.
AssistantResult<> validate_locale(std::optional<std::string_view> locale) {
  if (!locale || locale->empty()) return {};
  const auto reason = unsafe_component_reason(*locale);
  if (!reason) return {};
  common::log_event(*path_guard_logger(), spdlog::level::warn, "rejected unsafe assistant locale",
                    {{"locale", common::text::quoted_start(*locale)}, {"reason", *reason}});
  std::string message = "Invalid locale: ";
  message += *reason;
  return std::unexpected(AssistantError::bad_request(std::move(message)));
}

AssistantResult<> validate_assistant_id(std::string_view id) {
  std::optional<std::string_view> reason;
  if (id.empty()) {
    reason = "must not be empty";
  } else if (is_reserved_device_name(id)) {
    reason = "must not be a reserved device name";
  } else {
    reason = unsafe_component_reason(id);
  }
  if (!reason) return {};
  return std::unexpected(refused_id(id, *reason, "rejected unsafe assistant id"));
}

// Counts bytes, not characters; an id exactly at the limit passes.
std::optional<std::string_view> new_id_length_reason(std::string_view id) {
  if (id.size() > kMaxAssistantIdBytes) return "must not be longer than 200 bytes";
  return std::nullopt;
}

std::optional<std::string_view> reserved_prefix_reason(std::string_view id) {
  const std::string key = folded(id);
  // Both prefixes are six bytes long, so a folded id that is nothing but a prefix is refused too.
  if (key.size() < 6) return std::nullopt;
  if (key.starts_with("store-"))
    return "must not start with 'store-' (kept for assistants installed from the marketplace)";
  if (key.starts_with("local-"))
    return "must not start with 'local-' (kept for assistants imported from a package file)";
  return std::nullopt;
}

AssistantResult<> validate_new_assistant_id(std::string_view id) {
  // This refusal is already logged, so it is returned as it is.
  if (auto valid = validate_assistant_id(id); !valid) return valid;
  std::optional<std::string_view> reason = new_id_length_reason(id);
  if (!reason) {
    if (id.find('.') != std::string_view::npos) {
      reason = "must not contain '.'";
    } else if (any_character(id, [](char32_t c) { return common::is_white_space(c); })) {
      reason = "must not contain whitespace";
    } else {
      reason = reserved_prefix_reason(id);
    }
  }
  if (!reason) return {};
  return std::unexpected(refused_id(id, *reason, "rejected the id of a new assistant"));
}

// Returns the bare error for the caller to wrap, once the file system has refused the name.
AssistantError file_name_too_long(std::string_view id) {
  return refused_id(id, "too long for the name of its file",
                    "rejected an assistant id too long for its file name");
}

}  // namespace mirbex::assistant
