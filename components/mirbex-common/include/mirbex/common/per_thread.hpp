#pragma once
// Per-thread state (a scratch buffer, a cache, a hash context) that a thread
// makes on its first use and frees when it ends, for the paths of requests
// and log lines, in place of a `thread_local` object of a type with a
// destructor.
//
// The C++ runtime registers the destructor of such a `thread_local` at its
// first use on each thread, under the dynamic loader's lock; a dlopen() on
// any other thread holds that lock until the library and everything it
// brings are loaded (libcurl: several milliseconds). A server's first
// request on a worker, met by the first download or the first use of ICU on
// another thread, would wait for the whole load. A PerThread registers
// nothing with the loader: the object is made at the thread's first get()
// and deleted by a pthread key's destructor when the thread ends.
//
//   namespace { constinit common::PerThread<std::string> scratch; }  // one per use, namespace scope
//   std::string& buffer = scratch.get();
//
// T is default-constructible. The objects of threads still running when the
// process exits are not destroyed (its memory goes with it).

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace mirbex::common {

template <class T>
class PerThread {
 public:
  constexpr PerThread() noexcept = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // This thread's object, made now when it has none.
  T& get() {
    std::call_once(key_made_, [this] {
      if (::pthread_key_create(&key_, &destroy) != 0) {
        std::fputs("no pthread key is left for per-thread state\n", stderr);
        std::abort();
      }
    });
    if (void* held = ::pthread_getspecific(key_)) return *static_cast<T*>(held);
    auto made = std::make_unique<T>();
    if (::pthread_setspecific(key_, made.get()) != 0) {
      std::fputs("per-thread state could not be kept\n", stderr);
      std::abort();
    }
    return *made.release();
  }

 private:
  static void destroy(void* object) noexcept { delete static_cast<T*>(object); }

  std::once_flag key_made_;
  pthread_key_t key_{};
};

}  // namespace mirbex::common
