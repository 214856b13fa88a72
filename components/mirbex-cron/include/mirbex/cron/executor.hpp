#pragma once
// What a timed run needs around the run proper: the job's saved skill, its
// workspace check, the conversation it goes to (with the hold check of a
// withdrawn marketplace assistant), the busy rule over the conversation's
// turn claim, and the conversation binding of a job. The run proper (sending
// the prompt and waiting for the turn) and the creation of a conversation
// for a run are a port, JobRunPort, so that tests script runs and the
// application plugs in the conversation service.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/cron/types.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/db/repository/market.hpp"

namespace mirbex::cron {

struct RunSuccess {
  std::string conversation_id;  // where the prompt went
};
struct RunBusy {
  std::int64_t retry_count = 0;  // the job's retry count + 1
};
struct RunSkipped {};
struct RunError {
  std::string message;
};
// The outcome of one run.
using ExecutionResult = std::variant<RunSuccess, RunBusy, RunSkipped, RunError>;

struct SavedSkillContext {
  std::string skill_name;  // "cron-" + the job id
  std::string content;
};

class JobRunPort {
 public:
  virtual ~JobRunPort() = default;
  // A conversation for a run of the job; its id.
  virtual boost::asio::awaitable<std::expected<std::string, CronError>> create_new_conversation(
      CronJob job, std::optional<SavedSkillContext> skill) = 0;
  // Sends the job's prompt into the conversation and waits for the turn.
  virtual boost::asio::awaitable<ExecutionResult> run(CronJob job, std::string conversation_id,
                                                      std::optional<SavedSkillContext> skill) = 0;
};

// A port whose every run fails with "scheduled runs are not available in
// this build" (until the run proper is wired).
std::shared_ptr<JobRunPort> unwired_job_runs();

class JobExecutor {
 public:
  JobExecutor(std::shared_ptr<const db::IConversationRepository> conversations,
              std::shared_ptr<conversation::ConversationRuntimeStateService> runtime_state,
              std::filesystem::path data_dir, std::shared_ptr<JobRunPort> runs);

  // Once-set: the first handle stays.
  void set_market_install_repo(std::shared_ptr<const db::IMarketInstallRepository> repo);

  boost::asio::awaitable<std::expected<std::optional<db::ConversationRow>, CronError>> get_conversation_row(
      std::string conversation_id) const;
  // Tags the conversation's extra with the job ("cron_job_id", "cronJobId",
  // "cron_owned_conversation" false) unless it names the job already; a
  // missing conversation is left alone.
  boost::asio::awaitable<std::expected<void, CronError>> bind_cron_job_to_conversation(
      std::string conversation_id, std::string job_id) const;
  // Removes the tag when it names the job.
  boost::asio::awaitable<std::expected<void, CronError>> unbind_cron_job_from_conversation(
      std::string conversation_id, std::string job_id) const;
  boost::asio::awaitable<std::expected<std::string, CronError>> resolve_job_workspace_raw(CronJob job) const;
  bool is_conversation_claimed(std::string_view conversation_id) const;
  // Busy below the retry limit, else Skipped.
  ExecutionResult handle_busy(const CronJob& job) const;
  boost::asio::awaitable<std::expected<std::optional<SavedSkillContext>, CronError>> prepare_saved_skill(
      CronJob job) const;
  boost::asio::awaitable<std::expected<std::string, CronError>> resolve_conversation(
      CronJob job, std::optional<SavedSkillContext> skill) const;
  // One timed run: skill, workspace, conversation, busy check, run proper.
  boost::asio::awaitable<ExecutionResult> execute(CronJob job) const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<const db::IConversationRepository>& conversations() const { return conversations_; }

 private:
  std::shared_ptr<const db::IMarketInstallRepository> market_install_repo() const;
  // The conversation's extra JSON text replaced, its update time now.
  boost::asio::awaitable<std::expected<void, CronError>> write_conversation_extra(std::string conversation_id,
                                                                                  std::string extra) const;

  std::shared_ptr<const db::IConversationRepository> conversations_;
  std::shared_ptr<conversation::ConversationRuntimeStateService> runtime_state_;
  std::filesystem::path data_dir_;
  std::shared_ptr<JobRunPort> runs_;
  mutable std::mutex slots_mutex_;
  std::shared_ptr<const db::IMarketInstallRepository> market_install_repo_;
};

}  // namespace mirbex::cron
