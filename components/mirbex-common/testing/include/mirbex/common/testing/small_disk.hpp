#pragma once
// A small file system of its own (a tmpfs of a few bytes) mounted on a
// folder for one test, so that writes meet a full disk for real; unmounted
// when the value goes. Mounting needs root: without it (or where the kernel
// refuses) `mounted()` is false and the test skips what needs it. fill()
// takes the room left (to the last byte), so that the next write that needs
// room fails: it first makes the file system as small as what it holds
// (what a program wrote grows with the load of the machine: a database's
// log the checkpoints could not yet bring back), then takes the few bytes
// left with a file of its own, so that a roomy disk costs no memory to
// fill. unfill() gives the room back, at the size it was made with.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace mirbex::common::testing {

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)), bytes_(bytes) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }

  // True when no room is left once done. (A program writing there may free
  // some meanwhile, a file it removes: that is taken too, until none is
  // left at a look.)
  bool fill() const {
    shrink_to_what_it_holds();
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(64 * 1024, 'x');
    bool full = false;
    for (int round = 0; round < 1000 && !full; ++round) {
      // Smaller and smaller writes take what a larger one no longer fits.
      for (std::size_t size = chunk.size(); size > 0; size /= 2) {
        while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
      }
      struct statvfs st {};
      full = ::statvfs(folder_.c_str(), &st) == 0 && st.f_bavail == 0;
    }
    ::close(fd);
    return full;
  }
  void unfill() const {
    std::error_code ignored;
    std::filesystem::remove(filler(), ignored);
    if (mounted_) (void)resize(bytes_);
  }

 private:
  std::filesystem::path filler() const { return folder_ / ".filler"; }

  bool resize(std::size_t bytes) const {
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

  // The size made what it holds and two pages more. (A program writing
  // there meanwhile may have grown it past the size asked: the kernel then
  // refuses the size, and it is asked again.)
  void shrink_to_what_it_holds() const {
    if (!mounted_) return;
    for (int round = 0; round < 100; ++round) {
      struct statvfs st {};
      if (::statvfs(folder_.c_str(), &st) != 0) return;
      const std::size_t used = static_cast<std::size_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
      if (used + 2 * st.f_frsize >= bytes_ || resize(used + 2 * st.f_frsize)) return;
    }
  }

  std::filesystem::path folder_;
  std::size_t bytes_ = 0;
  bool mounted_ = false;
};

}  // namespace mirbex::common::testing
