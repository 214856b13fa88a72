#pragma once
// Service failures as the failures of the remote ports. A phone learns only
// the PortError kind; the desktop's log gets one debug line naming the call
// that failed ("what") and the service error's kind ("error").

#include <string_view>

#include "mirbex/tunnel/remote/ports.hpp"

namespace mirbex::conversation {
class ConversationError;
}
namespace mirbex::cron {
class CronError;
}

namespace mirbex::app::tunnel_adapters::errors {

using mirbex::tunnel::remote::PortError;

// Missing, archived and forbidden conversations are all "not found"; a
// withdrawn or removed assistant "not allowed"; a conversation without a
// running agent "unavailable"; anything else "internal".
PortError conversation_error(std::string_view what, const conversation::ConversationError& error);
// A card decided already or gone stale, a database failure, a wrapped
// conversation failure (as conversation_error), else "unavailable".
PortError cron_error(std::string_view what, const cron::CronError& error);
// A failed catalog read (assistants, models, workspaces): always "internal".
PortError catalog_error(std::string_view what);

// The kind named in the log line of conversation_error: the variant's name,
// "other" for the ones a phone need not tell apart.
std::string_view conversation_logged_kind(const conversation::ConversationError& error);

}  // namespace mirbex::app::tunnel_adapters::errors
