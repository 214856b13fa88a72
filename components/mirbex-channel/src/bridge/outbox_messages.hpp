#pragma once
// What the outbox sends from what a turn stored (outbox_messages.cpp), a
// message kept whole as it is stored (outbox_kept_message.cpp), and the read
// of a turn's stored reply (outbox_left.cpp).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::channel::bridge {

// The edit of an interrupted reply: what the conversation stored of it (none:
// nothing) formatted for the platform, then the notice, with the final
// buttons.
UnifiedOutgoingMessage interrupted_reply(const std::optional<std::string>& stored, PluginType platform);

// The final of a reply left undelivered, from what the conversation stored
// of it.
UnifiedOutgoingMessage undelivered_reply(const std::string& stored, PluginType platform);

// The message that sends a reply's kept file (OpenReply::file).
UnifiedOutgoingMessage kept_file_message(const OpenReply& reply);

// A message kept whole in the store (OpenReply::message): its text, buttons,
// keyboard and format; and read back (none: not such a text).
std::string kept_message_text(const UnifiedOutgoingMessage& message);
std::optional<UnifiedOutgoingMessage> kept_message_of(std::string_view text);

// The edit that turns a placeholder into kMovedReplyText; its empty row of
// buttons ends the message as a final edit does (a card or a stream still
// in progress is closed).
UnifiedOutgoingMessage moved_reply_note();

// `stored_reply` of the turn `turn_key` of `conversation_id`, read again
// while it fails (each failure logged as one, the waits those of the
// store's retry policy on `clock`, none: the steady clock) until it reads;
// the last failure when `stop` came first (none: read until it does).
boost::asio::awaitable<StoredReplyRead> read_stored_reply(const StoredTurnReply& stored_reply,
                                                          std::string conversation_id, std::string turn_key,
                                                          std::shared_ptr<common::async::Clock> clock,
                                                          std::shared_ptr<common::async::Event> stop);

}  // namespace mirbex::channel::bridge
