#pragma once
// A stand-in for another process that holds the database's WAL index locks
// (as a backup tool or a second program on the same file would).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "mirbex/common/testing/wait.hpp"

namespace mirbex::app::testing::e2e {

// Another process holding the read marks of the database's WAL index (the
// locks one of which every reader must take): every read of the server's
// store fails once SQLite's own waits are out, and writes with it, until the
// value goes. (Nothing of this process may open the database meanwhile:
// closing any descriptor of the index would let these locks go.)
class HeldReadMarks {
 public:
  explicit HeldReadMarks(const std::filesystem::path& db)
      : fd_(::open((db.string() + "-shm").c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("the WAL index could not be opened");
    // The index's locks begin at byte 120; the read marks are its fourth to
    // eighth.
    struct flock marks {};
    marks.l_type = F_WRLCK;
    marks.l_whence = SEEK_SET;
    marks.l_start = 123;
    marks.l_len = 5;
    // Taken between the server's own reads (each holds a mark a moment).
    const bool taken = mirbex::common::testing::wait_until([&] { return ::fcntl(fd_, F_SETLK, &marks) == 0; },
                                                           std::chrono::seconds(60));
    if (!taken) throw std::runtime_error("the WAL index's read marks could not be taken");
  }
  ~HeldReadMarks() { ::close(fd_); }
  HeldReadMarks(const HeldReadMarks&) = delete;
  HeldReadMarks& operator=(const HeldReadMarks&) = delete;

 private:
  int fd_;
};

}  // namespace mirbex::app::testing::e2e
