// A run found again after a stop: the conversation that holds the hidden
// prompt of the job's run for a due time, so that the start knows a run
// whose send was accepted before its bookkeeping was written.

#include "mirbex/common/json.hpp"
#include "mirbex/cron/executor.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace {

// Whether the row is a hidden prompt of the job: a hidden text row on the
// sender's side whose "content" is the job's prompt.
bool is_run_prompt_row(const db::MessageRow& row, const CronJob& job) {
  if (!row.hidden || row.type != "text" || row.position != common::MessagePosition::Right) return false;
  const auto content = common::json::parse(row.content);
  if (!content || !content->is_object()) return false;
  const auto text = content->find("content");
  return text != content->end() && text->is_string() && is_run_prompt(job, text->get<std::string>());
}

}  // namespace

asio::awaitable<std::expected<bool, CronError>> JobExecutor::holds_run_prompt(std::string conversation_id,
                                                                              const CronJob& job,
                                                                              std::int64_t since_ms) const {
  for (std::uint32_t page = 1;; ++page) {
    std::expected<common::PaginatedResult<db::MessageRow>, db::DbError> rows;
    rows = co_await conversation_repo_->get_messages(conversation_id, page, db::kMaxMessagePageSize, true);
    if (!rows) co_return std::unexpected(CronError(std::move(rows.error())));
    for (const auto& row : rows->items) {
      if (row.created_at < since_ms) co_return false;
      if (is_run_prompt_row(row, job)) co_return true;
    }
    if (!rows->has_more || rows->items.empty()) co_return false;
  }
}

asio::awaitable<std::expected<std::optional<std::string>, CronError>> JobExecutor::find_accepted_run(
    CronJob job, std::int64_t due_ms) const {
  std::vector<std::string> candidates;
  if (!runs_in_new_conversation(job)) {
    candidates.push_back(job.conversation_id);
  } else {
    // The run made its conversation after the due time, as the owner a
    // run would make it for, tagged with the job.
    std::expected<std::string, CronError> owner;
    owner = co_await resolve_conversation_owner_user_id(job);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    std::expected<std::vector<db::ConversationRow>, db::DbError> made;
    made = co_await conversation_repo_->list_by_cron_job(*owner, job.id);
    if (!made) co_return std::unexpected(CronError(std::move(made.error())));
    for (const auto& row : *made)
      if (row.created_at >= due_ms) candidates.push_back(row.id);
  }
  for (auto& id : candidates) {
    std::expected<bool, CronError> holds;
    holds = co_await holds_run_prompt(id, job, due_ms);
    if (!holds) co_return std::unexpected(std::move(holds.error()));
    if (*holds) co_return std::optional<std::string>(std::move(id));
  }
  co_return std::optional<std::string>();
}

}  // namespace mirbex::cron
