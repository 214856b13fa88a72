#pragma once
// The port through which a scheduled-job turn's live agent output reaches the
// chat the job came from. Declared here, implemented by the chat-channel
// bridge; the scheduled-job service keeps one and its executor calls it.

#include <optional>
#include <string>

#include "mirbex/ai_agent/agent_runtime.hpp"

namespace mirbex::conversation {

class ChannelTurnDelivery {
 public:
  virtual ~ChannelTurnDelivery() = default;
  // Returns at once: the implementation relays `events` in the background
  // until the turn ends. Nothing happens without a chat id; an absent or
  // unknown source drops the events with a warning.
  virtual void relay_turn(std::string conversation_id, std::optional<std::string> source,
                          std::optional<std::string> chat_id, ai_agent::EventReceiver events) = 0;
};

}  // namespace mirbex::conversation
