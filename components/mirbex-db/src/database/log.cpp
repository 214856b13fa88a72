#include "database/log.hpp"

#include <fmt/format.h>

namespace mirbex::db::detail {

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    constexpr const char* kName = "mirbex_db::database";
    if (auto existing = spdlog::get(kName)) return existing;
    auto base = spdlog::default_logger();
    auto created = std::make_shared<spdlog::logger>(kName, base->sinks().begin(), base->sinks().end());
    created->set_level(base->level());
    try {
      spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
      if (auto existing = spdlog::get(kName)) return existing;
    }
    return created;
  }();
  return *logger;
}

std::string field(std::string_view key, std::string_view value) {
  bool quote = value.empty() || value.find_first_of(" \t\"=") != std::string_view::npos;
  if (!quote) return fmt::format(" {}={}", key, value);
  std::string out = fmt::format(" {}=\"", key);
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string field(std::string_view key, long long value) { return fmt::format(" {}={}", key, value); }

}  // namespace mirbex::db::detail
