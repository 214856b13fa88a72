/*
 * Maps a working directory to its memory folder. The base comes from the first usable source in a
 * fixed order, and the directory's text is flattened into a single folder name beneath it. Because
 * existing folders are found again only by recomputing that name, a change to the character rule,
 * the 200 limit or the hash would lose them.
 */
#include "mirbex/engine_memory/paths.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "mirbex/common/siphash.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_config/config.hpp"

namespace mirbex::engine_memory {

namespace {

std::optional<std::string> memory_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !common::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::uint64_t text_hash(std::string_view text) {
  common::SipHasher13 hasher;
  hasher.write(text);
  hasher.write_u8(0xFF);
  return hasher.finish();
}

std::optional<std::filesystem::path> memory_base_dir() {
  if (auto dir = memory_env("MIRBEX_MEMORY_DIR")) return std::filesystem::path(*dir);
  if (auto dir = memory_env("TOLVRS_MEMORY_DIR")) return std::filesystem::path(*dir);
  if (auto dir = engine_config::app_config_dir()) return std::filesystem::path(*dir);
  return std::nullopt;
}

std::string sanitize_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto step = common::text::decode_utf8(text, i);
    const char32_t c = step.code_point;
    const bool keep = step.ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    out.push_back(keep ? static_cast<char>(c) : '-');
    // Moves on by at least one byte, so a decoding step of length 0 cannot loop forever.
    i += std::max<std::size_t>(1, step.length);
  }
  if (out.size() <= 200) return out;
  // The cut cannot split a character, as out is pure ASCII by now. Hashing the original text keeps
  // long paths with the same first 200 characters apart.
  return fmt::format("{}-{:x}", std::string_view(out).substr(0, 200), text_hash(text));
}

std::optional<std::filesystem::path> auto_memory_dir(const std::filesystem::path& cwd) {
  auto base = memory_base_dir();
  if (!base) return std::nullopt;
  return *base / "projects" / sanitize_path(common::text::utf8_lossy(cwd.native())) / "memory";
}

}  // namespace mirbex::engine_memory
