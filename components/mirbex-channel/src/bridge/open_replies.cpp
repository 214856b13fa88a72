#include "mirbex/channel/bridge/open_replies.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "bridge/log.hpp"
#include "mirbex/channel/bridge/formatter.hpp"
#include "mirbex/channel/bridge/media.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;

// The file never grows past what kOpenRepliesCap entries take.
constexpr std::size_t kOpenRepliesFileLimit = std::size_t{4} << 20;

std::string open_text_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool open_flag_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::vector<OpenReply> OpenReplies::take_left() {
  std::vector<OpenReply> out;
  auto text = common::read_private_file(file_, kOpenRepliesFileLimit);
  if (!text) {
    if (!text.error().not_found())
      log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies unreadable",
                {{"error", text.error().to_string()}});
    return out;
  }
  auto parsed = common::json::parse(*text);
  if (parsed && parsed->is_array()) {
    for (const auto& item : *parsed) {
      if (!item.is_object() || out.size() >= kOpenRepliesCap) continue;
      OpenReply reply{open_text_of(item, "plugin_id"), open_text_of(item, "chat_id"),
                      open_text_of(item, "message_id"), open_text_of(item, "conversation_id"),
                      open_flag_of(item, "undelivered"), open_text_of(item, "reply_to"),
                      open_text_of(item, "reply_context"), open_flag_of(item, "moved")};
      if (reply.plugin_id.empty() || reply.chat_id.empty()) continue;
      out.push_back(std::move(reply));
    }
  } else {
    log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies unreadable",
              {{"error", parsed ? std::string("not a list") : parsed.error()}});
  }
  // Emptied only when there was something (a start with none writes nothing).
  if (!out.empty() || !parsed || !parsed->is_array() || !parsed->empty()) write_now();
  return out;
}

void OpenReplies::write_now() {
  std::lock_guard writing(write_mutex_);
  Json all = Json::array();
  {
    std::lock_guard hold(mutex_);
    for (const auto& [key, reply] : open_) {
      Json item{{"plugin_id", reply.plugin_id},
                {"chat_id", reply.chat_id},
                {"message_id", reply.message_id},
                {"conversation_id", reply.conversation_id}};
      if (reply.undelivered) item["undelivered"] = true;
      if (!reply.reply_to.empty()) item["reply_to"] = reply.reply_to;
      if (!reply.reply_context.empty()) item["reply_context"] = reply.reply_context;
      if (reply.moved) item["moved"] = true;
      all.push_back(std::move(item));
    }
  }
  std::string text;
  common::json::write(text, all);
  auto written = common::replace_private_file(file_, text);
  if (!written) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies not written",
              {{"error", written.error().to_string()}});
  }
}

boost::asio::awaitable<std::uint64_t> OpenReplies::open(OpenReply reply) {
  std::uint64_t key = 0;
  {
    std::lock_guard hold(mutex_);
    key = ++next_;
    open_.emplace(key, std::move(reply));
    while (open_.size() > kOpenRepliesCap) open_.erase(open_.begin());
  }
  auto job = [this] { write_now(); };
  co_await common::async::run_blocking(job);
  co_return key;
}

boost::asio::awaitable<void> OpenReplies::close(std::uint64_t key) {
  {
    std::lock_guard hold(mutex_);
    if (open_.erase(key) == 0) co_return;
  }
  auto job = [this] { write_now(); };
  co_await common::async::run_blocking(job);
}

boost::asio::awaitable<void> OpenReplies::change(std::uint64_t key,
                                                 const std::function<bool(OpenReply&)>& apply) {
  {
    std::lock_guard hold(mutex_);
    auto it = open_.find(key);
    if (it == open_.end() || !apply(it->second)) co_return;
  }
  auto job = [this] { write_now(); };
  co_await common::async::run_blocking(job);
}

boost::asio::awaitable<void> OpenReplies::mark_undelivered(std::uint64_t key) {
  const std::function<bool(OpenReply&)> apply = [](OpenReply& reply) {
    return !std::exchange(reply.undelivered, true);
  };
  co_await change(key, apply);
}

boost::asio::awaitable<void> OpenReplies::set_message_id(std::uint64_t key, std::string message_id) {
  const std::function<bool(OpenReply&)> apply = [&message_id](OpenReply& reply) {
    reply.message_id = std::move(message_id);
    return true;
  };
  co_await change(key, apply);
}

boost::asio::awaitable<void> OpenReplies::mark_moved(std::uint64_t key) {
  const std::function<bool(OpenReply&)> apply = [](OpenReply& reply) { return !std::exchange(reply.moved, true); };
  co_await change(key, apply);
}

boost::asio::awaitable<common::async::WriteGate::SharedHold> OpenReplies::hold_end() {
  co_return co_await ends_.lock_shared();
}

boost::asio::awaitable<bool> OpenReplies::let_ends_finish(std::chrono::steady_clock::duration limit) {
  const std::size_t under_way = ends_.shared_holders();
  if (under_way > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "waiting for the chat replies that are ending",
              {{"ends", under_way}});
  }
  bool finished = false;
  finished = co_await ends_.drain_within(limit);
  if (!finished) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "chat replies still ending at the stop",
              {{"ends", ends_.shared_holders()}});
  } else if (under_way > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "chat replies ended before the stop",
              {{"ends", under_way}});
  }
  co_return finished;
}

std::vector<OpenReply> OpenReplies::now() const {
  std::vector<OpenReply> out;
  std::lock_guard hold(mutex_);
  for (const auto& [key, reply] : open_) out.push_back(reply);
  return out;
}

namespace {

// What the conversation stored of a reply, as the chat shows it (empty when
// nothing was stored).
std::string stored_for_chat(const std::optional<std::string>& stored, PluginType platform) {
  std::optional<std::string> shown = stored;
  // A whole reply is sent without the file blocks and job commands in it.
  if (shown && reply_style_of(platform) == ReplyStyle::Whole)
    shown = std::string(
        common::trim_white_space(conversation::strip_cron_commands(parse_channel_sends(*shown).text)));
  if (!shown || common::is_blank(*shown)) return {};
  return format_text_for_platform(*shown, platform);
}

UnifiedOutgoingMessage final_of(std::string text, PluginType platform) {
  UnifiedOutgoingMessage message = build_final_message(std::move(text));
  if (auto mode = parse_mode_of(platform)) message.parse_mode = *mode;
  return message;
}

// One try: the placeholder edited, or (without one) a new message.
boost::asio::awaitable<ChannelResult<void>> edit_or_send(ChannelSender& sender, const OpenReply& reply,
                                                         UnifiedOutgoingMessage message) {
  ChannelResult<void> out;
  if (reply.message_id.empty()) {
    // In answer to the message the reply was for, with its context.
    if (!message.reply_to && !reply.reply_to.empty()) message.reply_to = reply.reply_to;
    if (!message.reply_context && !reply.reply_context.empty()) message.reply_context = reply.reply_context;
    ChannelResult<std::string> sent;
    sent = co_await sender.send_message(reply.plugin_id, reply.chat_id, std::move(message));
    if (!sent) out = std::unexpected(std::move(sent.error()));
  } else {
    out = co_await sender.edit_message(reply.plugin_id, reply.chat_id, reply.message_id, std::move(message));
  }
  co_return out;
}

}  // namespace

UnifiedOutgoingMessage interrupted_reply(const std::optional<std::string>& stored, PluginType platform) {
  std::string text = stored_for_chat(stored, platform);
  if (!text.empty()) text += "\n\n";
  text += kInterruptedText;
  return final_of(std::move(text), platform);
}

UnifiedOutgoingMessage undelivered_reply(const std::string& stored, PluginType platform) {
  return final_of(stored_for_chat(stored, platform), platform);
}

UnifiedOutgoingMessage moved_reply_note() {
  UnifiedOutgoingMessage note;
  note.text = std::string(kMovedReplyText);
  note.buttons = ButtonRows{};
  return note;
}

boost::asio::awaitable<void> tell_interrupted(
    std::shared_ptr<ChannelSender> sender, std::vector<OpenReply> left,
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string conversation_id)>
        stored_reply,
    RetryPlan plan) {
  if (!plan.clock) plan.clock = common::async::steady_clock_source();
  for (auto& reply : left) {
    const auto platform = plugin_type_from_str(reply.plugin_id);
    if (!platform) continue;
    std::optional<std::string> stored;
    if (stored_reply && !reply.conversation_id.empty() && !reply.moved) {
      std::string conversation_id = reply.conversation_id;
      stored = co_await stored_reply(std::move(conversation_id));
    }
    // With nothing in the chat to mend and nothing stored, there is nothing to say.
    if (reply.message_id.empty() && (reply.moved || !stored || common::is_blank(*stored))) continue;
    // A turn that ended (its final undelivered) is sent whole, not told
    // interrupted; one whose final went out as a new message only has its
    // placeholder's note to make.
    const bool whole = reply.undelivered && stored && !common::is_blank(*stored);
    UnifiedOutgoingMessage message = reply.moved ? moved_reply_note()
                                     : whole     ? undelivered_reply(*stored, *platform)
                                                 : interrupted_reply(stored, *platform);
    ChannelResult<void> edited;
    DeliveryRetry retry(plan.random);
    for (;;) {
      edited = co_await edit_or_send(*sender, reply, message);
      if (edited) break;
      const auto wait = retry.next(edited.error());
      if (!wait) break;
      co_await plan.clock->sleep(*wait);
    }
    if (edited) {
      log_event(*stream_relay_logger(), spdlog::level::info,
                reply.moved ? "placeholder note made"
                : whole     ? "undelivered chat reply delivered"
                            : "interrupted chat reply marked",
                {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}});
    } else if (outbox_keeps(edited.error()) && plan.keep && plan.outbox) {
      // The platform is still out (or the bot's login expired): kept (also
      // for the start after this one) and sent by the outbox once it takes it.
      log_event(
          *stream_relay_logger(), spdlog::level::warn, "chat reply of the last run kept for the outbox",
          {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}, {"error", edited.error().display()}});
      std::uint64_t key = 0;
      key = co_await plan.keep->open(reply);
      UndeliveredReply item{
          .key = key, .reply = reply, .message = std::move(message), .plain = std::nullopt, .note_only = reply.moved};
      plan.outbox->spawn(deliver_undelivered(sender, plan.keep, std::move(item), plan), "channel-outbox");
    } else {
      log_event(*stream_relay_logger(), spdlog::level::warn,
                reply.moved ? "placeholder note not made"
                : whole     ? "undelivered chat reply not delivered"
                            : "interrupted chat reply not marked",
                {{"plugin_id", reply.plugin_id},
                 {"chat_id", reply.chat_id},
                 {"attempts", retry.failures()},
                 {"error", edited.error().display()}});
    }
  }
}

boost::asio::awaitable<void> deliver_undelivered(std::shared_ptr<ChannelSender> sender,
                                                 std::shared_ptr<OpenReplies> replies, UndeliveredReply item,
                                                 RetryPlan plan) {
  if (!plan.clock) plan.clock = common::async::steady_clock_source();
  const auto deadline = plan.clock->now() + kUndeliveredKeep;
  common::async::Backoff backoff(kUndeliveredBackoff, plan.random);
  OpenReply target = item.reply;
  std::optional<ChannelError> failed;
  bool delivered = false;
  for (;;) {
    const auto wait = backoff.next();
    if (plan.clock->now() + wait > deadline) break;
    co_await plan.clock->sleep(wait);
    ChannelResult<void> tried;
    tried = co_await edit_or_send(*sender, target, item.message);
    if (!tried && tried.error().markup_refused() && item.plain) {
      item.message.text = std::move(*item.plain);
      item.message.parse_mode.reset();
      item.plain.reset();
      tried = co_await edit_or_send(*sender, target, item.message);
    }
    if (tried) {
      delivered = true;
      break;
    }
    failed = tried.error();
    if (outbox_keeps(tried.error())) continue;
    // The placeholder cannot be edited (gone, too old): a new message instead
    // (a note has nothing to say anywhere else).
    if (!target.message_id.empty() && !item.note_only) {
      target.message_id.clear();
      backoff.reset();
      continue;
    }
    break;
  }
  if (delivered) {
    log_event(
        *stream_relay_logger(), spdlog::level::info,
        item.note_only ? "placeholder note made" : "undelivered chat reply delivered",
        {{"plugin_id", target.plugin_id}, {"chat_id", target.chat_id}, {"attempts", backoff.failures()}});
  } else {
    log_event(*stream_relay_logger(), spdlog::level::err,
              item.note_only ? "placeholder note given up" : "undelivered chat reply given up",
              {{"plugin_id", target.plugin_id},
               {"chat_id", target.chat_id},
               {"attempts", backoff.failures()},
               {"error", failed ? failed->display() : std::string("kept for a day")}});
  }
  if (replies) co_await replies->close(item.key);
}

}  // namespace mirbex::channel::bridge
