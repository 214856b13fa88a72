// The update or reinstall of an installed market assistant: the old content
// kept in memory and in a journal in the update's staging folder, the new one
// written to the staging folder and moved into place, and the old one put
// back when a step fails, or by the next start when the process ended
// before the update's record was written.

#include <algorithm>
#include <system_error>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/codec.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/package/assistant.hpp"
#include "service/definition_params.hpp"
#include "service/journal.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

using PackagePtr = std::shared_ptr<const package::AssistantPackage>;

namespace detail {

// What an update changes, as it was before it: the assistant's own rule
// files and its avatar with their bytes, its legacy row, and the columns of
// its definition that the update writes.
struct OldContent {
  // Each pair is the full path in the user's rules folder and the bytes found there.
  // put_back_update writes the bytes to that path and removes the assistant's other rule files, so
  // a file left out of this list is lost by an undo.
  std::vector<std::pair<std::filesystem::path, std::string>> rules;
  // Empty when the assistant had no avatar file; an undo then only removes the avatar the new
  // version brought.
  std::optional<std::pair<std::filesystem::path, std::string>> avatar;
  // Kept whole, since an undo writes the full row back with an upsert and not just the columns
  // that swap_content changed.
  db::AssistantRow row;
  std::string name;
  std::optional<std::string> description;
  std::string avatar_type;
  std::optional<std::string> avatar_value;
  // This and the skill ids are kept as the encoded list text of the column, so an undo gives back
  // the same characters without decoding them.
  std::string recommended_prompts;
  std::string default_skill_ids;
};

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using detail::is_own_file_name;
using detail::journal_text_of;
using detail::kJournal;
using detail::kJournalLimit;
using detail::OldContent;
using detail::remove_staging;

// Beside an update's journal in its staging folder (the journal is written
// last: an update begins to change anything only once it is there), the
// copies of the old rule files and avatar.
constexpr std::string_view kOldRules = "old-rules";
// The copies lie in folders of their own, so their names cannot meet those of the new files, which
// swap_content stages directly in the staging folder as "rule.<locale>.md" and
// "avatar.<extension>".
constexpr std::string_view kOldAvatar = "old-avatar";

// Puts the step before the system's reason, as in "stage the avatar: <reason>", and makes it an
// internal error.
AssistantError io_error(std::string_view step, std::string_view error) {
  return AssistantError::internal(std::string(step) + ": " + std::string(error));
}

// The undo of one failed swap: complete until a step fails.
struct Undo {
  // Used for the log entries only.
  std::string assistant_id;
  bool complete = true;

  // Records a step that failed; it restores nothing itself. The undo goes on after it, so one log
  // can hold several such entries, and "complete" never returns to true.
  void put_back(std::string_view step, std::string_view error) {
    common::log_event(*market_logger(), spdlog::level::err,
                      fmt::format("undoing a failed marketplace update: {}", step),
                      {{"assistant_id", assistant_id}, {"error", std::string(error)}});
    complete = false;
  }
};

// The values go by position and must follow the order of the parameter type. Most of them are
// optional texts, so two neighbours exchanged by mistake would still compile.
db::CreateAssistantParams create_params(const db::AssistantRow& row) {
  return db::CreateAssistantParams{
      row.id,          row.name,           row.preset_agent_type,  row.description,
      row.avatar,      row.enabled_skills, row.custom_skill_names, row.disabled_builtin_skills,
      row.prompts,     row.models,         row.name_i18n,          row.description_i18n,
      row.prompts_i18n};
}

// Keeps a null column apart from an empty text: no value becomes JSON null, while "" stays "".
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The keys of the journal's "row" object, matched by index with the values in row_json and spelled
// out again in row_of. A column added to the row needs its place in all three, and in
// create_params, or an undo loses it.
constexpr std::array<const char*, 12> kRowTexts = {"name",
                                                   "preset_agent_type",
                                                   "description",
                                                   "avatar",
                                                   "enabled_skills",
                                                   "custom_skill_names",
                                                   "disabled_builtin_skills",
                                                   "prompts",
                                                   "models",
                                                   "name_i18n",
                                                   "description_i18n",
                                                   "prompts_i18n"};

// Leaves out the row's id, which the journal holds once as "assistant_id" and row_of gets as an
// argument.
Json row_json(const db::AssistantRow& row) {
  // Same order as kRowTexts: values[2], the description, is stored under kRowTexts[2],
  // "description". The array sizes are checked by the compiler, the order is not.
  const std::array<Json, 12> values = {row.name,
                                       row.preset_agent_type,
                                       optional_text(row.description),
                                       optional_text(row.avatar),
                                       optional_text(row.enabled_skills),
                                       optional_text(row.custom_skill_names),
                                       optional_text(row.disabled_builtin_skills),
                                       optional_text(row.prompts),
                                       optional_text(row.models),
                                       optional_text(row.name_i18n),
                                       optional_text(row.description_i18n),
                                       optional_text(row.prompts_i18n)};
  Json out = Json::object();
  for (std::size_t i = 0; i < kRowTexts.size(); ++i) out[kRowTexts[i]] = values[i];
  return out;
}

// The reverse of row_json. A key that yields no text leaves an optional column without a value;
// the two required columns, name and preset_agent_type, fall back to an empty text.
db::AssistantRow row_of(const Json& object, std::string id) {
  db::AssistantRow row;
  row.id = std::move(id);
  row.name = journal_text_of(object, "name").value_or("");
  row.preset_agent_type = journal_text_of(object, "preset_agent_type").value_or("");
  row.description = journal_text_of(object, "description");
  row.avatar = journal_text_of(object, "avatar");
  row.enabled_skills = journal_text_of(object, "enabled_skills");
  row.custom_skill_names = journal_text_of(object, "custom_skill_names");
  row.disabled_builtin_skills = journal_text_of(object, "disabled_builtin_skills");
  row.prompts = journal_text_of(object, "prompts");
  row.models = journal_text_of(object, "models");
  row.name_i18n = journal_text_of(object, "name_i18n");
  row.description_i18n = journal_text_of(object, "description_i18n");
  row.prompts_i18n = journal_text_of(object, "prompts_i18n");
  return row;
}

}  // namespace

// Whatever this returns may be deleted: both the swap and its undo remove the listed files that
// are not part of the version they put in place. The ownership checks in own_md_files keep other
// assistants' files out of it.
asio::awaitable<std::vector<fs::path>> AssistantService::own_rule_files(std::string id) {
  co_return co_await own_md_files(user_rules_dir(), std::move(id));
}

// Writes the copies of the old files first and the journal that names them last, so a journal that
// can be read never speaks of copies not yet made. On an error the folder may be half filled;
// replace_installed_package then removes it.
AssistantResult<> AssistantService::write_update_journal(const fs::path& staging, const std::string& id,
                                                         const std::string& item_id, bool flagged_before,
                                                         const detail::OldContent& old) const {
  if (auto made = common::create_private_directories(staging / kOldRules); !made)
    return std::unexpected(io_error("create the staging directory", made.error().reason()));
  // Starts as an empty array, not null, so an assistant without rule files gets "rules": [] in its
  // journal.
  Json rules = Json::array();
  for (const auto& [path, bytes] : old.rules) {
    const auto name = path.filename().string();
    if (auto written = common::replace_private_file(staging / kOldRules / name, bytes); !written)
      return std::unexpected(io_error("keep a rule file before an update", written.error().reason()));
    // Only the file name is recorded. The recovery joins it to old-rules for reading and to the
    // current rules folder for writing.
    rules.push_back(name);
  }
  // Stays null when there was no avatar, which the recovery takes as nothing to write back.
  Json avatar = nullptr;
  if (old.avatar) {
    const auto name = old.avatar->first.filename().string();
    if (auto made = common::create_private_directories(staging / kOldAvatar); !made)
      return std::unexpected(io_error("create the staging directory", made.error().reason()));
    if (auto written = common::replace_private_file(staging / kOldAvatar / name, old.avatar->second);
        !written)
      return std::unexpected(io_error("keep the avatar before an update", written.error().reason()));
    avatar = name;
  }
  const Json journal = {
      {"assistant_id", id},
      {"item_id", item_id},
      {"flagged_before", flagged_before},
      {"rules", std::move(rules)},
      {"avatar", std::move(avatar)},
      {"row", row_json(old.row)},
      {"definition",
       {{"name", old.name},
        {"description", optional_text(old.description)},
        {"avatar_type", old.avatar_type},
        {"avatar_value", optional_text(old.avatar_value)},
        {"recommended_prompts", old.recommended_prompts},
        {"default_skill_ids", old.default_skill_ids}}},
  };
  // From here on the folder counts as a journal folder for undo_interrupted_updates, which is why
  // no copy may be written after this step.
  return detail::write_journal(staging, journal, "write the journal of an update");
}

// Restores files, row and, on request, the definition. A failed step does not stop the later ones,
// so as much as possible of the old version returns; the result is true only if none of the
// recorded steps failed. Running it again with the same content is fine, as it overwrites or
// removes and never adds to what is there.
asio::awaitable<bool> AssistantService::put_back_update(std::string id, detail::OldContent old,
                                                        bool definition_too) {
  Undo undo{id};
  for (const auto& [path, bytes] : old.rules) {
    if (auto written = common::replace_private_file(path, bytes); !written)
      undo.put_back("write a rule file back", written.error().reason());
  }
  // Removes what only the new version has. With old rules for en-US and a new version that brought
  // en-US and zh-CN, the en-US file was overwritten above and the zh-CN file goes here.
  for (const auto& path : co_await own_rule_files(id)) {
    const bool kept =
        std::any_of(old.rules.begin(), old.rules.end(), [&](const auto& r) { return r.first == path; });
    if (kept) continue;
    std::error_code ec;
    fs::remove(path, ec);
    // A file that is already gone is the state wanted, so it does not count as a failed step.
    if (ec && ec != std::errc::no_such_file_or_directory)
      undo.put_back("remove a rule file of the new version", ec.message());
  }
  // Cleared before the old avatar is written, because the two versions may differ in extension: an
  // old png written beside a new jpg would leave the assistant with two avatar files.
  remove_assistant_avatar_files(user_avatars_dir(), id);
  if (old.avatar) {
    if (auto written = common::replace_private_file(old.avatar->first, old.avatar->second); !written)
      undo.put_back("write the avatar back", written.error().reason());
  }
  // An upsert restores the row whether it was changed, left alone or is no longer there.
  if (auto row = co_await legacy_assistants_->upsert(create_params(old.row)); !row)
    undo.put_back("write the assistant row back", row.error().to_string());
  // Needed only after a restart. Within one run the definition is the last thing swap_content
  // writes, so when that function reports an error there is no finished definition write to take
  // back.
  if (definition_too) {
    // The process may have ended after the definition was written too.
    auto definition = co_await definitions_->get_by_key(id);
    if (!definition) {
      undo.put_back("write the definition back", definition.error().to_string());
    } else if (*definition) {
      // Starts from the definition as it is now and replaces just the six columns an update
      // writes; the others keep their current values. A definition that no longer exists is not
      // created again and does not make the undo incomplete.
      auto params = detail::params_of(std::move(**definition));
      params.name = old.name;
      params.description = old.description;
      params.avatar_type = old.avatar_type;
      params.avatar_value = old.avatar_value;
      params.recommended_prompts = old.recommended_prompts;
      params.default_skill_ids = old.default_skill_ids;
      if (auto written = co_await definitions_->upsert(std::move(params)); !written)
        undo.put_back("write the definition back", written.error().to_string());
    }
  }
  co_return undo.complete;
}

// Goes through the journal folders left in the staging folder and returns true when none has to
// wait for the next start. A folder is removed once its update is undone, proves to be finished or
// holds no usable journal; after a failure it stays, so the same work can be tried again.
asio::awaitable<bool> AssistantService::undo_interrupted_updates() {
  bool all_done = true;
  // The latest first: an update after one whose record was never written
  // kept that one's new content as its old.
  for (const auto& folder : detail::journal_folders(market_staging_dir())) {
    auto text = common::read_private_file(folder / kJournal, kJournalLimit);
    if (!text) {
      common::log_event(*market_logger(), spdlog::level::err,
                        "could not read the journal of an interrupted marketplace update; will retry on the "
                        "next start",
                        {{"error", text.error().to_string()}});
      all_done = false;
      continue;
    }
    const auto journal = common::json::parse(*text);
    // Checked before the ids are read, because a journal of this other kind might lack them and
    // would then be removed below as unknown.
    if (journal && journal->is_object() && journal->contains(detail::kReplacedKey)) {
      // A package replace's, which the start could not put back before the
      // assistant tables were brought in line: it stays for the next start.
      all_done = false;
      continue;
    }
    const auto id =
        journal && journal->is_object() ? journal_text_of(*journal, "assistant_id") : std::nullopt;
    const auto item_id = id ? journal_text_of(*journal, "item_id") : std::nullopt;
    if (!id || !item_id) {
      // Written whole or not at all: this is not one of ours.
      remove_staging(folder);
      continue;
    }
    // The record decides whether the journal still matters. If it cannot be read, nothing is
    // touched, since a finished update would otherwise be rolled back on a guess.
    auto record = co_await market_installs_->get_install("assistant", *item_id);
    if (!record) {
      common::log_event(
          *market_logger(), spdlog::level::err,
          "failed to enforce the state of a marketplace install; will retry on the next start",
          {{"assistant_id", *id}, {"error", AssistantError::from_db(record.error()).to_string()}});
      all_done = false;
      continue;
    }
    // Its record written (or gone): the update ended, the journal is spent.
    if (!*record || !(*record)->pending_update || (*record)->assistant_key != *id) {
      remove_staging(folder);
      continue;
    }
    OldContent old;
    // Turns false at the first copy that cannot be read. All copies are loaded before anything is
    // written, so the assistant is not left with only part of its old files.
    bool readable = true;
    for (const auto& name : journal->value("rules", Json::array())) {
      // A name that does not belong to this assistant is passed over, and does not make the
      // journal unreadable. The test comes before the name is joined to a folder.
      if (!name.is_string() || !is_own_file_name(name.get<std::string>(), *id)) continue;
      auto bytes = common::read_private_file(folder / kOldRules / name.get<std::string>(), kJournalLimit);
      if (!bytes) {
        readable = false;
        break;
      }
      old.rules.emplace_back(user_rules_dir() / name.get<std::string>(), std::move(*bytes));
    }
    // Skipped once a rule copy has failed, as the content will not be used then.
    if (const auto avatar = journal_text_of(*journal, "avatar");
        readable && avatar && is_own_file_name(*avatar, *id)) {
      auto bytes = common::read_private_file(folder / kOldAvatar / *avatar, kJournalLimit);
      if (bytes) {
        old.avatar.emplace(user_avatars_dir() / *avatar, std::move(*bytes));
      } else {
        readable = false;
      }
    }
    const Json definition = journal->value("definition", Json::object());
    old.row = row_of(journal->value("row", Json::object()), *id);
    old.name = journal_text_of(definition, "name").value_or("");
    old.description = journal_text_of(definition, "description");
    old.avatar_type = journal_text_of(definition, "avatar_type").value_or("");
    old.avatar_value = journal_text_of(definition, "avatar_value");
    // "[]" is an empty JSON list, so a missing entry gives the column a text that can still be
    // read as a list.
    old.recommended_prompts = journal_text_of(definition, "recommended_prompts").value_or("[]");
    old.default_skill_ids = journal_text_of(definition, "default_skill_ids").value_or("[]");
    bool complete = false;
    // Asks for the definition too, since nothing here tells how far the update had come. With an
    // unreadable copy the undo is not started and counts as incomplete.
    if (readable) complete = co_await put_back_update(*id, std::move(old), true);
    if (!complete) {
      common::log_event(*market_logger(), spdlog::level::err,
                        "a failed marketplace update could not be undone; the assistant needs a reinstall",
                        {{"assistant_id", *id}});
      all_done = false;
      continue;
    }
    // A record that was flagged before the update keeps its flag, because the content just put
    // back was itself waiting for an update. A journal without the entry is treated the same way.
    if (!journal->value("flagged_before", true)) {
      auto cleared = co_await market_installs_->set_pending_update("assistant", *item_id, false);
      // Two results to tell apart: an error of the database, or a call that worked but found no
      // record. Either one only gives a warning, as the old content is back by now.
      if (!cleared || !*cleared) {
        const std::string error = cleared ? std::string("the install record vanished during the install")
                                          : cleared.error().to_string();
        common::log_event(*market_logger(), spdlog::level::warn,
                          "the old version is back but the record stays flagged",
                          {{"assistant_id", *id}, {"error", error}});
      }
    }
    common::log_event(*market_logger(), spdlog::level::info,
                      "a marketplace update cut short by the end of the process was undone",
                      {{"assistant_id", *id}, {"version", (*record)->version}});
    remove_staging(folder);
  }
  co_return all_done;
}

// Replaces the content of an installed assistant: read the old content, write the journal, set the
// flag, swap. On success the flag is still set and the staging folder, with its journal, goes to
// the caller, because the update is not over until its record is written. On failure the old
// content is put back first.
AssistantAwaitable<fs::path> AssistantService::replace_installed_package(std::string id,
                                                                         db::MarketInstallRow existing,
                                                                         PackagePtr pkg,
                                                                         std::optional<std::string> locale) {
  auto old_row = co_await legacy_assistants_->get(id);
  if (!old_row) co_return std::unexpected(AssistantError::from_db(old_row.error()));
  auto old_definition = co_await definitions_->get_by_key(id);
  if (!old_definition) co_return std::unexpected(AssistantError::from_db(old_definition.error()));
  // Row and definition must both exist: the swap changes both, and an undo needs the old values of
  // both.
  if (!*old_row || !*old_definition)
    co_return std::unexpected(AssistantError::market_refused("install_inconsistent"));

  OldContent old;
  for (const auto& path : co_await own_rule_files(id)) {
    // The limit is 64 << 20 bytes, that is 64 MiB. A larger or unreadable file ends the update
    // here, before anything has changed, because it could not be restored later.
    auto bytes = common::read_private_file(path, std::size_t{64} << 20);
    if (!bytes)
      co_return std::unexpected(io_error("read a rule file before an update", bytes.error().reason()));
    old.rules.emplace_back(path, std::move(*bytes));
  }
  if (auto path = find_existing_user_avatar_file(id)) {
    auto bytes = common::read_private_file(*path, std::size_t{64} << 20);
    if (!bytes)
      co_return std::unexpected(io_error("read the avatar before an update", bytes.error().reason()));
    old.avatar.emplace(*path, std::move(*bytes));
  }
  // Copied out now, as the later steps overwrite these columns in the database.
  old.row = **old_row;
  old.name = (*old_definition)->name;
  old.description = (*old_definition)->description;
  old.avatar_type = (*old_definition)->avatar_type;
  old.avatar_value = (*old_definition)->avatar_value;
  old.recommended_prompts = (*old_definition)->recommended_prompts;
  old.default_skill_ids = (*old_definition)->default_skill_ids;

  // The journal goes first: whatever ends the process from the flag on, the
  // next start finds what to put back (undo_interrupted_updates).
  const auto staging = market_staging_dir() / common::generate_prefixed_id("update");
  // Passes the flag as it was before the next step sets it; the recovery relies on that to decide
  // whether to clear it.
  if (auto kept = write_update_journal(staging, id, existing.item_id, existing.pending_update, old); !kept) {
    remove_staging(staging);
    co_return std::unexpected(std::move(kept.error()));
  }

  // Set after the journal and before the first change. A journal without the flag is dropped as
  // spent by the next start, while changed content without the flag would never be put back.
  auto flagged = co_await market_installs_->set_pending_update("assistant", existing.item_id, true);
  // No content has changed yet, so removing the folder is all the cleanup needed.
  if (!flagged || !*flagged) remove_staging(staging);
  if (!flagged) co_return std::unexpected(AssistantError::from_db(flagged.error()));
  if (!*flagged)
    co_return std::unexpected(AssistantError::internal("the install record vanished during the install"));

  auto swapped = co_await swap_content(id, pkg, std::move(locale), **old_definition, staging);
  if (swapped) co_return staging;

  // Without the definition, whose write is the last step of the swap and so did not succeed when
  // the swap failed.
  const bool complete = co_await put_back_update(id, std::move(old), false);
  if (complete) {
    remove_staging(staging);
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
    // The journal stays, and the record flagged: the next start tries again.
    common::log_event(*market_logger(), spdlog::level::err,
                      "a failed marketplace update could not be undone; the assistant needs a reinstall",
                      {{"assistant_id", id}});
  }
  // The caller gets the reason the swap failed, whether or not the undo worked; trouble in the
  // undo shows only in the log.
  co_return std::unexpected(std::move(swapped.error()));
}

// Stages all new files, checks all targets, and only then moves files, removes old ones and writes
// row and definition. It undoes nothing itself: an error can leave a mix of both versions, which
// replace_installed_package puts right.
AssistantAwaitable<> AssistantService::swap_content(std::string id, PackagePtr pkg,
                                                    std::optional<std::string> locale,
                                                    db::AssistantDefinitionRow old_definition,
                                                    std::filesystem::path staging) {
  if (auto made = common::create_private_directories(staging); !made)
    co_return std::unexpected(io_error("create the staging directory", made.error().reason()));
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> rule_moves;
  for (const auto& persona : pkg->personas) {
    auto final_path = assistant_md_path(user_rules_dir(), id, std::string_view(persona.locale));
    if (!final_path) co_return std::unexpected(std::move(final_path.error()));
    // The locale keeps the staged names apart: the en-US text waits as "rule.en-US.md" until it is
    // renamed to its final path.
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
  // All targets are checked before the first move, so a refused name leaves the old files as they
  // were.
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
    // Renaming puts a finished file in place in one step, replacing an old one of the same name.
    // It does not work across file systems, so the staging folder must be on the same one as the
    // rules and avatars folders.
    std::filesystem::rename(staged, final_path, ec);
    if (ec) co_return std::unexpected(io_error("move a rule file into place", ec.message()));
  }
  for (const auto& path : co_await own_rule_files(id)) {
    // The listing now includes the files just moved in, so those are left out. If the old version
    // had en-US and zh-CN and the new one has en-US alone, only the zh-CN file is removed.
    const bool moved =
        std::any_of(rule_moves.begin(), rule_moves.end(), [&](const auto& m) { return m.second == path; });
    if (moved) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      co_return std::unexpected(io_error("remove a rule file of the old version", ec.message()));
  }
  // Runs before the move, since the call is given only the folder and the id and could not tell a
  // new avatar from an old one. It also runs when the package has no avatar, so the old picture
  // does not outlive its version.
  remove_assistant_avatar_files(user_avatars_dir(), id);
  std::optional<std::string> avatar;
  if (avatar_move) {
    std::error_code ec;
    std::filesystem::rename(avatar_move->first, avatar_move->second, ec);
    if (ec) co_return std::unexpected(io_error("move the avatar into place", ec.message()));
    avatar = common::text::utf8_lossy(avatar_move->second.string());
  }
  // The staging folder stays with the journal until the update's record is
  // written.

  std::optional<std::string_view> preferred;
  // A view into the coroutine's own parameter, which lives until the coroutine ends; locale must
  // not be moved from before resolve_texts is done.
  if (locale) preferred = *locale;
  const auto texts = resolve_texts(*pkg, preferred);
  StrList skill_ids;
  if (pkg->manifest.skills) {
    for (const auto& s : *pkg->manifest.skills) skill_ids.push_back(s.id);
  }
  // A package without prompts stores an encoded empty list, not null; the same holds for skills.
  const std::string prompts = encode_str_list(texts.prompts ? texts.prompts->second : StrList{});
  const std::string skills = encode_str_list(skill_ids);
  db::UpdateAssistantParams changes;
  changes.name = texts.name.second;
  // A text or avatar the package lacks is passed as an explicit null, so the value of the old
  // version does not stay in the row.
  changes.description = texts.description
                            ? db::UpdateAssistantParams::Nullable<std::string>(texts.description->second)
                            : db::UpdateAssistantParams::Nullable<std::string>::null();
  changes.avatar = avatar ? db::UpdateAssistantParams::Nullable<std::string>(*avatar)
                          : db::UpdateAssistantParams::Nullable<std::string>::null();
  changes.prompts = prompts;
  changes.enabled_skills = skills;
  auto updated = co_await legacy_assistants_->update(id, std::move(changes));
  if (!updated) co_return std::unexpected(AssistantError::from_db(updated.error()));
  // The update call worked but found no row with this id. This is an error, so that the files are
  // put back too.
  if (!*updated)
    co_return std::unexpected(AssistantError::internal("the assistant row vanished during an update"));

  // Built from the definition read before the update: columns not set below are carried over, and
  // the six set here are the ones OldContent keeps. A further column set here must be added there
  // and to the journal.
  auto params = detail::params_of(std::move(old_definition));
  params.name = texts.name.second;
  params.description =
      texts.description ? std::optional<std::string>(texts.description->second) : std::nullopt;
  const auto stored_avatar = serialize_avatar("user", avatar);
  params.avatar_type = stored_avatar.type;
  params.avatar_value = stored_avatar.value;
  params.recommended_prompts = prompts;
  params.default_skill_ids = skills;
  // Has to stay the last step that can fail, because the undo after a failed swap does not restore
  // the definition.
  auto written = co_await definitions_->upsert(std::move(params));
  if (!written)
    co_return std::unexpected(
        AssistantError::internal("upsert the updated definition: " + written.error().to_string()));
  co_return AssistantResult<>();
}

}  // namespace mirbex::assistant
