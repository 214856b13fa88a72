#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "cc_switch/cc_switch_db.hpp"
#include "log.hpp"
#include "mirbex/ai_agent/cc_switch.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::ai_agent::cc_switch {

// The members of the outside tool's files these readers use; every other
// member is ignored.
struct CcSwitchSettings {
  std::optional<std::string> currentProviderClaude;  // NOLINT(readability-identifier-naming)
};
MIRBEX_RECORD_DECL(CcSwitchSettings);
MIRBEX_RECORD(CcSwitchSettings, MIRBEX_FIELD(currentProviderClaude));

struct ProviderSettingsConfig {
  std::optional<Json> env;
};
MIRBEX_RECORD_DECL(ProviderSettingsConfig);
MIRBEX_RECORD(ProviderSettingsConfig, MIRBEX_FIELD(env));

namespace {

void cc_switch_log(spdlog::level::level_enum level, std::string_view message,
                   std::initializer_list<common::LogField> fields) {
  common::log_event(*logger(), level, message, fields);
}

std::string joined_names(const std::map<std::string, std::string>& env) {
  std::string out;
  for (const auto& [name, value] : env) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

CcSwitchPaths CcSwitchPaths::from_home(const std::filesystem::path& home) {
  return CcSwitchPaths{home / ".cc-switch" / "settings.json", home / ".cc-switch" / "cc-switch.db",
                       home / ".claude" / "settings.json"};
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxSettingsFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string out = std::move(text).str();
  if (common::text::utf8_lossy(out) != out) return std::nullopt;
  return out;
}

std::optional<ReadOnlyDb> open_read_only(const std::filesystem::path& path, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  ReadOnlyDb db(raw);
  if (rc != SQLITE_OK) {
    error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::nullopt;
  }
  // The outside tool may hold the file locked for a moment while it writes.
  sqlite3_busy_timeout(db.get(), 1000);
  return db;
}

std::optional<std::string> provider_settings_config(sqlite3* db, const std::string& provider_id) {
  static constexpr const char* kQuery =
      "SELECT settings_config FROM providers WHERE id = ?1 AND app_type = 'claude' LIMIT 1";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kQuery, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (sqlite3_bind_text(raw, 1, provider_id.data(), static_cast<int>(provider_id.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return std::nullopt;
  if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(raw, 0) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
}

std::map<std::string, std::string> read_claude_provider_env() {
  const auto home = common::user_dirs::home();
  if (!home) return {};
  return read_claude_provider_env_with_paths(CcSwitchPaths::from_home(*home));
}

std::map<std::string, std::string> read_claude_provider_env_with_paths(const CcSwitchPaths& paths) {
  const auto text = read_text_file(paths.settings_file);
  if (!text) return {};
  auto settings = common::record::read_text<CcSwitchSettings>(*text);
  if (!settings) {
    cc_switch_log(spdlog::level::warn, "cc-switch: failed to parse settings.json",
                  {{"error", settings.error().message}});
    return {};
  }
  const auto& selected = settings->currentProviderClaude;
  if (!selected || common::is_blank(*selected)) return {};
  const std::string& provider_id = *selected;

  std::error_code ec;
  (void)std::filesystem::status(paths.database_file, ec);
  if (ec || !std::filesystem::exists(paths.database_file, ec)) {
    cc_switch_log(spdlog::level::warn,
                  "cc-switch: settings.json references provider but database file not found",
                  {{"provider_id", provider_id}});
    return {};
  }
  std::string open_error;
  auto db = open_read_only(paths.database_file, open_error);
  if (!db) {
    cc_switch_log(spdlog::level::warn, "cc-switch: failed to open database", {{"error", open_error}});
    return {};
  }
  const auto config_text = provider_settings_config(db->get(), provider_id);
  db->reset();
  if (!config_text) {
    cc_switch_log(spdlog::level::warn, "cc-switch: provider not found in database",
                  {{"provider_id", provider_id}});
    return {};
  }
  auto config = common::record::read_text<ProviderSettingsConfig>(*config_text);
  std::string parse_error;
  const Json* env = nullptr;
  if (!config) {
    parse_error = config.error().message;
  } else if (const auto& member = config->env; member.has_value() && !member->is_null()) {
    if (member->is_object())
      env = &*member;
    else
      parse_error = "env: expected an object";
  }
  if (!parse_error.empty()) {
    cc_switch_log(spdlog::level::warn, "cc-switch: failed to parse provider settings_config",
                  {{"error", parse_error}, {"provider_id", provider_id}});
    return {};
  }
  std::map<std::string, std::string> out;
  if (env != nullptr) {
    for (const auto& [name, value] : env->items()) {
      if (!value.is_string()) continue;
      const auto& text_value = value.get_ref<const std::string&>();
      if (common::is_blank(text_value)) continue;
      out.emplace(name, text_value);
    }
  }
  if (out.empty()) {
    cc_switch_log(spdlog::level::info, "cc-switch: provider has no env vars configured (using native API)",
                  {{"provider_id", provider_id}});
  } else {
    const auto keys = joined_names(out);
    cc_switch_log(spdlog::level::info, "cc-switch: provider env vars loaded",
                  {{"provider_id", provider_id}, {"keys", keys}});
  }
  return out;
}

}  // namespace mirbex::ai_agent::cc_switch
