// The switch of the library whose load holds the dynamic loader's lock
// (loader_lock.hpp): armed with two descriptors before that library is
// opened; its constructor then says it runs and waits to be released.

#include <unistd.h>

namespace {

int entered_fd = -1;
int release_fd = -1;

}  // namespace

extern "C" __attribute__((visibility("default"))) void mirbex_loader_gate_arm(int entered, int release) {
  entered_fd = entered;
  release_fd = release;
}

extern "C" __attribute__((visibility("default"))) void mirbex_loader_gate_hold() {
  if (entered_fd < 0 || release_fd < 0) return;
  const char byte = 1;
  (void)!::write(entered_fd, &byte, 1);
  char ignored = 0;
  while (::read(release_fd, &ignored, 1) < 0) {
  }
}
