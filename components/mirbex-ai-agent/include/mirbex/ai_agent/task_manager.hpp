#pragma once
// The worker task manager: at most one agent task per conversation, built
// on demand through the agent factory and shared by every caller.
//
// A conversation's slot is empty (never built, or every build failed), being
// built (one caller holds its build permit, the others wait) or built (final;
// a new agent needs the slot removed first). A failed build is returned to
// its caller and the next waiter builds anew. A slot removed while its build
// runs (kill, clear, deletion) never gets the agent: the build's agent is
// stopped and its caller gets an error.
//
// On conversation deletion the agent is stopped; for a built-in engine agent
// the engine's session files are removed after its turn has ended, in the
// background: both in the manager's task group, which stop() ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_options.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/hooks.hpp"

namespace mirbex::ai_agent {

using AgentFactory =
    std::function<boost::asio::awaitable<std::expected<AgentInstance, AgentError>>(BuildTaskOptions)>;

class IWorkerTaskManager {
 public:
  virtual ~IWorkerTaskManager() = default;

  virtual std::optional<AgentInstance> get_task(std::string_view conversation_id) const = 0;
  virtual boost::asio::awaitable<std::expected<AgentInstance, AgentError>> get_or_build_task(
      std::string conversation_id, BuildTaskOptions options) = 0;
  virtual std::expected<void, AgentError> kill(std::string_view conversation_id,
                                               std::optional<AgentKillReason> reason) = 0;
  virtual boost::asio::awaitable<void> kill_and_wait(std::string conversation_id,
                                                     std::optional<AgentKillReason> reason) = 0;
  virtual void clear() = 0;
  virtual std::size_t active_count() const = 0;
  virtual std::vector<std::string> collect_idle(std::int64_t threshold_ms) const = 0;
  // The conversations whose built-in engine agent has finished its turn and
  // sat idle for longer than the threshold: their agents stay, their helper
  // processes may go (MirbexAgentManager::release_idle_helpers).
  virtual std::vector<std::string> collect_idle_engines(std::int64_t /*threshold_ms*/) const { return {}; }
};

class WorkerTaskManagerImpl final : public IWorkerTaskManager,
                                    public common::OnConversationDelete,
                                    public std::enable_shared_from_this<WorkerTaskManagerImpl> {
 public:
  static std::shared_ptr<WorkerTaskManagerImpl> create(
      boost::asio::any_io_executor executor, AgentFactory factory,
      std::optional<std::filesystem::path> session_directory = {});

  std::optional<AgentInstance> get_task(std::string_view conversation_id) const override;
  boost::asio::awaitable<std::expected<AgentInstance, AgentError>> get_or_build_task(
      std::string conversation_id, BuildTaskOptions options) override;
  std::expected<void, AgentError> kill(std::string_view conversation_id,
                                       std::optional<AgentKillReason> reason) override;
  boost::asio::awaitable<void> kill_and_wait(std::string conversation_id,
                                             std::optional<AgentKillReason> reason) override;
  void clear() override;
  std::size_t active_count() const override;
  std::vector<std::string> collect_idle(std::int64_t threshold_ms) const override;
  std::vector<std::string> collect_idle_engines(std::int64_t threshold_ms) const override;

  boost::asio::awaitable<void> on_conversation_deleted(std::string conversation_id) override;
  boost::asio::awaitable<void> after_conversation_deleted(std::string conversation_id) override;

  // The background removals of engine sessions still running.
  boost::asio::awaitable<void> wait_for_session_removals();
  // Cancels the background stops and removals still running and waits for
  // them at most `limit` (the container's stop awaits it).
  boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration limit);

  // The clock idle collection reads (Unix milliseconds); the wall clock
  // unless replaced.
  void set_clock(std::function<std::int64_t()> clock);

 private:
  struct Slot;
  WorkerTaskManagerImpl(boost::asio::any_io_executor executor, AgentFactory factory,
                        std::optional<std::filesystem::path> session_directory);
  std::shared_ptr<Slot> take_slot(std::string_view conversation_id);
  // The idle conversations whose built agent is (engine) or is not (ACP) a
  // built-in engine agent.
  std::vector<std::string> idle_of_kind(std::int64_t threshold_ms, bool engine) const;

  boost::asio::any_io_executor executor_;
  AgentFactory factory_;
  std::optional<std::filesystem::path> session_directory_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> tasks_;
  std::map<std::string, common::async::TaskHandle, std::less<>> pending_shutdowns_;
  std::vector<common::async::TaskHandle> removals_;
  std::function<std::int64_t()> clock_;
  // The background stops and removals (their handles above only wait).
  common::async::TaskGroup background_;
};

}  // namespace mirbex::ai_agent
