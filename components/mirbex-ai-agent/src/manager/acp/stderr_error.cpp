/*
 * Reduces an agent's stderr text to one short error message, or none. The text is split into
 * cleaned, non-empty lines, which are searched for a known failure keyword, and the chosen line is
 * cut to its last part and capped in length. Output without a keyword gives no message, even if it
 * says "error".
 */
#include "mirbex/ai_agent/manager/acp/stderr_error.hpp"

#include <array>
#include <vector>

#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace {

constexpr std::array<std::string_view, 15> kKeywords = {
    "usage limit",      "rate limit", "exceeded", "unauthorized",
    "forbidden",        "network",    "timeout",  "connection refused",
    "connection reset", "tls",        "dns",      "credentials",
    "api key",          "quota",      "billing"};

constexpr std::size_t kMaxChars = 240;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Scans from the end, so the latest matching line wins. The lowercased copy serves only for
// matching; the index leads back to the original text.
std::optional<std::size_t> find_candidate(const std::vector<std::string>& lines, bool need_error) {
  for (std::size_t i = lines.size(); i-- > 0;) {
    const std::string lower = common::text::ascii_lower(lines[i]);
    if (need_error && lower.find("error") == std::string::npos) continue;
    if (matches_allowlist(lower)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !is_ascii_letter(text[j])) ++j;
      // Skips past the letter that ends the sequence, so "\x1b[31mred" gives "red"; an
      // unterminated sequence drops the rest of the text.
      i = j < text.size() ? j + 1 : text.size();
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Case-sensitive against lowercase keywords, so callers lowercase the text first.
bool matches_allowlist(std::string_view text) {
  for (const auto keyword : kKeywords)
    if (text.find(keyword) != std::string_view::npos) return true;
  return false;
}

std::optional<std::string> extract_error_message(std::string_view stderr_text) {
  if (common::is_blank(stderr_text)) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    std::string_view raw = stderr_text.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string stripped = strip_ansi(raw);
    const std::string_view trimmed = common::trim_white_space(stripped);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  auto index = find_candidate(lines, true);
  // A keyword line without "error" counts only when no line has both.
  if (!index) index = find_candidate(lines, false);
  if (!index) return std::nullopt;
  std::string_view chosen = lines[*index];
  // Keeps what follows the last ": ", so "Error: request failed: quota exceeded" becomes "quota
  // exceeded".
  if (const auto sep = chosen.rfind(": "); sep != std::string_view::npos) chosen = chosen.substr(sep + 2);
  chosen = common::trim_white_space(chosen);
  if (common::text::utf8_length(chosen) <= kMaxChars) return std::string(chosen);
  // Leaves room for the ellipsis: 239 characters plus one make 240.
  std::string out(common::text::utf8_first_chars(chosen, kMaxChars - 1));
  out += "\u2026";
  return out;
}

}  // namespace mirbex::ai_agent::manager::acp
