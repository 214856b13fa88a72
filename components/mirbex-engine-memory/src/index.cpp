/*
 * Caps the memory index so that a large one cannot flood the system prompt. The text is trimmed
 * first, and both limits are tested against that trimmed text. The line limit is applied first and
 * the byte limit to whatever is left, so the result never ends in the middle of a UTF-8 character.
 * A warning naming the exceeded limits is then added.
 */
#include "mirbex/engine_memory/index.hpp"

#include <fmt/format.h>

#include <vector>

#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::engine_memory {

namespace {

std::string index_size_text(std::size_t bytes) {
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

// Lines split at line feeds, a carriage return before each removed.
std::vector<std::string_view> index_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

TruncatedIndex truncate_index(std::string_view text) {
  const std::string_view trimmed = common::trim_white_space(text);
  // Without this return, blank input would count as one empty line, since splitting yields at
  // least one element.
  if (trimmed.empty()) return {};
  const auto lines = index_lines(trimmed);
  TruncatedIndex out{std::string(trimmed), lines.size(), trimmed.size(), false};
  const bool too_many_lines = lines.size() > kMaxIndexLines;
  const bool too_long = trimmed.size() > kMaxIndexBytes;
  if (!too_many_lines && !too_long) return out;

  std::string kept;
  if (too_many_lines) {
    for (std::size_t i = 0; i < kMaxIndexLines; ++i) {
      if (i > 0) kept.push_back('\n');
      kept.append(lines[i]);
    }
  } else {
    kept = std::string(trimmed);
  }
  // Measured again because the line cut may already be enough: 300 lines of 99 bytes shrink to
  // 19999 bytes here. Otherwise the cut falls on the last line feed before the limit, or on a
  // character boundary when there is none.
  if (kept.size() > kMaxIndexBytes) {
    const std::size_t feed = kept.rfind('\n', kMaxIndexBytes - 1);
    kept.resize(feed != std::string::npos && feed > 0 ? feed
                                                      : common::text::utf8_floor(kept, kMaxIndexBytes));
  }

  std::string what;
  if (too_many_lines && !too_long) {
    what = fmt::format("{} lines (limit: {})", lines.size(), kMaxIndexLines);
  } else if (too_many_lines) {
    what = fmt::format("{} lines and {}", lines.size(), index_size_text(trimmed.size()));
  } else {
    what = fmt::format("{} (limit: {}) — index entries are too long", index_size_text(trimmed.size()),
                       index_size_text(kMaxIndexBytes));
  }
  // The warning comes on top of the capped text, so content can exceed kMaxIndexBytes.
  out.content = fmt::format(
      "{}\n\n> WARNING: MEMORY.md is {}. Only part of it was loaded. Keep index entries to one line under "
      "~200 "
      "chars; move detail into topic files.",
      kept, what);
  out.was_truncated = true;
  return out;
}

}  // namespace mirbex::engine_memory
