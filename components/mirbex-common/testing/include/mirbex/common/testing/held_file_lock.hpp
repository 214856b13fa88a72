#pragma once
// For tests: another process that holds a write lock (fcntl) on a byte
// range of a file until the test lets it go, as a second program holding a
// database's locks does. A lock of this process would not do: POSIX record
// locks are the process's own, so SQLite in the same process never sees it.
//
//   // SQLite's WAL index locks: bytes 120 to 127 of the "-shm" file (the
//   // write lock alone: byte 120).
//   HeldFileLock held(dir / "x.db-shm", 120, 8);
//   ASSERT_TRUE(held.held());
//   ... the store refuses, or waits ...
//   held.release();  // the child lets go and is reaped
//
// The child is forked and only makes system calls (open, fcntl, read,
// write, _exit), so forking a test process with threads is safe.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace mirbex::common::testing {

class HeldFileLock {
 public:
  HeldFileLock(const std::filesystem::path& path, off_t offset, off_t length) {
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      close_both(to_child);
      return;
    }
    const std::string file = path.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = offset;
      lock.l_len = length;
      // Waits while the server holds a shared lock there for a moment.
      char word = fd >= 0 && ::fcntl(fd, F_SETLKW, &lock) == 0 ? '1' : '0';
      (void)!::write(from_child[1], &word, 1);
      // Until the test writes or goes away.
      while (::read(to_child[0], &word, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    if (pid_ < 0) {
      ::close(from_child[0]);
      release();
      return;
    }
    char word = '0';
    ssize_t got = 0;
    do {
      got = ::read(from_child[0], &word, 1);
    } while (got < 0 && errno == EINTR);
    ::close(from_child[0]);
    held_ = got == 1 && word == '1';
  }
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;
  ~HeldFileLock() { release(); }

  // Whether the child holds the lock.
  bool held() const { return held_; }

  // The child lets go of the lock and ends; reaped before this returns.
  void release() {
    if (to_child_ >= 0) {
      ::close(to_child_);
      to_child_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    held_ = false;
  }

 private:
  static void close_both(int (&fds)[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  bool held_ = false;
};

}  // namespace mirbex::common::testing
