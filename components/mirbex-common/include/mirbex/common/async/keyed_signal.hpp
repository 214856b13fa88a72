#pragma once
// One-shot signals by key: a waiter takes the signal of the next
// announcement of its key; an announcement sets that signal and forgets it,
// so a waiter that comes after waits for the announcement after.
//
//   KeyedSignal back;
//   // waiter                                 // anyone, any thread
//   auto next = back.next("telegram");        back.announce("telegram");
//   if (!ready()) co_await next->wait();
//
// - Take the signal before checking the state it stands for: an
//   announcement between the check and the wait then still wakes the wait.
// - Every holder of one signal is woken by the one announcement.
// - Announcing a key that nobody waits for does nothing (and returns false).
//
// Thread-safe: next and announce may run on any threads.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

class KeyedSignal {
 public:
  // The signal the next announce(key) sets.
  std::shared_ptr<Event> next(std::string_view key);
  // Sets the present signal of `key`, if one was handed out; true then.
  bool announce(std::string_view key);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Event>, std::less<>> signals_;  // guarded by mutex_
};

}  // namespace mirbex::common::async
