#include "config/app_config.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

namespace mirbex::app {

namespace {

bool is_token_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

std::optional<LocalToken> LocalToken::create(std::string text) {
  const bool valid = text.size() >= 32 && text.size() <= 256 && std::ranges::all_of(text, is_token_byte);
  if (!valid) {
    wipe(text);
    return std::nullopt;
  }
  return LocalToken(std::make_shared<const std::string>(std::move(text)));
}

AdminToken::Wiped::~Wiped() { wipe(value); }

std::optional<AdminToken> AdminToken::create(std::string text) {
  const bool valid = text.size() >= 32 && std::ranges::all_of(text, is_token_byte);
  if (!valid) {
    wipe(text);
    return std::nullopt;
  }
  auto held = std::make_shared<Wiped>();
  held->value = std::move(text);
  return AdminToken(std::move(held));
}

std::string AppConfig::socket_addr() const { return fmt::format("{}:{}", host, port); }

std::filesystem::path AppConfig::database_path() const { return data_dir / "mirbex-backend.db"; }

}  // namespace mirbex::app
