#pragma once
// The application's side of the team ports, over the conversation store and
// the event bus. So far: the store of projected team messages.

#include <memory>
#include <optional>
#include <string>

#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/message_projection.hpp"

namespace mirbex::app {

class TeamConversationAdapters final : public team::TeamProjectionMessageStore {
 public:
  TeamConversationAdapters(std::shared_ptr<const db::IConversationRepository> conversations,
                           std::shared_ptr<realtime::EventBroadcaster> events);

  // 8 lower-case hexadecimal characters.
  std::string mint_message_id() override;
  boost::asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string msg_id, std::string type) override;
  // Inserts the row, then publishes "message.stream" with the whole row and
  // "replace" true; nothing is published when the insert fails.
  boost::asio::awaitable<team::TeamResult<void>> insert_projected_message(
      const db::MessageRow& row, std::optional<std::string> owner_id) override;

 private:
  std::shared_ptr<const db::IConversationRepository> conversations_;
  std::shared_ptr<realtime::EventBroadcaster> events_;
};

}  // namespace mirbex::app
