#pragma once
// File sends that an agent asks for inside its reply, and the files parked
// per chat when a Weixin reply cannot carry them all.
//
// A send block is "[MIRBEX_CHANNEL_SEND]", a JSON object
// {"type": "image"|..., "path": ..., "fileName"?: ..., "caption"?: ...} and
// "[/MIRBEX_CHANNEL_SEND]". A block that does not read (bad JSON, a missing
// or mistyped key, a key given twice) is dropped; an unterminated one is
// plain text.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/channel/types.hpp"

namespace mirbex::channel::bridge {

inline constexpr std::string_view kSendStartMarker = "[MIRBEX_CHANNEL_SEND]";
inline constexpr std::string_view kSendEndMarker = "[/MIRBEX_CHANNEL_SEND]";

struct MediaSend {
  std::string path;
  std::optional<std::string> file_name;
  std::optional<std::string> caption;
  bool is_image = false;

  // An Image or File message of the path, caption and name.
  UnifiedOutgoingMessage into_outgoing_message() &&;
  bool operator==(const MediaSend&) const = default;
};

struct ParsedSends {
  std::string text;  // the visible reply, trimmed
  std::vector<MediaSend> sends;
};
ParsedSends parse_channel_sends(std::string_view text);

// Where a send may read from: the path, when it names an existing regular
// file inside `workspace` once every link is resolved (a relative path
// counts from the workspace); none otherwise.
std::optional<std::string> confined_send_path(std::string_view path, std::string_view workspace);

// Parked file sends per chat ("<plugin id>:<chat id>"), in sending order.
// Every operation is atomic; none waits while it holds the lock.
class PendingMediaStore {
 public:
  static std::string key(std::string_view plugin_id, std::string_view chat_id);
  bool has(const std::string& key) const;
  std::size_t len(const std::string& key) const;
  // Replaces the chat's queue (an empty list removes it).
  void set(const std::string& key, std::vector<MediaSend> items);
  // Up to `max` items from the front; the key goes when its queue empties.
  std::vector<MediaSend> drain(const std::string& key, std::size_t max);
  // Puts the items back in front, in their order.
  void requeue_front(const std::string& key, std::vector<MediaSend> items);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<MediaSend>, std::less<>> queues_;
};

}  // namespace mirbex::channel::bridge
