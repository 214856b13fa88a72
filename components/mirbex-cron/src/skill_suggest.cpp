/*
 * Looks in a job's workspace for a suggested skill and turns a valid one into a stored artifact
 * and a card sent to clients. schedule_check starts a background task, check_with_retry gives it
 * up to three attempts, check_and_emit decides whether there is something new, and
 * persist_and_broadcast stores the card before sending it. The last hash of each job keeps an
 * unchanged suggestion from being shown again. Hashes and running checks sit behind pointers with
 * a mutex each, since every task works on its own copy of the detector. After stop no new check
 * starts.
 */
#include "mirbex/cron/skill_suggest.hpp"

#include <fmt/core.h>

#include "log.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/events.hpp"
#include "mirbex/cron/skill_file.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace {

// The suggestion file's text; none when there is no file.
std::expected<std::optional<std::string>, CronError> read_suggestion(const std::filesystem::path& path) {
  auto text = common::read_private_file(path, kSkillSuggestFileLimit);
  if (!text) {
    if (text.error().not_found()) return std::optional<std::string>();
    // Too large a file gets its own message with the limit in it, as the plain system reason would
    // not tell the reader what size is accepted.
    if (text.error().kind == common::PrivateFileError::Kind::System && text.error().error == EFBIG)
      return std::unexpected(CronError::invalid_skill_content(
          fmt::format("{} is larger than {} bytes", kSkillSuggestFile, kSkillSuggestFileLimit)));
    return std::unexpected(CronError::invalid_skill_content(text.error().reason()));
  }
  if (!common::text::is_valid_utf8(*text))
    return std::unexpected(CronError::invalid_skill_content("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*text));
}

// The attempts of one check, over a copy of the detector (the handles and
// the map stay alive for the whole check).
asio::awaitable<void> run_suggestion_checks(SkillSuggestDetector detector, std::string conversation_id,
                                            std::string job_id, std::string workspace) {
  co_await detector.check_with_retry(std::move(conversation_id), std::move(job_id), std::move(workspace));
}

}  // namespace

SkillSuggestDetector::SkillSuggestDetector(std::shared_ptr<realtime::EventBroadcaster> event_bus,
                                           std::shared_ptr<const db::IConversationRepository> conversation_repo,
                                           std::filesystem::path data_dir,
                                           std::shared_ptr<common::async::TaskGroup> tasks)
    : event_bus_(std::move(event_bus)),
      conversation_repo_(std::move(conversation_repo)),
      data_dir_(std::move(data_dir)),
      tasks_(std::move(tasks)) {}

// Returns a copy made under the lock, so the caller's value stays valid when another check
// replaces or erases the entry.
std::optional<std::string> SkillSuggestDetector::last_hash(const std::string& job_id) const {
  std::lock_guard hold(hashes_->mutex);
  auto it = hashes_->by_job.find(job_id);
  if (it == hashes_->by_job.end()) return std::nullopt;
  return it->second;
}

void SkillSuggestDetector::set_last_hash(const std::string& job_id, std::string hash) const {
  std::lock_guard hold(hashes_->mutex);
  hashes_->by_job[job_id] = std::move(hash);
}

// With the entry gone, the same text counts as new again. This matters when a saved skill is
// deleted later and the workspace still holds the suggestion.
void SkillSuggestDetector::clear_last_hash(const std::string& job_id) const {
  std::lock_guard hold(hashes_->mutex);
  hashes_->by_job.erase(job_id);
}

// Returns at once and leaves the work to the task group; without a group, or after stop, the
// request is dropped silently.
void SkillSuggestDetector::schedule_check(std::string conversation_id, std::string job_id,
                                          std::string workspace) const {
  if (!tasks_) return;
  // The lock is held from the stopped test until the handle is in the list. Otherwise stop could
  // run in between and miss a task that was just spawned.
  std::lock_guard hold(checks_->mutex);
  if (checks_->stopped) return;
  // Finished checks are cleared out only here, which keeps the list from growing with every call.
  std::erase_if(checks_->running, [](const common::async::TaskHandle& check) { return check.done(); });
  checks_->running.push_back(tasks_->spawn(
      run_suggestion_checks(*this, std::move(conversation_id), std::move(job_id), std::move(workspace)),
      "cron-skill-suggest-check"));
}

// Cancels the checks that are still running and returns once all of them have ended.
asio::awaitable<void> SkillSuggestDetector::stop() const {
  std::vector<common::async::TaskHandle> running;
  {
    // The handles are moved out so that the lock is released before the first co_await. Holding it
    // while suspended would block schedule_check, and the coroutine might resume on another thread
    // than the one that locked the mutex.
    std::lock_guard hold(checks_->mutex);
    checks_->stopped = true;
    running.swap(checks_->running);
  }
  // All are cancelled before any is joined, so they wind down side by side and not one after
  // another.
  for (const auto& check : running) check.cancel();
  for (const auto& check : running) (void)co_await check.join();
}

asio::awaitable<void> SkillSuggestDetector::check_with_retry(std::string conversation_id, std::string job_id,
                                                             std::string workspace) const {
  const SkillSuggestDetector& self = *this;
  // step, 2 x step, 3 x step.
  common::async::Backoff waits({.first = self.step_, .factor = 1.0, .step = self.step_, .cap = self.step_ * 3});
  const auto clock = common::async::steady_clock_source();
  // Each attempt sleeps first, which gives the file time to appear. Leaving aside the time the
  // checks take, the attempts come 1, 3 and 6 steps after the start.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    co_await clock->sleep(waits.next());
    std::expected<bool, CronError> done;
    done = co_await self.check_and_emit(conversation_id, job_id, workspace);
    // An error uses up an attempt just as a false does, and the next one follows after its longer
    // wait.
    if (!done) {
      logger()->warn("Failed checking SKILL_SUGGEST.md conversation_id={} job_id={} error={}", conversation_id,
                     job_id, done.error().to_string());
      continue;
    }
    if (*done) break;
  }
}

// True means the matter is settled and the retries can stop, whether or not a card was sent. False
// means there is nothing usable yet, and a later attempt may find it.
asio::awaitable<std::expected<bool, CronError>> SkillSuggestDetector::check_and_emit(std::string conversation_id,
                                                                                     std::string job_id,
                                                                                     std::string workspace) const {
  const std::string_view folder = common::trim_white_space(workspace);
  // An empty folder would make the path below relative to the process's working directory.
  if (folder.empty()) co_return false;
  std::expected<bool, CronError> saved;
  saved = co_await skill_file_exists(data_dir_, job_id);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // A job with a saved skill needs no suggestion. Its hash is forgotten, so that a suggestion can
  // come up again if the skill is deleted.
  if (*saved) {
    clear_last_hash(job_id);
    co_return true;
  }
  const std::filesystem::path path = std::filesystem::path(std::string(folder)) / kSkillSuggestFile;
  auto read_file = [&path] { return read_suggestion(path); };
  std::expected<std::optional<std::string>, CronError> text;
  text = co_await common::async::run_blocking(read_file);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text || common::is_blank(**text)) co_return false;
  auto parsed = validate_skill_content(**text);
  // The agent may still be writing it: the next attempt reads it again.
  if (!parsed) co_return false;
  // The hash covers the whole text, frontmatter included, so a changed description alone gives a
  // new card, while changed line ends do not. It is taken before the text is moved away below.
  std::string hash = content_hash(**text);
  if (last_hash(job_id) == hash) co_return true;
  // Recorded before the card is stored and sent; persist_and_broadcast reports its failures only
  // to the log, and this attempt counts as settled either way.
  set_last_hash(job_id, std::move(hash));
  co_await persist_and_broadcast(std::move(conversation_id), std::move(job_id), std::move(parsed->name),
                                 std::move(parsed->description), std::move(**text));
  co_return true;
}

asio::awaitable<void> SkillSuggestDetector::persist_and_broadcast(std::string conversation_id, std::string job_id,
                                                                  std::string name, std::string description,
                                                                  std::string content) const {
  auto row = build_skill_suggest_artifact(conversation_id, job_id, name, description, content, common::now_ms());
  std::expected<db::ConversationArtifactRow, db::DbError> stored;
  // Storing comes first because the broadcast uses the row the repository returns, not the one
  // built here. If storing fails, no card is sent.
  stored = co_await conversation_repo_->upsert_artifact(std::move(row));
  if (!stored) {
    logger()->warn("Failed persisting cron skill suggestion artifact conversation_id={} job_id={} error={}",
                   conversation_id, job_id, stored.error().to_string());
    co_return;
  }
  // The card reaches its conversation's owner only.
  Owner owner;
  std::expected<std::optional<db::ConversationRow>, db::DbError> conversation;
  conversation = co_await conversation_repo_->get(conversation_id);
  if (conversation && *conversation) owner = (*conversation)->user_id;
  auto sent = broadcast_artifact(*event_bus_, *stored, std::move(owner));
  if (!sent) {
    logger()->warn("Failed broadcasting cron skill suggestion artifact conversation_id={} job_id={} error={}",
                   conversation_id, job_id, sent.error().to_string());
    co_return;
  }
  logger()->debug("Broadcasted cron skill suggestion artifact conversation_id={} job_id={}", conversation_id,
                  job_id);
}

}  // namespace mirbex::cron
