#pragma once
// The stored messages of a conversation as phones may see them, with the
// message being streamed merged in: a stored text row still in status "work"
// shows the live text when it is the message being streamed, and shows
// finished otherwise (its stream ended without closing it).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/conversation/error.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {
class IRemoteConversationQueries;
}

namespace mirbex::app::tunnel_adapters {

// At most `limit` rows older than `before`, oldest first, and whether older
// ones exist. A live message whose stored row is outside the page but whose
// time falls inside its window is put in its place (the oldest row then
// goes when the page would hold more than `limit`). The references must
// outlive the call.
boost::asio::awaitable<std::expected<db::RemotePage<db::MessageRow>, conversation::ConversationError>>
remote_messages(const db::IConversationRepository& rows,
                const conversation::IRemoteConversationQueries& views, std::string conversation_id,
                std::optional<db::RemoteMessageCursor> before, std::uint32_t limit);

// One message phones may see, merged the same way; none when there is no
// such visible message.
boost::asio::awaitable<std::expected<std::optional<db::MessageRow>, conversation::ConversationError>>
remote_message(const db::IConversationRepository& rows, const conversation::IRemoteConversationQueries& views,
               std::string conversation_id, std::string message_id);

}  // namespace mirbex::app::tunnel_adapters
