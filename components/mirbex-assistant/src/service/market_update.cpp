// The update or reinstall of an installed market assistant: the old content
// kept in memory, the new one written to a staging folder and moved into
// place, and the old one put back when a step fails.

#include <system_error>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/codec.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/package/assistant.hpp"
#include "service/definition_params.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

using PackagePtr = std::shared_ptr<const package::AssistantPackage>;

namespace {

AssistantError io_error(std::string_view step, std::string_view error) {
  return AssistantError::internal(std::string(step) + ": " + std::string(error));
}

// The undo of one failed swap: complete until a step fails.
struct Undo {
  std::string assistant_id;
  bool complete = true;

  void put_back(std::string_view step, std::string_view error) {
    common::log_event(*market_logger(), spdlog::level::err,
                      fmt::format("undoing a failed marketplace update: {}", step),
                      {{"assistant_id", assistant_id}, {"error", std::string(error)}});
    complete = false;
  }
};

db::CreateAssistantParams create_params(const db::AssistantRow& row) {
  return db::CreateAssistantParams{
      row.id,          row.name,           row.preset_agent_type,  row.description,
      row.avatar,      row.enabled_skills, row.custom_skill_names, row.disabled_builtin_skills,
      row.prompts,     row.models,         row.name_i18n,          row.description_i18n,
      row.prompts_i18n};
}

// Removes the folder and what lies inside it; a link inside is removed, never followed.
void remove_staging(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

asio::awaitable<std::vector<std::filesystem::path>> AssistantService::own_rule_files(std::string id) {
  co_return co_await own_md_files(user_rules_dir(), std::move(id));
}

AssistantAwaitable<> AssistantService::replace_installed_package(std::string id,
                                                                 db::MarketInstallRow existing,
                                                                 PackagePtr pkg,
                                                                 std::optional<std::string> locale) {
  auto old_row = co_await legacy_assistants_->get(id);
  if (!old_row) co_return std::unexpected(AssistantError::from_db(old_row.error()));
  auto old_definition = co_await definitions_->get_by_key(id);
  if (!old_definition) co_return std::unexpected(AssistantError::from_db(old_definition.error()));
  if (!*old_row || !*old_definition)
    co_return std::unexpected(AssistantError::market_refused("install_inconsistent"));

  std::vector<std::pair<std::filesystem::path, std::string>> old_rules;
  for (const auto& path : co_await own_rule_files(id)) {
    auto bytes = common::read_private_file(path, std::size_t{64} << 20);
    if (!bytes)
      co_return std::unexpected(io_error("read a rule file before an update", bytes.error().reason()));
    old_rules.emplace_back(path, std::move(*bytes));
  }
  std::optional<std::pair<std::filesystem::path, std::string>> old_avatar;
  if (auto path = find_existing_user_avatar_file(id)) {
    auto bytes = common::read_private_file(*path, std::size_t{64} << 20);
    if (!bytes)
      co_return std::unexpected(io_error("read the avatar before an update", bytes.error().reason()));
    old_avatar.emplace(*path, std::move(*bytes));
  }

  auto flagged = co_await market_installs_->set_pending_update("assistant", existing.item_id, true);
  if (!flagged) co_return std::unexpected(AssistantError::from_db(flagged.error()));
  if (!*flagged)
    co_return std::unexpected(AssistantError::internal("the install record vanished during the install"));

  auto swapped = co_await swap_content(id, pkg, std::move(locale), **old_definition);
  if (swapped) co_return AssistantResult<>();

  Undo undo{id};
  for (const auto& [path, bytes] : old_rules) {
    if (auto written = common::replace_private_file(path, bytes); !written)
      undo.put_back("write a rule file back", written.error().reason());
  }
  for (const auto& path : co_await own_rule_files(id)) {
    const bool old =
        std::any_of(old_rules.begin(), old_rules.end(), [&](const auto& r) { return r.first == path; });
    if (old) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      undo.put_back("remove a rule file of the new version", ec.message());
  }
  remove_assistant_avatar_files(user_avatars_dir(), id);
  if (old_avatar) {
    if (auto written = common::replace_private_file(old_avatar->first, old_avatar->second); !written)
      undo.put_back("write the avatar back", written.error().reason());
  }
  if (auto row = co_await legacy_assistants_->upsert(create_params(**old_row)); !row)
    undo.put_back("write the assistant row back", row.error().to_string());
  remove_staging(market_staging_dir());
  if (undo.complete) {
    if (!existing.pending_update) {
      auto cleared = co_await market_installs_->set_pending_update("assistant", existing.item_id, false);
      if (!cleared || !*cleared) {
        const std::string error = cleared ? std::string("the install record vanished during the install")
                                          : cleared.error().to_string();
        common::log_event(*market_logger(), spdlog::level::warn,
                          "the old version is back but the record stays flagged",
                          {{"assistant_id", id}, {"error", error}});
      }
    }
  } else {
    common::log_event(*market_logger(), spdlog::level::err,
                      "a failed marketplace update could not be undone; the assistant needs a reinstall",
                      {{"assistant_id", id}});
  }
  co_return std::unexpected(std::move(swapped.error()));
}

AssistantAwaitable<> AssistantService::swap_content(std::string id, PackagePtr pkg,
                                                    std::optional<std::string> locale,
                                                    db::AssistantDefinitionRow old_definition) {
  const auto staging = market_staging_dir() / common::generate_prefixed_id("update");
  if (auto made = common::create_private_directories(staging); !made)
    co_return std::unexpected(io_error("create the staging directory", made.error().reason()));
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> rule_moves;
  for (const auto& persona : pkg->personas) {
    auto final_path = assistant_md_path(user_rules_dir(), id, std::string_view(persona.locale));
    if (!final_path) co_return std::unexpected(std::move(final_path.error()));
    const auto staged = staging / ("rule." + persona.locale + ".md");
    if (auto written = common::replace_private_file(staged, persona.text); !written)
      co_return std::unexpected(io_error("stage a rule file", written.error().reason()));
    rule_moves.emplace_back(staged, std::move(*final_path));
  }
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> avatar_move;
  if (pkg->avatar) {
    const std::string_view extension = pkg->avatar->jpeg ? "jpg" : "png";
    auto final_path = assistant_avatar_path(user_avatars_dir(), id, extension);
    if (!final_path) co_return std::unexpected(std::move(final_path.error()));
    const auto staged = staging / ("avatar." + std::string(extension));
    if (auto written = common::replace_private_file(staged, pkg->avatar->bytes); !written)
      co_return std::unexpected(io_error("stage the avatar", written.error().reason()));
    avatar_move.emplace(staged, std::move(*final_path));
  }
  if (auto prepared = prepare_directories(pkg->avatar.has_value()); !prepared)
    co_return std::unexpected(std::move(prepared.error()));
  for (const auto& [staged, final_path] : rule_moves) {
    if (auto spelled = refuse_another_spelling(final_path); !spelled)
      co_return std::unexpected(std::move(spelled.error()));
  }
  if (avatar_move) {
    if (auto spelled = refuse_another_spelling(avatar_move->second); !spelled)
      co_return std::unexpected(std::move(spelled.error()));
  }
  for (const auto& [staged, final_path] : rule_moves) {
    std::error_code ec;
    std::filesystem::rename(staged, final_path, ec);
    if (ec) co_return std::unexpected(io_error("move a rule file into place", ec.message()));
  }
  for (const auto& path : co_await own_rule_files(id)) {
    const bool moved =
        std::any_of(rule_moves.begin(), rule_moves.end(), [&](const auto& m) { return m.second == path; });
    if (moved) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      co_return std::unexpected(io_error("remove a rule file of the old version", ec.message()));
  }
  remove_assistant_avatar_files(user_avatars_dir(), id);
  std::optional<std::string> avatar;
  if (avatar_move) {
    std::error_code ec;
    std::filesystem::rename(avatar_move->first, avatar_move->second, ec);
    if (ec) co_return std::unexpected(io_error("move the avatar into place", ec.message()));
    avatar = common::text::utf8_lossy(avatar_move->second.string());
  }
  remove_staging(staging);

  std::optional<std::string_view> preferred;
  if (locale) preferred = *locale;
  const auto texts = resolve_texts(*pkg, preferred);
  StrList skill_ids;
  if (pkg->manifest.skills) {
    for (const auto& s : *pkg->manifest.skills) skill_ids.push_back(s.id);
  }
  const std::string prompts = encode_str_list(texts.prompts ? texts.prompts->second : StrList{});
  const std::string skills = encode_str_list(skill_ids);
  db::UpdateAssistantParams changes;
  changes.name = texts.name.second;
  changes.description = texts.description
                            ? db::UpdateAssistantParams::Nullable<std::string>(texts.description->second)
                            : db::UpdateAssistantParams::Nullable<std::string>::null();
  changes.avatar = avatar ? db::UpdateAssistantParams::Nullable<std::string>(*avatar)
                          : db::UpdateAssistantParams::Nullable<std::string>::null();
  changes.prompts = prompts;
  changes.enabled_skills = skills;
  auto updated = co_await legacy_assistants_->update(id, std::move(changes));
  if (!updated) co_return std::unexpected(AssistantError::from_db(updated.error()));
  if (!*updated)
    co_return std::unexpected(AssistantError::internal("the assistant row vanished during an update"));

  auto params = detail::params_of(std::move(old_definition));
  params.name = texts.name.second;
  params.description =
      texts.description ? std::optional<std::string>(texts.description->second) : std::nullopt;
  const auto stored_avatar = serialize_avatar("user", avatar);
  params.avatar_type = stored_avatar.type;
  params.avatar_value = stored_avatar.value;
  params.recommended_prompts = prompts;
  params.default_skill_ids = skills;
  auto written = co_await definitions_->upsert(std::move(params));
  if (!written)
    co_return std::unexpected(
        AssistantError::internal("upsert the updated definition: " + written.error().to_string()));
  co_return AssistantResult<>();
}

}  // namespace mirbex::assistant
