/*
 * Holds at most one growing text segment per conversation and ties changes of it to events.
 * Opening replaces the segment, appending extends it and closing removes it; the last two touch it
 * only when the message id matches, so a late call for a replaced message alters no text. Steps
 * run while mutex_ is held, which keeps events in the order of the changes and lets a snapshot
 * fall only between two of them. A step that called back into this class would try to take mutex_
 * again.
 */
#include "mirbex/conversation/live_text.hpp"

namespace mirbex::conversation {

void LiveText::open(std::string_view conversation_id, std::string_view msg_id, std::int64_t created_at,
                    const std::function<void()>& step) {
  std::lock_guard lock(mutex_);
  // Any earlier segment is dropped with its text, so offsets start again at 0.
  segments_.insert_or_assign(std::string(conversation_id), LiveSegment{std::string(msg_id), {}, created_at});
  if (step) step();
}

void LiveText::open(std::string_view conversation_id, std::string_view msg_id, std::int64_t created_at,
                    ConversationEvent opening) {
  auto publish_opening = [&] { events_.publish(conversation_id, std::move(opening)); };
  open(conversation_id, msg_id, created_at, publish_opening);
}

void LiveText::append(std::string_view conversation_id, std::string_view msg_id, std::string_view piece,
                      const std::function<void(std::uint64_t)>& step) {
  std::lock_guard lock(mutex_);
  const auto it = segments_.find(std::string(conversation_id));
  if (it == segments_.end() || it->second.msg_id != msg_id) return;
  // The length in bytes before the piece is added: "Hel" then "lo" give offsets 0 and 3.
  const std::uint64_t offset = it->second.text.size();
  it->second.text.append(piece);
  if (step) step(offset);
}

void LiveText::append(std::string_view conversation_id, std::string_view msg_id, std::string_view piece) {
  if (piece.empty()) return;
  // With nobody listening no event is built, but the text is still stored for snapshot.
  if (!events_.has_subscribers(conversation_id)) {
    append(conversation_id, msg_id, piece, nullptr);
    return;
  }
  auto publish_delta = [&](std::uint64_t offset) {
    events_.publish(conversation_id, event::LiveTextDelta{std::string(msg_id), std::string(piece), offset});
  };
  append(conversation_id, msg_id, piece, publish_delta);
}

namespace {
void close_segment_of(LiveText::Map& segments, std::string_view conversation_id, std::string_view msg_id) {
  const auto it = segments.find(std::string(conversation_id));
  if (it != segments.end() && it->second.msg_id == msg_id) segments.erase(it);
}
}  // namespace

void LiveText::close(std::string_view conversation_id, std::string_view msg_id) {
  std::lock_guard lock(mutex_);
  close_segment_of(segments_, conversation_id, msg_id);
}

void LiveText::close_then(std::string_view conversation_id, std::string_view msg_id,
                          const std::function<void()>& step) {
  std::lock_guard lock(mutex_);
  close_segment_of(segments_, conversation_id, msg_id);
  // Runs even when no segment matched, so the closing event is published either way.
  if (step) step();
}

void LiveText::close_then(std::string_view conversation_id, std::string_view msg_id,
                          ConversationEvent closing) {
  auto publish_closing = [&] { events_.publish(conversation_id, std::move(closing)); };
  close_then(conversation_id, msg_id, publish_closing);
}

// Drops the segment whatever message it belongs to.
void LiveText::clear(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  segments_.erase(std::string(conversation_id));
}

std::optional<LiveSegment> LiveText::snapshot(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  const auto it = segments_.find(std::string(conversation_id));
  if (it == segments_.end()) return std::nullopt;
  return it->second;
}

}  // namespace mirbex::conversation
