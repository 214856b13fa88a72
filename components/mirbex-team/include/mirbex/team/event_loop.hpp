#pragma once
// The per-slot event loops of one running team session. Each registered slot
// has one loop task in the registry's task group and one wake signal: the
// loop sleeps until the slot is woken, works out what its agent is to be told,
// runs one agent turn through the turn execution port and settles it.
//
//   auto loops = std::make_shared<EventLoopRegistry>(executor, team_id);
//   loops->spawn(slot_id, context);   // false when the slot already has a loop
//   loops->notify(slot_id);           // one wake; kept while the loop is busy
//   loops->shutdown();                // every loop told to stop and cancelled
//   co_await loops->join(std::chrono::seconds(5));
//
// A wake is a one-permit notification: signals given while the loop is busy
// collapse into one, which the loop takes at its next wait; the team run's
// queue of pending wakes says how many wakes are owed. A loop that starts
// with wakes owed to its slot (recorded before it was registered, when no
// loop could be signalled) takes them at once, as one signal. A slot is registered
// from spawn until remove or shutdown, also after its loop ended; after
// shutdown a loop spawned on the same registry ends at its first wait.
//
// Thread-safe: every call may run on any thread; none waits for a loop.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/sharded_map.hpp"
#include "mirbex/team/mailbox.hpp"
#include "mirbex/team/ports.hpp"
#include "mirbex/team/scheduler.hpp"

namespace mirbex::team {

class TeamSession;
class EventLoopRegistry;

// What a slot's loop is started with; the loop owns it until it ends.
struct AgentLoopContext {
  std::string team_id;
  std::string slot_id;
  std::string user_id;  // the team's owner, the acting user of every turn
  std::shared_ptr<TeamSession> session;
  std::shared_ptr<TeammateManager> scheduler;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<AgentTurnExecutionPort> executor;
  std::shared_ptr<EventLoopRegistry> registry;
  // What the loop's pauses wait on; none: the real clock.
  std::shared_ptr<common::async::Clock> clock;
};

// What one wake of a slot amounts to.
struct WakeInput {
  std::string conversation_id;
  std::string prompt;
  std::vector<MailboxMessage> messages;  // unread, oldest first: the ones this turn reads
  std::size_t unread_left = 0;           // unread messages that did not fit this turn's prompt
  std::optional<std::string> team_run_id;
  bool has_messages = false;
  TeammateRole role = TeammateRole::Teammate;
  // The prompt carries the role's system prompt: the slot's first-turn mark
  // is used up once a turn with it has run.
  bool first_turn = false;
};

// A turn that was handed to the port.
struct ExecutedTurn {
  std::optional<std::string> team_run_id;
  std::optional<std::string> turn_id;  // absent when the port call failed
  bool succeeded = false;
};

// How long a slot whose turns keep failing at the port pauses before it looks
// at its mail again: 1 s after the first failure, doubled after each further
// one, at most kFailureBackoffCap; a turn that runs ends the streak.
inline constexpr std::chrono::milliseconds kFailureBackoffFirst{1000};
inline constexpr std::chrono::milliseconds kFailureBackoffCap{30000};
inline constexpr common::async::BackoffPolicy kFailureBackoff{
    .first = kFailureBackoffFirst, .factor = 2.0, .cap = kFailureBackoffCap};
// The pause after a wake whose input could not be computed.
inline constexpr std::chrono::milliseconds kComputeFailurePause{1000};

class EventLoopRegistry : public std::enable_shared_from_this<EventLoopRegistry> {
 public:
  EventLoopRegistry(boost::asio::any_io_executor executor, std::string team_id);

  // Starts the slot's loop; false (the context dropped) when the slot is
  // already registered.
  bool spawn(std::string slot_id, AgentLoopContext context);
  bool has(std::string_view slot_id) const;
  // Signals the slot's wake once; false when the slot is not registered.
  bool notify(std::string_view slot_id);
  // Forgets the slot and cancels its loop.
  void remove(std::string_view slot_id);
  // Tells every loop to stop, cancels them and forgets every slot.
  void shutdown();
  bool shutting_down() const { return stopping_->load(); }
  // Waits at most `limit` for the loops to end; the names of those still
  // running then.
  boost::asio::awaitable<std::vector<std::string>> join(std::chrono::steady_clock::duration limit);
  // shutdown(), then join(limit).
  boost::asio::awaitable<std::vector<std::string>> stop(std::chrono::steady_clock::duration limit);
  // Loop tasks that have not ended yet.
  std::size_t running() const { return tasks_.running(); }

 private:
  struct Hash {
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Entry {
    std::shared_ptr<common::async::Notify> wake;
    common::async::TaskHandle task;
  };

  std::string team_id_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  common::ShardedMap<std::string, Entry, Hash> slots_;
  common::async::TaskGroup tasks_;
};

// One turn of the slot: claims the run's wake, mirrors the mail into the
// slot's conversation, runs the agent through the port and marks the mail
// read. None when the wake belonged to a run and no reservation was claimed.
// `wakes_seen`: the slot's count of recorded wakes read before `wake` was
// computed; when a wake was recorded since, `wake` is computed again after
// the claim (the run's id kept), so that it holds the mail of the wake claimed.
boost::asio::awaitable<std::optional<ExecutedTurn>> execute_turn(const AgentLoopContext& context,
                                                                 WakeInput& wake, std::uint64_t wakes_seen);

}  // namespace mirbex::team
