#pragma once
// One call a platform's stand-in holds unanswered until the test lets it go
// (an edit that hangs while the reply goes on being written):
//
//   hold.hold_next("editMessageText");       // the test
//   hold.pass([&](const std::string& key) {  // the stand-in, per call
//     return key == method;
//   });
//   wait_until([&] { return hold.held() == 1; });
//   hold.release();
//
// pass() runs on the stand-in's connection thread, with none of its own
// locks held.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace mirbex::channel::testing {

class CallHold {
 public:
  ~CallHold() { release(); }

  // The next call that `key` names waits in pass() until release().
  void hold_next(std::string key) {
    std::lock_guard hold(mutex_);
    next_ = std::move(key);
  }
  // Waits while this call is the one held; `names` tells whether the key
  // held names it.
  void pass(const std::function<bool(const std::string&)>& names) {
    std::unique_lock hold(mutex_);
    if (next_.empty() || !names(next_)) return;
    next_.clear();
    released_ = false;
    ++held_;
    wake_.wait(hold, [&] { return released_; });
    --held_;
  }
  void release() {
    {
      std::lock_guard hold(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }
  // Calls held right now.
  int held() const {
    std::lock_guard hold(mutex_);
    return held_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string next_;
  bool released_ = false;
  int held_ = 0;
};

}  // namespace mirbex::channel::testing
