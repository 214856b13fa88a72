#pragma once
// Listings of one folder seen from outside, for tests that count the work a
// check does: an inotify watch of the folder's own reads. A listing reads
// the folder; making, linking, renaming or looking up its entries does not.
//
//   FolderListings seen(data);
//   ...                                 // what must not list `data`
//   EXPECT_EQ(seen.take(), 0);

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

namespace mirbex::common::testing {

class FolderListings {
 public:
  explicit FolderListings(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_ACCESS | IN_ONLYDIR);
  }
  ~FolderListings() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderListings(const FolderListings&) = delete;
  FolderListings& operator=(const FolderListings&) = delete;

  bool watching() const { return fd_ >= 0 && watch_ >= 0; }

  // Reads of the folder itself since the last call (consecutive ones the
  // kernel merges count once, so any listing counts at least one).
  int take() {
    int reads = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const auto n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return reads;
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->wd == watch_ && event->len == 0 && (event->mask & IN_ACCESS) != 0) ++reads;
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  int fd_ = -1;
  int watch_ = -1;
};

}  // namespace mirbex::common::testing
