#pragma once
// The WeCom AI-bot long connection: one task per running bot that connects,
// subscribes with the bot's id and secret, pings every 30 seconds, writes the
// frames the plugin queues and turns message callbacks into incoming
// messages. Lost connections are retried under the reconnect policy
// (reconnect_policy.hpp) for as long as they fail, the bot shown failing
// meanwhile; a successful subscription shows it running and starts the
// waits over. Refused credentials and a takeover notice from the service end
// the task at once, as fatal: the shared state records the text and
// `connection_lost` hears it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mirbex/channel/error.hpp"
#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/http/websocket_client.hpp"

namespace mirbex::channel::plugins::wecom {

inline const common::ComponentLogger wecom_logger{"mirbex_channel::wecom"};

inline constexpr std::size_t kOutboundCapacity = 64;
inline constexpr std::chrono::seconds kSubscribeTimeout{10};
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};
// A frame of the service is small; anything bigger ends the connection.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 20;

inline constexpr std::string_view kTakeoverText =
    "Disconnected: another client connected with the same Bot ID (WeCom allows one connection per bot)";
inline constexpr std::string_view kNotRunningText = "WeCom connection is not running";
// WeCom's answers to a command that may pass later: over the caller's
// frequency limit, and the service's own fault (busy). Neither names a
// retry time: the last frame of a reply so refused is written again after
// the waits of DeliveryRetry (delivery_retry.hpp, the bound of every
// platform's replies); streaming frames are not (a later one carries the
// whole text).
inline constexpr std::int64_t kFrequencyLimited = 45009;
inline constexpr std::int64_t kSystemBusy = -1;
inline constexpr bool may_pass_later(std::int64_t errcode) {
  return errcode == kFrequencyLimited || errcode == kSystemBusy;
}
// The subscription's answer to a bot id and secret that WeCom refuses.
inline constexpr std::int64_t kCredentialsRefused = 40058;
// The frames of one request id go one at a time, each after the answer to
// the one before (the answers name only the id). Without an answer within
// this wait a streaming frame lets the next one go (it carries the whole
// text); a reply's last frame lets its sender go on and waits on for its
// answer, however late, while the connection lives: with an answer overdue
// the connection is asked for a sign of life (a ping), and one that sends
// nothing at all within this wait more is replaced.
inline constexpr std::chrono::seconds kAnswerWait{10};
// A connection that lives but leaves a write unanswered this long has lost
// that answer: it writes nothing more, and once the answers of its other
// writes are in (or as overdue) it is replaced; the reply's last frame goes
// again on the next one.
inline constexpr std::chrono::seconds kAnswerLimit{60};
// A plugin's stop waits at most this long for WeCom's answers to the
// replies' last frames on the wire (within the stop's own limit).
inline constexpr std::chrono::seconds kStopAnswerWait{4};
// The frames of one request id waiting behind the one on the wire, at most.
inline constexpr std::size_t kLaneDepth = 32;
// What the messages handed over to intake and not yet kept may take in
// memory, at most: the session reads on while the journal stores a group
// (the messages read meanwhile go together in the next commit), and while
// the store fails (WeCom cannot deliver a callback again, so one left unread
// on a connection that drops is gone); past this it waits for them before
// it reads more. A message counts its text and ids plus kHeldMessageBytes.
inline constexpr std::size_t kHeldBytesLimit = std::size_t{64} << 20;
inline constexpr std::size_t kHeldMessageBytes = 512;

// Chat key -> request id of that chat's latest message callback.
class PendingReplies {
 public:
  void set(const std::string& chat_key, std::string req_id);
  std::optional<std::string> get(const std::string& chat_key) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> map_;
};

// Whether WeCom takes the plugin's replies, as its answers to them say (the
// write of a frame says nothing of it): refused for now (over the rate, the
// service busy) from such an answer until a reply frame is taken again. The
// plugin shows a refusal in its status; the first reply taken after one
// tells the hook, so that the replies held for WeCom go then.
class ReplyHealth {
 public:
  void refused(std::string reason);
  void taken();
  std::optional<std::string> refusal() const;
  // Called outside the lock, on the task's thread; must not wait.
  void set_on_taken_again(std::function<void()> hook);
  // A new task: nothing known yet.
  void reset();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;    // guarded by mutex_
  std::function<void()> on_taken_again_;  // guarded by mutex_
};

// The closing frames of streamed replies handed to the task and not
// settled yet. Their sender waits until WeCom took the frame (answered 0),
// it was given up (refused for good, still refused after the retries, the
// task ended), or it is pending: refused for now (or left without an
// answer) and written again by the task, which the sender does not wait
// for (the chat's next turn goes on); settled() then waits for its end. A
// reply is over only once its last frame is, so that a stop or a crash
// meanwhile leaves the reply open for the next start.
class LastFrames {
 public:
  // Taken; refused for good; given up for now after the retries (it may
  // pass later); the task ended before it was settled; refused for now and
  // being written again (not an end: settled() waits on).
  enum class End : std::uint8_t { Taken, Refused, Later, TaskEnded, Pending };
  // Before `text` (the closing frame of `message_id`) is queued; the ticket
  // outcome() waits with.
  std::uint64_t expect(const std::string& text, std::string message_id);
  // The oldest unsettled frame of that text: taken, refused for good, or
  // given up for now (it may pass later).
  void settle(const std::string& text, End end);
  // That frame is refused for now and written again (once told, later
  // refusals change nothing).
  void pend(const std::string& text);
  // The task ended: every frame still unsettled, and any expected later,
  // ends so.
  void abandon();
  // The frame's end, or Pending once it is pending; a pending frame stays
  // for settled().
  boost::asio::awaitable<End> outcome(std::uint64_t ticket);
  // The end of the pending closing frame of `message_id` (TaskEnded when
  // there is none: another instance's, or one the task never had).
  boost::asio::awaitable<End> settled(const std::string& message_id);
  // The ticket is no longer waited for.
  void forget(std::uint64_t ticket);

  // Pending frames nobody waits for any more (their reply went) are kept at
  // most this many.
  static constexpr std::size_t kKeptPending = 256;

 private:
  struct Entry {
    std::string text;
    std::string message_id;
    std::optional<End> end;
    bool pending = false;
  };
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mutex_
  std::uint64_t next_ = 0;                  // guarded by mutex_
  bool abandoned_ = false;                  // guarded by mutex_
  common::async::WaitSet changed_;

  // Waits until the frame of `ticket` ends (its entry then goes), or is
  // pending and `until_pending` (the entry stays).
  boost::asio::awaitable<End> wait_for(std::uint64_t ticket, bool until_pending);
};

// The server stops within a time (ChannelPlugin::stopping). From then on
// the connection writes nothing (the frames not written yet stay with
// their replies for the next start) and waits for the answers of the
// frames written already until then: WeCom may answer however late, and a
// reply's last frame written and answered after the stop would be written
// again by the next start, and shown twice.
class StopNotice {
 public:
  // A second notice keeps the nearer end.
  void give(std::chrono::steady_clock::duration within);
  std::optional<std::chrono::steady_clock::duration> within() const;
  common::async::Event& given() noexcept { return given_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::duration> within_;  // guarded by mutex_
  common::async::Event given_;
};

using OutboundSender = common::async::Channel<std::string>::Sender;
using OutboundReceiver = common::async::Channel<std::string>::Receiver;

struct WecomEndpoint {
  std::string url;  // wss://host (no path)
  // Back-off waits, the heartbeat, the subscribe deadline and the waits of
  // the frames written again.
  std::shared_ptr<common::async::Clock> clock;
  // The jitter of those waits (none: a random source).
  std::function<double()> retry_random;
};

struct LoopInputs {
  std::string bot_id;
  std::string secret;
  IncomingSender incoming_tx;
  std::shared_ptr<PendingReplies> pending_replies;
  std::shared_ptr<SharedState> shared;
  OutboundReceiver outbound_rx;
  std::shared_ptr<common::async::Event> stop;
  std::function<void(std::string)> connection_lost;
  WecomEndpoint endpoint;
  // Told how each reply's last frame ended (none: nobody waits).
  std::shared_ptr<LastFrames> last_frames;
  // Told what WeCom answers to the reply frames (none: nobody listens).
  std::shared_ptr<ReplyHealth> health;
  // The server's stop coming (none: only the stop signal).
  std::shared_ptr<StopNotice> stop_notice;
};

using Connection = std::unique_ptr<http::WebSocketConnection>;

// The subscribe frame's request id; and, when given before connecting, a
// count the connection moves on with each ping and pong it receives (what
// the session judges its liveness by, with the messages it reads).
struct Subscribed {
  std::string req_id;
  std::shared_ptr<std::atomic<std::uint64_t>> heard;
};

// Connects, subscribes and waits (bounded) for the service's answer; what
// the subscription was goes to `subscribed` when given.
boost::asio::awaitable<ChannelResult<Connection>> connect_and_subscribe(WecomEndpoint endpoint,
                                                                        std::string bot_id,
                                                                        std::string secret,
                                                                        Subscribed* subscribed = nullptr);

// The long-connection task.
boost::asio::awaitable<void> ws_loop(LoopInputs inputs);

// Puts a frame's text on the outbound queue (waiting while it is full).
boost::asio::awaitable<ChannelResult<void>> send_frame(OutboundSender tx, std::string text);
// The same for a stream's closing frame (of `message_id`), then waits until
// it is settled or pending. A pending frame (refused for now, or without an
// answer) ends the call with ChannelError::edit_pending, while the task
// writes it again; last_frame_settled then tells how it ends.
boost::asio::awaitable<ChannelResult<void>> send_last_frame(OutboundSender tx, std::string text,
                                                            std::string message_id,
                                                            std::shared_ptr<LastFrames> frames);
// How the pending closing frame of `message_id` ends. A frame the
// connection gave up after WeCom's refusals for now has had the retries of
// DeliveryRetry already: its error names a retry time past
// kLongestRetryWait, so the relay goes on at once (the reply as a markdown
// message) while the outbox may still try it. A frame whose task ended
// first (a stop, the plugin replaced) is a server fault that may pass on
// the next instance.
boost::asio::awaitable<ChannelResult<void>> last_frame_settled(std::string message_id,
                                                               std::shared_ptr<LastFrames> frames);

}  // namespace mirbex::channel::plugins::wecom
