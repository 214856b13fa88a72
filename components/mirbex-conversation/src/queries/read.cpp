// Reading stored conversations: the list page, one conversation with its
// runtime summary, the conversations sharing a workspace, and the backfill
// that brings the extra settings of older rows up to date as they are read.

#include <algorithm>

#include "../log.hpp"
#include "mirbex/conversation/context/skill_resolver.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/conversation/queries.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/conversation/turn/extra_lock.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;
using api_types::conversation::ListConversationsQuery;

namespace {

// Reads a legacy list member and removes it; anything but an array of texts
// counts as empty.
std::vector<std::string> take_legacy_list(Json& extra, const char* key) {
  const auto it = extra.find(key);
  if (it == extra.end()) return {};
  std::vector<std::string> out;
  if (it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
    if (out.size() != it->size()) out.clear();
  }
  extra.erase(it);
  return out;
}

// Both backfills over one value; true when it must be stored.
bool backfill_all(Json& extra, const std::vector<std::string>& auto_inject) {
  const bool skills = backfill_skills_if_missing(extra, auto_inject);
  const bool alias = backfill_cron_job_id_alias(extra);
  return skills || alias;
}

void warn_row(std::string_view message, const std::string& conversation_id, const std::string& error) {
  common::log_event(*logger(), spdlog::level::warn, message,
                    {{"conversation_id", conversation_id}, {"error", error}});
}

}  // namespace

bool backfill_cron_job_id_alias(Json& extra) {
  if (!extra.is_object()) return false;
  std::string id;
  if (const auto it = extra.find("cron_job_id"); it != extra.end() && it->is_string()) {
    id = it->get<std::string>();
  } else if (const auto alt = extra.find("cronJobId"); alt != extra.end() && alt->is_string()) {
    id = alt->get<std::string>();
  } else {
    return false;
  }
  bool changed = false;
  for (const char* key : {"cron_job_id", "cronJobId"}) {
    const auto it = extra.find(key);
    if (it == extra.end() || !it->is_string() || it->get_ref<const std::string&>() != id) {
      extra[key] = id;
      changed = true;
    }
  }
  return changed;
}

bool backfill_skills_if_missing(Json& extra, const std::vector<std::string>& auto_inject) {
  if (!extra.is_object()) return false;
  const bool had_loaded = extra.erase("loaded_skills") > 0;
  const auto enabled = take_legacy_list(extra, "enabled_skills");
  const auto excluded = take_legacy_list(extra, "exclude_builtin_skills");
  if (extra.contains("skills")) return had_loaded || !enabled.empty() || !excluded.empty();
  create::freeze_skills(extra, create::compute_initial_skills(auto_inject, enabled, excluded));
  return true;
}

asio::awaitable<std::vector<std::string>> ConversationService::auto_inject_skill_names() const {
  if (!skill_resolver()) co_return std::vector<std::string>{};
  co_return co_await skill_resolver()->auto_inject_names();
}

asio::awaitable<Json> ConversationService::backfill_extra(std::string conversation_id, Json extra,
                                                          std::optional<std::vector<std::string>> names) const {
  // (GCC 12: no co_await inside a conditional expression.)
  std::vector<std::string> auto_inject;
  if (names) {
    auto_inject = std::move(*names);
  } else {
    auto_inject = co_await auto_inject_skill_names();
  }
  if (!backfill_all(extra, auto_inject)) co_return extra;

  // The store holds the extra rewrite lock and backfills the text as stored
  // now, so a change written since this read began is kept.
  auto guard = co_await lock_conversation_extra(conversation_id);
  auto row = co_await conversation_repo()->get(conversation_id);
  if (!row || !*row) {
    warn_row("backfill persist failed; returning in-memory value", conversation_id,
             row ? "conversation not found" : row.error().to_string());
    co_return extra;
  }
  auto stored = common::json::parse((*row)->extra);
  if (!stored) {
    warn_row("backfill persist failed; returning in-memory value", conversation_id, stored.error());
    co_return extra;
  }
  if (!backfill_all(*stored, auto_inject)) co_return std::move(*stored);
  std::string text;
  try {
    text = common::json::to_text(*stored);
  } catch (const std::exception& error) {
    warn_row("backfill serialize failed; returning in-memory value", conversation_id, error.what());
    co_return extra;
  }
  db::ConversationRowUpdate update;
  update.extra = std::move(text);
  auto written = co_await conversation_repo()->update(conversation_id, std::move(update));
  if (!written) {
    warn_row("backfill persist failed; returning in-memory value", conversation_id,
             written.error().to_string());
  }
  co_return std::move(*stored);
}

asio::awaitable<std::expected<common::PaginatedResult<ConversationResponse>, ConversationError>>
ConversationService::list(std::string user_id, ListConversationsQuery query) const {
  if (query.limit && *query.limit > kConversationPageCap) {
    co_return std::unexpected(
        ConversationError::bad_request("limit must be at most " + std::to_string(kConversationPageCap)));
  }
  db::ConversationFilters filters;
  filters.cursor = std::move(query.cursor);
  filters.source = std::move(query.source);
  filters.cron_job_id = std::move(query.cron_job_id);
  filters.limit = query.limit.value_or(0);
  filters.pinned = query.pinned;
  auto page = co_await conversation_repo()->list_paginated(std::move(user_id), std::move(filters));
  if (!page) co_return std::unexpected(ConversationError(std::move(page.error())));

  common::PaginatedResult<ConversationResponse> out;
  out.total = page->total;
  out.has_more = page->has_more;
  out.items.reserve(page->items.size());
  const auto auto_inject = co_await auto_inject_skill_names();
  for (auto& row : page->items) {
    auto extra = common::json::parse(row.extra);
    if (!extra) {
      warn_row("Skipping unreadable conversation row in list", row.id, extra.error());
      continue;
    }
    Json backfilled = co_await backfill_extra(row.id, std::move(*extra), auto_inject);
    std::string id = row.id;
    auto response = row_to_response_with_extra(std::move(row), std::move(backfilled), work_dir());
    if (!response) {
      warn_row("Skipping unreadable conversation row in list", id, response.error().to_string());
      continue;
    }
    out.items.push_back(std::move(*response));
  }
  co_return out;
}

asio::awaitable<std::expected<ConversationResponse, ConversationError>> ConversationService::get(
    std::string user_id, std::string conversation_id) const {
  auto row = co_await owned_conversation(conversation_id, std::move(user_id));
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto extra = common::json::parse(row->extra);
  if (!extra) co_return std::unexpected(ConversationError::internal("Invalid extra JSON: " + extra.error()));
  Json backfilled = co_await backfill_extra(conversation_id, std::move(*extra));
  auto response = row_to_response_with_extra(std::move(*row), std::move(backfilled), work_dir());
  if (!response) co_return std::unexpected(std::move(response.error()));
  response->runtime = runtime_summary_for(conversation_id);
  co_return std::move(*response);
}

asio::awaitable<std::expected<std::vector<ConversationResponse>, ConversationError>>
ConversationService::list_associated(std::string user_id, std::string conversation_id) const {
  auto row = co_await owned_conversation(conversation_id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto rows = co_await conversation_repo()->list_associated(std::move(user_id), std::move(conversation_id));
  if (!rows) co_return std::unexpected(ConversationError(std::move(rows.error())));
  std::vector<ConversationResponse> out;
  out.reserve(rows->size());
  for (auto& associated : *rows) {
    auto response = row_to_response(std::move(associated), work_dir());
    if (!response) co_return std::unexpected(std::move(response.error()));
    out.push_back(std::move(*response));
  }
  co_return out;
}

}  // namespace mirbex::conversation
