/*
 * Routes remote events into each device's event stream and manages the subscriptions that choose
 * them. A subscription starts unarmed in open and is then either armed by arm_during or taken back
 * by give_up; publish passes over it until it is armed. Text deltas are gathered in a staging area
 * per subscription and pushed in larger pieces, while another kind of event first flushes the
 * staged text of its subscription, so the order holds. Subscriptions and staging are shared state
 * that the DeviceStreams methods here touch under the state's mutex, and the push driver is called
 * after that mutex is released.
 */
#include <algorithm>

#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "remote/streams_state.hpp"

namespace mirbex::tunnel::remote {

using streams::Entry;
using streams::Instant;

namespace {

// The largest character boundary at or below `at` (0 when none is above 0).
std::size_t boundary_below(std::string_view text, std::size_t at) {
  return common::text::utf8_floor(text, at);
}

// The end of the first character.
std::size_t first_char_end(std::string_view text) { return common::text::utf8_ceil(text, 1); }

// A "message.delta" this long or longer is split in two.
constexpr std::size_t kDeltaSplit = 65441;

}  // namespace

// ---- staging ----

bool streams::Entry::push_delta(std::uint32_t sub, const std::string& session_id,
                                const std::string& message_id, std::uint64_t offset, std::string_view text) {
  const std::string piece(text);
  Json data = delta_data(session_id, message_id, offset, piece);
  const bool one_char = !text.empty() && first_char_end(text) == text.size();
  // The limit is applied to the serialised data, not to the bare text, so ids and JSON escapes
  // count towards it.
  const std::uint64_t size = serialised_size(data);
  // Empty text and a single character cannot be split further, so they are pushed at whatever size
  // they have. This is what ends the recursion.
  if (text.empty() || one_char || size < kDeltaSplit) {
    const bool overflowed = stream.push(sub, rpc::EventKind::MessageDelta, std::move(data), size);
    // An overflow drops the staged text of every subscription in this entry, not just of this one.
    if (overflowed) staging.clear();
    return overflowed;
  }
  // Offsets count bytes: 80,000 ASCII bytes at offset 100 become a piece at 100 and one at 40,100,
  // each measured again.
  std::size_t cut = boundary_below(text, text.size() / 2);
  // When the middle lies inside the first character, that whole character becomes the first piece,
  // so neither piece is empty.
  if (cut == 0) cut = first_char_end(text);
  // After an overflow in the first piece the second is not pushed.
  if (push_delta(sub, session_id, message_id, offset, text.substr(0, cut))) return true;
  return push_delta(sub, session_id, message_id, offset + cut, text.substr(cut));
}

bool streams::Entry::flush(std::uint32_t sub) {
  auto it = staging.find(sub);
  if (it == staging.end()) return false;
  // The text is moved out and its slot erased before the push, because push_delta may clear the
  // staging map, which would leave the iterator and the text view dangling.
  Staged staged = std::move(it->second);
  staging.erase(it);
  return push_delta(sub, staged.session_id, staged.message_id, staged.offset, staged.text);
}

// Looks up the first slot afresh each time, since a flush erases its slot and may clear the whole
// map.
void streams::Entry::flush_all() {
  while (!staging.empty()) flush(staging.begin()->first);
}

void streams::Entry::stage(std::uint32_t sub, const TextDelta& delta, Instant now) {
  std::string_view rest = delta.text;
  std::uint64_t offset = delta.offset;
  while (!rest.empty()) {
    auto it = staging.find(sub);
    // A delta joins the staged text only if it continues it byte for byte: 20 bytes staged at
    // offset 100 accept offset 120 of the same message and no other.
    const bool fits = it != staging.end() && it->second.message_id == delta.message_id &&
                      it->second.offset + it->second.text.size() == offset;
    if (!fits) {
      if (it != staging.end()) flush(sub);
      // The flush erased the old slot, so the iterator is taken anew. The time stored is that of
      // the first text in the piece; later appends leave it alone.
      it = staging.insert_or_assign(sub, Staged{delta.session_id, delta.message_id, {}, now, offset}).first;
    }
    Staged& staged = it->second;
    // The comparison keeps the unsigned subtraction from wrapping when the slot is already full.
    const std::size_t room = staged.text.size() < kStagedText ? kStagedText - staged.text.size() : 0;
    std::size_t take = rest.size();
    if (take > room) {
      take = boundary_below(rest, room);
      if (take == 0) {
        // Not one whole character fits in the room left. Pushing what is staged and starting over
        // gives the next round an empty slot with full room.
        if (!staged.text.empty()) {
          flush(sub);
          continue;
        }
        take = std::min(room, rest.size());  // no boundary at all: not UTF-8, cut where it must be
      }
    }
    staged.text.append(rest.substr(0, take));
    rest.remove_prefix(take);
    offset += take;
    if (staged.text.size() >= kStagedText) flush(sub);
  }
}

// ---- subscriptions ----

std::expected<Opened, OpenRefused> DeviceStreams::open(const DeviceId& device, rpc::SessionKey key,
                                                       std::optional<std::string> topic) {
  std::lock_guard hold(state_->mutex);
  Entry* entry = state_->find(device);
  if (!entry || !entry->attached_to(key)) return std::unexpected(OpenRefused::NoStream);
  // Read under the same lock that adds the subscription, so whatever is pushed for it comes after
  // this number. With next_seq at 41 the answer is 40.
  const std::uint64_t as_of = entry->stream.next_seq() - 1;
  for (auto& [id, sub] : entry->subs) {
    if (sub.topic == topic) {
      // A second open of the same topic shares the first one's id, even at the limit on
      // subscriptions. The mark keeps a give_up by the first opener from removing it.
      sub.reopened = true;
      return Opened{as_of, entry->incarnation, id, false};
    }
  }
  if (entry->subs.size() >= streams::kMaxSubs) return std::unexpected(OpenRefused::TooMany);
  // Zero is skipped because lost_all pushes its gap event under sub 0. After 4294967295 the
  // counter wraps to 0, and the next open takes 1 if that is free.
  std::uint32_t id = entry->next_sub;
  while (id == 0 || entry->subs.contains(id)) id += 1;  // wraps; fewer than 8 are taken
  entry->next_sub = id + 1;
  entry->subs.emplace(id, streams::Subscription{std::move(topic), false, false});
  return Opened{as_of, entry->incarnation, id, true};
}

void DeviceStreams::arm_during(const DeviceId& device, const Opened& opened,
                               std::optional<std::string> turn_id) {
  std::optional<std::string> topic;
  {
    std::lock_guard hold(state_->mutex);
    Entry* entry = state_->find(device);
    // In a stream of another incarnation the same number may belong to a different subscription,
    // so nothing is armed.
    if (!entry || entry->incarnation != opened.incarnation) return;
    auto it = entry->subs.find(opened.sub);
    if (it == entry->subs.end()) return;
    it->second.armed = true;
    topic = it->second.topic;
  }
  if (!topic) return;
  if (auto driver = state_->driver()) {
    driver->with_policy([&](PushPolicy& policy) { policy.watched(*topic, device, turn_id); });
  }
}

void DeviceStreams::give_up(const DeviceId& device, const Opened& opened) {
  if (!opened.is_new) return;
  std::lock_guard hold(state_->mutex);
  Entry* entry = state_->find(device);
  if (!entry || entry->incarnation != opened.incarnation) return;
  auto it = entry->subs.find(opened.sub);
  // A subscription that was opened again meanwhile has another user and stays.
  if (it == entry->subs.end() || it->second.reopened) return;
  entry->staging.erase(opened.sub);
  entry->subs.erase(it);
}

bool DeviceStreams::close(const DeviceId& device, rpc::SessionKey key, std::uint32_t sub) {
  std::lock_guard hold(state_->mutex);
  Entry* entry = state_->find(device);
  if (!entry || !entry->attached_to(key)) return false;
  auto it = entry->subs.find(sub);
  if (it == entry->subs.end()) return false;
  entry->staging.erase(sub);
  if (it->second.armed && it->second.topic) {
    entry->attachment->sightings.saw_session(*it->second.topic, common::now_ms());
  }
  entry->subs.erase(it);
  return true;
}

// An armed subscription without a topic makes this true for any session id.
bool DeviceStreams::wants(const std::string& session_id) const {
  std::lock_guard hold(state_->mutex);
  for (const auto& [device, entry] : state_->entries) {
    for (const auto& [id, sub] : entry.subs) {
      if (sub.armed && (!sub.topic || *sub.topic == session_id)) return true;
    }
  }
  return false;
}

void DeviceStreams::publish(const RemoteEvent& event) {
  const std::optional<Json> data = rendered(event);
  const rpc::EventKind kind = kind_of(event);
  const std::string& session = session_of(event);
  const bool to_list = std::holds_alternative<SessionsChanged>(event);
  const auto* delta = std::get_if<TextDelta>(&event);
  auto driver = state_->driver();
  std::vector<DeviceId> live;
  {
    std::lock_guard hold(state_->mutex);
    const Instant now = state_->now();
    for (auto& [device, entry] : state_->entries) {
      if (entry.subs.empty()) continue;
      std::optional<std::uint32_t> target;
      bool watching = false;
      for (const auto& [id, sub] : entry.subs) {
        if (!sub.armed) continue;
        // A change of the session list goes to the subscription without a topic, other events to
        // the one on their session. Since open keeps topics unique within an entry, at most one
        // matches.
        const bool match = to_list ? !sub.topic : (sub.topic && *sub.topic == session);
        if (match && !target) target = id;
        if (sub.topic && *sub.topic == session) watching = true;
      }
      // Collects the devices that are watching this session on an attached stream that is not
      // held; the driver gets them with the event.
      if (driver && watching && entry.attachment && !entry.held) live.push_back(device);
      if (!target) continue;
      if (delta) {
        entry.stage(*target, *delta, now);
      } else {
        // Staged text goes out first, or this event would overtake text published before it.
        entry.flush(*target);
        Json copy = data ? for_device(*data, event, device) : Json::object();
        if (entry.stream.push(*target, kind, std::move(copy))) entry.staging.clear();
      }
      entry.sender.wake();
    }
  }
  if (driver) {
    // Without a driver, the end of a turn is entered with the initiators here; otherwise the
    // driver is handed the event.
    driver->observe(event, std::move(live), state_->self);
  } else if (const auto* ended = std::get_if<TurnEnded>(&event)) {
    static_cast<void>(initiators_.ended(ended->session_id, ended->turn_id));
  }
}

void DeviceStreams::lost_all() {
  {
    std::lock_guard hold(state_->mutex);
    for (auto& [device, entry] : state_->entries) {
      if (entry.subs.empty()) continue;
      // Text gathered before the loss has to precede the gap event.
      entry.flush_all();
      entry.stream.push(0, rpc::EventKind::TunnelGap, Json::object());
      entry.sender.wake();
    }
  }
  if (auto driver = state_->driver()) {
    driver->with_policy([](PushPolicy& policy) { policy.prune(); });
    driver->lost(state_->self);
  }
}

}  // namespace mirbex::tunnel::remote
