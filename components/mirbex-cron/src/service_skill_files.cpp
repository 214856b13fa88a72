// The job service's saved skills: whether a job has one (its SKILL.md or
// the stored copy), saved with the suggestion cards marked saved, deleted.

#include "log.hpp"
#include "mirbex/common/tri_state.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/cron/skill_file.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

// ---- saved skills ----

asio::awaitable<std::expected<db::CronJobRow, CronError>> CronService::stored_row(std::string id) {
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  // Two layers are unpacked here: the outer expected carries a database failure, while an empty
  // inner optional means the query worked and found no job, which becomes job_not_found.
  if (!row) co_return std::unexpected(CronError(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::job_not_found(std::move(id)));
  co_return std::move(**row);
}

asio::awaitable<std::expected<bool, CronError>> CronService::has_skill(std::string id) {
  std::expected<db::CronJobRow, CronError> row;
  // The row is fetched first, so an unknown id gives job_not_found and not a plain false.
  row = co_await stored_row(id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  std::expected<bool, CronError> file;
  file = co_await skill_file_exists(data_dir_, id);
  if (!file) co_return file;
  // SKILL.md decides alone when it exists; the stored copy counts only without it, and a stored
  // copy of nothing but white space counts as no skill.
  if (*file) co_return true;
  co_return row->skill_content && !common::is_blank(*row->skill_content);
}

// The checks and the row conversion all come before the first write, so rejected content leaves
// the file, the row and the cards as they were. After that the order is file, row, cards, and the
// first failure ends the call.
asio::awaitable<std::expected<void, CronError>> CronService::save_skill(std::string id, std::string content) {
  std::expected<db::CronJobRow, CronError> row;
  row = co_await stored_row(id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto valid = validate_skill_body_content(content); !valid)
    co_return std::unexpected(std::move(valid.error()));
  // A SKILL.md is read back up to kSkillFileLimit; a longer one could never run.
  if (content.size() > kSkillFileLimit / 2)
    co_return std::unexpected(CronError::invalid_skill_content("content is too large (at most 512 KiB)"));
  auto job = cron_job_from_row(std::move(*row));
  if (!job) co_return std::unexpected(std::move(job.error()));
  std::expected<void, CronError> written;
  // The file can end up longer than content, because persist_skill_file wraps text that has no
  // valid frontmatter of its own.
  written = co_await persist_skill_file(data_dir_, *job, content);
  if (!written) co_return written;
  db::UpdateCronJobParams params;
  // The row keeps the content as it was passed in, without the frontmatter that the file may have
  // gained.
  params.skill_content = common::record::TriState<std::string>(content);
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored) co_return std::unexpected(CronError(std::move(stored.error())));
  std::expected<std::vector<db::ConversationArtifactRow>, db::DbError> artifacts;
  artifacts = co_await executor_->conversations()->mark_skill_suggest_artifacts_saved(id, common::now_ms());
  if (!artifacts) co_return std::unexpected(CronError(std::move(artifacts.error())));
  // Each card goes to the owner of its own conversation, since the cards of one job can belong to
  // different conversations.
  for (const auto& artifact : *artifacts) {
    Owner owner;
    owner = co_await owner_of(artifact.conversation_id);
    if (auto sent = broadcast_artifact(*emitter_.broadcaster(), artifact, std::move(owner)); !sent)
      co_return std::unexpected(std::move(sent.error()));
  }
  logger()->info("Skill content saved job_id={}", id);
  co_return std::expected<void, CronError>();
}

asio::awaitable<std::expected<void, CronError>> CronService::delete_skill(std::string id) {
  std::expected<db::CronJobRow, CronError> row;
  row = co_await stored_row(id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  std::expected<void, CronError> removed;
  // A missing folder counts as removed, so a job that has only the stored copy gets past this step
  // too.
  removed = co_await delete_skill_file(data_dir_, id);
  if (!removed) co_return removed;
  db::UpdateCronJobParams params;
  // The stored copy has to go as well: has_skill falls back to it once the file is gone and would
  // still answer true.
  params.skill_content = common::record::TriState<std::string>::null();
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored) co_return std::unexpected(CronError(std::move(stored.error())));
  logger()->info("Skill content deleted job_id={}", id);
  co_return std::expected<void, CronError>();
}

}  // namespace mirbex::cron
