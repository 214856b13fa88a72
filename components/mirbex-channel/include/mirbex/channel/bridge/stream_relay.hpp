#pragma once
// One agent turn carried back into one chat.
//
// Editable platforms: a placeholder at once, edited in place with the
// formatted text at most once per `edit_throttle_ms`, a tool line per tool
// call, and one final edit with the buttons (also after an error, and for a
// turn without text). Weixin: nothing while the agent writes but a notice
// after five seconds and the text written before each tool call; at the end
// the text and the requested files within a budget of five messages, the
// rest parked for the continuation keyword.
//
// The final text always reaches the chat when the platform lets it: an edit
// that still fails is sent as a new message (also when the placeholder never
// came), a formatted text the platform cannot read is sent as the plain
// text, each with the reason logged; what fails in the end is logged with
// the platform's own text.
//
// A relay ends with its turn: the agent's finish or error, its broadcast
// closing, or the turn's end on the conversation bus (a cancel, an agent
// gone). One that lost events to lag takes the turn's stored reply as the
// final text, read once the turn's end is announced. Its helper tasks live in a task group of its own and end
// with it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/bridge/media.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::channel::bridge {

inline constexpr std::string_view kThinkingText = "⏳ Thinking...";
inline constexpr std::string_view kUndeliverableText =
    "⚠️ This reply could not be delivered: the platform refused it. What the agent wrote is kept in the "
    "conversation.";
inline constexpr std::string_view kWeixinNoticeText = "🤔 正在处理,请稍候…";
inline constexpr std::size_t kWeixinReplyBudget = 5;
inline constexpr std::chrono::seconds kWeixinNoticeDelay{5};

struct RelayConfig {
  std::string plugin_id;
  std::string chat_id;
  std::uint64_t edit_throttle_ms = 500;
  PluginType plugin_type = PluginType::Telegram;
  // The message the turn answers; sends of a platform with whole replies
  // (Weixin) carry it as `reply_to` (the plugin sends with that message's
  // context).
  std::optional<std::string> reply_to;
  // The context the platform gave with that message (reply_context_of),
  // carried by those sends and kept with the reply when it goes to the
  // outbox.
  std::optional<std::string> reply_context;
  // The authorised chat user the turn answers (empty: none known, as for a
  // scheduled job's turn): a final the outbox still holds for that user is
  // dropped once the binding is revoked.
  std::string user_id;
};

// A send or final edit that fails transiently (a rate limit, a server
// error, the plugin disabled for a while) is tried again as DeliveryRetry
// says (delivery_retry.hpp): growing waits with jitter, never shorter than
// the platform's retry time, for at least a minute. Streaming edits are not
// retried: under a rate limit they pause until its retry time has passed.
// A final that went out as a new message turns its placeholder into
// kMovedReplyText (outbox.hpp), and the placeholder of a final
// refused for good becomes kUndeliverableText, so that what was streamed is
// never left looking like the whole reply; a note the platform still refuses
// when the retries end is left to the outbox too, the reply kept open
// (marked moved) until the note is made. With an outbox, a final refused
// for now (a rate limit, an outage) or for the bot's credentials (an
// expired login) is left to it at the first refusal, kept in its store and
// tried there (on these waits for its first minute) while the chat's next
// turn goes on; so is a final whose chat has finals held before it, which
// goes after them. A placeholder is posted only once no reply held before
// it in its chat lands as a new message, and is not tried past its third
// refusal once its turn is over.
// How long a relay that lost events waits for the turn's end to be
// announced before it reads the stored reply.
inline constexpr std::chrono::seconds kTurnEndWait{30};

// The edit throttle of the platform's row: 1000 for Slack, 1200 for
// Discord, 500 for the others.
std::uint64_t chat_edit_throttle_ms(PluginType platform);

// What every relay shares.
struct RelayDeps {
  std::shared_ptr<ChannelSender> sender;
  std::shared_ptr<PendingMediaStore> pending_media;
  // Monotonic time for the edit throttle (none: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The waits before a try again and for the turn's end (none: the steady
  // clock), and the jitter of the retries (none: a random source).
  std::shared_ptr<common::async::Clock> retry_clock;
  std::function<double()> retry_random;
  // Completes when Weixin's processing notice is due (none: five seconds on
  // a steady timer).
  std::function<boost::asio::awaitable<void>()> notice_delay;
  // The stored reply of the relay's own turn (read by the id of the message
  // it answers, AgentTurn::message_id), for a relay that lost events (none,
  // no such id, or nothing stored: the text it saw).
  StoredTurnReply stored_reply;
  // Whether a reply's chat user is still bound (none: every user is).
  UserStillBound user_bound;
  // Whether a reply's conversation is still there (none: every one is): a
  // final the outbox still holds for a deleted one is dropped.
  ConversationStillThere conversation_there;
  // Whether the conversation's turn is still claimed (for a relay that lost
  // the bus's end of the turn).
  std::function<bool(const std::string& conversation_id)> turn_claimed;
  // Where a reply being streamed is noted until its end (none: nowhere), so
  // that a restart can tell the chat it was interrupted.
  std::shared_ptr<OpenReplies> open_replies;
  // Where the outbox delivers a final that the platform did not take within
  // the retries (deliver_undelivered), while the chat's next turn goes on
  // (none, or no open_replies: such a final is logged and given up).
  std::shared_ptr<common::async::TaskGroup> outbox_tasks;
};

class ChannelStreamRelay {
 public:
  ChannelStreamRelay(RelayConfig config, RelayDeps deps)
      : config_(std::move(config)), deps_(std::move(deps)) {}

  boost::asio::awaitable<void> run(AgentTurn turn) &&;

 private:
  RelayConfig config_;
  RelayDeps deps_;
};

// "❌ {}".
std::string relay_error_line(std::string_view error);

}  // namespace mirbex::channel::bridge
