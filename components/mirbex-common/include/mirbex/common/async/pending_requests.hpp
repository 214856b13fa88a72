#pragma once
// The requests of one connection that wait for their answers, by id.
//
// The writer registers a request before it sends it; the reader takes the
// entry out when the answer with its id arrives (an answer for an id nobody
// waits under finds nothing and is the caller's to drop); a waiter that
// leaves (cancelled, timed out, its message not sent) forgets its entry; the
// end of the connection takes every entry out and refuses later requests
// with the reason it ended. Thread-safe; no lock is held while the caller
// hands an answer over.
//
// The table keeps the entries only: how an answer reaches its waiter (a
// one-shot channel, an Asio channel), the ids' type and the texts of the
// failures are the caller's, so every connection keeps its own messages:
//
//   PendingRequests<std::uint64_t, Waiter, std::string> pending;
//   auto added = pending.add(id, std::move(waiter));
//   if (!added.has_value()) co_return fail(added.error());   // ended: why
//   // the reader:
//   if (auto waiter = pending.take(id)) waiter->send(answer);  // else dropped
//   // the end of the connection:
//   for (auto& [id, waiter] : pending.end(why)) waiter.send(failure(why));

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace mirbex::common::async {

template <class Id, class Entry, class Reason>
class PendingRequests {
 public:
  using Entries = std::map<Id, Entry>;

  // Registers `entry` under `id`; what waited under the same id before is
  // handed back (it will not be answered). Fails with the end's reason once
  // the table has ended.
  std::expected<std::optional<Entry>, Reason> add(Id id, Entry entry) {
    std::lock_guard lock(mutex_);
    if (ended_.has_value()) return std::unexpected(*ended_);
    std::optional<Entry> displaced;
    auto [it, inserted] = waiting_.try_emplace(std::move(id), std::move(entry));
    if (!inserted) {
      displaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    }
    return displaced;
  }

  // The entry waiting under `id`, taken out; nothing when none waits.
  std::optional<Entry> take(const Id& id) {
    std::lock_guard lock(mutex_);
    const auto it = waiting_.find(id);
    if (it == waiting_.end()) return std::nullopt;
    std::optional<Entry> taken(std::move(it->second));
    waiting_.erase(it);
    return taken;
  }

  // Forgets the entry under `id`, if `is_it(entry)` holds for it: a waiter
  // that leaves removes its own entry, not one registered after it.
  template <class Predicate>
  void forget_if(const Id& id, Predicate is_it) {
    std::lock_guard lock(mutex_);
    const auto it = waiting_.find(id);
    if (it != waiting_.end() && is_it(std::as_const(it->second))) waiting_.erase(it);
  }
  void forget(const Id& id) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
  }

  // Every waiting entry, taken out; later requests are still let in.
  Entries take_all() {
    Entries taken;
    std::lock_guard lock(mutex_);
    taken.swap(waiting_);
    return taken;
  }

  // No answer can come any more: every waiting entry, taken out, and later
  // adds fail with `reason`. The first end's reason stays; a later end
  // finds nothing waiting.
  Entries end(Reason reason) {
    Entries taken;
    std::lock_guard lock(mutex_);
    if (!ended_.has_value()) ended_.emplace(std::move(reason));
    taken.swap(waiting_);
    return taken;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  mutable std::mutex mutex_;
  Entries waiting_;
  std::optional<Reason> ended_;
};

}  // namespace mirbex::common::async
