#include "mirbex/conversation/events.hpp"

namespace mirbex::conversation {

std::string_view outcome_text(ToolOutcome outcome) {
  switch (outcome) {
    case ToolOutcome::Allowed:
      return "allowed";
    case ToolOutcome::Denied:
      return "denied";
    case ToolOutcome::Cancelled:
      return "cancelled";
    case ToolOutcome::Expired:
      return "expired";
  }
  return "cancelled";
}

std::string_view DecidedBy::text() const {
  switch (kind) {
    case Kind::Desktop:
      return "desktop";
    case Kind::Device:
      return "device";
    case Kind::System:
      return "system";
  }
  return "system";
}

void ConversationEvents::publish(std::string_view conversation_id, ConversationEvent event) const {
  channel_.send(Published{std::string(conversation_id), std::move(event)});
}

}  // namespace mirbex::conversation
