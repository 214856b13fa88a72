// Package files: the check of an upload, its inspection, and its install as
// a local assistant ("local-<item id>") under one process-wide install lock.
//
// An install that begins writing runs to its end or is taken back: its
// route runs it to its end. Replacing an assistant ("overwrite")
// goes through a journal (package_replace.cpp).

#include <algorithm>
#include <system_error>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/codec.hpp"
#include "mirbex/assistant/path_guard.hpp"
#include "mirbex/assistant/retired.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/package/assistant.hpp"
#include "mirbex/package/catalog.hpp"
#include "mirbex/package/text.hpp"
#include "service/definition_params.hpp"
#include "service/id_locks.hpp"
#include "service/package_check.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

using api_types::assistant_package::AssistantPackageInspection;
using api_types::assistant_package::InstallAssistantPackageResult;

namespace {

// The same prefix is used to build install ids and to parse them. The export tests for the literal
// by itself, so a change here has to be made there too.
constexpr std::string_view kLocalPrefix = "local-";
constexpr std::string_view kInstalledAgentType = "mirbex";

using PackagePtr = std::shared_ptr<const package::AssistantPackage>;

// Tries the preferred locale, then zh-CN, then en-US, then the first entry; null comes back only
// for an empty list. Tags must match exactly: with fr-FR and en-US listed and de-DE preferred, the
// result is en-US. The pointer leads into the list and is valid only while the list lives
// unchanged.
template <class T>
const std::pair<std::string, T>* pick_localized(const std::vector<std::pair<std::string, T>>& list,
                                                std::optional<std::string_view> preferred) {
  if (list.empty()) return nullptr;
  const auto find = [&](std::string_view locale) -> const std::pair<std::string, T>* {
    for (const auto& entry : list) {
      if (entry.first == locale) return &entry;
    }
    return nullptr;
  };
  if (preferred) {
    if (const auto* found = find(*preferred)) return found;
  }
  if (const auto* found = find("zh-CN")) return found;
  if (const auto* found = find("en-US")) return found;
  return &list.front();
}

}  // namespace

// Keeps two kinds of failure apart. An empty optional means the task threw and gives Internal; a
// value holding a reject code means the check ran and refused the bytes.
AssistantAwaitable<std::shared_ptr<const package::AssistantPackage>> detail::checked_package(
    std::string bytes) {
  // Must be read before the bytes are moved into the lambda, because the log entry for a rejection
  // needs it.
  const std::size_t size = bytes.size();
  // The lambda owns the bytes, so the work on the other thread does not depend on a string held by
  // the caller.
  auto inspect = [bytes = std::move(bytes)] { return package::inspect_assistant_package(bytes); };
  std::optional<std::expected<package::AssistantPackage, package::RejectCode>> result;
  std::string failure;
  try {
    result.emplace(co_await common::async::run_blocking(inspect));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!result) co_return std::unexpected(AssistantError::internal("Package check task failed: " + failure));
  if (!*result) {
    const std::string reason(package::reject_code_text(result->error()));
    common::log_event(*logger(), spdlog::level::warn, "assistant package rejected",
                      {{"reason", reason}, {"size", static_cast<std::uint64_t>(size)}});
    co_return std::unexpected(AssistantError::package_rejected(reason));
  }
  // Shared and const, so that the later install steps can hold the same package across their
  // awaits without copying its texts and avatar.
  co_return std::make_shared<const package::AssistantPackage>(std::move(**result));
}

// ---- ids, policy and texts ----

AssistantResult<PackageConflictPolicy> parse_conflict_policy(std::optional<std::string_view> text) {
  // A missing value means fail. The words are matched exactly, so an empty string or "Fail" is a
  // bad request.
  if (!text || *text == "fail") return PackageConflictPolicy::Fail;
  if (*text == "overwrite") return PackageConflictPolicy::Overwrite;
  if (*text == "copy") return PackageConflictPolicy::Copy;
  return std::unexpected(AssistantError::bad_request("on_conflict must be 'fail', 'overwrite' or 'copy'"));
}

// Splits an install id into item id and copy number, undoing what free_copy_id appends.
// "local-writer_2" gives writer and 2, "local-writer" gives writer without a number, and an id
// lacking the prefix gives nothing.
std::optional<InstallId> parse_install_id(std::string_view id) {
  if (!id.starts_with(kLocalPrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kLocalPrefix.size());
  // The last underscore is the one that counts, since earlier ones would belong to the item id.
  if (const auto underscore = rest.rfind('_'); underscore != std::string_view::npos) {
    const auto base = rest.substr(0, underscore);
    const auto digits = rest.substr(underscore + 1);
    // One or two digits without a leading zero keep the number at 99 or below, so the sum cannot
    // overflow. "_02" and "_100" are therefore read as part of the item id.
    const bool numeric =
        !digits.empty() && digits.size() <= 2 && digits[0] != '0' &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric && package::is_item_id_shape(base)) {
      std::uint32_t n = 0;
      for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
      // Copies are numbered from 2, so "local-writer_1" falls through and yields the item id
      // "writer_1".
      if (n >= 2) return InstallId{std::string(base), n};
    }
  }
  return InstallId{std::string(rest), std::nullopt};
}

// Name, description and prompts are picked separately, so they can come from different locales
// when the package translates only some of them. Each result carries the locale it came from.
ResolvedPackageTexts resolve_texts(const package::AssistantPackage& pkg,
                                   std::optional<std::string_view> preferred) {
  ResolvedPackageTexts out;
  if (const auto* name = pick_localized(pkg.manifest.name, preferred)) out.name = *name;
  if (pkg.manifest.description) {
    if (const auto* d = pick_localized(*pkg.manifest.description, preferred)) out.description = *d;
  }
  if (pkg.manifest.prompts) {
    if (const auto* p = pick_localized(*pkg.manifest.prompts, preferred)) out.prompts = *p;
  }
  return out;
}

// ---- inspection ----

AssistantAwaitable<bool> AssistantService::is_assistant_id_taken(std::string id) {
  // An id counts as taken when either the legacy table or the definitions hold it. A failed read
  // is returned as an error and not as a free id, since callers go on to write under a free one.
  auto legacy = co_await legacy_assistants_->get(id);
  if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
  if (*legacy) co_return true;
  auto definition = co_await definitions_->get_by_key(std::move(id));
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  co_return definition->has_value();
}

// Gives no language when the settings cannot be read, do not exist or name none. The inspection
// needs it only to choose a rules locale, so it carries on with the fallback order.
asio::awaitable<std::optional<std::string>> AssistantService::scheduled_rules_language() {
  auto settings = co_await settings_->get_settings();
  if (!settings) {
    const std::string error = settings.error().to_string();
    common::log_event(*logger(), spdlog::level::warn,
                      "the settings could not be read; naming the rules in the fallback order",
                      {{"error", error}});
    co_return std::nullopt;
  }
  if (!*settings) co_return std::nullopt;
  co_return (*settings)->language;
}

// Turns a checked package into the reply without any reads or awaits. The bytes must be the ones
// the package was parsed from: size and digest are taken from them, and install_package compares
// the same digest with expected_sha256.
AssistantPackageInspection AssistantService::describe_package(const package::AssistantPackage& pkg,
                                                              std::string_view bytes,
                                                              std::optional<std::string> preferred_locale,
                                                              std::optional<std::string> rules_language,
                                                              std::string install_id, bool installed) const {
  namespace ap = api_types::assistant_package;
  const auto& m = pkg.manifest;
  AssistantPackageInspection out;
  out.sha256 = package::sha256_hex(bytes);
  out.size = bytes.size();
  out.id = m.id;
  out.version = m.version;
  out.install_id = std::move(install_id);
  out.installed = installed;
  for (const auto& [locale, text] : m.name) out.name.emplace(locale, text);
  if (m.description) {
    for (const auto& [locale, text] : *m.description) out.description.emplace(locale, text);
  }
  if (m.prompts) {
    for (const auto& [locale, items] : *m.prompts) out.prompts.emplace(locale, items);
  }
  out.author = {m.author.id, m.author.name};
  if (m.skills) {
    for (const auto& s : *m.skills)
      out.skills.push_back({s.id, s.source == package::SkillSource::builtin ? "builtin" : "store"});
  }
  if (m.permissions) out.permissions = *m.permissions;
  out.min_app_version = m.min_app_version;
  // Filled before the rules locale is chosen below, because the fallback order is worked out from
  // this list.
  for (const auto& p : pkg.personas) out.locales.push_back(p.locale);
  if (pkg.avatar) out.avatar = pkg.avatar->jpeg ? "avatar.jpg" : "avatar.png";

  std::optional<std::string_view> preferred;
  if (preferred_locale) preferred = *preferred_locale;
  const auto texts = resolve_texts(pkg, preferred);
  out.resolved.name = {texts.name.first, texts.name.second, package::count_invisible(texts.name.second)};
  if (texts.description) {
    out.resolved.description = ap::ResolvedText{texts.description->first, texts.description->second,
                                                package::count_invisible(texts.description->second)};
  }
  if (texts.prompts) {
    // The prompts share one count: two prompts with 1 and 2 invisible characters give 3.
    std::uint64_t invisible = 0;
    for (const auto& item : texts.prompts->second) invisible += package::count_invisible(item);
    out.resolved.prompts = ap::ResolvedPrompts{texts.prompts->first, texts.prompts->second, invisible};
  }
  // The settings language is used only if a persona has exactly that locale. Otherwise the first
  // of the fallback order is taken, and with an empty order the field stays unset.
  const bool language_listed =
      rules_language && std::any_of(pkg.personas.begin(), pkg.personas.end(),
                                    [&](const package::Persona& p) { return p.locale == *rules_language; });
  if (language_listed) {
    out.resolved.rules_locale = *rules_language;
  } else {
    const auto order = rule_fallback_order(out.locales);
    if (!order.empty()) out.resolved.rules_locale = order.front();
  }
  // The third value is the length of the text in bytes, not in characters.
  for (const auto& p : pkg.personas)
    out.rules.push_back({p.locale, p.text, p.text.size(), package::count_invisible(p.text)});
  return out;
}

// Runs without the install lock, so the installed flag describes this moment only and
// install_locked asks again. The id reported is the one without a copy number, whatever copies
// exist.
AssistantAwaitable<AssistantPackageInspection> AssistantService::inspect_package(
    std::string bytes, std::optional<std::string> preferred_locale) {
  // Passes a copy, because the bytes are still needed for the digest and size in the reply.
  auto pkg = co_await detail::checked_package(bytes);
  if (!pkg) co_return std::unexpected(std::move(pkg.error()));
  std::string install_id = std::string(kLocalPrefix) + (*pkg)->manifest.id;
  auto installed = co_await is_assistant_id_taken(install_id);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto language = co_await scheduled_rules_language();
  co_return describe_package(**pkg, bytes, std::move(preferred_locale), std::move(language),
                             std::move(install_id), *installed);
}

// ---- install ----

AssistantResult<> AssistantService::prepare_directories(bool with_avatars) const {
  // The order of this list matters: the break at the avatars folder ends the loop, so the rules
  // folder has to come before it.
  for (const auto& folder : {user_rules_dir(), user_avatars_dir()}) {
    if (folder == user_avatars_dir() && !with_avatars) break;
    if (auto made = common::create_private_directories(folder); !made)
      return std::unexpected(
          AssistantError::internal("create assistant directory failed: " + made.error().reason()));
  }
  return {};
}

// Writes the avatar, the rule files, the legacy row and last the definition made from that row. It
// undoes nothing itself; the attempt records what was begun, and the caller passes it to
// discard_failed_install when this fails.
AssistantAwaitable<> AssistantService::write_package(std::string id, PackagePtr pkg,
                                                     std::optional<std::string> preferred_locale,
                                                     std::shared_ptr<InstallAttempt> attempt) {
  std::optional<std::string> avatar;
  if (pkg->avatar) {
    const std::string_view extension = pkg->avatar->jpeg ? "jpg" : "png";
    auto path = assistant_avatar_path(user_avatars_dir(), id, extension);
    if (!path) co_return std::unexpected(std::move(path.error()));
    if (auto spelled = refuse_another_spelling(*path); !spelled)
      co_return std::unexpected(std::move(spelled.error()));
    // Noted before the write, so that a half-written file is removed too, but after the spelling
    // check, so that a path refused there is not deleted by the clean-up.
    attempt->files.push_back(*path);
    auto stored = persist_user_avatar_bytes(id, pkg->avatar->bytes, extension);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    avatar = std::move(*stored);
  }
  for (const auto& persona : pkg->personas) {
    auto path = assistant_md_path(user_rules_dir(), id, std::string_view(persona.locale));
    if (!path) co_return std::unexpected(std::move(path.error()));
    if (auto spelled = refuse_another_spelling(*path); !spelled)
      co_return std::unexpected(std::move(spelled.error()));
    // The same order as for the avatar. If the third rule file fails, all three paths are already
    // listed for removal.
    attempt->files.push_back(*path);
    auto stored = co_await store_rule_file(id, persona.locale, persona.text);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  std::optional<std::string_view> preferred;
  if (preferred_locale) preferred = *preferred_locale;
  // The row has room for one language, so one locale is settled for each text here. The rule files
  // above are stored in every locale of the package.
  const auto texts = resolve_texts(*pkg, preferred);
  StrList skill_ids;
  if (pkg->manifest.skills) {
    for (const auto& s : *pkg->manifest.skills) skill_ids.push_back(s.id);
  }
  db::CreateAssistantParams params;
  params.id = id;
  params.name = texts.name.second;
  params.preset_agent_type = std::string(kInstalledAgentType);
  if (texts.description) params.description = texts.description->second;
  params.avatar = std::move(avatar);
  params.enabled_skills = encode_str_list(skill_ids);
  // A package without prompts stores an encoded empty list, not an unset field.
  params.prompts = encode_str_list(texts.prompts ? texts.prompts->second : StrList{});
  auto row = co_await legacy_assistants_->create(std::move(params));
  if (!row) co_return std::unexpected(AssistantError::from_db(row.error()));
  // Set as soon as the row exists and before the definition is written. If that last step fails,
  // the clean-up then knows there is a row to delete.
  attempt->rows_written = true;
  co_return co_await upsert_definition_from_legacy_user_row(std::move(*row), false);
}

// Takes back what the attempt lists and returns no error of its own: failures are logged, and the
// caller reports the error that stopped the install.
asio::awaitable<void> AssistantService::discard_failed_install(std::string id,
                                                               std::shared_ptr<InstallAttempt> attempt) {
  for (const auto& path : attempt->files) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // A listed file may never have been written, so its absence is not a failure.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      common::log_event(*logger(), spdlog::level::warn, "could not remove a file of a failed package install",
                        {{"assistant_id", id}, {"error", ec.message()}});
    }
  }
  // Without a created row there is nothing in the database to take back.
  if (!attempt->rows_written) co_return;
  auto deleted = co_await delete_now(id);
  if (!deleted && deleted.error().kind() != AssistantError::Kind::NotFound) {
    const std::string error = deleted.error().to_string();
    common::log_event(*logger(), spdlog::level::warn, "could not remove the rows of a failed package install",
                      {{"assistant_id", id}, {"error", error}});
  }
}

// Tries "_2" to "_99", the range parse_install_id can read back. With "local-writer_2" taken, the
// answer is "local-writer_3"; an empty optional means all 98 are in use. The answer holds only
// while the caller keeps the install lock.
AssistantAwaitable<std::optional<std::string>> AssistantService::free_copy_id(std::string install_id) {
  for (int n = 2; n <= 99; ++n) {
    std::string candidate = install_id + "_" + std::to_string(n);
    auto taken = co_await is_assistant_id_taken(candidate);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (!*taken) co_return std::optional<std::string>(std::move(candidate));
  }
  co_return std::optional<std::string>();
}

// The digest is compared first, on the raw bytes, before they are moved into the check. The check
// runs before the lock is taken, so a slow package does not hold up other installs.
AssistantAwaitable<InstallAssistantPackageResult> AssistantService::install_package(
    std::string bytes, InstallPackageOptions options) {
  if (options.expected_sha256) {
    const std::string digest = package::sha256_hex(bytes);
    // The expected digest is lowercased before comparing, so uppercase hex is accepted.
    if (options.expected_sha256->size() != digest.size() ||
        common::text::ascii_lower(*options.expected_sha256) != digest) {
      co_return std::unexpected(AssistantError::package_conflict("package_changed"));
    }
  }
  auto pkg = co_await detail::checked_package(std::move(bytes));
  if (!pkg) co_return std::unexpected(std::move(pkg.error()));
  // The guard lives in this coroutine's frame, so the lock is held until the awaited install has
  // finished.
  auto guard = co_await detail::lock_installs();
  co_return co_await install_locked(std::move(*pkg), std::move(options));
}

// Expects the install lock to be held. It settles the target id, runs the refusals that depend on
// it, and only then writes files and rows.
AssistantAwaitable<InstallAssistantPackageResult> AssistantService::install_locked(
    PackagePtr pkg, InstallPackageOptions options) {
  const std::string install_id = std::string(kLocalPrefix) + pkg->manifest.id;
  // Asked under the lock, so that two installs of one package cannot both find the id free.
  auto taken = co_await is_assistant_id_taken(install_id);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  std::string target = install_id;
  bool replaced = false;
  if (*taken) {
    switch (options.on_conflict) {
      case PackageConflictPolicy::Fail:
        co_return std::unexpected(AssistantError::package_conflict("assistant_exists"));
      case PackageConflictPolicy::Overwrite:
        // The target stays the plain install id, so overwrite replaces that assistant and not one
        // of its numbered copies.
        replaced = true;
        break;
      case PackageConflictPolicy::Copy: {
        auto copy = co_await free_copy_id(install_id);
        if (!copy) co_return std::unexpected(std::move(copy.error()));
        // With no copy number left, the copy policy ends in the same conflict as fail.
        if (!*copy) co_return std::unexpected(AssistantError::package_conflict("assistant_exists"));
        target = std::move(**copy);
        break;
      }
    }
  }
  // Only a new id needs this test; an overwrite keeps the id that is already in use.
  if (!replaced) {
    auto spelled = co_await another_spelling_is_taken(target);
    if (!spelled) co_return std::unexpected(std::move(spelled.error()));
    if (*spelled) co_return std::unexpected(AssistantError::package_conflict("assistant_exists"));
  }
  // Validated here and not earlier, because a copy suffix may have changed the id.
  if (auto valid = validate_assistant_id(target); !valid) co_return std::unexpected(std::move(valid.error()));
  if (builtin_->has(target) || is_retired_builtin_id(target))
    co_return std::unexpected(AssistantError::bad_request("Id conflicts with a built-in assistant"));
  if (auto prepared = prepare_directories(pkg->avatar.has_value()); !prepared)
    co_return std::unexpected(std::move(prepared.error()));

  if (replaced) {
    // Tested right before the replacement starts, with no await in between.
    if (is_market_work_in_progress(target))
      co_return std::unexpected(AssistantError::market_refused("install_in_progress"));
    // This branch makes no InstallAttempt, since discard_failed_install would delete what it lists
    // and could not bring back the assistant being replaced.
    auto done = co_await replace_with_package(target, pkg, options.locale);
    if (!done) co_return std::unexpected(std::move(done.error()));
  } else {
    // Has to run before write_package, which puts new files under the same id. It keeps an old
    // rule file, in a locale the package lacks, from joining the new assistant.
    co_await cleanup_user_assets(target);
    auto attempt = std::make_shared<InstallAttempt>();
    auto written = co_await write_package(target, pkg, options.locale, attempt);
    if (!written) {
      co_await discard_failed_install(target, attempt);
      co_return std::unexpected(std::move(written.error()));
    }
  }
  // Read back so that the reply shows the stored assistant. An error here is returned without
  // undoing the install, which is complete by then.
  auto assistant = co_await get(target);
  if (!assistant) co_return std::unexpected(std::move(assistant.error()));
  common::log_event(*logger(), spdlog::level::info, "assistant package installed",
                    {{"assistant_id", target},
                     {"package_version", pkg->manifest.version},
                     {"locales", static_cast<std::uint64_t>(pkg->personas.size())},
                     {"replaced", replaced}});
  co_return InstallAssistantPackageResult{std::move(*assistant), replaced};
}

}  // namespace mirbex::assistant
