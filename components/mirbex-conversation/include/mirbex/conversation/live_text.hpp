#pragma once
// The live text of streaming segments: for each conversation the one text
// segment that is streaming now (its message id, the text so far and the
// creation time of its row). The events of a segment are published by steps
// that run under the same lock as the change they report, so a snapshot
// divides them cleanly: deltas published before it end at or before its
// length, later ones start at or after it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mirbex/conversation/events.hpp"

namespace mirbex::conversation {

struct LiveSegment {
  std::string msg_id;
  std::string text;
  std::int64_t created_at = 0;
  bool operator==(const LiveSegment&) const = default;
};

class LiveText {
 public:
  using Map = std::unordered_map<std::string, LiveSegment>;

  // `events` receives the events of the event forms of open, append and
  // close_then; the step forms publish what their steps publish.
  explicit LiveText(ConversationEvents events) : events_(std::move(events)) {}

  // Starts the conversation's segment with empty text, replacing any segment
  // it had, then runs `step` under the lock.
  void open(std::string_view conversation_id, std::string_view msg_id, std::int64_t created_at,
            const std::function<void()>& step);
  // As above, publishing `opening` (the segment's live row) as the step.
  void open(std::string_view conversation_id, std::string_view msg_id, std::int64_t created_at,
            ConversationEvent opening);
  // Appends `piece` when `msg_id` is the conversation's segment and runs
  // `step` with the byte length of the text before it; otherwise changes
  // nothing and drops the step.
  void append(std::string_view conversation_id, std::string_view msg_id, std::string_view piece,
              const std::function<void(std::uint64_t)>& step);
  // As above, publishing LiveTextDelta for a non-empty piece.
  void append(std::string_view conversation_id, std::string_view msg_id, std::string_view piece);
  // Removes the conversation's segment when it is `msg_id`.
  void close(std::string_view conversation_id, std::string_view msg_id);
  // close, then `step` (run also when nothing was removed).
  void close_then(std::string_view conversation_id, std::string_view msg_id,
                  const std::function<void()>& step);
  void close_then(std::string_view conversation_id, std::string_view msg_id, ConversationEvent closing);
  // Removes the conversation's segment whatever its message id.
  void clear(std::string_view conversation_id);
  // Holds the lock until the guard is dropped.
  std::unique_lock<std::mutex> locked() const { return std::unique_lock(mutex_); }
  std::optional<LiveSegment> snapshot(std::string_view conversation_id) const;

 private:
  ConversationEvents events_;
  mutable std::mutex mutex_;
  Map segments_;
};

}  // namespace mirbex::conversation
