#include "mirbex/runtime/resolver.hpp"

#include <cstdlib>

#include "cells.hpp"
#include "log.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::runtime::resolver {

namespace {

std::optional<std::string> lookup_on_search_path(std::string_view name) {
  return common::find_executable(name, common::search_path());
}

SetOnce<std::filesystem::path>& resolved_bun() {
  static SetOnce<std::filesystem::path> bun;
  return bun;
}

}  // namespace

std::optional<std::filesystem::path> env_override() {
  const char* raw = std::getenv("MIRBEX_BUN_PATH");
  if (raw == nullptr || !common::text::is_valid_utf8(raw)) return std::nullopt;
  const std::string trimmed(common::trim_white_space(raw));
  if (trimmed.empty()) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::is_regular_file(trimmed, ec)) return std::filesystem::path(trimmed);
  resolver_logger()->warn("MIRBEX_BUN_PATH does not point to a file; ignoring path={}", trimmed);
  return std::nullopt;
}

const std::optional<std::filesystem::path>& bun_dir() {
  static const std::optional<std::filesystem::path> dir = []() -> std::optional<std::filesystem::path> {
    auto bun = env_override();
    if (!bun || !bun->has_parent_path()) return std::nullopt;
    return bun->parent_path();
  }();
  return dir;
}

std::optional<std::filesystem::path> resolve_bun() {
  if (auto remembered = resolved_bun().get()) return remembered;
  std::optional<std::filesystem::path> found = env_override();
  if (!found) {
    if (auto on_path = lookup_on_search_path("bun")) found = std::filesystem::path(*on_path);
  }
  if (!found) return std::nullopt;
  return resolved_bun().set_if_empty(std::move(*found)).first;
}

std::optional<std::string> resolve_command_path(std::string_view name) {
  if (name == "bunx") {
    if (const auto& dir = bun_dir()) {
      std::error_code ec;
      const auto beside = *dir / "bunx";
      if (std::filesystem::exists(beside, ec)) return beside.string();
    }
    return lookup_on_search_path("bunx");
  }
  if (name == "bun") {
    if (auto bun = resolve_bun()) return bun->string();
    return lookup_on_search_path("bun");
  }
  return lookup_on_search_path(name);
}

}  // namespace mirbex::runtime::resolver
