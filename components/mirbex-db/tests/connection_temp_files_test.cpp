// What a connection keeps aside while it writes (the journal of the
// savepoint that grouped writes open for each work, temporary tables) stays
// in memory: a large group no longer creates, fills and deletes a file in
// the temporary folder at each commit.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <string>

#include "mirbex/db/connection.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using testing::TempDir;

// Files created in `folder` while the watch lives.
class CreatedFiles {
 public:
  explicit CreatedFiles(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watch_(fd_ < 0 ? -1 : ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE)) {}
  ~CreatedFiles() {
    if (fd_ >= 0) ::close(fd_);
  }
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;

  bool watching() const { return watch_ >= 0; }
  // The events read so far (each one a file created).
  int count() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) return created_;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        ++created_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  int watch_;
  int created_ = 0;
};

TEST(ConnectionTempFiles, ASavepointOverManyPagesWritesNoTemporaryFile) {
  const TempDir dir("mirbex-db-temp");
  const auto temp = dir.path / "tmp";
  std::filesystem::create_directories(temp);
  // SQLite's own temporary folder for this process (looked at first).
  sqlite3_temp_directory = sqlite3_mprintf("%s", temp.c_str());
  auto opened = Connection::open(ConnectOptions{.path = dir.path / "t.db"});
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& c = *opened;
  ASSERT_TRUE(c.execute_script(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO t (id, body) SELECT i, printf('%.*c', 1000, 'x') FROM n;"));
  CreatedFiles created(temp);
  ASSERT_TRUE(created.watching());
  // Each work of a group runs in a savepoint: the pages it changes are kept
  // aside until it is released (here about 2 MB of them).
  ASSERT_TRUE(c.execute_script(
      "BEGIN; SAVEPOINT work; UPDATE t SET body = printf('%.*c', 1000, 'y'); RELEASE work; COMMIT;"));
  EXPECT_EQ(created.count(), 0);
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = nullptr;
}

}  // namespace
}  // namespace mirbex::db
