#pragma once
// The assistant service: the one object through which every assistant
// operation runs. Built once at start-up and shared; its repository handles,
// built-in registry and work folder are read-only afterwards.
//
// Two storages. A user or marketplace assistant is written first as a row of
// the legacy `assistants` table and then carried into its unified definition
// (upsert_definition_from_legacy_user_row); built-ins exist only as
// definitions. Every read goes to the definitions, overlays and preferences.
// After a change of a definition or overlay the legacy `assistants` and
// `assistant_overrides` rows of that assistant are rewritten from it
// (db::rebuild_legacy_assistant_mirror); the start-up bootstrap brings those
// of every live definition in line, writing only the rows that differ, each
// step's writes in one transaction (a start over unchanged tables commits
// nothing).
//
// Writes run on the caller's task as separate statements, without a
// transaction. The writes of one assistant id (create, update, state change,
// import of an item, delete) take that id's lock for their run, so they never
// interleave. Delete runs to its end: it holds the write gate shared and
// finishes even when its request is dropped; shutdown waits for the gate at
// most 5 seconds.
//
// Files lie in the work folder: `assistant-rules`, `assistant-skills` and
// `assistant-avatars`. They are read and written with plain synchronous calls
// on the caller's thread (they are small).
//
// Every operation fails with an AssistantError (error.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/api_types/assistant.hpp"
#include "mirbex/api_types/assistant_package.hpp"
#include "mirbex/api_types/market.hpp"
#include "mirbex/assistant/builtin.hpp"
#include "mirbex/assistant/defaults.hpp"
#include "mirbex/assistant/error.hpp"
#include "mirbex/assistant/market.hpp"
#include "mirbex/assistant/package_files.hpp"
#include "mirbex/assistant/write_gate.hpp"
#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/assistant.hpp"
#include "mirbex/db/repository/market.hpp"
#include "mirbex/db/repository/provider.hpp"
#include "mirbex/db/repository/settings.hpp"

namespace mirbex::assistant {

namespace detail {
class IdLocks;
class StoredAssistants;
struct OldContent;
struct ReplaceJournal;
}  // namespace detail

// "custom-{now_ms}-{4 hex}": the low 16 bits of the sub-second nanoseconds of
// a second clock reading, exclusive-or 0xA5A5. No collision check.
std::string generate_user_id();

// Subtags separated by "-": the first 2 or 3 ASCII letters, each further one
// 2 to 8 ASCII letters or digits ("en-US", "zh-Hans-CN", "es-419").
bool is_locale_tag(std::string_view text);

// The repositories the application builds for the service.
struct AssistantServiceDeps {
  std::shared_ptr<const db::IAssistantDefinitionRepository> definitions;
  std::shared_ptr<const db::IAssistantOverlayRepository> overlays;
  std::shared_ptr<const db::IAssistantPreferenceRepository> preferences;
  std::shared_ptr<const db::IAssistantRepository> legacy_assistants;
  std::shared_ptr<const db::IAssistantOverrideRepository> legacy_overrides;
  std::shared_ptr<const db::IProviderRepository> providers;
  std::shared_ptr<const BuiltinAssistantRegistry> builtin;

  // The SQLite repositories over `db` (stored provider secrets opened with
  // `data_key`) and the registry.
  static AssistantServiceDeps over_sqlite(db::Database db, std::optional<common::DataKey> data_key,
                                          std::shared_ptr<const BuiltinAssistantRegistry> builtin);
};

// Where an avatar given as a local path may be copied from. Always: the
// server's own upload and temporary files (`upload_dirs`), the assistants'
// avatar folder and, in directory mode, the built-in asset folder. With
// `any_local_path` (local mode, where the desktop client names a picture its
// user picked) any other path too. Never through a symbolic link, and only
// when the bytes are an image of the format the name says.
struct AvatarSources {
  bool any_local_path = false;
  std::vector<std::filesystem::path> upload_dirs;
};

struct AssistantServiceOptions {
  // Where writes run to their end (the shared runtime); a fresh strand each.
  boost::asio::any_io_executor executor;
  AvatarSources avatar_sources;
  // The marketplace of this launch (none: its calls answer as unconfigured).
  std::shared_ptr<MarketRuntime> market;
};

// The saved catalog as the marketplace may use it.
struct SavedCatalog {
  enum class State { Disabled, Missing, Usable, Expired, Unusable };
  State state = State::Missing;
  std::string code;  // Disabled: the reason; Expired, Unusable: the verification code
  std::shared_ptr<const package::Accepted> accepted;  // Usable, Expired
  std::int64_t accepted_at = 0;
};

// The plan of a market install: a fresh install ("none"), an update or a
// reinstall of the installed record.
struct MarketInstallPlan {
  std::string conflict;  // "none", "update" or "reinstall"
  std::optional<db::MarketInstallRow> record;
};

// An identity to write: the definition id and the key.
struct DefinitionIdentity {
  std::string definition_id;
  std::string assistant_key;
};

// The definition the start-up pass keeps for a shipped built-in under
// `identity`, over `stored` (the stored definition of that identity, if any),
// whose default model and permission choices it keeps.
db::UpsertAssistantDefinitionParams builtin_definition_params(const BuiltinAssistant& builtin,
                                                              DefinitionIdentity identity,
                                                              const db::AssistantDefinitionRow* stored);

// Whether `stored`, the definition of `identity`, already holds what
// builtin_definition_params would write over it: compared field by field,
// its lists and maps against their stored text, so that a start over
// unchanged built-ins encodes none of them.
bool holds_builtin_definition(const db::AssistantDefinitionRow& stored, const BuiltinAssistant& builtin,
                              const DefinitionIdentity& identity);

class AssistantService : public std::enable_shared_from_this<AssistantService> {
 public:
  AssistantService(db::Database pool, AssistantServiceDeps deps, std::filesystem::path work_dir,
                   AssistantServiceOptions options);
  ~AssistantService();
  AssistantService(const AssistantService&) = delete;
  AssistantService& operator=(const AssistantService&) = delete;

  const BuiltinAssistantRegistry& builtin() const { return *builtin_; }
  // A shipped built-in that is not hidden on this data folder by a user
  // assistant of the same id (the bootstrap decides).
  bool is_builtin(std::string_view id) const;
  const std::filesystem::path& work_dir() const { return work_dir_; }
  const std::shared_ptr<WriteGate>& write_gate() const { return write_gate_; }
  // The writes of the id that hold or wait for its lock right now (for tests).
  std::size_t id_lock_users(std::string_view id) const;

  // ---- start-up ----

  // The start-up pass, before any route serves: package installs cut short
  // put back or completed (undo_interrupted_replaces), the built-in
  // definitions, the retirement of unshipped built-ins, the legacy rows and
  // overrides carried into the unified tables, the legacy mirror rewritten,
  // the marketplace's own pass. An error stops the start.
  // The tables are read once for the whole pass, and a start on a folder in
  // use writes nothing.
  AssistantAwaitable<> bootstrap_assistant_storage();

  // ---- definitions ----

  AssistantAwaitable<DefinitionIdentity> resolve_definition_identity(std::string source, std::string key,
                                                                     std::optional<std::string> source_ref);
  AssistantAwaitable<std::optional<db::AssistantDefinitionRow>> stored_definition(std::string definition_id);
  AssistantAwaitable<> upsert_definition_from_legacy_user_row(db::AssistantRow row, bool skills_edited);
  AssistantAwaitable<> apply_detail_overrides(SerializedDetailOverrides overrides, std::string assistant_key,
                                              bool agent_type_changed);
  AssistantAwaitable<> sync_preferences_from_defaults_request(
      db::AssistantDefinitionRow definition, std::optional<db::AssistantDefinitionRow> previous,
      std::optional<api_types::assistant::AssistantDefaultsRequest> defaults);
  AssistantAwaitable<std::string> resolve_default_agent_type();

  // ---- reads ----

  // Every live assistant in display order; clears orphaned legacy overrides.
  // A row that cannot be converted is left out with a warning.
  AssistantAwaitable<std::vector<api_types::assistant::AssistantResponse>> list();
  AssistantAwaitable<api_types::assistant::AssistantResponse> get(std::string id);
  AssistantAwaitable<api_types::assistant::AssistantDetailResponse> get_detail(
      std::string id, std::optional<std::string> locale);
  AssistantAwaitable<std::string> read_rule(std::string id, std::optional<std::string> locale);

  // ---- writes ----

  AssistantAwaitable<api_types::assistant::AssistantResponse> create(
      api_types::assistant::CreateAssistantRequest request);
  AssistantAwaitable<api_types::assistant::AssistantResponse> update(
      std::string id, api_types::assistant::UpdateAssistantRequest request);
  AssistantAwaitable<api_types::assistant::AssistantResponse> set_state(
      std::string id, api_types::assistant::SetAssistantStateRequest request);
  AssistantAwaitable<> apply_state_change(db::AssistantDefinitionRow definition, std::string id,
                                          api_types::assistant::SetAssistantStateRequest request);
  AssistantAwaitable<api_types::assistant::ImportAssistantsResult> import(
      api_types::assistant::ImportAssistantsRequest request);
  // Refused with MarketRefused "install_in_progress" while marketplace work
  // on the id runs; holds the id against marketplace work, and its lock, for
  // its run.
  AssistantAwaitable<> delete_assistant(std::string id);
  // Refuses a built-in (Forbidden "Cannot delete built-in assistant") and an
  // id without a legacy row (NotFound). The definition is soft-deleted before
  // the legacy row goes, and a failure of either is the result, so that an
  // assistant reported deleted never returns at the next start. Its other
  // rows, files and marketplace record are removed with logged failures.
  AssistantAwaitable<> delete_now(std::string id);
  // The assistant's rule, skill and avatar files; failures are logged.
  boost::asio::awaitable<void> cleanup_user_assets(std::string id);

  // Runs `op` with `args` to its end (common::async::to_the_end) on the
  // service's executor under a shared hold of the write gate, which the
  // shutdown drains: the caller's cancel does not cut it, and the caller
  // gets its result once it has ended. The service is kept alive meanwhile.
  template <class T, class... P, class... A>
  AssistantAwaitable<T> to_the_end(AssistantAwaitable<T> (AssistantService::*op)(P...), A... args);

  // ---- ids and spelling ----

  AssistantAwaitable<bool> another_spelling_is_taken(std::string id);
  // BadRequest "Invalid assistant id: differs only in case from the id of another assistant".
  AssistantAwaitable<> refuse_another_spelling_of_a_taken_id(std::string id);
  // The key of a market install that is a spelling twin of the id.
  AssistantAwaitable<std::optional<std::string>> market_twin_of(std::string id);

  // ---- files ----

  std::filesystem::path user_rules_dir() const { return work_dir_ / "assistant-rules"; }
  std::filesystem::path user_skills_dir() const { return work_dir_ / "assistant-skills"; }
  std::filesystem::path user_avatars_dir() const { return work_dir_ / "assistant-avatars"; }
  AssistantResult<std::filesystem::path> user_rule_path(std::string_view id,
                                                        std::optional<std::string_view> locale) const;

  std::optional<std::filesystem::path> find_existing_user_avatar_file(std::string_view id) const;
  // The bytes and extension of the id's avatar file, read without following
  // a link; none when there is none or it cannot be read.
  std::optional<AvatarAsset> read_user_avatar(std::string_view id) const;
  // Copies an image file to the id's avatar file; the stored file's path.
  AssistantResult<std::string> persist_user_avatar_file(std::string_view id,
                                                        const std::filesystem::path& source);
  AssistantResult<std::string> persist_user_avatar_bytes(std::string_view id, std::string_view bytes,
                                                         std::optional<std::string_view> extension);
  // The avatar value to store for an avatar input; may write or remove the
  // id's avatar files.
  AssistantResult<std::optional<std::string>> normalize_user_avatar_input(
      std::string_view id, std::optional<std::string_view> avatar);

  // ---- rule file ownership ----

  // Nothing when the id's rule file of that locale is its own or nobody's;
  // BadRequest "That file belongs to another assistant"; Forbidden "Cannot
  // change the rule or skill files of a marketplace assistant".
  AssistantAwaitable<> refuse_foreign_file(std::string id, std::optional<std::string> locale);
  // The id's own file in the folder; empty when missing or another's. When
  // the owner cannot be established (a failed lookup) the read fails with
  // that error: a rule is never silently read as empty.
  AssistantAwaitable<std::string> read_own_file(std::filesystem::path folder, std::string id,
                                                std::optional<std::string> locale);
  // The first non-blank own rule in another locale ("zh-CN", "en-US", then
  // the rest in byte order); empty when none. Fails when the id's install
  // record cannot be read.
  AssistantAwaitable<std::string> rule_in_another_language(std::string id, std::string requested_locale);
  // Removes the id's own ".md" files in the folder; failures are logged.
  // True when at least one file was removed.
  boost::asio::awaitable<bool> remove_assistant_md_files(std::filesystem::path folder, std::string id);
  // Removes the overlay and preference rows of the id's live definition and
  // soft-deletes it; fails only when the definition cannot be looked up
  // (the other failures are logged).
  AssistantAwaitable<> drop_definition_rows(std::string id);
  // Writes `content` to `path` (a rule or skill file of the id and locale)
  // unless another assistant or a marketplace install owns it, or a file of
  // another spelling of its name is there.
  AssistantAwaitable<> store_own_file(std::filesystem::path path, std::string id, std::string content,
                                      std::optional<std::string> locale);
  AssistantAwaitable<> store_rule_file(std::string id, std::optional<std::string> locale,
                                       std::string content);

  // ---- rule and skill files for extensions ----

  AssistantAwaitable<> write_rule(std::string id, std::optional<std::string> locale, std::string content);
  AssistantAwaitable<bool> delete_rule(std::string id);
  AssistantAwaitable<std::string> read_skill(std::string id, std::optional<std::string> locale);
  AssistantAwaitable<> write_skill(std::string id, std::optional<std::string> locale, std::string content);
  AssistantAwaitable<bool> delete_skill(std::string id);

  // ---- package files ----

  // A legacy row or a live definition uses the id (exact comparison).
  AssistantAwaitable<bool> is_assistant_id_taken(std::string id);
  // The language the stored settings name for rule files; none when none is
  // stored or they cannot be read (logged).
  boost::asio::awaitable<std::optional<std::string>> scheduled_rules_language();
  api_types::assistant_package::AssistantPackageInspection describe_package(
      const package::AssistantPackage& package, std::string_view bytes,
      std::optional<std::string> preferred_locale, std::optional<std::string> rules_language,
      std::string install_id, bool installed) const;
  // Describes an uploaded package; writes nothing.
  AssistantAwaitable<api_types::assistant_package::AssistantPackageInspection> inspect_package(
      std::string bytes, std::optional<std::string> preferred_locale);
  // Installs an uploaded package as "local-<id>" under the process-wide
  // install lock. What a failed install wrote is taken back, and an
  // assistant it was to replace comes back as it was.
  AssistantAwaitable<api_types::assistant_package::InstallAssistantPackageResult> install_package(
      std::string bytes, InstallPackageOptions options);
  // Creates `assistant-rules` and, when asked, `assistant-avatars`.
  AssistantResult<> prepare_directories(bool with_avatars) const;
  // The package's avatar, rule files and rows under the id; every file is
  // recorded in `attempt` before it is written.
  AssistantAwaitable<> write_package(std::string id, std::shared_ptr<const package::AssistantPackage> package,
                                     std::optional<std::string> preferred_locale,
                                     std::shared_ptr<InstallAttempt> attempt);
  // Takes back what `attempt` recorded; never fails (problems are logged).
  boost::asio::awaitable<void> discard_failed_install(std::string id,
                                                      std::shared_ptr<InstallAttempt> attempt);
  // The assistant as a package; what cannot go in is reported as omitted.
  AssistantAwaitable<ExportedPackage> export_package(
      std::string id, api_types::assistant_package::ExportAssistantPackageRequest request);

  // ---- marketplace ----

  // The marketplace given at construction (AssistantServiceOptions::market).
  std::shared_ptr<MarketRuntime> market() const;
  MarketWork begin_market_work(std::string id);
  // The guard, or none when marketplace work on the id runs already.
  std::optional<MarketWork> try_begin_market_work(std::string id);
  bool is_market_work_in_progress(std::string_view id) const;
  AssistantAwaitable<std::optional<db::MarketInstallRow>> market_install_of(std::string id);
  // Nothing when the id's rule and skill files may change: not a
  // marketplace assistant (nor another spelling of one), and an id with a
  // reserved prefix only when an assistant of that id exists.
  AssistantAwaitable<> refuse_market_file_change(std::string id);
  // The API view of an install record.
  static api_types::market::MarketInstallRecord install_record(const db::MarketInstallRow& row);
  std::filesystem::path market_staging_dir() const { return work_dir_ / "market-staging"; }
  // Revoked when the id's install has the status "revoked".
  AssistantAwaitable<> refuse_revoked(std::string id);
  boost::asio::awaitable<void> forget_market_install(std::string key);
  boost::asio::awaitable<void> close_market_holds_of(std::string key);
  // The marketplace's start-up pass: empties the staging folder (but for
  // journals kept for the next start), drops records whose assistant is
  // gone, warns of interrupted installs, then switch_off_revoked over the
  // records left. Never fails its caller.
  boost::asio::awaitable<void> enforce_market_state();
  // Disables every enabled assistant whose install is "revoked" (as listed
  // now, or among `installs`); logs.
  boost::asio::awaitable<void> switch_off_revoked();
  boost::asio::awaitable<void> switch_off_revoked(const std::vector<db::MarketInstallRow>& installs);
  // The general state change with only `enabled`; nothing for an id without
  // a live definition.
  AssistantAwaitable<> set_assistant_enabled(std::string id, bool enabled);

  // ---- marketplace: catalog ----

  // The saved catalog, checked in full once per stored row (the verdict is
  // kept in the runtime), then judged against the clock.
  AssistantAwaitable<SavedCatalog> saved_catalog();
  // Installs of kind "assistant" in status "revoked"; 0 (logged) when the
  // list cannot be read.
  boost::asio::awaitable<std::uint64_t> market_attention();
  AssistantAwaitable<api_types::market::MarketCatalogStatus> market_catalog_status();
  api_types::market::MarketCatalogStatus with_last_refresh(
      api_types::market::MarketCatalogStatus status) const;
  // The saved catalog verified in full now, or MarketRefused with the reason
  // it may not be installed from.
  AssistantAwaitable<std::shared_ptr<const package::Accepted>> usable_market_catalog();
  // The entries of the saved catalog (of one kind when given).
  AssistantAwaitable<std::vector<api_types::market::MarketEntry>> market_entries(
      std::optional<std::string> kind);
  AssistantAwaitable<std::vector<api_types::market::MarketInstallRecord>> list_market_installs();
  AssistantAwaitable<std::vector<api_types::market::MarketConversationHold>> list_market_holds();
  // One refresh; `manual` applies the 30 s cool-down.
  AssistantAwaitable<api_types::market::MarketRefreshResult> refresh_market_catalog(bool manual);
  AssistantAwaitable<api_types::market::MarketRefreshResult> accept_market_catalog(std::string envelope);
  // Forgets the saved anti-rollback state, only while it is invalid.
  AssistantAwaitable<api_types::market::MarketCatalogStatus> reset_market_catalog_state();

  // ---- marketplace: installs ----

  AssistantAwaitable<api_types::market::MarketInspection> inspect_market_assistant(
      std::string item_id, std::optional<std::string> locale);
  AssistantAwaitable<api_types::market::MarketInstallResult> install_market_assistant_from_catalog(
      std::string item_id, api_types::market::InstallMarketAssistantRequest request);
  // Verified package bytes of a catalog entry become "store-<item id>", a
  // fresh install, an update or a reinstall, under the install lock.
  AssistantAwaitable<api_types::market::MarketInstallResult> install_market_bytes(
      std::string item_id, std::string version, std::optional<std::string> expected_digest,
      std::optional<std::string> locale, std::string bytes);
  // Replaces an installed market assistant's content through a folder of
  // the staging folder, which it returns (its journal is spent once the
  // record of the new version is written); what a failed swap changed is
  // put back.
  AssistantAwaitable<std::filesystem::path> replace_installed_package(
      std::string id, db::MarketInstallRow existing, std::shared_ptr<const package::AssistantPackage> package,
      std::optional<std::string> locale);
  AssistantAwaitable<> uninstall_market_assistant(std::string item_id);
  AssistantAwaitable<api_types::market::MarketInstallRecord> keep_revoked_market_assistant(
      std::string item_id);
  AssistantAwaitable<> acknowledge_market_hold(std::string conversation_id);

 private:
  // The steps of bootstrap_assistant_storage, each over the tables as read
  // (`stored`, read when empty; a step that writes empties it).
  AssistantAwaitable<const detail::StoredAssistants*> read_stored_assistants(
      std::optional<detail::StoredAssistants>& stored);
  AssistantAwaitable<> materialize_builtin_definitions(std::optional<detail::StoredAssistants>& stored);
  // Never fails: problems are logged and retried at the next start.
  boost::asio::awaitable<void> retire_unshipped_builtin_definitions(
      std::optional<detail::StoredAssistants>& stored);
  AssistantAwaitable<> retire_builtin_definition(const db::AssistantDefinitionRow& row);
  AssistantAwaitable<bool> remove_rows_of_retired_definition(const db::AssistantDefinitionRow& row);
  AssistantAwaitable<> sync_legacy_user_assistants_to_new_tables(
      std::optional<detail::StoredAssistants>& stored);
  AssistantAwaitable<> sync_legacy_overrides_to_new_states(std::optional<detail::StoredAssistants>& stored);
  AssistantAwaitable<> rebuild_legacy_mirror_from_new_tables(std::optional<detail::StoredAssistants>& stored);
  enum class FileClaim { Own, OtherAssistant, MarketAssistant, UnlistedLocale };
  AssistantAwaitable<FileClaim> file_claim(std::string id, std::optional<std::string> locale);
  AssistantAwaitable<bool> market_lists_rule_file(std::string name, std::string locale);
  // A live definition has this key; a failed look-up counts as true.
  boost::asio::awaitable<bool> is_another_assistants_rule_file(std::string_view id, std::string file_name);
  boost::asio::awaitable<std::vector<std::filesystem::path>> own_md_files(std::filesystem::path folder,
                                                                          std::string id);
  // BadRequest `builtin_refusal` for a built-in, then refuse_market_file_change.
  AssistantAwaitable<> refuse_dispatched_change(std::string id, std::string builtin_refusal);
  // The first free "<install id>_<n>" for n from 2 to 99.
  AssistantAwaitable<std::optional<std::string>> free_copy_id(std::string install_id);
  // The install's steps under the install lock.
  AssistantAwaitable<api_types::assistant_package::InstallAssistantPackageResult> install_locked(
      std::shared_ptr<const package::AssistantPackage> package, InstallPackageOptions options);
  // Writes the package under `target` in place of the assistant there, whose
  // rows and files are kept in a journal first (its files set aside beside
  // it) and come back when the write fails.
  AssistantAwaitable<> replace_with_package(std::string target,
                                            std::shared_ptr<const package::AssistantPackage> package,
                                            std::optional<std::string> preferred_locale);
  // Puts the replaced assistant back from its journal: its rows as they were
  // stored (whatever the install wrote for the id goes), its files moved
  // back, the new assistant's files removed. Each step that fails is logged;
  // the journal goes only when every step went through (which it returns).
  boost::asio::awaitable<bool> put_back_replaced(detail::ReplaceJournal journal);
  // At the start, before the assistant tables are brought in line: a package
  // install over an assistant that the end of the process cut short is
  // judged by its journal. When the new definition was written, the install
  // had completed and what it set aside goes; else the old assistant is put
  // back. A journal that could not be dealt with stays for the next start.
  boost::asio::awaitable<void> undo_interrupted_replaces();
  // Whether a local file may be copied as an avatar (see AvatarSources).
  bool is_known_avatar_source(const std::filesystem::path& canonical) const;
  // The assistant's own rule files in `assistant-rules`.
  boost::asio::awaitable<std::vector<std::filesystem::path>> own_rule_files(std::string id);
  // Writes the new content through `staging` (which it leaves in place).
  AssistantAwaitable<> swap_content(std::string id, std::shared_ptr<const package::AssistantPackage> package,
                                    std::optional<std::string> locale,
                                    db::AssistantDefinitionRow old_definition, std::filesystem::path staging);
  // The journal of an update in `staging`: copies of the old files and the
  // old values of the rows, written and synced before the update changes
  // anything (journal.json last).
  AssistantResult<> write_update_journal(const std::filesystem::path& staging, const std::string& id,
                                         const std::string& item_id, bool flagged_before,
                                         const detail::OldContent& old) const;
  // Puts the old content back (with the definition's columns too when asked);
  // each step that fails is logged. Whether every step went through.
  boost::asio::awaitable<bool> put_back_update(std::string id, detail::OldContent old, bool definition_too);
  // At the start: an update whose journal is there and whose record is still
  // flagged ended with the process; its old content is put back and the
  // flag cleared as it was. Whether every journal was dealt with (one that
  // was not stays for the next start, and so does the journal of a package
  // install that undo_interrupted_replaces kept).
  boost::asio::awaitable<bool> undo_interrupted_updates();
  // At the start: the temporary files that writes cut short by the end of
  // the process left in the rule, skill and avatar folders go (logged).
  void remove_interrupted_writes() const;
  // The checks of a market install or inspection after the package check:
  // store skills, id rules, rule file ownership and the existing record.
  AssistantAwaitable<MarketInstallPlan> plan_market_install(
      std::shared_ptr<const package::Accepted> catalog, std::string item_id, std::string version,
      std::shared_ptr<const package::AssistantPackage> package);
  AssistantAwaitable<api_types::market::MarketInstallResult> install_market_locked(
      std::shared_ptr<const package::Accepted> catalog, std::string item_id, std::string version,
      std::string digest, std::optional<std::string> locale,
      std::shared_ptr<const package::AssistantPackage> package);
  AssistantAwaitable<api_types::market::MarketRefreshResult> fetch_and_accept();
  AssistantAwaitable<api_types::assistant::AssistantResponse> update_builtin(
      std::string id, api_types::assistant::UpdateAssistantRequest request);
  AssistantAwaitable<api_types::assistant::AssistantResponse> update_user(
      std::string id, api_types::assistant::UpdateAssistantRequest request);
  // After a write of the id's legacy row: the remembered choices in line with
  // the request's defaults, when the id has a live definition.
  AssistantAwaitable<> sync_preferences_of(
      std::string id, std::optional<db::AssistantDefinitionRow> previous,
      std::optional<api_types::assistant::AssistantDefaultsRequest> defaults);

  // `work` with the service held until it ends.
  template <class T>
  static AssistantAwaitable<T> keeping(std::shared_ptr<AssistantService> self, AssistantAwaitable<T> work);

  db::Database pool_;
  std::shared_ptr<const db::IAssistantDefinitionRepository> definitions_;
  std::shared_ptr<const db::IAssistantOverlayRepository> overlays_;
  std::shared_ptr<const db::IAssistantPreferenceRepository> preferences_;
  std::shared_ptr<const db::IAssistantRepository> legacy_assistants_;
  std::shared_ptr<const db::IAssistantOverrideRepository> legacy_overrides_;
  std::shared_ptr<const db::IProviderRepository> providers_;
  std::shared_ptr<const BuiltinAssistantRegistry> builtin_;
  std::filesystem::path work_dir_;
  mutable std::mutex hidden_mutex_;
  std::set<std::string, std::less<>> hidden_builtins_;
  std::shared_ptr<const db::IMarketInstallRepository> market_installs_;
  std::shared_ptr<const db::ISettingsRepository> settings_;
  std::shared_ptr<detail::MarketWorkSet> market_work_;
  std::shared_ptr<WriteGate> write_gate_;
  std::unique_ptr<detail::IdLocks> id_locks_;
  AssistantServiceOptions options_;
};

template <class T>
AssistantAwaitable<T> AssistantService::keeping(std::shared_ptr<AssistantService> self,
                                                AssistantAwaitable<T> work) {
  auto result = co_await std::move(work);
  self.reset();
  co_return result;
}

template <class T, class... P, class... A>
AssistantAwaitable<T> AssistantService::to_the_end(AssistantAwaitable<T> (AssistantService::*op)(P...),
                                                   A... args) {
  auto kept = keeping<T>(shared_from_this(), (this->*op)(std::move(args)...));
  co_return co_await common::async::to_the_end(options_.executor, write_gate_, std::move(kept));
}

}  // namespace mirbex::assistant
