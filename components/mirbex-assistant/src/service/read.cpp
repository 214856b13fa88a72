// The read side: the list in display order, one assistant, its detail and
// its rule text.

#include <algorithm>
#include <unordered_map>

#include "log.hpp"
#include "mirbex/assistant/codec.hpp"
#include "mirbex/assistant/path_guard.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::assistant {

namespace {

using api_types::assistant::AssistantDetailResponse;
using api_types::assistant::AssistantResponse;

AssistantError assistant_not_found(std::string_view id) {
  return AssistantError::not_found("assistant '" + std::string(id) + "' not found");
}

// Display order: sort order ascending; then used before never used, the
// more recent use first; equal keys keep their order.
bool shown_before(const AssistantResponse& a, const AssistantResponse& b) {
  // The lower number is shown first: sort order 1 comes before 2 whenever either was last used, so
  // the use times below count only between equal sort orders.
  if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
  // Exactly one of the two was ever used, and that one goes first. Settling this here means the
  // next line compares two times or none.
  if (a.last_used_at.has_value() != b.last_used_at.has_value()) return a.last_used_at.has_value();
  // The comparison is turned round on purpose: of uses at 100 and 200, the one at 200 is shown
  // first.
  if (a.last_used_at && *a.last_used_at != *b.last_used_at) return *a.last_used_at > *b.last_used_at;
  // Equal keys must give false both ways round, or std::stable_sort would not have the strict
  // ordering it requires. Two never-used assistants with the same sort order end up here.
  return false;
}

// Bytes that make a rule: valid UTF-8, at least one byte.
std::optional<std::string> usable_rule(std::optional<std::string> bytes) {
  // Missing, empty and malformed bytes all become none, so a caller can move on to its next source
  // with one test. White space alone still counts as a rule here.
  if (!bytes || bytes->empty() || !common::text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

AssistantAwaitable<std::vector<AssistantResponse>> AssistantService::list() {
  auto definitions = co_await definitions_->list();
  // Ending on a failed read also keeps the orphan cleanup below from running with an incomplete
  // list of keys to keep.
  if (!definitions)
    co_return std::unexpected(
        AssistantError::internal("list assistant definitions: " + definitions.error().to_string()));
  auto overlays = co_await overlays_->list();
  if (!overlays)
    co_return std::unexpected(
        AssistantError::internal("list assistant overlays: " + overlays.error().to_string()));
  // The keys and pointers refer into `overlays`, so that result must stay unchanged for as long as
  // the map is used. Were two overlays to carry the same definition id, emplace would keep the
  // first.
  std::unordered_map<std::string_view, const db::AssistantOverlayRow*> by_definition;
  by_definition.reserve(overlays->size());
  for (const auto& overlay : *overlays) by_definition.emplace(overlay.definition_id, &overlay);

  std::vector<AssistantResponse> out;
  out.reserve(definitions->size());
  std::vector<std::string> keep;
  keep.reserve(definitions->size());
  for (const auto& definition : *definitions) {
    // The key is noted before the row is converted, because the `continue` for an unreadable row
    // would otherwise leave it out of the cleanup's list.
    keep.push_back(definition.assistant_key);
    std::optional<db::AssistantOverlayRow> overlay;
    if (const auto it = by_definition.find(definition.definition_id); it != by_definition.end())
      overlay = *it->second;
    auto response = definition_to_response(definition, overlay);
    if (!response) {
      // One unreadable row never fails the list.
      const std::string error = response.error().to_string();
      common::log_event(*logger(), spdlog::level::warn,
                        "left an assistant whose stored data cannot be read out of the list",
                        {{"assistant_id", definition.assistant_key}, {"error", error}});
      continue;
    }
    out.push_back(std::move(*response));
  }
  std::stable_sort(out.begin(), out.end(), shown_before);
  // The overrides of unreadable rows stay too: they are not orphans.
  auto cleaned = co_await legacy_overrides_->delete_orphans(std::move(keep));
  // Listing also deletes orphaned overrides, but a failed cleanup is only logged: the list is
  // already built and is returned all the same.
  if (!cleaned) logger()->warn("override orphan cleanup failed: {}", cleaned.error().to_string());
  co_return out;
}

AssistantAwaitable<AssistantResponse> AssistantService::get(std::string id) {
  auto definition = co_await definitions_->get_by_key(id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  // The outer result tells a failed query, the inner optional a row that does not exist; only the
  // second becomes "not found".
  if (!*definition) co_return std::unexpected(assistant_not_found(id));
  auto overlay = co_await overlays_->get((*definition)->definition_id);
  if (!overlay) co_return std::unexpected(AssistantError::from_db(overlay.error()));
  // A row that cannot be converted is an error for the caller here, where the list would skip it.
  co_return definition_to_response(**definition, *overlay);
}

// The definition is read first because the overlay and the preference are found by its definition
// id, while the rule is found by the assistant's own id. A failure of any of these reads fails the
// whole detail.
AssistantAwaitable<AssistantDetailResponse> AssistantService::get_detail(std::string id,
                                                                         std::optional<std::string> locale) {
  auto definition = co_await definitions_->get_by_key(id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  if (!*definition) co_return std::unexpected(assistant_not_found(id));
  auto overlay = co_await overlays_->get((*definition)->definition_id);
  if (!overlay) co_return std::unexpected(AssistantError::from_db(overlay.error()));
  auto preference = co_await preferences_->get((*definition)->definition_id);
  if (!preference) co_return std::unexpected(AssistantError::from_db(preference.error()));
  auto rule = co_await read_rule(id, std::move(locale));
  if (!rule) co_return std::unexpected(std::move(rule.error()));
  co_return definition_to_detail_response(**definition, *overlay, *preference, std::move(*rule));
}

// Looks through the sources in a fixed order and returns the first text that counts as a rule. The
// id is not checked against the stored definitions here; `get_detail` does that before it calls.
AssistantAwaitable<std::string> AssistantService::read_rule(std::string id,
                                                            std::optional<std::string> locale) {
  // An empty locale is treated like none at all.
  const bool has_locale = locale && !locale->empty();
  if (is_builtin(id)) {
    if (has_locale) {
      if (auto valid = validate_locale(*locale); !valid) co_return std::unexpected(std::move(valid.error()));
    }
    if (auto rule = usable_rule(builtin_->rule_bytes(id, has_locale ? *locale : std::string())))
      co_return *rule;
    // A built-in asked for in one locale never answers in another: if only "en-US" has a usable
    // text, a request for "fr-FR" gets an empty string. User assistants, further down, do go on to
    // other languages.
    if (has_locale) co_return std::string();
    // Tried only when no locale was asked for and the built-in's default text is unusable; the
    // Chinese text wins if both exist.
    for (const std::string_view fallback : {"zh-CN", "en-US"}) {
      if (auto rule = usable_rule(builtin_->rule_bytes(id, fallback))) co_return *rule;
    }
    co_return std::string();
  }
  if (!has_locale) {
    auto own = co_await read_own_file(user_rules_dir(), id, std::nullopt);
    if (!own) co_return std::unexpected(std::move(own.error()));
    // A file of nothing but white space counts as no rule here, so the search goes on to another
    // language. The path for a given locale only tests for empty.
    if (!common::is_blank(*own)) co_return std::move(*own);
    std::string any_locale;
    co_return co_await rule_in_another_language(id, std::move(any_locale));
  }
  auto localized = co_await read_own_file(user_rules_dir(), id, locale);
  if (!localized) co_return std::unexpected(std::move(localized.error()));
  // An empty result means there is nothing to show for this locale, so the file without a locale
  // is next. A failed read has already ended the call and is not papered over by a fallback.
  if (!localized->empty()) co_return std::move(*localized);
  auto own = co_await read_own_file(user_rules_dir(), id, std::nullopt);
  if (!own) co_return std::unexpected(std::move(own.error()));
  if (!own->empty()) co_return std::move(*own);
  co_return co_await rule_in_another_language(id, *locale);
}

}  // namespace mirbex::assistant
