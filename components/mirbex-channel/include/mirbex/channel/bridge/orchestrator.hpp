#pragma once
// The single consumer of what the running chat plugins deliver: incoming
// messages and tool confirmations, each queue waited on fairly (the branch
// served first is drawn at random when both have an item).
//
// Every message is handled in a task of its own: the executor answers it or
// dispatches it to its chat's lane. One lane per chat ("<platform>:<chat>")
// runs that chat's turns one at a time; what piled up during a turn becomes
// one merged message for the next. On Weixin a continuation keyword sends
// the files a reply parked, four at a time. Every task runs in the task
// group handed over at construction.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/channel/bridge/action.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/session.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::channel::bridge {

inline constexpr std::size_t kContinuationBatch = 4;
// The most one turn merges of the messages waiting in a lane: the bytes of
// their texts with the blank lines between (merged_size), however many
// messages that is (a message alone above it goes alone); the rest wait for
// the next turn.
inline constexpr std::size_t kMergeMaxBytes = 256 * 1024;
// The rows of one chat a start reads at a time (and the rows of the first
// page it reads), and the backlog (messages not in a turn yet) below which
// it reads the next: a backlog of any size starts within a few pages'
// memory.
inline constexpr std::uint32_t kTakeUpPageRows = 500;
inline constexpr std::size_t kTakeUpBacklog = 1000;
// The answer to a message (or a merged batch) with nothing the agent can read.
inline constexpr std::string_view kNothingToReadText =
    "⚠️ This message has no text or file the agent can read; please send it as text.";

struct DispatchJob {
  std::string session_id;
  std::string text;
  std::string platform;
  std::string chat_id;
  std::optional<std::string> conversation_id;
  PluginType plugin_type = PluginType::Telegram;
  // The order the message arrived in: a message's task may reach its lane
  // after a later one of the same chat, and a lane merges in this order.
  std::uint64_t arrival = 0;
  // The chat user's record: a session replaced while the message waited
  // ("/new", an agent switch) is found again through it.
  std::string user_id;
  // The platform's id of the message: the reply answers the latest of a
  // merged batch (Weixin replies carry that message's context).
  std::string message_id;
  // The intake journal's rows of the messages the job carries (none kept: empty).
  std::vector<std::int64_t> intake;
  // The stored user message whose unanswered turn the job runs again (a
  // stop came under it): the job goes alone, nothing is stored anew.
  std::optional<std::string> stored_message;
  // The context the platform gave with the message of `message_id`
  // (reply_context_of), which the reply carries.
  std::optional<std::string> reply_context;
  bool operator==(const DispatchJob&) const = default;
};

bool is_continue_keyword(std::string_view text);
// The text a message gives the agent: its own text, or for a message of files
// alone one line per file naming it ("[Image]", "[File: report.pdf]", with
// the local path of a file the plugin fetched).
std::string agent_text_of(const UnifiedMessageContent& content);
// The first job's fields with the non-blank texts joined by "\n\n", the
// message id and reply context of the latest job and the journal rows of all.
DispatchJob merge_jobs(std::vector<DispatchJob> jobs);
// What a job adds to a merged turn's text: its text and a blank line.
std::size_t merged_size(const DispatchJob& job);

struct OrchestratorDeps {
  std::shared_ptr<ActionExecutor> action_executor;
  std::shared_ptr<IChannelMessageService> message_service;
  std::shared_ptr<SessionManager> session_manager;
  // The sender, the pending-media store and what else the relays share.
  RelayDeps relay;
  std::shared_ptr<common::async::TaskGroup> tasks;
  // Optional: where intake kept the messages (each is crossed off once the
  // turn that carries it has ended, or once it was answered otherwise).
  std::shared_ptr<IntakeJournal> intake;
};

class ChatLaneManager : public std::enable_shared_from_this<ChatLaneManager> {
 public:
  explicit ChatLaneManager(OrchestratorDeps deps) : deps_(std::move(deps)) {}

  void submit(DispatchJob job);
  // Crosses off the journal rows of kept chat messages that were answered
  // (nothing without a journal; a 0, a message not kept, is left out): the
  // one place that does, for a turn, an answer without one and a
  // continuation alike.
  boost::asio::awaitable<void> cross_off(std::vector<std::int64_t> seqs);
  // Lanes alive now, and the jobs waiting in them (for tests).
  std::size_t lane_count() const;
  std::size_t queued_jobs() const;
  // Messages not in a turn yet: their tasks before the lane, and the jobs
  // waiting in lanes.
  std::size_t backlog() const;
  // Until the backlog is below `n`.
  boost::asio::awaitable<void> backlog_below(std::size_t n);
  // A message of a lane in its task, from before the task is spawned to
  // the end of its frame: until its verdict (decide(): queued on the lane,
  // or answered without a turn; at the latest its end) the lane takes no
  // job that arrived after it, and it counts in the backlog until it ends.
  // It holds the lanes it tells, so a task that outlives every other holder
  // of them, or whose frame is dropped before it ran (a spawn after a stop,
  // a context that went), still finds them and never leaves its chat
  // waiting.
  class MessageInFlight {
   public:
    MessageInFlight() = default;
    MessageInFlight(MessageInFlight&& other) noexcept;
    MessageInFlight& operator=(MessageInFlight&&) = delete;
    MessageInFlight(const MessageInFlight&) = delete;
    MessageInFlight& operator=(const MessageInFlight&) = delete;
    ~MessageInFlight();
    void decide();
    std::uint64_t arrival() const { return arrival_; }

   private:
    friend class ChatLaneManager;
    MessageInFlight(std::shared_ptr<ChatLaneManager> lanes, std::string key, std::uint64_t arrival)
        : lanes_(std::move(lanes)), key_(std::move(key)), arrival_(arrival) {}
    std::shared_ptr<ChatLaneManager> lanes_;
    std::string key_;
    std::uint64_t arrival_ = 0;
    bool decided_ = false;
  };
  // A message of the lane `key` ("<platform>:<chat>") that arrived `arrival`
  // is in its task (see MessageInFlight).
  [[nodiscard]] MessageInFlight message_task_started(std::string key, std::uint64_t arrival);
  // The messages of lane `key` up to `last_arrival` were handed over
  // together (a start's waiting rows of the chat): while one of them is in
  // its task, the lane waits for it rather than start a turn without it,
  // unless what came before it fills a turn already.
  void hold_together(const std::string& key, std::uint64_t last_arrival);

 private:
  struct Lane {
    std::deque<DispatchJob> queue;
    bool running = false;
    // Rings when a message of this chat reaches its verdict, which a lane
    // waiting for an earlier message of its chat waits for: the other
    // chats' messages never wake it.
    std::shared_ptr<common::async::WaitSet> moved = std::make_shared<common::async::WaitSet>();
  };
  // What one turn of a lane leaves for the next: the conversation whose
  // claim must be gone first (with the lane's own turn, only that turn's),
  // and the job back when a turn not the lane's held the conversation.
  struct LaneTurn {
    std::optional<std::string> conversation_id;
    std::optional<std::string> turn_id;
    std::optional<DispatchJob> held;
    // The store failed under the turn before anything was sent: `held`
    // goes again after a back-off.
    bool store_failed = false;
  };
  void message_decided(const std::string& key, std::uint64_t arrival);
  void message_task_ended();
  static boost::asio::awaitable<void> run_lane(std::shared_ptr<ChatLaneManager> self, std::string key);
  boost::asio::awaitable<LaneTurn> handle_dispatched(DispatchJob job);
  // Binds `conversation_id` to the session, tried again with back-off while
  // the store fails.
  boost::asio::awaitable<void> bind_when_the_store_works(std::string session_id, std::string conversation_id);
  // The turn of a job the store failed under before anything was sent
  // (logged as `what` with the error, when there is one).
  static LaneTurn store_failed_under(DispatchJob job, std::string_view what,
                                     const std::optional<ChannelError>& error);
  boost::asio::awaitable<ChannelResult<std::optional<db::AssistantSessionRow>>> current_session_of(
      std::string user_id, std::string chat_id);
  // Whether the lane `key`, whose first message in its task arrived
  // `before`, waits for the rest of a group handed over together (under
  // mutex_).
  bool waits_for_its_group(const std::string& key, const std::deque<DispatchJob>& queue,
                           std::uint64_t before) const;

  OrchestratorDeps deps_;
  mutable std::mutex mutex_;
  std::map<std::string, Lane, std::less<>> lanes_;  // guarded by mutex_
  std::size_t in_tasks_ = 0;                        // guarded by mutex_
  common::async::WaitSet moved_;                    // rings as the backlog shrinks (backlog_below)
  // Per lane key, the arrivals of its messages still in their tasks before
  // their verdict (guarded by mutex_).
  std::map<std::string, std::set<std::uint64_t>, std::less<>> in_flight_;
  // Per lane key, the last arrival of the messages handed over together
  // (guarded by mutex_; gone once none of them is in its task).
  std::map<std::string, std::uint64_t, std::less<>> together_;
};

class ChannelOrchestrator : public std::enable_shared_from_this<ChannelOrchestrator> {
 public:
  explicit ChannelOrchestrator(OrchestratorDeps deps);

  // Until both queues are closed.
  static boost::asio::awaitable<void> run(std::shared_ptr<ChannelOrchestrator> self,
                                          IncomingReceiver messages, ConfirmReceiver confirms);
  // Starts the message's work in a task of its own.
  void handle_message(UnifiedIncomingMessage message);
  // The messages a run before this one kept and never carried, in the
  // order they were kept: handled as if they arrived now, before any other,
  // each chat's together (take_up_together).
  void take_up(std::vector<UnifiedIncomingMessage> waiting);
  // The waiting messages from `cursor` on, chat by chat: kTakeUpPageRows
  // rows of a chat at a time, the chats in turn, each read once the backlog
  // is below kTakeUpBacklog (a read fails: logged, the rest waits for the
  // next start).
  static boost::asio::awaitable<void> take_up_rest(std::shared_ptr<ChannelOrchestrator> self,
                                                   std::shared_ptr<IntakeJournal> intake,
                                                   IntakeJournal::WaitingCursor cursor,
                                                   IntakeJournal::StoredCheck stored);
  static void handle_confirm(const std::string& call_id, const std::string& value);

  const std::shared_ptr<ChatLaneManager>& lanes() const { return lanes_; }

 private:
  static boost::asio::awaitable<void> message_task(std::shared_ptr<ChannelOrchestrator> self,
                                                   UnifiedIncomingMessage message,
                                                   ChatLaneManager::MessageInFlight in_flight);
  // On Weixin, a continuation keyword while files are parked: sends the
  // next of them (true), the message going no further.
  bool sends_parked_media(const UnifiedIncomingMessage& message);
  // Messages of one chat, in their order, handled as one group: its lane
  // takes them into one turn (up to a turn's size) once all were decided.
  void take_up_together(std::vector<UnifiedIncomingMessage> chat);
  static boost::asio::awaitable<void> send_pending_batch(RelayDeps relay, std::string platform,
                                                         std::string chat_id,
                                                         std::shared_ptr<ChatLaneManager> lanes,
                                                         std::int64_t intake_seq);

  OrchestratorDeps deps_;
  std::shared_ptr<ChatLaneManager> lanes_;
  std::atomic<std::uint64_t> arrivals_{0};
};

// Delivers a reply of the executor: nothing without text; an edit when it
// asks for one (with a message id; outcome dropped), else a new message,
// held as a final is when the chat holds replies before it or the platform
// refuses it for now (send_or_hold, in the relays' outbox).
boost::asio::awaitable<void> send_action_response(const RelayDeps& relay, std::string platform,
                                                  std::string chat_id, ActionResponse response);
// How the bridge's own messages to a chat are held (send_or_hold): in the
// relays' outbox, on their clock.
RetryPlan answer_plan(const RelayDeps& relay);

}  // namespace mirbex::channel::bridge
