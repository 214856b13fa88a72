/*
 * Turns a channel error into the text shown for it. A database error is shown by its own text; for
 * the rest, display joins a prefix chosen by kind with the error's text, which is quoted and
 * shortened to its start where it repeats a value from the request.
 */
#include "mirbex/channel/error.hpp"

#include <string_view>

#include "mirbex/common/text.hpp"

namespace mirbex::channel {
namespace {

std::string_view channel_error_prefix(ChannelError::Kind kind) {
  using K = ChannelError::Kind;
  switch (kind) {
    case K::PluginNotFound:
      return "Plugin not found: ";
    case K::InvalidPluginType:
      return "Invalid plugin type: ";
    case K::PluginAlreadyRunning:
      return "Plugin already running: ";
    case K::InvalidConfig:
      return "Invalid plugin configuration: ";
    case K::ConnectionFailed:
      return "Plugin connection failed: ";
    case K::PairingCodeNotFound:
      return "Pairing code not found: ";
    case K::PairingCodeExpired:
      return "Pairing code expired: ";
    case K::PairingCodeProcessed:
      return "Pairing code already processed: ";
    case K::UserNotFound:
      return "User not found: ";
    case K::UserNotAuthorized:
      return "User not authorized: ";
    case K::SessionNotFound:
      return "Session not found: ";
    case K::EncryptionFailed:
      return "Credential encryption failed: ";
    case K::DecryptionFailed:
      return "Credential decryption failed: ";
    case K::PlatformApi:
      return "Platform API error: ";
    case K::SendFailed:
      return "Message send failed: ";
    case K::Database:
      // display returns before asking for a prefix when it holds a database error, whose own text
      // stands alone.
      return "";
    case K::Json:
      return "JSON error: ";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a prefix.
  return "";
}

// Kinds whose text is a value of the request (a plugin type, a code, an id):
// quoted by its start.
bool names_a_value(ChannelError::Kind kind) {
  using K = ChannelError::Kind;
  switch (kind) {
    case K::PluginNotFound:
    case K::InvalidPluginType:
    case K::PluginAlreadyRunning:
    case K::PairingCodeNotFound:
    case K::PairingCodeExpired:
    case K::PairingCodeProcessed:
    case K::UserNotFound:
    case K::UserNotAuthorized:
    case K::SessionNotFound:
      return true;
    // A new kind lands here and is shown unquoted until it is listed above.
    default:
      return false;
  }
}

}  // namespace

std::string ChannelError::display() const {
  // Must come first, as the database error carries its own message and neither prefix nor text_ is
  // used for it.
  if (db_) return db_->to_string();
  std::string out(channel_error_prefix(kind_));
  out += names_a_value(kind_) ? common::text::quoted_start(text_) : text_;
  return out;
}

}  // namespace mirbex::channel
