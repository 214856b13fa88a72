#pragma once
// Which conversations paired phones may see, and which ones they have been
// told about.
//
// Phones see the conversations of the one user the adapters act for that a
// person started on the desktop (no chat platform's), with the built-in
// engine or an ACP agent, and no agent team's. Every port that names a
// conversation goes through `shown` first; a conversation hidden from phones
// is answered as not found, exactly like a missing one.

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "mirbex/conversation/remote.hpp"
#include "mirbex/tunnel/remote/ports.hpp"

namespace mirbex::db {
class IConversationRepository;
}
namespace mirbex::conversation {
class IRemoteConversationQueries;
}

namespace mirbex::app::tunnel_adapters::visibility {

// A conversation phones may see.
struct Shown {
  bool scheduled = false;  // a scheduled job owns it
  bool operator==(const Shown&) const = default;
};

// In order, the first failing test hides it: the user is `user_id`
// (byte-wise); the source is absent or exactly "mirbex"; the agent type is
// exactly "mirbex" or "acp"; the extra settings are a JSON object that binds
// the conversation to no agent team. Scheduled when the extra settings hold
// "cron_owned_conversation": true (the JSON value).
std::optional<Shown> visible(const db::ConversationRow& row, std::string_view user_id);

// The conversations phones were given (listed, read, created, found shown),
// so that they can be told when one is gone. The lock is held for one insert
// or removal only.
class ToldSet {
 public:
  void note(std::string_view conversation_id);
  // True when it was there.
  bool forget(std::string_view conversation_id);
  bool contains(std::string_view conversation_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> ids_;
};

struct ShownConversation {
  conversation::RemoteConversation view;
  bool scheduled = false;
};

// The conversation's view when phones may see it, noted as told; not found
// when it is missing or hidden (checked on the stored row, then on the view);
// a failed read as `errors::conversation_error` maps it ("conversation row",
// "remote_get"). The references must outlive the call.
boost::asio::awaitable<mirbex::tunnel::remote::PortResult<ShownConversation>> shown(
    const db::IConversationRepository& rows, const conversation::IRemoteConversationQueries& views,
    std::string user_id, ToldSet& told, std::string conversation_id);

}  // namespace mirbex::app::tunnel_adapters::visibility
