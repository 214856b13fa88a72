/*
 * Remembers which device started each running turn and limits how many a device may have.
 * TurnSlot::reserve takes a place before the turn exists, register_turn swaps it for a real entry,
 * and the Registered it returns removes that entry again unless keep is called. All of them work
 * on one shared table under its mutex.
 */
#include "mirbex/tunnel/rpc/initiators.hpp"

namespace mirbex::tunnel::rpc {

void TurnInitiators::started(const std::string& session, const std::string& turn,
                             const DeviceId& device) const {
  std::lock_guard hold(turns_->mutex);
  turns_->sessions[session][turn] = device;
}

std::optional<DeviceId> TurnInitiators::ended(const std::string& session, const std::string& turn) const {
  std::lock_guard hold(turns_->mutex);
  auto s = turns_->sessions.find(session);
  if (s == turns_->sessions.end()) return std::nullopt;
  std::optional<DeviceId> out;
  if (auto t = s->second.find(turn); t != s->second.end()) {
    out = t->second;
    s->second.erase(t);
  }
  // A session is dropped with its last turn, so has_session is true only while a turn is recorded.
  if (s->second.empty()) turns_->sessions.erase(s);
  return out;
}

bool TurnInitiators::has_session(const std::string& session) const {
  std::lock_guard hold(turns_->mutex);
  return turns_->sessions.contains(session);
}

void TurnInitiators::forget_session(const std::string& session) const {
  std::lock_guard hold(turns_->mutex);
  turns_->sessions.erase(session);
}

std::vector<std::pair<std::string, std::string>> TurnInitiators::of(const DeviceId& device) const {
  std::lock_guard hold(turns_->mutex);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [session, turns] : turns_->sessions) {
    for (const auto& [turn, who] : turns) {
      if (who == device) out.emplace_back(session, turn);
    }
  }
  return out;
}

// The source counts as kept from here on, so only the new object removes the entry.
Registered::Registered(Registered&& other) noexcept
    : initiators_(other.initiators_),
      session_(std::move(other.session_)),
      turn_(std::move(other.turn_)),
      kept_(std::exchange(other.kept_, true)) {}

Registered::~Registered() {
  if (!kept_) static_cast<void>(initiators_.ended(session_, turn_));
}

void Registered::keep() && { kept_ = true; }

std::optional<TurnSlot> TurnSlot::reserve(const TurnInitiators& initiators, const DeviceId& device,
                                          std::uint64_t limit) {
  auto& turns = *initiators.turns_;
  std::lock_guard hold(turns.mutex);
  // Running turns and reserved places are counted under the same lock that adds the new place, so
  // two callers cannot both get the last one. With a limit of 3, two turns and one reservation
  // make 3, and the next is refused.
  std::uint64_t count = 0;
  for (const auto& [session, by_turn] : turns.sessions) {
    for (const auto& [turn, who] : by_turn) {
      if (who == device) ++count;
    }
  }
  if (auto r = turns.reserved.find(device); r != turns.reserved.end()) count += r->second;
  if (count >= limit) return std::nullopt;
  ++turns.reserved[device];
  return TurnSlot(initiators, device);
}

TurnSlot::TurnSlot(TurnSlot&& other) noexcept
    : initiators_(other.initiators_), device_(other.device_), done_(std::exchange(other.done_, true)) {}

TurnSlot::~TurnSlot() {
  if (!done_) give_back();
}

void TurnSlot::give_back() {
  auto& turns = *initiators_.turns_;
  std::lock_guard hold(turns.mutex);
  auto r = turns.reserved.find(device_);
  if (r == turns.reserved.end()) return;
  if (--r->second == 0) turns.reserved.erase(r);
}

// The turn is entered before the place is given back. In between it counts twice, which may refuse
// another caller for a moment but never lets the device exceed its limit.
Registered TurnSlot::register_turn(std::string session, std::string turn) && {
  initiators_.started(session, turn, device_);
  give_back();
  // Keeps the destructor from giving the place back a second time.
  done_ = true;
  return Registered(initiators_, std::move(session), std::move(turn));
}

}  // namespace mirbex::tunnel::rpc
