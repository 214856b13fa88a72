#include <algorithm>
#include <array>

#include "cc_switch/cc_switch_db.hpp"
#include "log.hpp"
#include "mirbex/ai_agent/cc_switch.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/unicode.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::ai_agent::cc_switch {

namespace {

std::optional<std::string> nonblank_member(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (common::is_blank(text)) return std::nullopt;
  return text;
}

std::optional<std::string> nonblank_env(const std::map<std::string, std::string>& env, const char* name) {
  const auto it = env.find(name);
  if (it == env.end() || common::is_blank(it->second)) return std::nullopt;
  return it->second;
}

std::optional<std::string> column_text(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

std::map<std::string, std::string> read_model_labels(sqlite3* db) {
  std::map<std::string, std::string> labels;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT model_id, display_name FROM model_pricing", -1, &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return labels;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const auto id = column_text(raw, 0);
    if (!id || common::is_blank(*id)) continue;
    const auto name = column_text(raw, 1);
    labels.insert_or_assign(*id, name && !common::is_blank(*name) ? *name : *id);
  }
  return labels;
}

std::optional<std::string> normalize_claude_model_slot(std::string_view text) {
  const auto trimmed = common::trim_white_space(text);
  const std::string lower = common::unicode::to_lower(trimmed, common::unicode::CaseRules::DefaultLocale);
  if (lower == "opus" || lower == "haiku") return lower;
  if (lower == "sonnet" || lower == "default") return std::string("default");
  return std::nullopt;
}

std::optional<std::string> read_claude_selected_slot(const std::filesystem::path& claude_settings_file) {
  const auto text = read_text_file(claude_settings_file);
  if (!text) return std::nullopt;
  const auto value = common::json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("model");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return normalize_claude_model_slot(it->get_ref<const std::string&>());
}

std::optional<ModelInfoPayload> build_model_info_from_env(const std::map<std::string, std::string>& env,
                                                          const std::map<std::string, std::string>& labels,
                                                          const std::optional<std::string>& selected) {
  auto default_model = nonblank_env(env, "ANTHROPIC_DEFAULT_SONNET_MODEL");
  if (!default_model) default_model = nonblank_env(env, "ANTHROPIC_MODEL");
  const std::array<std::pair<const char*, std::optional<std::string>>, 3> choices = {{
      {"default", default_model},
      {"opus", nonblank_env(env, "ANTHROPIC_DEFAULT_OPUS_MODEL")},
      {"haiku", nonblank_env(env, "ANTHROPIC_DEFAULT_HAIKU_MODEL")},
  }};
  ModelInfoPayload payload;
  std::vector<std::string> seen;
  for (const auto& [choice, model] : choices) {
    if (!model || std::find(seen.begin(), seen.end(), *model) != seen.end()) continue;
    seen.push_back(*model);
    const auto label = labels.find(*model);
    payload.available_models.push_back({choice, label != labels.end() ? label->second : *model});
  }
  if (payload.available_models.empty()) return std::nullopt;
  std::string wanted = "default";
  if (selected)
    if (auto normalized = normalize_claude_model_slot(*selected)) wanted = std::move(*normalized);
  const auto* current = &payload.available_models.front();
  for (const auto& entry : payload.available_models)
    if (entry.id == wanted) current = &entry;
  payload.current_model_id = current->id;
  payload.current_model_label = current->label;
  return payload;
}

std::optional<ModelInfoPayload> read_claude_model_info() {
  const auto home = common::user_dirs::home();
  if (!home) return std::nullopt;
  return read_claude_model_info_with_paths(CcSwitchPaths::from_home(*home));
}

std::optional<ModelInfoPayload> read_claude_model_info_with_paths(const CcSwitchPaths& paths) {
  const auto text = read_text_file(paths.settings_file);
  if (!text) return std::nullopt;
  const auto settings = common::json::parse(*text);
  if (!settings) return std::nullopt;
  const auto provider_id = nonblank_member(*settings, "currentProviderClaude");
  if (!provider_id) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(paths.database_file, ec) || ec) return std::nullopt;
  std::string open_error;
  auto db = open_read_only(paths.database_file, open_error);
  if (!db) {
    common::log_event(*logger(), spdlog::level::warn, "cc-switch: failed to open database for model info",
                      {{"error", open_error}});
    return std::nullopt;
  }
  const auto config_text = provider_settings_config(db->get(), *provider_id);
  if (!config_text) return std::nullopt;
  const auto config = common::json::parse(*config_text);
  if (!config || !config->is_object()) return std::nullopt;
  const auto env_it = config->find("env");
  if (env_it == config->end() || !env_it->is_object()) return std::nullopt;
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : env_it->items())
    if (value.is_string() && !common::is_blank(value.get_ref<const std::string&>()))
      env.emplace(name, value.get<std::string>());
  const auto labels = read_model_labels(db->get());
  db->reset();
  auto selected = read_claude_selected_slot(paths.claude_settings_file);
  if (!selected) {
    if (const auto model = config->find("model"); model != config->end() && model->is_string())
      selected = normalize_claude_model_slot(model->get_ref<const std::string&>());
  }
  return build_model_info_from_env(env, labels, selected);
}

}  // namespace mirbex::ai_agent::cc_switch
