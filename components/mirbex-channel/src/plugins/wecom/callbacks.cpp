// The message callbacks a session reads, handed to intake and bounded by
// the bytes they hold until kept, and the other frames WeCom sends
// (connection_parts.hpp).

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "mirbex/channel/intake.hpp"
#include "mirbex/common/white_space.hpp"
#include "plugins/wecom/connection_parts.hpp"
#include "plugins/wecom/types.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::wecom {

namespace {

asio::awaitable<void> handle_msg_callback(LoopState* state, InFrame frame) {
  const std::string req_id = frame.headers && frame.headers->req_id ? *frame.headers->req_id : std::string();
  if (!frame.body) co_return;
  auto body = read_callback_body(*frame.body);
  if (!body) {
    wecom_logger()->warn("Failed to parse WeCom message callback body error={}", body.error());
    co_return;
  }
  // A callback that comes again carries its msgid, by which intake's
  // journal takes it in once.
  const std::string msgid = body->msgid.value_or("");
  const std::string key = chat_key(*body);
  const std::string user_id = body->from && body->from->userid ? *body->from->userid : std::string();
  if (common::is_blank(user_id)) {
    // Nobody to pair or authorise: refused, not answered.
    wecom_logger()->warn("WeCom callback without a sender refused msgid={} chat_id={}", msgid, key);
    co_return;
  }
  if (!req_id.empty()) state->in.pending_replies->set(key, req_id);
  auto [kind, text] = extract_message_content(body->msgtype.value_or("text"), *body);
  wecom_logger()->debug("WeCom message received msgid={} chat_id={} user_id={}", msgid, key, user_id);

  UnifiedIncomingMessage message;
  message.id = msgid;
  message.chat_id = key;
  message.user.id = user_id;
  message.user.display_name = user_id;
  message.content.text = std::move(text);
  message.content.content_type = kind;
  message.timestamp = chrono_now();
  message.platform = PluginType::Wecom;
  // Bounded by the bytes held (the next pass waits past the bound), not by
  // the journal's count of messages: small callbacks never stop the reader.
  const std::size_t bytes = kHeldMessageBytes + message.content.text.size() + message.id.size() +
                            message.chat_id.size() + message.user.id.size();
  {
    std::lock_guard hold(state->held_mutex);
    state->held_bytes += bytes;
  }
  std::vector<IntakeTicket> tickets;
  tickets.push_back(state->in.incoming_tx.hand_over(std::move(message)));
  state->handed.push(std::move(tickets), std::to_string(bytes));
}

// A message handed over is kept: the bytes it held are free.
asio::awaitable<bool> give_back_held(LoopState* state, std::string bytes) {
  {
    std::lock_guard hold(state->held_mutex);
    state->held_bytes -= std::min<std::size_t>(state->held_bytes, std::stoull(bytes));
  }
  state->held_changed.notify_all();
  co_return true;
}

}  // namespace

bool over_held_bound(LoopState* state) {
  std::lock_guard hold(state->held_mutex);
  return state->held_bytes >= kHeldBytesLimit;
}

// Until the messages held take less than the bound.
asio::awaitable<void> held_below_bound(LoopState* state) {
  for (;;) {
    const auto seen = state->held_changed.epoch();
    if (!over_held_bound(state)) co_return;
    co_await state->held_changed.wait(seen);
  }
}

// Nothing, or the fatal text of a takeover.
asio::awaitable<std::optional<std::string>> handle_frame(LoopState* state, std::string text) {
  auto frame = read_in_frame(text);
  if (!frame) {
    wecom_logger()->warn("Failed to parse WeCom frame error={} raw_len={}", frame.error(), text.size());
    co_return std::nullopt;
  }
  switch (classify(*frame)) {
    case FrameKind::Callback:
      co_await handle_msg_callback(state, std::move(*frame));
      break;
    case FrameKind::Takeover:
      co_return std::string(kTakeoverText);
    case FrameKind::Unhandled:
      wecom_logger()->debug("WeCom unhandled frame command cmd={}", *frame->cmd);
      break;
    case FrameKind::Reply: {
      const std::string req_id =
          frame->headers && frame->headers->req_id ? *frame->headers->req_id : std::string();
      if (frame->errcode && *frame->errcode != 0) {
        wecom_logger()->warn("WeCom command failed errcode={} errmsg={} req_id={}", *frame->errcode,
                             frame->errmsg.value_or(""), req_id);
      }
      on_answer(&state->resends, req_id, frame->errcode.value_or(0), frame->errmsg.value_or(""));
      break;
    }
  }
  co_return std::nullopt;
}

// Beside the sessions: a session that ends leaves its messages to the
// journal, which keeps them all the same, and to this, which counts them
// kept.
asio::awaitable<void> held_keeper(std::shared_ptr<LoopState> state) {
  AckLine::Write write = [raw = state.get()](std::string bytes) {
    return give_back_held(raw, std::move(bytes));
  };
  co_await state->handed.run(std::move(write));
}

}  // namespace mirbex::channel::plugins::wecom
