/*
 * Translates service errors into the few kinds a phone may see and writes one debug line for each
 * translated failure. Conversation errors go through two separate switches, one for the answer and
 * one for the logged name, so the log can tell apart kinds that share an answer. Scheduler errors
 * that wrap a conversation error are handed to the conversation path.
 */
#include "adapters/tunnel/errors.hpp"

#include "mirbex/common/log.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/cron/error.hpp"
#include "adapters/tunnel/log.hpp"

namespace mirbex::app::tunnel_adapters::errors {

namespace {

using Kind = conversation::ConversationError::Kind;

// Has no default label, so a compiler that checks enum switches can point out a kind added later;
// the return after the switch covers a value outside the enum.
PortError conversation_port_error(Kind kind) {
  switch (kind) {
    case Kind::NotFound:
    case Kind::MessageNotFound:
    case Kind::ArtifactNotFound:
    case Kind::Archived:
    case Kind::Forbidden:
    case Kind::NotFoundReason:
      return PortError::NotFound;
    case Kind::ActiveAgentNotFound:
      return PortError::Unavailable;
    case Kind::AssistantRevoked:
    case Kind::AssistantRemoved:
      return PortError::NotAllowed;
    case Kind::BadRequest:
    case Kind::Busy:
    case Kind::Unauthorized:
    case Kind::RateLimited:
    case Kind::BadGateway:
    case Kind::Timeout:
    case Kind::Unprocessable:
    case Kind::Internal:
    case Kind::WorkspacePathUnavailable:
    case Kind::WorkspacePathRuntimeUnavailable:
    case Kind::Acp:
      return PortError::Internal;
  }
  return PortError::Internal;
}

}  // namespace

std::string_view conversation_logged_kind(const conversation::ConversationError& error) {
  switch (error.kind()) {
    case Kind::NotFound:
    case Kind::MessageNotFound:
    case Kind::ArtifactNotFound:
    case Kind::ActiveAgentNotFound:
    case Kind::Archived:
    case Kind::BadRequest:
    case Kind::Busy:
    case Kind::Forbidden:
    case Kind::NotFoundReason:
    case Kind::AssistantRevoked:
    case Kind::AssistantRemoved:
      return conversation::kind_name(error.kind());
    // Kinds such as Timeout or Internal are logged as "other", although the answer for them is
    // chosen separately.
    default:
      return "other";
  }
}

PortError conversation_error(std::string_view what, const conversation::ConversationError& error) {
  common::log_event(*adapters_logger(), spdlog::level::debug, "a conversation call for a device failed",
                    {{"what", what}, {"error", conversation_logged_kind(error)}});
  return conversation_port_error(error.kind());
}

PortError cron_error(std::string_view what, const cron::CronError& error) {
  using CronKind = cron::CronError::Kind;
  // These starting values stand for each kind the switch does not single out.
  std::string_view logged = "other";
  PortError answer = PortError::Unavailable;
  switch (error.kind()) {
    case CronKind::ConfirmationNotPending:
      logged = "ConfirmationNotPending";
      answer = PortError::AlreadyHandled;
      break;
    case CronKind::ConfirmationExpired:
      logged = "ConfirmationExpired";
      answer = PortError::Expired;
      break;
    case CronKind::Database:
      logged = "Database";
      answer = PortError::Internal;
      break;
    case CronKind::Conversation:
      // Returns before the log call below, since conversation_error writes its own line; without
      // an inner error the answer stays Unavailable.
      if (const auto* inner = error.conversation_error()) return conversation_error(what, *inner);
      break;
    default:
      break;
  }
  common::log_event(*adapters_logger(), spdlog::level::debug, "a scheduler call for a device failed",
                    {{"what", what}, {"error", logged}});
  return answer;
}

PortError catalog_error(std::string_view what) {
  common::log_event(*adapters_logger(), spdlog::level::debug, "a catalog read for a device failed",
                    {{"what", what}});
  return PortError::Internal;
}

}  // namespace mirbex::app::tunnel_adapters::errors
