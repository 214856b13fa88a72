/*
 * Carries a scheduled job from its record to a run, and keeps the job's tag in a conversation's
 * extra JSON. execute takes the job through saved skill, workspace, target conversation and claim
 * test, in that order, and hands it to the JobRunPort last; a failed step ends the run with an
 * error text. The conversation repository, runtime state, data directory and port are given at
 * construction, while the market repository may arrive later and is guarded by slots_mutex_.
 * Binding and unbinding read the row, edit the extra and write the whole text back.
 */
#include "mirbex/cron/executor.hpp"

#include <fmt/core.h>

#include "log.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/skill_file.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace {

// Until runs are wired, every run ends as an error, said once in the log per
// run so that a job that never ran is visible there as well as on the job.
class UnwiredJobRuns final : public JobRunPort {
 public:
  // Reached when a job needs a conversation of its own. The error makes execute stop before it
  // calls run, so one run logs only one of the two warnings of this class.
  asio::awaitable<std::expected<std::string, CronError>> create_new_conversation(
      CronJob job, std::optional<SavedSkillContext> /*skill*/) override {
    logger()->warn("Scheduled run not carried out: runs are not available in this build job_id={}", job.id);
    co_return std::unexpected(CronError::scheduler("scheduled runs are not available in this build"));
  }
  // Reached when the job continues a conversation it already has. RunError takes plain text here,
  // not a CronError, so the "Scheduler error: " prefix is part of the literal.
  asio::awaitable<ExecutionResult> run(CronJob job, std::string conversation_id,
                                       std::optional<SavedSkillContext> /*skill*/) override {
    logger()->warn(
        "Scheduled run not carried out: runs are not available in this build job_id={} conversation_id={}",
        job.id, conversation_id);
    co_return RunError{"Scheduler error: scheduled runs are not available in this build"};
  }
};

// The extra JSON of a conversation as an object (anything else: empty).
Json cron_extra_object(const std::string& text) {
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// The job a conversation's extra names: "cron_job_id" when it is a string,
// else "cronJobId" when it is one.
std::optional<std::string> cron_bound_job(const Json& extra) {
  // The string test matters as much as the key: with "cron_job_id": 7 and "cronJobId": "a" the
  // answer is "a", and a number is not converted.
  if (auto it = extra.find("cron_job_id"); it != extra.end() && it->is_string())
    return it->get<std::string>();
  if (auto it = extra.find("cronJobId"); it != extra.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::shared_ptr<JobRunPort> unwired_job_runs() { return std::make_shared<UnwiredJobRuns>(); }

// A null port is replaced by the unwired one, so runs_ can be called without a null test.
// runtime_state may be null, which is_conversation_claimed allows for.
JobExecutor::JobExecutor(std::shared_ptr<const db::IConversationRepository> conversations,
                         std::shared_ptr<conversation::ConversationRuntimeStateService> runtime_state,
                         std::filesystem::path data_dir, std::shared_ptr<JobRunPort> runs)
    : conversations_(std::move(conversations)),
      runtime_state_(std::move(runtime_state)),
      data_dir_(std::move(data_dir)),
      runs_(runs ? std::move(runs) : unwired_job_runs()) {}

void JobExecutor::set_market_install_repo(std::shared_ptr<const db::IMarketInstallRepository> repo) {
  std::lock_guard hold(slots_mutex_);
  // The first repository set stays and later calls change nothing. A null argument leaves the slot
  // empty, so a later call can still fill it.
  if (!market_install_repo_) market_install_repo_ = std::move(repo);
}

// Hands out its own shared_ptr, taken under the lock, so the caller can await on the repository
// without holding the mutex.
std::shared_ptr<const db::IMarketInstallRepository> JobExecutor::market_install_repo() const {
  std::lock_guard hold(slots_mutex_);
  return market_install_repo_;
}

// The result has two levels that callers must test in turn: an error means the read failed, an
// empty optional means there is no such row.
asio::awaitable<std::expected<std::optional<db::ConversationRow>, CronError>>
JobExecutor::get_conversation_row(std::string conversation_id) const {
  std::expected<std::optional<db::ConversationRow>, db::DbError> row;
  row = co_await conversations_->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(CronError(std::move(row.error())));
  co_return std::move(*row);
}

// Takes the full text of the extra, not a patch: callers read the old object first and pass it
// back with their change made.
asio::awaitable<std::expected<void, CronError>> JobExecutor::write_conversation_extra(
    std::string conversation_id, std::string extra) const {
  db::ConversationRowUpdate update;
  update.extra = std::move(extra);
  update.updated_at = common::now_ms();
  std::expected<void, db::DbError> written;
  written = co_await conversations_->update(std::move(conversation_id), std::move(update));
  if (!written) co_return std::unexpected(CronError(std::move(written.error())));
  co_return std::expected<void, CronError>();
}

asio::awaitable<std::expected<void, CronError>> JobExecutor::bind_cron_job_to_conversation(
    std::string conversation_id, std::string job_id) const {
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await get_conversation_row(conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // A conversation that is gone is no error: there is nothing to tag, and the caller sees success.
  if (!*row) co_return std::expected<void, CronError>();
  Json extra = cron_extra_object((*row)->extra);
  // Already bound to this job: returning here leaves updated_at and the present value of
  // "cron_owned_conversation" as they are.
  if (cron_bound_job(extra) == job_id) co_return std::expected<void, CronError>();
  // Both spellings are set together. If only "cronJobId" changed, an older "cron_job_id" would
  // still win in cron_bound_job and name the previous job.
  extra["cron_job_id"] = job_id;
  extra["cronJobId"] = job_id;
  extra["cron_owned_conversation"] = false;
  std::string text = extra.dump();
  co_return co_await write_conversation_extra(std::move(conversation_id), std::move(text));
}

asio::awaitable<std::expected<void, CronError>> JobExecutor::unbind_cron_job_from_conversation(
    std::string conversation_id, std::string job_id) const {
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await get_conversation_row(conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::expected<void, CronError>();
  auto parsed = common::json::parse((*row)->extra);
  // Text that is not a JSON object names no job, so it is left as stored rather than replaced by
  // an empty object.
  if (!parsed || !parsed->is_object()) co_return std::expected<void, CronError>();
  Json extra = std::move(*parsed);
  // Only the job that holds the binding may remove it. If the conversation has since been bound to
  // job "b", unbinding "a" leaves the tag of "b" alone; an extra without a job also ends here.
  if (cron_bound_job(extra) != job_id) co_return std::expected<void, CronError>();
  // Both keys have to go, since cron_bound_job falls back to the second one when the first is
  // absent.
  extra.erase("cron_job_id");
  extra.erase("cronJobId");
  extra.erase("cron_owned_conversation");
  std::string text = extra.dump();
  co_return co_await write_conversation_extra(std::move(conversation_id), std::move(text));
}

// The job's own workspace wins as soon as it is present, even as an empty string; otherwise the
// "workspace" string of its conversation is used. No row or no such string gives "", which execute
// accepts as "no workspace set".
asio::awaitable<std::expected<std::string, CronError>> JobExecutor::resolve_job_workspace_raw(
    CronJob job) const {
  if (job.agent_config && job.agent_config->workspace) co_return *job.agent_config->workspace;
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await get_conversation_row(job.conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  std::string workspace;
  if (*row) {
    const Json extra = cron_extra_object((*row)->extra);
    if (auto it = extra.find("workspace"); it != extra.end() && it->is_string())
      workspace = it->get<std::string>();
  }
  co_return workspace;
}

bool JobExecutor::is_conversation_claimed(std::string_view conversation_id) const {
  return runtime_state_ && runtime_state_->is_claimed(conversation_id);
}

// Decides on the count the job came with and does not change the job; the next count travels in
// the result. With max_retries 3, counts 0, 1 and 2 give RunBusy 1, 2 and 3, and count 3 gives
// RunSkipped. With max_retries 0 the first busy run is skipped.
ExecutionResult JobExecutor::handle_busy(const CronJob& job) const {
  if (job.retry_count < job.max_retries) {
    logger()->info("Conversation busy, scheduling retry job_id={} attempt={} max_retries={}", job.id,
                   job.retry_count + 1, job.max_retries);
    return RunBusy{job.retry_count + 1};
  }
  logger()->warn("Max retries exceeded, skipping job_id={} retries={}", job.id, job.retry_count);
  return RunSkipped{};
}

// The skill file comes first, and the job's skill_content is used only when the file is absent or
// blank. An empty optional means the job runs without a skill, while an error stops the run.
asio::awaitable<std::expected<std::optional<SavedSkillContext>, CronError>> JobExecutor::prepare_saved_skill(
    CronJob job) const {
  std::expected<std::optional<std::string>, CronError> file;
  file = co_await read_skill_content(data_dir_, job.id);
  if (!file) co_return std::unexpected(std::move(file.error()));
  std::optional<SavedSkillContext> none;
  if (*file && !common::is_blank(**file)) {
    auto name = cron_skill_name(job.id);
    if (!name) co_return std::unexpected(std::move(name.error()));
    co_return std::optional<SavedSkillContext>(SavedSkillContext{std::move(*name), std::move(**file)});
  }
  if (!job.skill_content || common::is_blank(*job.skill_content)) co_return none;
  // Skill text of an older row without its file: write the file first.
  std::string legacy(common::trim_white_space(*job.skill_content));
  std::expected<void, CronError> written;
  written = co_await persist_skill_file(data_dir_, job, legacy);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Read back after writing, so that the run gets the text as the file holds it; the trimmed text
  // stands in if the file is still not found.
  file = co_await read_skill_content(data_dir_, job.id);
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto name = cron_skill_name(job.id);
  if (!name) co_return std::unexpected(std::move(name.error()));
  std::string content = *file ? std::move(**file) : std::move(legacy);
  co_return std::optional<SavedSkillContext>(SavedSkillContext{std::move(*name), std::move(content)});
}

asio::awaitable<std::expected<std::string, CronError>> JobExecutor::resolve_conversation(
    CronJob job, std::optional<SavedSkillContext> skill) const {
  // A blank conversation id leaves nothing to continue, so such a job gets a new conversation
  // whatever its mode says.
  if (job.execution_mode == ExecutionMode::NewConversation || common::is_blank(job.conversation_id))
    co_return co_await runs_->create_new_conversation(std::move(job), std::move(skill));
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await get_conversation_row(job.conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row)
    co_return std::unexpected(
        CronError::scheduler(fmt::format("conversation {} not found", job.conversation_id)));
  // Applies only to a continued conversation and only once a repository has been set. A failed
  // lookup fails the run instead of counting as "no hold".
  if (auto market = market_install_repo()) {
    std::expected<std::optional<db::MarketConversationHoldRow>, db::DbError> hold;
    hold = co_await market->open_hold(job.conversation_id);
    if (!hold) co_return std::unexpected(CronError(std::move(hold.error())));
    if (*hold) {
      logger()->warn(
          "Cron job continues a conversation held after a revocation; failing this run job_id={} "
          "conversation_id={}",
          job.id, job.conversation_id);
      co_return std::unexpected(CronError(CronError::Kind::AssistantUnavailable, (*hold)->assistant_key));
    }
  }
  co_return job.conversation_id;
}

// The order limits what a failed run leaves behind: the workspace is checked before
// resolve_conversation, so a bad path does not lead to a new conversation. The claim test comes
// after it because the target id is known only then. Only a claimed conversation leads to
// handle_busy and a possible retry; the failures before it return RunError.
asio::awaitable<ExecutionResult> JobExecutor::execute(CronJob job) const {
  std::expected<std::optional<SavedSkillContext>, CronError> skill;
  skill = co_await prepare_saved_skill(job);
  if (!skill) {
    logger()->error("Failed to prepare saved cron skill job_id={} error={}", job.id,
                    skill.error().to_string());
    co_return RunError{skill.error().to_string()};
  }
  std::expected<std::string, CronError> workspace;
  workspace = co_await resolve_job_workspace_raw(job);
  if (workspace) {
    auto available = common::validate_workspace_path_availability(*workspace);
    // An Empty error is let through, so a job without a workspace still runs. Other errors replace
    // the path by a CronError that carries it, and the test below then handles them together with
    // a failed lookup.
    if (!available && available.error().kind != common::WorkspacePathValidationError::Kind::Empty)
      workspace = std::unexpected(CronError(CronError::Kind::WorkspacePathRuntimeUnavailable, *workspace));
  }
  if (!workspace) {
    logger()->error("Failed cron workspace validation job_id={} error={}", job.id,
                    workspace.error().to_string());
    co_return RunError{workspace.error().to_string()};
  }
  std::expected<std::string, CronError> conversation_id;
  conversation_id = co_await resolve_conversation(job, *skill);
  if (!conversation_id) {
    logger()->error("Failed to resolve conversation job_id={} error={}", job.id,
                    conversation_id.error().to_string());
    co_return RunError{conversation_id.error().to_string()};
  }
  if (is_conversation_claimed(*conversation_id)) {
    logger()->info(
        "Cron target conversation already has an active turn; scheduling retry job_id={} conversation_id={}",
        job.id, *conversation_id);
    co_return handle_busy(job);
  }
  co_return co_await runs_->run(std::move(job), std::move(*conversation_id), std::move(*skill));
}

}  // namespace mirbex::cron
