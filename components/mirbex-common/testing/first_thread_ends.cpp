// A process whose first thread exits while a second one goes on: the second
// thread opens the FIFO its argument names and ends the process once the
// writer closes it (end of input). Meanwhile /proc shows the process as a
// zombie, the state of its first thread, with two threads.

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void* wait_for_the_writer(void* path) {
  const int fd = ::open(static_cast<const char*>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ::_exit(1);
  char byte = 0;
  while (::read(fd, &byte, 1) > 0) {
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, wait_for_the_writer, argv[1]) != 0) return 1;
  // The first thread alone ends here (not the process, as exit() would).
  ::syscall(SYS_exit, 0);
  return 1;
}
