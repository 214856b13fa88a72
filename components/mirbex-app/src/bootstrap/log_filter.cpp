/*
 * Builds the filter texts for the log sinks and turns such texts into per-target thresholds. A
 * text is cut at commas, each piece is read as a level, a target or a target=level pair, and add()
 * keeps one directive per target. level_for() then picks the longest directive that covers a
 * target. Since a later directive replaces an earlier one for the same target, the order in which
 * the text builders append their pieces matters.
 */
#include "bootstrap/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace mirbex::app {

namespace {

// The SQL query log, the HTTP connection layer and the HTTP client are
// lowered to warnings; the ACP client's JSON-RPC traffic stays at info.
constexpr std::array<std::string_view, 6> kFixedDirectives = {
    "mirbex_db::query=warn", "mirbex_http::connection=warn", "mirbex_http::client=warn",
    "mirbex_acp::rpc=info",  "mirbex_engine_agent=info",     "mirbex_engine_providers=info",
};

// Switched off in the backend file's text and switched on in the engine file's, so both texts must
// draw on this one list.
constexpr std::array<std::string_view, 9> kEngineComponents = {
    "mirbex_engine_agent", "mirbex_engine_config",    "mirbex_engine_compact",
    "mirbex_engine_mcp",   "mirbex_engine_providers", "mirbex_engine_protocol",
    "mirbex_engine_tools", "mirbex_engine_skills",    "mirbex_engine_memory",
};

// Keeps empty pieces, so "a,,b" gives three and an empty text gives one; the parser skips them.
// The views point into `text`.
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    pieces.push_back(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Case is ignored, but only these six words count: "warning" is no level, and parse_strict() takes
// it alone as a target.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  // The cast matters: std::tolower is undefined for a negative char.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool is_target(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// The rest must start with "::", so "a" covers "a::b" but not "ab".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string joined(std::string_view head, std::string_view level_text) {
  std::string text(head);
  if (!text.empty()) text += ',';
  text += level_text;
  return text;
}

std::string fixed_directives() {
  std::string text;
  for (const auto d : kFixedDirectives) {
    if (!text.empty()) text += ',';
    text += d;
  }
  return text;
}

}  // namespace

// With one directive per target, level_for() never meets two covering directives of equal length.
void LogFilter::add(Directive directive) {
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  directives_.push_back(std::move(directive));
}

std::expected<LogFilter, std::string> LogFilter::parse_strict(std::string_view text) {
  LogFilter filter;
  for (auto piece : split_directives(text)) {
    piece = trim_blanks(piece);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Level words are tried first, so a bare "info" never names a target.
      if (auto level = parse_level(piece)) {
        filter.add({"", *level});
      } else if (is_target(piece)) {
        filter.add({std::string(piece), spdlog::level::trace});
      } else {
        return std::unexpected(std::string(piece));
      }
      continue;
    }
    // Only the piece's outer blanks were trimmed: "a = info" fails, as does "=info" with its empty
    // target.
    const auto target = piece.substr(0, eq);
    const auto level = parse_level(piece.substr(eq + 1));
    if (!is_target(target) || !level) return std::unexpected(std::string(piece));
    filter.add({std::string(target), *level});
  }
  return filter;
}

LogFilter LogFilter::parse_lenient(std::string_view text, std::vector<std::string>* skipped) {
  LogFilter filter;
  for (auto piece : split_directives(text)) {
    // A piece holds no comma, so it yields at most one directive and an error drops that piece
    // alone.
    auto one = parse_strict(piece);
    if (!one) {
      if (skipped != nullptr) skipped->push_back(one.error());
      continue;
    }
    for (auto& d : one->directives_) filter.add(std::move(d));
  }
  return filter;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best == nullptr ? spdlog::level::off : best->level;
}

// Relies on spdlog ordering its levels from trace up to off; without directives the result is off.
spdlog::level::level_enum LogFilter::lowest() const {
  auto lowest = spdlog::level::off;
  for (const auto& d : directives_) lowest = std::min(lowest, d.level);
  return lowest;
}

std::string output_filter_text(std::string_view level_text) { return joined(fixed_directives(), level_text); }

std::string backend_file_filter_text(std::string_view level_text) {
  std::string text = fixed_directives();
  // These must follow the fixed directives: "mirbex_engine_agent=off" replaces the "=info" set
  // there.
  for (const auto component : kEngineComponents) {
    text += ',';
    text += component;
    text += "=off";
  }
  return joined(text, level_text);
}

// No directive without a target is added, so targets outside the engine components stay off.
std::string engine_file_filter_text(std::string_view level_text) {
  std::string text;
  for (const auto component : kEngineComponents) {
    if (!text.empty()) text += ',';
    text += component;
    text += '=';
    const bool pinned = component == "mirbex_engine_agent" || component == "mirbex_engine_providers";
    text += pinned ? std::string_view("info") : level_text;
  }
  return text;
}

}  // namespace mirbex::app
