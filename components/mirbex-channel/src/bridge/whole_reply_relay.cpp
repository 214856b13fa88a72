// The relay of a platform that takes a reply whole (Weixin): a notice while
// the agent works, the text written before each tool call, and at the end
// the text and the requested files within the platform's budget.
#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <utility>
#include <vector>

#include "bridge/stream_relay_parts.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"

namespace mirbex::channel::bridge::relay_parts {

// Stamps the configured reply target on the caller's message, then sends a copy of it. The caller
// keeps the stamped message, which send_final_weixin needs when the send fails and the same
// message must go to the outbox.
boost::asio::awaitable<ChannelResult<std::string>> RelayRun::send_answering(UnifiedOutgoingMessage& message) {
  message.reply_to = config_.reply_to;
  message.reply_context = config_.reply_context;
  UnifiedOutgoingMessage attempt = message;
  ChannelResult<std::string> out;
  out = co_await send(std::move(attempt), true);
  co_return out;
}

// Sends the end of the turn in a fixed order: the text, then the files, then a notice about the
// files left over. Once one item is left to the outbox, the later files must queue behind it. When
// final_text yields nothing or a blank, this returns before the pending files are touched.
boost::asio::awaitable<void> RelayRun::send_final_weixin(std::string text, bool text_received,
                                                         bool notice_sent) {
  std::optional<std::string> seen;
  // Blank text counts as no text, so final_text gets an empty optional both when nothing arrived
  // and when only white space did.
  if (text_received && !common::is_blank(text)) seen = std::move(text);
  std::optional<std::string> final;
  final = co_await final_text(std::move(seen));
  if (!final || common::is_blank(*final)) co_return;
  co_await hold_ending();
  auto parsed = parse_channel_sends(*final);
  const std::string cleaned = conversation::strip_cron_commands(parsed.text);
  // Only existing regular files inside the workspace are sent.
  std::vector<MediaSend> sends;
  // A refused file is logged and skipped, so the counts below cover only files that passed the
  // check. The path is replaced by the confined one, which is used from here on.
  for (auto& send_item : parsed.sends) {
    auto confined = confined_send_path(send_item.path, turn_.workspace);
    if (!confined) {
      log_event(*stream_relay_logger(), spdlog::level::warn,
                "weixin media refused: not a file in the workspace", {{"path", send_item.path}});
      continue;
    }
    send_item.path = std::move(*confined);
    sends.push_back(std::move(send_item));
  }
  const std::size_t n = sends.size();
  // Two or more files go as a set, without captions and without the text. A single file keeps its
  // caption and goes after the text; with no files the text goes alone.
  const bool is_set = n >= 2;
  bool send_visible = false;
  if (is_set) {
    for (auto& send_item : sends) send_item.caption.reset();
  } else {
    send_visible = !common::is_blank(cleaned);
  }
  // A delivered notice and the text each use up one message of the budget. With both, two are
  // taken from kWeixinReplyBudget; for a set with no notice before it, none is.
  const std::size_t budget = kWeixinReplyBudget - (notice_sent ? 1 : 0) - (send_visible ? 1 : 0);
  std::vector<MediaSend> overflow;
  if (n > budget) {
    // One place is kept for the notice about the rest. With a budget of 5 and 8 files, 4 go now, 4
    // are held back and the notice is the fifth message. With exactly 5 files nothing overflows.
    const std::size_t now_count = budget - 1;
    overflow.assign(std::make_move_iterator(sends.begin() + static_cast<std::ptrdiff_t>(now_count)),
                    std::make_move_iterator(sends.end()));
    sends.resize(now_count);
  }
  // Counted before the move below, which leaves the vector unspecified.
  const std::size_t remaining = overflow.size();
  deps_.pending_media->set(PendingMediaStore::key(config_.plugin_id, config_.chat_id), std::move(overflow));
  log_event(*stream_relay_logger(), spdlog::level::info, "weixin final: parsed channel-send blocks",
            {{"plugin_id", config_.plugin_id},
             {"media_blocks", n},
             {"media_to_send", sends.size()},
             {"remaining", remaining},
             {"is_set", is_set},
             {"send_visible", send_visible}});
  // In its chat's order: behind the finals the outbox holds for the chat,
  // its text and files go to the outbox too, after them.
  // (Once one of them is held for the outbox, those after it go there too,
  // behind it.)
  bool behind = !road_.take_place() && road_.open_key && deps_.outbox_tasks;
  if (send_visible) {
    std::string body = format_text_for_platform(common::trim_white_space(cleaned), config_.plugin_type);
    // Formatting can leave nothing to send, so the body is checked again after it.
    if (!common::is_blank(body)) {
      const std::size_t len = body.size();
      UnifiedOutgoingMessage message = build_final_message(std::move(body));
      message.reply_to = config_.reply_to;
      message.reply_context = config_.reply_context;
      std::optional<std::string> no_plain;
      ChannelResult<std::string> sent = std::unexpected(ChannelError::send_failed("behind held replies"));
      if (behind) {
        (void)co_await road_.wait_behind_held(std::nullopt, message, no_plain);
      } else {
        sent = co_await send_answering(message);
      }
      if (behind) {
        // Kept for the outbox.
      } else
      if (sent) {
        log_event(*stream_relay_logger(), spdlog::level::info, "weixin visible text sent", {{"len", len}});
      } else {
        // If the outbox takes the text, the files must not overtake it, so behind is set and the
        // loop below stops sending directly. If it does not, the files are still tried.
        const bool left =
            co_await leave_to_outbox(sent.error(), std::nullopt, std::move(message), std::nullopt);
        if (left) {
          behind = true;
        } else {
          log_event(*stream_relay_logger(), spdlog::level::warn, "weixin visible text send FAILED",
                    {{"error", sent.error().display()}});
        }
      }
    }
  }
  for (auto& send_item : sends) {
    const bool is_image = send_item.is_image;
    // Copied because into_outgoing_message consumes send_item, while the path is still needed for
    // the logs and for the kept copy.
    const std::string path = send_item.path;
    UnifiedOutgoingMessage message = std::move(send_item).into_outgoing_message();
    // Starts as an error so that a file behind held replies skips the direct send and falls into
    // the outbox branch, with this text in the log.
    ChannelResult<std::string> sent = std::unexpected(ChannelError::platform_api("behind held replies"));
    if (!behind) sent = co_await send_answering(message);
    if (sent) {
      log_event(*stream_relay_logger(), spdlog::level::info, "weixin media sent",
                {{"is_image", is_image}, {"path", path}});
    } else if ((behind || outbox_keeps(sent.error())) && deps_.outbox_tasks) {
      // Sent by the outbox once the platform takes it (a new login done):
      // a copy of the file is kept with the reply, so that a restart
      // meanwhile still sends it (else it is held for this run only).
      OpenReply reply = open_reply(std::string());
      // Stays null, with key 0, when no copy of the file was kept; the delivery then has no stored
      // reply to cross off.
      std::shared_ptr<OpenReplies> kept_in;
      std::uint64_t key = 0;
      std::optional<std::string> copy;
      if (deps_.open_replies) copy = co_await deps_.open_replies->keep_file(path);
      if (copy) {
        reply.undelivered = true;
        reply.file = *copy;
        reply.image = is_image;
        reply.file_name = message.file_name.value_or(std::filesystem::path(path).filename().string());
        reply.caption = message.text.value_or(std::string());
        key = co_await deps_.open_replies->open(reply);
        kept_in = deps_.open_replies;
        // Rebuilt from the reply that names the kept copy. The reply target set earlier goes with
        // the old message, so it is set again.
        message = kept_file_message(reply);
        message.reply_to = config_.reply_to;
        message.reply_context = config_.reply_context;
      }
      // Read before behind is set: it tells the file whose own send failed from those queued
      // behind an earlier item.
      const bool first_held = !behind;
      behind = true;
      // After what went to the outbox before it in the chat.
      std::shared_ptr<ChatPlace> place;
      if (deps_.open_replies)
        place = deps_.open_replies->pace().queue_in_chat(config_.plugin_id, reply.account_id, config_.chat_id);
      std::optional<ChannelError> refused;
      // Only a file that was really tried has an error worth passing on; the later ones carry the
      // placeholder from above.
      if (first_held && road_.outbox_takes_over()) refused = sent.error();
      // Consumes reply and message, so the place in the chat, which needs reply.account_id, has to
      // be taken before this.
      UndeliveredReply item = held_in_chat(key, std::move(reply), std::move(message), std::move(place),
                                           !first_held, std::move(refused));
      // (Crossed off there only when it was kept.)
      RetryPlan plan = road_.outbox_plan();
      plan.replies = std::move(kept_in);
      // Runs in the outbox's task group, so the relay goes on to the next file without waiting for
      // this delivery.
      deps_.outbox_tasks->spawn(deliver_undelivered(deps_.sender, std::move(item), std::move(plan)),
                                "channel-outbox");
      log_event(*stream_relay_logger(), spdlog::level::warn, "weixin media not sent yet, kept for the outbox",
                {{"is_image", is_image},
                 {"path", path},
                 {"kept_on_disk", copy.has_value()},
                 {"error", sent.error().display()}});
    } else {
      log_event(*stream_relay_logger(), spdlog::level::warn, "weixin media send FAILED",
                {{"is_image", is_image}, {"path", path}, {"error", sent.error().display()}});
    }
  }
  // The files held back were handed to pending_media above, so a failed notice does not change
  // what is stored there.
  if (remaining > 0) {
    UnifiedOutgoingMessage message = relay_plain(
        fmt::format("📦 还有 {} 张没发完(微信单次有上限)。回复「继续」我接着发剩下的。", remaining));
    ChannelResult<std::string> sent;
    sent = co_await send(std::move(message));
    if (sent) {
      log_event(*stream_relay_logger(), spdlog::level::info, "weixin overflow notice sent",
                {{"remaining", remaining}});
    } else {
      log_event(*stream_relay_logger(), spdlog::level::warn, "weixin overflow notice send FAILED",
                {{"remaining", remaining}, {"error", sent.error().display()}});
    }
  }
}

// Reads inputs until the turn ends and gathers text deltas in buffer. A tool call sends what is
// gathered and starts afresh: for "A", tool call, "B", finish, "A" goes as a segment and "B" is
// handed to send_final_weixin. A finish, a closed input and a turn that is over all end through
// that method; an error sends just its own line.
boost::asio::awaitable<void> RelayRun::run_weixin() {
  co_await note_open(std::string());
  std::string buffer;
  bool text_received = false;
  bool segment_sent = false;
  bool notice_sent = false;
  bool notice_armed = true;
  for (;;) {
    RelayInput input;
    input = co_await next(notice_armed);
    if (input.kind == RelayInput::Kind::Notice) {
      // Disarmed even when the notice is then skipped, so the loop does not ask for a second one.
      notice_armed = false;
      if (!segment_sent && !notice_sent) {
        UnifiedOutgoingMessage message = relay_plain(std::string(kWeixinNoticeText));
        ChannelResult<std::string> sent;
        sent = co_await send(std::move(message));
        if (sent) {
          // Set only on success, since send_final_weixin takes one message off the budget for it.
          notice_sent = true;
          log_event(*stream_relay_logger(), spdlog::level::info, "weixin processing notice sent",
                    {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}});
        } else {
          log_event(*stream_relay_logger(), spdlog::level::warn, "weixin processing notice send FAILED",
                    {{"error", sent.error().display()}});
        }
      }
      continue;
    }
    if (input.kind == RelayInput::Kind::Lagged) {
      log_event(*stream_relay_logger(), spdlog::level::warn, "channel stream relay lagged (weixin)",
                {{"lagged", input.lagged}});
      lagged_ = true;
      continue;
    }
    if (input.kind == RelayInput::Kind::Closed || input.kind == RelayInput::Kind::TurnOver) {
      // Set before the final goes out, so the member is already true while send_final_weixin runs.
      if (input.kind == RelayInput::Kind::TurnOver) ended_by_bus_ = true;
      co_await send_final_weixin(std::move(buffer), text_received, notice_sent);
      break;
    }
    if (!input.action) continue;
    const StreamAction& action = *input.action;
    if (action.kind == StreamAction::Kind::TextDelta) {
      buffer += action.text;
      text_received = true;
    } else if (action.kind == StreamAction::Kind::ToolCall) {
      // Blank text is not sent and stays in buffer, where it leads the text that follows.
      if (text_received && !common::is_blank(buffer)) {
        UnifiedOutgoingMessage segment = relay_plain(format_text_for_platform(buffer, config_.plugin_type));
        ChannelResult<std::string> sent;
        sent = co_await send(std::move(segment));
        buffer.clear();
        text_received = false;
        segment_sent = true;
      }
    } else if (action.kind == StreamAction::Kind::Finish) {
      // Taken before buffer is moved into the call below.
      const std::size_t len = buffer.size();
      co_await send_final_weixin(std::move(buffer), text_received, notice_sent);
      log_event(*stream_relay_logger(), spdlog::level::info, "channel stream relay finished (weixin)",
                {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}, {"text_len", len}});
      break;
    } else if (action.kind == StreamAction::Kind::Error) {
      UnifiedOutgoingMessage message = relay_plain(relay_error_line(action.text));
      ChannelResult<std::string> sent;
      sent = co_await send(std::move(message));
      break;
    }
  }
  log_event(*stream_relay_logger(), spdlog::level::debug, "channel stream relay exited (weixin)",
            {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}});
}

}  // namespace mirbex::channel::bridge::relay_parts
