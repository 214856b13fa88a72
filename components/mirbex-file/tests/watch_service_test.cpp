// Office watches on real folders under small caps: a tree past a watch's cap
// is watched nearest folders first, the shared allowance refuses a start
// that finds none left, and a stop gives its watches back at once. Owners:
// events carry them, and a stop by someone else leaves a watch running.

#include "mirbex/file/watch_service.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace watch_service_test {

namespace fs = std::filesystem;
using mirbex::file::FileError;
using mirbex::file::FileWatchService;
using mirbex::file::OfficeWatchCaps;

class Recorder final : public mirbex::realtime::EventBroadcaster {
 public:
  void broadcast(mirbex::api_types::WebSocketMessage message) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(message));
  }
  std::vector<mirbex::api_types::WebSocketMessage> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<mirbex::api_types::WebSocketMessage> events;
};

// `root` with `count` folders one level below it, each with a folder below.
void make_tree(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) fs::create_directories(root / ("d" + std::to_string(i)) / "deeper");
}

class OfficeWatchCapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path);
    auto spawn = [this](boost::asio::awaitable<void> task, std::string name) {
      return group.spawn(std::move(task), std::move(name));
    };
    auto made = FileWatchService::create(recorder, spawn, OfficeWatchCaps{4, 6});
    ASSERT_TRUE(made);
    service = *made;
  }
  void TearDown() override {
    service.reset();
    rt.block_on(group.shutdown(std::chrono::seconds(60)));
  }
  mirbex::file::FileResult<void> start(const std::string& owner, const fs::path& folder) {
    return rt.block_on(service->start_office_watch(owner, folder.string()));
  }
  void stop(const std::string& owner, const fs::path& folder) {
    ASSERT_TRUE(rt.block_on(service->stop_office_watch(owner, folder.string())));
  }
  // The owners of the "fileAdded" events for `path` seen so far.
  std::vector<std::string> owners_of(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& e : recorder->copy())
      if (e.name == "workspaceOfficeWatch.fileAdded" && e.data.value("file_path", "") == path.string())
        out.push_back(e.owner_id.value_or("(none)"));
    return out;
  }

  mirbex::common::testing::TempDir tmp{"mirbex-office-watch-caps"};
  fs::path base;
  mirbex::common::async::Runtime rt{2};
  mirbex::common::async::TaskGroup group{rt.executor(), "office-watch-test"};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FileWatchService> service;
};

TEST_F(OfficeWatchCapsTest, ATreePastTheCapsIsWatchedNearestFirstAndTheRestRefused) {
  const auto a = base / "a";
  const auto b = base / "b";
  const auto c = base / "c";
  make_tree(a, 3);  // 7 folders
  make_tree(b, 3);
  make_tree(c, 1);

  // A's root and its three nearest folders, the deeper ones left out.
  ASSERT_TRUE(start("alice", a));
  EXPECT_EQ(service->office_folders_watched(), 4u);
  const auto near = a / "d2" / "near.docx";
  std::ofstream(near) << "x";
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return !owners_of(near).empty(); }));
  EXPECT_EQ(owners_of(near), std::vector<std::string>{"alice"});

  // B gets what is left of the shared allowance; C none at all.
  ASSERT_TRUE(start("bob", b));
  EXPECT_EQ(service->office_folders_watched(), 6u);
  const auto refused = start("carol", c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileError::Kind::BadRequest);
  EXPECT_NE(refused.error().text().find("too many folders are watched"), std::string::npos)
      << refused.error().text();

  // A second owner of A shares its watch: nothing more is drawn.
  ASSERT_TRUE(start("bob", a));
  EXPECT_EQ(service->office_folders_watched(), 6u);
  // Carol's stop of a watch she does not hold changes nothing; the owners'
  // stops end A and give its watches back at once.
  stop("carol", a);
  EXPECT_EQ(service->office_folders_watched(), 6u);
  stop("alice", a);
  EXPECT_EQ(service->office_folders_watched(), 6u);
  stop("bob", a);
  EXPECT_EQ(service->office_folders_watched(), 2u);
  ASSERT_TRUE(start("carol", c));
  EXPECT_EQ(service->office_folders_watched(), 5u);  // c: its root and two below
}

}  // namespace watch_service_test

namespace watch_service_test {
namespace {

// Holds the process's limit of open files at none left while it lives.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit none = before_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit before_{};
};

}  // namespace

// No inotify instance to be had: a watch, and an office watch, is refused
// as a request this machine cannot serve now, naming why.
TEST_F(OfficeWatchCapsTest, AWatchWithoutAnInotifyInstanceIsUnavailableNamingWhy) {
  const auto folder = base / "ws";
  fs::create_directories(folder);
  const std::string why = "no file descriptor is left for the process (Too many open files)";
  {
    const NoDescriptorLeft held;
    const auto office = start("alice", folder);
    ASSERT_FALSE(office.has_value());
    EXPECT_EQ(office.error().kind, FileError::Kind::Unavailable);
    EXPECT_EQ(office.error().text(), "failed to create office watcher: " + why);
  }
  auto spawn = [this](boost::asio::awaitable<void> task, std::string name) {
    return group.spawn(std::move(task), std::move(name));
  };
  std::optional<std::shared_ptr<FileWatchService>> unwatched;
  {
    const NoDescriptorLeft held;
    auto made = FileWatchService::create(recorder, spawn, OfficeWatchCaps{4, 6});
    if (made) unwatched = *made;
  }
  ASSERT_TRUE(unwatched.has_value());
  const auto watched = rt.block_on((*unwatched)->start_watch("alice", folder.string()));
  ASSERT_FALSE(watched.has_value());
  EXPECT_EQ(watched.error().kind, FileError::Kind::Unavailable);
  EXPECT_EQ(watched.error().text(), "failed to watch " + folder.string() + ": " + why);
  EXPECT_TRUE(start("alice", folder).has_value());
}

}  // namespace watch_service_test
