#include "mirbex/engine_memory/paths.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "mirbex/common/text.hpp"
#include "mirbex/engine_config/config.hpp"

namespace mirbex::engine_memory {

namespace {

std::optional<std::string> memory_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !common::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

constexpr std::uint64_t sip_rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = sip_rotl(v1, 13);
    v1 ^= v0;
    v0 = sip_rotl(v0, 32);
    v2 += v3;
    v3 = sip_rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = sip_rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = sip_rotl(v1, 17);
    v1 ^= v2;
    v2 = sip_rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t text_hash(std::string_view text) {
  // Keys 0: the initial state is the constants themselves.
  std::string bytes(text);
  bytes.push_back('\xff');
  SipState s;
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
    s.compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t k = 0; whole + k < bytes.size(); ++k) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[whole + k])) << (8 * k);
  }
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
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
    i += std::max<std::size_t>(1, step.length);
  }
  if (out.size() <= 200) return out;
  return fmt::format("{}-{:x}", std::string_view(out).substr(0, 200), text_hash(text));
}

std::optional<std::filesystem::path> auto_memory_dir(const std::filesystem::path& cwd) {
  auto base = memory_base_dir();
  if (!base) return std::nullopt;
  return *base / "projects" / sanitize_path(common::text::utf8_lossy(cwd.native())) / "memory";
}

}  // namespace mirbex::engine_memory
