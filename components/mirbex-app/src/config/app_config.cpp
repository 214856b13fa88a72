#include "config/app_config.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

namespace mirbex::app {

namespace {

constexpr std::size_t kMinLocalToken = 32;
constexpr std::size_t kMaxLocalToken = 256;

bool is_token_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

std::optional<std::string> LocalToken::refusal(std::string_view text) {
  // The characters first: the lengths below then count ASCII characters.
  if (!std::ranges::all_of(text, is_token_byte))
    return std::string(R"(it holds a character other than ASCII letters, digits, "-" and "_")");
  if (text.size() < kMinLocalToken)
    return fmt::format("it has {} characters; at least {} are needed", text.size(), kMinLocalToken);
  if (text.size() > kMaxLocalToken)
    return fmt::format("it has {} characters; at most {} are allowed", text.size(), kMaxLocalToken);
  return std::nullopt;
}

std::optional<LocalToken> LocalToken::create(std::string text) {
  if (refusal(text)) {
    wipe(text);
    return std::nullopt;
  }
  return LocalToken(std::make_shared<const std::string>(std::move(text)));
}

std::string AppConfig::socket_addr() const { return fmt::format("{}:{}", host, port); }

std::filesystem::path AppConfig::database_path() const { return data_dir / "mirbex-backend.db"; }

}  // namespace mirbex::app
