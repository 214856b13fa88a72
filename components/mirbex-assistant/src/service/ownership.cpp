// Who owns a rule or skill file name. Rule files of all assistants lie side
// by side: "a.en-US.md" can be the unlocalized file of an assistant
// "a.en-US" or the "en-US" file of an assistant "a", and a marketplace
// assistant owns only the locales its install lists. Each verdict reads the
// records afresh.

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/path_guard.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

namespace {

// The names of the regular entries of a folder; none when it cannot be listed.
std::optional<std::vector<std::string>> folder_entry_names(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // No value means the folder could not be opened, while an empty list means it has no entries.
  // The callers here answer both with an empty result.
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // An error during the walk ends it, and the names read so far are returned.
    if (ec) break;
    names.push_back(common::text::utf8_lossy(it->path().filename().string()));
  }
  return names;
}

}  // namespace

// Puts zh-CN first, en-US second and the rest in plain string order: de-DE, en-US, zh-CN, ar-SA
// becomes zh-CN, en-US, ar-SA, de-DE. The order does not depend on how the folder was listed.
std::vector<std::string> rule_fallback_order(std::vector<std::string> locales) {
  const auto rank = [](const std::string& tag) { return tag == "zh-CN" ? 0 : tag == "en-US" ? 1 : 2; };
  std::stable_sort(locales.begin(), locales.end(), [&](const std::string& a, const std::string& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  return locales;
}

// Tells whether an install with this assistant key lists the locale. Key and locale are compared
// in folded form on both sides, so spellings that fold to the same text count as the same file.
AssistantAwaitable<bool> AssistantService::market_lists_rule_file(std::string name, std::string locale) {
  const std::string name_key = folded(name);
  const std::string locale_key = folded(locale);
  auto installs = co_await market_installs_->list_installs();
  if (!installs) co_return std::unexpected(AssistantError::from_db(installs.error()));
  for (const auto& install : *installs) {
    // Installs without an assistant key cannot own a file and are passed over.
    if (!install.assistant_key || folded(*install.assistant_key) != name_key) continue;
    std::string_view entries = install.rule_locales;
    for (;;) {
      const auto comma = entries.find(',');
      // With "zh-CN,en-US" the first comma is at 5, so "zh-CN" is compared and 6 characters are
      // dropped; "en-US" then has no comma and is taken whole. Whole entries are compared, so "en"
      // does not match "en-US".
      if (folded(entries.substr(0, comma)) == locale_key) co_return true;
      if (comma == std::string_view::npos) break;
      entries.remove_prefix(comma + 1);
    }
  }
  co_return false;
}

// Decides who owns the file that this id and locale lead to. The first check that applies wins,
// with claims of others before the assistant's own. A failed lookup is returned as an error and
// never as a verdict, so callers cannot mistake it for ownership.
AssistantAwaitable<AssistantService::FileClaim> AssistantService::file_claim(
    std::string id, std::optional<std::string> locale) {
  // An empty locale counts as none, so the stem gets no trailing dot.
  const bool localized = locale && !locale->empty();
  const std::string stem = localized ? id + "." + *locale : id;
  auto twin = co_await market_twin_of(id);
  if (!twin) co_return std::unexpected(std::move(twin.error()));
  if (*twin) co_return FileClaim::MarketAssistant;
  // Splits at the last dot to find the other reading of the name. For the unlocalized file of
  // "a.en-US" the parts are "a" and "en-US", and a market assistant "a" that lists en-US owns it.
  if (const auto dot = stem.find_last_of('.'); dot != std::string::npos) {
    std::string before = stem.substr(0, dot);
    std::string after = stem.substr(dot + 1);
    // When the first part is the id itself, this is the assistant's own localized file and not a
    // second reading; its install is looked at further down.
    if (before != id && is_locale_tag(after)) {
      auto listed = co_await market_lists_rule_file(std::move(before), std::move(after));
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      if (*listed) co_return FileClaim::MarketAssistant;
    }
  }
  if (localized) {
    // The file "a.en-US.md" is also the unlocalized file of an assistant whose key is "a.en-US",
    // so an existing definition with that key takes it.
    auto other = co_await definitions_->get_by_key(stem);
    if (!other) co_return std::unexpected(AssistantError::from_db(other.error()));
    if (*other) co_return FileClaim::OtherAssistant;
  }
  auto install = co_await market_install_of(id);
  if (!install) co_return std::unexpected(std::move(install.error()));
  if (!*install) co_return FileClaim::Own;
  if (localized && (*install)->lists_rule_locale(*locale)) co_return FileClaim::Own;
  // Also the verdict for the unlocalized file of a market assistant, although no locale was asked
  // for. own_md_files depends on this when it accepts the verdict for that file.
  co_return FileClaim::UnlistedLocale;
}

// Turns a verdict into permission to write. Own passes, a file of another assistant is a bad
// request, both marketplace verdicts are forbidden, and a failed lookup is passed on, so nothing
// is written while the owner is unknown.
AssistantAwaitable<> AssistantService::refuse_foreign_file(std::string id,
                                                           std::optional<std::string> locale) {
  auto claim = co_await file_claim(std::move(id), std::move(locale));
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  switch (*claim) {
    case FileClaim::Own:
      co_return AssistantResult<>();
    case FileClaim::OtherAssistant:
      co_return std::unexpected(AssistantError::bad_request("That file belongs to another assistant"));
    case FileClaim::MarketAssistant:
    case FileClaim::UnlistedLocale:
      break;
  }
  co_return std::unexpected(
      AssistantError::forbidden("Cannot change the rule or skill files of a marketplace assistant"));
}

// Gives an empty text for a file that is not the assistant's own, and an error when the owner
// could not be found out, so the two stay distinct for the caller.
AssistantAwaitable<std::string> AssistantService::read_own_file(std::filesystem::path folder, std::string id,
                                                                std::optional<std::string> locale) {
  std::optional<std::string_view> locale_view;
  if (locale) locale_view = *locale;
  // Must come before file_claim, which moves the locale that locale_view points into.
  auto path = assistant_md_path(folder, id, locale_view);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto claim = co_await file_claim(id, std::move(locale));
  if (!claim) {
    const std::string error = claim.error().to_string();
    common::log_event(*ownership_logger(), spdlog::level::warn,
                      "not reading a file: its owner could not be established",
                      {{"assistant_id", id}, {"error", error}});
    co_return std::unexpected(std::move(claim.error()));
  }
  if (*claim != FileClaim::Own) co_return std::string();
  co_return read_file_or_empty(*path);
}

// Looks for a definition whose key is the file name without ".md", such as "a.en-US" for
// "a.en-US.md". The id serves only the log entry.
asio::awaitable<bool> AssistantService::is_another_assistants_rule_file(std::string_view id,
                                                                        std::string file_name) {
  std::string key =
      file_name.ends_with(".md") ? file_name.substr(0, file_name.size() - 3) : std::move(file_name);
  auto found = co_await definitions_->get_by_key(std::move(key));
  if (!found) {
    const std::string error = found.error().to_string();
    common::log_event(*ownership_logger(), spdlog::level::warn,
                      "skipping a localized rule file: assistant key lookup failed",
                      {{"assistant_id", id}, {"error", error}});
    // Unknown counts as foreign: callers then leave the file out, so it is neither deleted nor
    // read as this assistant's.
    co_return true;
  }
  co_return found->has_value();
}

// Lists the files that removal and updates may delete, so any doubt keeps a file out: a failed
// claim drops the unlocalized file, and a failed key lookup drops a localized one.
asio::awaitable<std::vector<std::filesystem::path>> AssistantService::own_md_files(
    std::filesystem::path folder, std::string id) {
  std::vector<std::filesystem::path> own;
  const auto names = folder_entry_names(folder);
  if (!names) co_return own;
  auto unlocalized = co_await file_claim(id, std::nullopt);
  // Accepts UnlistedLocale as well, because that is what file_claim returns for the unlocalized
  // file of an installed market assistant.
  const bool unlocalized_is_own =
      unlocalized && (*unlocalized == FileClaim::Own || *unlocalized == FileClaim::UnlistedLocale);
  for (const auto& name : *names) {
    if (name == id + ".md") {
      if (unlocalized_is_own) own.push_back(folder / name);
      continue;
    }
    // Names that are not a localized file of this id are skipped before the database is asked.
    if (!localized_rule_locale(name, id)) continue;
    const bool foreign = co_await is_another_assistants_rule_file(id, name);
    if (!foreign) own.push_back(folder / name);
  }
  co_return own;
}

// Removes what it can and goes on after a failure. True means at least one file was removed, not
// that none is left.
asio::awaitable<bool> AssistantService::remove_assistant_md_files(std::filesystem::path folder,
                                                                  std::string id) {
  const auto files = co_await own_md_files(std::move(folder), std::move(id));
  bool removed_any = false;
  for (const auto& path : files) {
    std::error_code ec;
    const bool removed = std::filesystem::remove(path, ec);
    // A file that vanished since the listing gives false without an error code, so the reason for
    // the log is made up from "no such file".
    if (ec || !removed) {
      const std::string reason =
          ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
      logger()->warn("failed to remove {}: {}", common::text::utf8_lossy(path.string()), reason);
      continue;
    }
    removed_any = true;
  }
  co_return removed_any;
}

// Only a failed lookup of the definition is returned. Later failures are logged and the next
// removal still runs, so the call can succeed with rows left. No definition means nothing to do,
// and that is a success.
AssistantAwaitable<> AssistantService::drop_definition_rows(std::string id) {
  auto definition = co_await definitions_->get_by_key(id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  if (!*definition) co_return AssistantResult<>();
  const std::string definition_id = (*definition)->definition_id;
  if (auto overlay = co_await overlays_->remove(definition_id); !overlay)
    logger()->warn("failed to remove assistant overlay for deleted assistant '{}': {}", id,
                   overlay.error().to_string());
  if (auto preference = co_await preferences_->remove(definition_id); !preference)
    logger()->warn("failed to remove assistant preferences for deleted assistant '{}': {}", id,
                   preference.error().to_string());
  if (auto deleted = co_await definitions_->soft_delete(definition_id, common::now_ms()); !deleted)
    logger()->warn("failed to soft-delete assistant definition for deleted assistant '{}': {}", id,
                   deleted.error().to_string());
  co_return AssistantResult<>();
}

// The owner is judged by id and locale and not by the path, so the caller must pass the path that
// belongs to them, as store_rule_file does. The check comes first, so a refused call does not even
// create the folder.
AssistantAwaitable<> AssistantService::store_own_file(std::filesystem::path path, std::string id,
                                                      std::string content,
                                                      std::optional<std::string> locale) {
  if (auto refused = co_await refuse_foreign_file(id, std::move(locale)); !refused)
    co_return std::unexpected(std::move(refused.error()));
  if (auto made = common::create_private_directories(path.parent_path()); !made)
    co_return std::unexpected(AssistantError::internal("create dir failed: " + made.error().reason()));
  if (auto spelled = refuse_another_spelling(path); !spelled)
    co_return std::unexpected(std::move(spelled.error()));
  if (auto written = common::replace_private_file(path, content); !written) {
    // A stored id may be longer than the ids new assistants get.
    if (written.error().kind == common::PrivateFileError::Kind::System &&
        written.error().error == ENAMETOOLONG)
      co_return std::unexpected(file_name_too_long(id));
    co_return std::unexpected(AssistantError::internal("write failed: " + written.error().reason()));
  }
  co_return AssistantResult<>();
}

AssistantAwaitable<> AssistantService::store_rule_file(std::string id, std::optional<std::string> locale,
                                                       std::string content) {
  std::optional<std::string_view> locale_view;
  if (locale) locale_view = *locale;
  // Built while the locale is still in place; the call below moves it away.
  auto path = assistant_md_path(user_rules_dir(), id, locale_view);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await store_own_file(std::move(*path), std::move(id), std::move(content), std::move(locale));
}

// Finds a rule to fall back on when the requested language has none, and returns the first text
// that is not blank. If the folder cannot be listed or no file fits, the result is an empty text.
AssistantAwaitable<std::string> AssistantService::rule_in_another_language(std::string id,
                                                                           std::string requested_locale) {
  const auto folder = user_rules_dir();
  const auto names = folder_entry_names(folder);
  if (!names) co_return std::string();
  auto install = co_await market_install_of(id);
  // An error and not an empty result: without the record it is unknown which locales a market
  // assistant may use.
  if (!install) {
    const std::string error = install.error().to_string();
    common::log_event(*ownership_logger(), spdlog::level::warn,
                      "no rule in another language: the install record could not be read",
                      {{"assistant_id", id}, {"error", error}});
    co_return std::unexpected(std::move(install.error()));
  }
  std::vector<std::string> locales;
  for (const auto& name : *names) {
    auto locale = localized_rule_locale(name, id);
    if (!locale || *locale == requested_locale) continue;
    // For a market assistant only the locales its install lists count; an assistant without an
    // install may use any file that passes the next check.
    if (*install && !(*install)->lists_rule_locale(*locale)) continue;
    const bool foreign = co_await is_another_assistants_rule_file(id, name);
    if (foreign) continue;
    locales.push_back(std::move(*locale));
  }
  locales = rule_fallback_order(std::move(locales));
  for (const auto& locale : locales) {
    auto path = assistant_md_path(folder, id, std::string_view(locale));
    if (!path) continue;
    std::string text = read_file_or_empty(*path);
    // A blank file does not end the search: with a blank en-US file and text in de-DE, the de-DE
    // text is returned.
    if (!common::is_blank(text)) co_return text;
  }
  co_return std::string();
}

}  // namespace mirbex::assistant
