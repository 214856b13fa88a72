#pragma once
// The skill-suggestion detector. After a scheduled run in a fresh
// conversation without a saved skill, the run's prompt asked the agent to
// leave SKILL_SUGGEST.md in its working folder; once the turn has ended the
// executor hands the conversation, the job and that folder to
// schedule_check. The check looks about 1, 3 and 6 seconds later: a job that
// has a saved SKILL.md by then gets nothing; otherwise a valid suggestion
// that differs from the last one made for the job becomes a pending
// "skill_suggest" card in the conversation, announced as
// "conversation.artifact". The detector never changes SKILL_SUGGEST.md and
// never writes SKILL.md.
//
// Copies share the handles, the map of last suggestion hashes (one entry
// per job, in memory only) and the checks under way. The checks run in the
// task group given; the owner's stop() ends them (a check still waiting for
// its time makes no card) and returns once they have ended, and no check
// starts after it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::cron {

// The file an agent is asked to leave, read directly in its workspace.
inline constexpr std::string_view kSkillSuggestFile = "SKILL_SUGGEST.md";
// The largest SKILL_SUGGEST.md read; a longer one is refused.
inline constexpr std::size_t kSkillSuggestFileLimit = 1024 * 1024;

class SkillSuggestDetector {
 public:
  SkillSuggestDetector(std::shared_ptr<realtime::EventBroadcaster> event_bus,
                       std::shared_ptr<const db::IConversationRepository> conversation_repo,
                       std::filesystem::path data_dir, std::shared_ptr<common::async::TaskGroup> tasks);

  // Starts the three attempts in the background and returns at once.
  void schedule_check(std::string conversation_id, std::string job_id, std::string workspace) const;

  // One attempt: true when done (a suggestion made, the same one seen, or
  // the job has a saved skill), false when there is nothing to act on yet.
  boost::asio::awaitable<std::expected<bool, CronError>> check_and_emit(std::string conversation_id,
                                                                        std::string job_id,
                                                                        std::string workspace) const;
  // The three attempts after waits of `step`, 2 x `step` and 3 x `step`.
  boost::asio::awaitable<void> check_with_retry(std::string conversation_id, std::string job_id,
                                                std::string workspace) const;

  std::optional<std::string> last_hash(const std::string& job_id) const;
  void set_last_hash(const std::string& job_id, std::string hash) const;
  void clear_last_hash(const std::string& job_id) const;

  // Ends the checks under way and waits for their end; later checks are
  // not started.
  boost::asio::awaitable<void> stop() const;

  // The first wait (1000 ms unless changed; tests shorten it).
  void set_step(std::chrono::milliseconds step) { step_ = step; }

 private:
  struct Hashes {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> by_job;
  };
  boost::asio::awaitable<void> persist_and_broadcast(std::string conversation_id, std::string job_id,
                                                     std::string name, std::string description,
                                                     std::string content) const;

  std::shared_ptr<realtime::EventBroadcaster> event_bus_;
  std::shared_ptr<const db::IConversationRepository> conversation_repo_;
  std::filesystem::path data_dir_;
  std::shared_ptr<common::async::TaskGroup> tasks_;
  struct Checks {
    std::mutex mutex;
    std::vector<common::async::TaskHandle> running;
    bool stopped = false;
  };
  std::shared_ptr<Hashes> hashes_ = std::make_shared<Hashes>();
  std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
  std::chrono::milliseconds step_{1000};
};

}  // namespace mirbex::cron
