#pragma once
// Holds the dynamic loader's lock the way a long dlopen() does (libcurl with
// everything it brings), for as long as a test wants: a thread opens a small
// library whose constructor, run under that lock, waits until release().
// What must not wait for a library being loaded elsewhere is then run, and
// its end awaited with a deadline:
//
//   LoaderLockHold held;                 // returns once the lock is held
//   auto answer = std::async(std::launch::async, [&] { return work(); });
//   const bool done = answer.wait_for(30s) == std::future_status::ready;
//   held.release();
//   EXPECT_TRUE(done);

#include <thread>

namespace mirbex::common::testing {

class LoaderLockHold {
 public:
  LoaderLockHold();
  ~LoaderLockHold();
  LoaderLockHold(const LoaderLockHold&) = delete;
  LoaderLockHold& operator=(const LoaderLockHold&) = delete;

  // Lets the load end and waits for it (the library is closed again, so a
  // later hold loads it anew).
  void release();

 private:
  int entered_read_ = -1;
  int entered_write_ = -1;
  int release_read_ = -1;
  int release_write_ = -1;
  std::thread loader_;
};

}  // namespace mirbex::common::testing
