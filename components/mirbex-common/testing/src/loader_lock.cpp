/*
 * Holds the dynamic loader's lock from a second thread until released. The constructor arms the
 * gate with two pipe ends, then a thread opens a library whose constructor reports on one pipe and
 * blocks on the other, inside dlopen(). Construction succeeds only once that report is read.
 * release() lets the thread finish, joins it, then disarms the gate.
 */
#include "mirbex/common/testing/loader_lock.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace mirbex::common::testing {

namespace {

using Arm = void (*)(int, int);

// The switch, opened once and kept (it holds nothing while unarmed).
Arm gate_arm() {
  static const Arm arm = [] {
    void* gate = ::dlopen(MIRBEX_LOADER_GATE_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (gate == nullptr) throw std::runtime_error(std::string("cannot open the loader gate: ") + ::dlerror());
    auto* found = reinterpret_cast<Arm>(::dlsym(gate, "mirbex_loader_gate_arm"));
    if (found == nullptr) throw std::runtime_error("the loader gate has no switch");
    return found;
  }();
  return arm;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

LoaderLockHold::LoaderLockHold() {
  const Arm arm = gate_arm();
  int entered_pipe[2] = {-1, -1};
  int release_pipe[2] = {-1, -1};
  if (::pipe2(entered_pipe, O_CLOEXEC) != 0 || ::pipe2(release_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipe for the loader gate");
  entered_read_ = entered_pipe[0];
  entered_write_ = entered_pipe[1];
  release_read_ = release_pipe[0];
  release_write_ = release_pipe[1];
  arm(entered_write_, release_read_);
  loader_ = std::thread([said = entered_write_] {
    void* gated = ::dlopen(MIRBEX_LOADER_GATED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (gated == nullptr) {
      const char failed = 0;  // its constructor never ran
      (void)!::write(said, &failed, 1);
      return;
    }
    ::dlclose(gated);
  });
  char byte = 0;
  while (::read(entered_read_, &byte, 1) < 0) {
  }
  if (byte != 1) {
    // No destructor runs for an object whose constructor throws, so the thread is joined and the
    // pipes closed here.
    release();
    throw std::runtime_error("the library that holds the loader's lock could not be opened");
  }
}

void LoaderLockHold::release() {
  // Negative after a first release, so the destructor's later call writes nothing.
  if (release_write_ >= 0) {
    const char byte = 1;
    (void)!::write(release_write_, &byte, 1);
  }
  // The thread still uses the pipes, so they close only after it ends.
  if (loader_.joinable()) loader_.join();
  gate_arm()(-1, -1);
  close_fd(entered_read_);
  close_fd(entered_write_);
  close_fd(release_read_);
  close_fd(release_write_);
}

LoaderLockHold::~LoaderLockHold() { release(); }

}  // namespace mirbex::common::testing
