// The outbox's order and pace: each chat's queue of held replies
// (ChatPlace), the word that a platform answers again, its probe, and the
// turns of the tries (OutboxPace).
#include "bridge/outbox_pace.hpp"

#include <iterator>
#include <list>
#include <map>
#include <utility>

#include "mirbex/channel/bridge/outbox.hpp"

namespace mirbex::channel::bridge {

// Orders and paces the outbox's tries: a chat's places stand in one list, and the front one has
// its turn set. ChatPlace objects share these lists through one mutex; a place joins at the back
// in queue_in_chat and leaves in its destructor, which passes the turn on. OutboxPace also spaces
// tries across chats, lets one hold per plugin be the probe, and wakes waiters by plugin id.
struct ChatQueues {
  std::mutex mutex;
  // Each chat's places, first the one reached (set).
  std::map<std::string, ChatPlace::Places> chats;  // guarded by mutex
};

ChatPlace::ChatPlace(std::shared_ptr<ChatQueues> queues, std::string chat, std::shared_ptr<Entry> entry,
                     Places::iterator at)
    : queues_(std::move(queues)), chat_(std::move(chat)), entry_(std::move(entry)), at_(at) {}

ChatPlace::~ChatPlace() {
  // Held here so that the turn is set after the mutex is released, with the entry still alive even
  // if its own place leaves meanwhile.
  std::shared_ptr<Entry> next;
  {
    std::lock_guard hold(queues_->mutex);
    const auto it = queues_->chats.find(chat_);
    if (it != queues_->chats.end()) {
      auto& places = it->second;
      // Read before the erase, which invalidates at_. With A, B, C queued, B leaving wakes nobody;
      // A leaving then sets C's turn.
      const bool first = at_ == places.begin();
      places.erase(at_);
      if (places.empty()) {
        queues_->chats.erase(it);
      } else if (first) {
        next = places.front();
      }
    }
  }
  if (next) next->turn.set();
}

bool ChatPlace::is_reached() const { return entry_->turn.is_set(); }

boost::asio::awaitable<bool> ChatPlace::reached() {
  if (entry_->turn.is_set()) co_return false;
  co_await entry_->turn.wait();
  co_return true;
}

bool ChatPlace::new_message_before() const {
  std::lock_guard hold(queues_->mutex);
  const auto it = queues_->chats.find(chat_);
  if (it == queues_->chats.end()) return false;
  // Stops at this place, so its own lands_new and those of later places don't count.
  for (auto place = it->second.begin(); place != at_ && place != it->second.end(); ++place) {
    if ((*place)->lands_new) return true;
  }
  return false;
}

void ChatPlace::takes_cross_off() {
  std::lock_guard hold(queues_->mutex);
  entry_->takes_cross_off = true;
}

bool ChatPlace::hand_cross_off(std::uint64_t key) {
  std::lock_guard hold(queues_->mutex);
  const auto it = queues_->chats.find(chat_);
  if (it == queues_->chats.end()) return false;
  // Needs this place still in the list: the key goes to its direct successor only, never further
  // down.
  const auto next = std::next(at_);
  if (next == it->second.end() || !(*next)->takes_cross_off) return false;
  (*next)->cross_off = key;
  return true;
}

std::uint64_t ChatPlace::handed_cross_off() {
  std::lock_guard hold(queues_->mutex);
  return std::exchange(entry_->cross_off, 0);
}

OutboxPace::OutboxPace(std::chrono::milliseconds step)
    : step_(step), chats_(std::make_shared<ChatQueues>()) {}

std::shared_ptr<ChatPlace> OutboxPace::queue_in_chat(const std::string& plugin_id,
                                                     const std::string& account_id,
                                                     const std::string& chat_id) {
  // The newlines keep the parts apart: "a" with "bc" and "ab" with "c" give different keys.
  std::string chat = plugin_id;
  chat += '\n';
  chat += account_id;
  chat += '\n';
  chat += chat_id;
  auto entry = std::make_shared<ChatPlace::Entry>();
  ChatPlace::Places::iterator at;
  {
    std::lock_guard hold(chats_->mutex);
    auto& places = chats_->chats[chat];
    // Checked before the insert: in an empty queue no earlier place exists whose leaving would set
    // this turn.
    if (places.empty()) entry->turn.set();
    at = places.insert(places.end(), entry);
  }
  return std::make_shared<ChatPlace>(chats_, std::move(chat), std::move(entry), at);
}

std::shared_ptr<common::async::Event> OutboxPace::next_answer(const std::string& plugin_id) {
  return answers_.next(plugin_id);
}

void OutboxPace::answered(const std::string& plugin_id) { answers_.announce(plugin_id); }

bool OutboxPace::ProbeHold::claim() {
  if (!pace_) return false;
  std::lock_guard hold(pace_->mutex_);
  const auto [at, claimed] = pace_->probes_.try_emplace(plugin_id_, this);
  return claimed || at->second == this;
}

void OutboxPace::ProbeHold::leave() {
  if (!pace_) return;
  {
    std::lock_guard hold(pace_->mutex_);
    const auto at = pace_->probes_.find(plugin_id_);
    // A hold that never claimed, or has already left, neither frees another's probe nor signals.
    if (at == pace_->probes_.end() || at->second != this) return;
    pace_->probes_.erase(at);
  }
  // Announced after the erase, so a woken waiter can claim the probe.
  pace_->probe_free_.announce(plugin_id_);
}

std::shared_ptr<common::async::Event> OutboxPace::next_probe_free(const std::string& plugin_id) {
  return probe_free_.next(plugin_id);
}

std::chrono::steady_clock::duration OutboxPace::reserve_turn(common::async::Clock& clock) {
  std::lock_guard hold(mutex_);
  const auto now = clock.now();
  // With a 5 ms step, three calls at 0 ms wait 0, 5 and 10 ms and leave next_free_ at 15; a call
  // at 40 ms waits 0, as idle time saves up no turns.
  const auto turn = next_free_ && *next_free_ > now ? *next_free_ : now;
  next_free_ = turn + step_;
  return turn - now;
}

boost::asio::awaitable<void> OutboxPace::take_turn(std::shared_ptr<common::async::Clock> clock) {
  // Reserved before sleeping, so concurrent callers get separate turns.
  const auto wait = reserve_turn(*clock);
  if (wait > std::chrono::steady_clock::duration::zero()) co_await clock->sleep(wait);
}

}  // namespace mirbex::channel::bridge
