#pragma once
// What the chat lanes and the orchestrator share.

#include <string>
#include <string_view>

#include "mirbex/channel/types.hpp"

namespace mirbex::channel::bridge::orchestration {

// The lane of a chat: "<platform>:<chat>".
inline std::string lane_key_of(std::string_view platform, std::string_view chat_id) {
  std::string key(platform);
  key += ':';
  key += chat_id;
  return key;
}

inline UnifiedOutgoingMessage orchestrator_plain(std::string text) {
  UnifiedOutgoingMessage message;
  message.text = std::move(text);
  return message;
}

}  // namespace mirbex::channel::bridge::orchestration
