// The executor record: the conversation row read, the saved skill
// of a job, the busy rule and the claim test, the one serialised rewrite of
// a conversation's extra, and the tips notice.

#include "mirbex/cron/executor.hpp"

#include "log.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/events.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/conversation/turn/extra_lock.hpp"
#include "mirbex/cron/skill_file.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace {

// The extra JSON of a conversation as an object (anything else: empty).
Json extra_object(const std::string& text) {
  auto parsed = common::json::parse(text);
  // With the fallback to an empty object, untag_job finds no job in unreadable text and asks for
  // no write.
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// The job a conversation's extra names: "cron_job_id" when it is a string,
// else "cronJobId" when it is one.
std::optional<std::string> bound_job(const Json& extra) {
  if (auto it = extra.find("cron_job_id"); it != extra.end() && it->is_string())
    return it->get<std::string>();
  if (auto it = extra.find("cronJobId"); it != extra.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// Returns whether extra was changed, which rewrite_extra takes as the signal to write. Both key
// spellings are set, because bound_job prefers "cron_job_id" and would go on naming an old job
// left there.
bool tag_with_job(Json& extra, const std::string& job_id) {
  if (bound_job(extra) == job_id) return false;
  extra["cron_job_id"] = job_id;
  extra["cronJobId"] = job_id;
  extra["cron_owned_conversation"] = false;
  return true;
}

// Removes the tag only if it names this job, so a late unbind of "a" does not strip a conversation
// now bound to "b". Both spellings are erased, or bound_job would still find the second.
bool untag_job(Json& extra, const std::string& job_id) {
  if (bound_job(extra) != job_id) return false;
  extra.erase("cron_job_id");
  extra.erase("cronJobId");
  extra.erase("cron_owned_conversation");
  return true;
}

// {"content": text, "type": type}, in that order.
std::string tips_content(const std::string& text, const std::string& type) {
  Json content = Json::object();
  content["content"] = text;
  content["type"] = type;
  return content.dump();
}

// An error ends a turn just as a finish does; the waiting functions below do not tell their caller
// which of them came.
bool is_turn_end(const ai_agent::AgentStreamEvent& event) {
  using Type = ai_agent::protocol::events::AgentStreamEventType;
  return event.type() == Type::Finish || event.type() == Type::Error;
}

}  // namespace

// The detector is built from the members, not the parameters, which have been moved from by then.
// Members are initialised in the order of their declaration, so conversation_repo_ and context_
// must stay declared ahead of skill_suggest_detector_.
JobExecutor::JobExecutor(std::shared_ptr<ai_agent::IWorkerTaskManager> worker_task_manager,
                         std::shared_ptr<const db::IConversationRepository> conversation_repo,
                         std::shared_ptr<conversation::IConversationSending> conversation_service,
                         JobExecutorContext context)
    : worker_task_manager_(std::move(worker_task_manager)),
      conversation_repo_(std::move(conversation_repo)),
      conversation_service_(std::move(conversation_service)),
      context_(std::move(context)),
      skill_suggest_detector_(context_.event_bus, conversation_repo_, context_.data_dir, context_.tasks) {}

// An error means the read failed; a value that is an empty optional means that no such
// conversation exists.
asio::awaitable<std::expected<std::optional<db::ConversationRow>, CronError>>
JobExecutor::get_conversation_row(std::string conversation_id) const {
  std::expected<std::optional<db::ConversationRow>, db::DbError> row;
  row = co_await conversation_repo_->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(CronError(std::move(row.error())));
  co_return std::move(*row);
}

// Runs change on the parsed extra and stores the result only when change returns true. A missing
// row counts as success, and change is then not called. Binding and unbinding both go through
// here, so the lock and the read before the write are kept in one place.
asio::awaitable<std::expected<void, CronError>> JobExecutor::rewrite_extra(
    std::string conversation_id, std::function<bool(Json&)> change) const {
  // Held until the coroutine ends, so the read, the change and the write are one step for others
  // who take this lock. With the read outside it, two rewrites could start from the same text and
  // the later write would drop the earlier change.
  conversation::ExtraRewriteGuard guard;
  guard = co_await conversation::lock_conversation_extra(conversation_id);
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await get_conversation_row(conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::expected<void, CronError>();
  Json extra = extra_object((*row)->extra);
  // No change means no write: binding "a" to a conversation already tagged "a" leaves updated_at
  // alone.
  if (!change(extra)) co_return std::expected<void, CronError>();
  db::ConversationRowUpdate update;
  update.extra = extra.dump();
  update.updated_at = common::now_ms();
  std::expected<void, db::DbError> written;
  written = co_await conversation_repo_->update(std::move(conversation_id), std::move(update));
  if (!written) co_return std::unexpected(CronError(std::move(written.error())));
  co_return std::expected<void, CronError>();
}

asio::awaitable<std::expected<void, CronError>> JobExecutor::bind_cron_job_to_conversation(
    std::string conversation_id, std::string job_id) const {
  // job_id is captured by value, so the callback does not depend on this function's parameter
  // while the rewrite waits for the lock or the database.
  auto change = [job_id](Json& extra) { return tag_with_job(extra, job_id); };
  co_return co_await rewrite_extra(std::move(conversation_id), change);
}

asio::awaitable<std::expected<void, CronError>> JobExecutor::unbind_cron_job_from_conversation(
    std::string conversation_id, std::string job_id) const {
  auto change = [job_id](Json& extra) { return untag_job(extra, job_id); };
  co_return co_await rewrite_extra(std::move(conversation_id), change);
}

// Without a sending service, or without its runtime state, no conversation counts as claimed.
bool JobExecutor::is_conversation_claimed(std::string_view conversation_id) const {
  const auto& state = conversation_service_ ? conversation_service_->runtime_state() : nullptr;
  return state && state->is_claimed(conversation_id);
}

// The job itself is not changed; the caller gets the next count in Busy. With max_retries 2,
// counts 0 and 1 give Busy 1 and 2, and count 2 gives Skipped.
ExecutionResult JobExecutor::handle_busy(const CronJob& job) const {
  if (job.retry_count < job.max_retries) {
    executor_logger()->info("Conversation busy, scheduling retry job_id={} attempt={} max_retries={}", job.id,
                            job.retry_count + 1, job.max_retries);
    return ExecutionResult::Busy{job.retry_count + 1};
  }
  executor_logger()->warn("Max retries exceeded, skipping job_id={} retries={}", job.id, job.retry_count);
  return ExecutionResult::Skipped{};
}

// Looks for the skill in the file, then in the job's skill_content. A blank file counts as none,
// and if both are blank or absent the result is an empty optional, not an error.
asio::awaitable<std::expected<std::optional<SavedSkillContext>, CronError>> JobExecutor::prepare_saved_skill(
    CronJob job) const {
  std::expected<std::optional<std::string>, CronError> file;
  file = co_await read_skill_content(context_.data_dir, job.id);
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
  written = co_await persist_skill_file(context_.data_dir, job, legacy);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // The text is taken from the file just written, so this run and later ones read the same source;
  // legacy is used only if the file is not found.
  file = co_await read_skill_content(context_.data_dir, job.id);
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto name = cron_skill_name(job.id);
  if (!name) co_return std::unexpected(std::move(name.error()));
  std::string content = *file ? std::move(**file) : std::move(legacy);
  co_return std::optional<SavedSkillContext>(SavedSkillContext{std::move(*name), std::move(content)});
}

// Builds the row in memory only. The id is minted here, so a copy that is stored and a copy that
// is published carry the same one. The status is Finish from the start, as a notice has no
// streaming phase.
db::MessageRow JobExecutor::tips_message_row(std::string conversation_id, const std::string& text,
                                             const std::string& tips_type) {
  db::MessageRow row;
  row.id = conversation::ConversationService::mint_msg_id();
  row.conversation_id = std::move(conversation_id);
  row.type = "tips";
  row.content = tips_content(text, tips_type);
  row.position = common::MessagePosition::Center;
  row.status = common::MessageStatus::Finish;
  row.created_at = common::now_ms();
  return row;
}

// Does nothing when there is no service or runtime state; the stored row is then simply not
// announced.
void JobExecutor::publish_stored_message(db::MessageRow row) const {
  if (!conversation_service_ || !conversation_service_->runtime_state()) return;
  // Copied out first, because the row is moved into the event before publish needs the id.
  std::string conversation_id = row.conversation_id;
  conversation::event::MessageUpserted upserted{std::move(row)};
  conversation_service_->runtime_state()->events().publish(conversation_id, std::move(upserted));
}

// Stores first and publishes second: if the insert fails, the error is returned and no event names
// a message that the database does not hold.
asio::awaitable<std::expected<void, CronError>> JobExecutor::insert_tips_message(
    std::string conversation_id, std::string text, std::string tips_type) const {
  db::MessageRow row = tips_message_row(std::move(conversation_id), text, tips_type);
  db::MessageRow published = row;
  std::expected<void, db::DbError> stored;
  stored = co_await conversation_repo_->insert_message(std::move(row));
  if (!stored) co_return std::unexpected(CronError(std::move(stored.error())));
  publish_stored_message(std::move(published));
  co_return std::expected<void, CronError>();
}

// ---- waiting for a turn's end ----

asio::awaitable<bool> wait_for_terminal_event(ai_agent::EventReceiver events,
                                              std::chrono::milliseconds limit) {
  // The receiver lives in this coroutine's frame, so the reference passed on stays valid until the
  // inner wait is over.
  co_return co_await wait_for_turn_end(events, limit);
}

// Returns true when the turn ended or the event channel closed, false when the limit ran out
// first. The deadline is fixed once, so events in between do not extend it: with a limit of 5000
// ms and an event after 1200 ms, about 3800 ms remain. The receiver is the caller's and stays
// usable afterwards.
asio::awaitable<bool> wait_for_turn_end(ai_agent::EventReceiver& events, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    // Queued events are taken before the clock is looked at, so an end that is already waiting is
    // found even with a limit of 0. An empty result means nothing is queued; an error inside it
    // means closed or lagged.
    auto next = events.try_recv();
    if (next) {
      if (!*next) {
        if (next->error().is_closed()) {
          ended = true;
          break;
        }
        continue;  // lagged: the end is still ahead
      }
      if (is_turn_end(**next)) {
        ended = true;
        break;
      }
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one whole millisecond left counts as time up.
    if (left.count() <= 0) break;
    auto ready = events.wait_ready();
    bool in_time = false;
    in_time = co_await common::async::within(nullptr, left, std::move(ready));
    // An event may arrive just as the time runs out. If one is ready, the loop goes round once
    // more to look at it instead of reporting a timeout.
    if (!in_time && !events.ready()) break;
  }
  co_return ended;
}

// Stops the detector only, and completes when the detector's own stop has.
boost::asio::awaitable<void> JobExecutor::stop() const { co_await skill_suggest_detector_.stop(); }

}  // namespace mirbex::cron
