#include "mirbex/engine_compact/compact.hpp"

namespace mirbex::engine_compact {

std::string compact_output(std::string_view text, CompactionLevel level) {
  switch (level) {
    case CompactionLevel::Off:
      return std::string(text);
    case CompactionLevel::Safe:
      return sanitize(text);
    case CompactionLevel::Full: {
      // JSON that gets a shorter layout is laid out, never folded: folding
      // its indented lines as "similar" would drop its records.
      std::string clean = sanitize(text);
      std::string laid_out = compact_json(clean);
      if (laid_out != clean) return laid_out;
      return compact_json(fold_repeated_lines(clean));
    }
  }
  return std::string(text);
}

std::string compact_output_toon(std::string_view text) { return try_toon_encode(text); }

}  // namespace mirbex::engine_compact
