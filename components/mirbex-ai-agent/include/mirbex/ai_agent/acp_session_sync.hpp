#pragma once
// AcpSessionSyncService: keeps an ACP conversation's `acp_session` row up to
// date with its running session. One consumer per attached conversation
// drains the agent manager's session-event channel:
// - a new session id is written at once;
// - mode, model, configuration selections and context usage are merged
//   (the latest of each kind wins) and written together once the changes
//   have been quiet for the quiet period (500 ms), and at the latest the
//   hold-back bound (5 s) after the first change still waiting, so a steady
//   stream of changes never holds a write back for longer;
// - what is pending when the channel closes, when the conversation is
//   attached again (detaching its former agent), on detach and at shutdown
//   is written before the consumer ends.
// Failed writes are logged; a missing row is not an error.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirbex/ai_agent/session_event.hpp"
#include "mirbex/common/async/stop_handle.hpp"
#include "mirbex/db/repository/agent.hpp"

namespace mirbex::ai_agent {

// The changes merged since the last write.
struct PendingUpdate {
  std::optional<std::string> current_mode_id;
  std::optional<std::string> current_model_id;
  std::optional<std::string> config_selections;  // compact JSON object
  std::optional<std::string> context_usage;      // JSON text as reported

  // True when the event is one of the four merged kinds.
  bool merge_from_domain_event(const AcpSessionEvent& event);
  bool empty() const;
};

// Writes and empties the pending update; nothing is written when it is empty.
boost::asio::awaitable<void> flush(std::shared_ptr<const db::IAcpSessionRepository> repository,
                                   std::string conversation_id, PendingUpdate& pending);

struct SessionSyncTiming {
  std::chrono::milliseconds quiet_period{500};
  std::chrono::milliseconds max_hold_back{5000};
};

class AcpSessionSyncService : public std::enable_shared_from_this<AcpSessionSyncService> {
 public:
  using Timing = SessionSyncTiming;

  static std::shared_ptr<AcpSessionSyncService> create(
      boost::asio::any_io_executor executor, std::shared_ptr<const db::IAcpSessionRepository> repository,
      Timing timing = {});

  // Starts the consumer of the conversation's events. A former consumer of
  // the conversation is stopped first, its pending changes written.
  boost::asio::awaitable<void> attach(std::string conversation_id, SessionEventChannel::Receiver events);
  // Stops the conversation's consumer after writing what it holds.
  boost::asio::awaitable<void> detach(std::string conversation_id);
  // Stops every consumer after writing what each holds; waits at most
  // `limit` for each. Later attachments are refused.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  // A consumer task and its stop signal.
  using Consumer = common::async::StopHandle;

  AcpSessionSyncService(boost::asio::any_io_executor executor,
                        std::shared_ptr<const db::IAcpSessionRepository> repository, Timing timing)
      : executor_(std::move(executor)), repository_(std::move(repository)), timing_(timing) {}
  static boost::asio::awaitable<void> stop_consumer(Consumer consumer, std::chrono::milliseconds limit);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const db::IAcpSessionRepository> repository_;
  Timing timing_;
  std::mutex mutex_;
  std::map<std::string, Consumer, std::less<>> consumers_;
  bool shut_down_ = false;
};

}  // namespace mirbex::ai_agent
