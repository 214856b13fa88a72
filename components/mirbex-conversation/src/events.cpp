#include "mirbex/conversation/events.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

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

// The channels of single conversations, by conversation: one is made by its
// first receiver and dropped once it has none (at that conversation's next
// item, or by the sweep of a later subscription).
struct ConversationEvents::Single {
  mutable std::mutex mutex;
  std::unordered_map<std::string, common::async::Broadcast<Published>> channels;
  // Channels held when the next subscription sweeps out those without
  // receivers: the sweep's cost is shared by as many subscriptions as
  // there are channels.
  std::size_t sweep_at = 16;
};

ConversationEvents::ConversationEvents(std::size_t capacity)
    : channel_(capacity), single_(std::make_shared<Single>()) {}

void ConversationEvents::publish(std::string_view conversation_id, ConversationEvent event) const {
  Published item{std::string(conversation_id), std::move(event)};
  {
    std::lock_guard hold(single_->mutex);
    if (const auto it = single_->channels.find(item.conversation_id); it != single_->channels.end()) {
      if (it->second.receiver_count() == 0) {
        single_->channels.erase(it);
      } else if (channel_.receiver_count() == 0) {
        it->second.send(std::move(item));
        return;
      } else {
        it->second.send(item);
      }
    }
  }
  channel_.send(std::move(item));
}

ConversationEvents::Receiver ConversationEvents::subscribe_to(std::string_view conversation_id) const {
  std::lock_guard hold(single_->mutex);
  auto& channels = single_->channels;
  if (channels.size() >= single_->sweep_at) {
    std::erase_if(channels, [](const auto& entry) { return entry.second.receiver_count() == 0; });
    single_->sweep_at = std::max<std::size_t>(16, 2 * channels.size());
  }
  auto it = channels.find(std::string(conversation_id));
  if (it == channels.end()) it = channels.emplace(std::string(conversation_id), kConversationCapacity).first;
  return it->second.subscribe();
}

bool ConversationEvents::has_subscribers(std::string_view conversation_id) const {
  if (channel_.receiver_count() != 0) return true;
  std::lock_guard hold(single_->mutex);
  const auto it = single_->channels.find(std::string(conversation_id));
  return it != single_->channels.end() && it->second.receiver_count() != 0;
}

std::size_t ConversationEvents::conversation_channels() const {
  std::lock_guard hold(single_->mutex);
  return single_->channels.size();
}

}  // namespace mirbex::conversation
