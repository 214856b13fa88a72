// The file service's operations on a real folder: the absent-file rule, the
// read limit, text against bytes, the listing cache and the change events.

#include "mirbex/file/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/small_disk.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace service_test {

namespace fs = std::filesystem;
using mirbex::common::testing::run_to_end;
using mirbex::file::FileError;

// Stands in for the event bus: it stores what the service broadcasts so that a test can check it
// afterwards. The fixture and the service share one recorder.
class Recorder final : public mirbex::realtime::EventBroadcaster {
 public:
  // The lock covers a broadcast arriving on a thread other than the test's; tests take the same
  // mutex before they look at the events.
  void broadcast(mirbex::api_types::WebSocketMessage message) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(message));
  }
  std::mutex mutex;
  std::vector<mirbex::api_types::WebSocketMessage> events;
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical first, so the paths the tests build hold no links and can be compared as
    // exact text with what the service returns.
    root = fs::canonical(tmp.path) / "root";
    outside = fs::canonical(tmp.path) / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    // Only root is passed as an allowed root. The sibling folder outside is never one, so a call
    // can reach it only by naming it as the workspace.
    service = std::make_unique<mirbex::file::FileService>(recorder, mirbex::file::Roots{root});
  }
  // Declared first and so destroyed last, after the service that works inside it.
  mirbex::common::testing::TempDir tmp{"mirbex-file-service"};
  fs::path root, outside;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<mirbex::file::FileService> service;
};

TEST_F(Service, MissingFilesReadAsAbsentInsideTheRootsOnly) {
  // The result and the optional are two layers: value() shows that the call succeeded, and nullopt
  // inside it says there is no such file.
  EXPECT_EQ(run_to_end(service->read_file((root / "none.txt").string(), std::nullopt)).value(), std::nullopt);
  // A missing parent folder counts as absent too, not as an error.
  EXPECT_EQ(run_to_end(service->read_file((root / "no" / "none.txt").string(), std::nullopt)).value(),
            std::nullopt);
  // Just as absent as the two files above, but outside the root and with no workspace named, so
  // the answer is an error instead of nullopt.
  const auto refused = run_to_end(service->read_file((outside / "none.txt").string(), std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FileError::Kind::BadRequest);
  EXPECT_TRUE(refused.error().text().starts_with("cannot resolve path '")) << refused.error().text();
  // The workspace widens reads, never writes.
  std::ofstream(outside / "w.txt") << "ws";
  EXPECT_EQ(run_to_end(service->read_file((outside / "w.txt").string(), outside.string())).value(), "ws");
  EXPECT_EQ(run_to_end(service->write_file((outside / "w.txt").string(), "x", outside.string(), "u1")).error().kind,
            FileError::Kind::PathOutsideSandbox);
}

// A write that a full disk refuses is told as such (507, "The disk is
// full ..."), never as an internal error; the file keeps what it held.
TEST_F(Service, AWriteRefusedByAFullDiskSaysTheDiskIsFull) {
  const fs::path small = root / "small";
  mirbex::common::testing::SmallDisk disk(small, std::size_t{64} << 10);
  // Without the mount the write would land on the ordinary disk and succeed.
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small disk";
  std::ofstream(small / "kept.txt") << "kept";
  // 1 MiB of text against a disk of 64 KiB, sixteen times too much.
  const auto written = run_to_end(service->write_file(
      (small / "kept.txt").string(), std::string(std::size_t{1} << 20, 'x'), root.string(), "u1"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, FileError::Kind::StorageFull) << written.error().text();
  const auto reply = written.error().to_api_error();
  EXPECT_EQ(reply.status(), 507);
  EXPECT_EQ(reply.code(), "INSUFFICIENT_STORAGE");
  EXPECT_EQ(reply.public_message(), "The disk is full: no space left on the device.");
  std::ifstream in(small / "kept.txt");
  // A write that emptied the target before filling it would fail here.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

TEST_F(Service, TheReadLimitIsCheckedBeforeReading) {
  const auto big = root / "big.bin";
  { std::ofstream(big).put('\0'); }
  // The limit is 256 * 1024 * 1024 = 268435456 bytes, so one byte more gives the 268435457 in the
  // message.
  fs::resize_file(big, mirbex::file::kMaxReadBytes + 1);  // sparse: nothing is written
  const auto refused = run_to_end(service->read_file_buffer(big.string(), std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "file '" + big.string() + "' exceeds 256 MB limit (268435457 bytes)");
  // Exactly the limit is still read: the bound is inclusive.
  fs::resize_file(big, mirbex::file::kMaxReadBytes);
  const auto read = run_to_end(service->read_file_buffer(big.string(), std::nullopt));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value().size(), mirbex::file::kMaxReadBytes);
}

TEST_F(Service, InvalidUtf8FailsAsTextAndReadsAsBytes) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so the text read has to fail.
  std::ofstream(root / "bin") << std::string("\xff\xfe", 2);
  const auto text = run_to_end(service->read_file((root / "bin").string(), std::nullopt));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, FileError::Kind::Internal);
  EXPECT_EQ(run_to_end(service->read_file_buffer((root / "bin").string(), std::nullopt)).value(),
            std::string("\xff\xfe", 2));
}

TEST_F(Service, ListingsAreCachedUntilAWriteNamesTheWorkspace) {
  std::ofstream(root / "a.txt") << "a";
  EXPECT_EQ(run_to_end(service->list_workspace_files(root.string())).value().size(), 1u);
  std::ofstream(root / "b.txt") << "b";  // by another program: not seen
  EXPECT_EQ(run_to_end(service->list_workspace_files(root.string())).value().size(), 1u);
  ASSERT_TRUE(run_to_end(service->write_file((root / "c.txt").string(), "c", root.string(), "u1")).has_value());
  // The write named this workspace, so the folder is listed afresh: a.txt, c.txt and also b.txt,
  // which the cached listing had hidden.
  EXPECT_EQ(run_to_end(service->list_workspace_files(root.string())).value().size(), 3u);

  std::lock_guard lock(recorder->mutex);
  // Only write_file published; the listings and the two direct writes left no event.
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].name, "fileStream.contentUpdate");
  EXPECT_EQ(recorder->events[0].data["relative_path"], "c.txt");
  EXPECT_EQ(recorder->events[0].owner_id, "u1");  // the writer's clients only
}

TEST_F(Service, RemovingAFolderPublishesOneEventAndOtherWorkspacesKeepWholePaths) {
  fs::create_directories(root / "d" / "e");
  std::ofstream(root / "d" / "e" / "f.txt") << "f";
  // The workspace named here does not contain the folder, so the event carries the whole path
  // instead of a relative one.
  ASSERT_TRUE(run_to_end(service->remove_entry((root / "d").string(), "/elsewhere", "u1")).has_value());
  EXPECT_FALSE(fs::exists(root / "d"));
  std::lock_guard lock(recorder->mutex);
  // One event for d, none for the nested e or f.txt.
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].data["operation"], "delete");
  EXPECT_EQ(recorder->events[0].data["relative_path"], (root / "d").string());
  EXPECT_FALSE(recorder->events[0].data.contains("content"));
  EXPECT_EQ(recorder->events[0].owner_id, "u1");
}

TEST_F(Service, RenameRules) {
  std::ofstream(root / "a.txt") << "a";
  std::ofstream(root / "b.txt") << "b";
  EXPECT_EQ(run_to_end(service->rename_entry((root / "a.txt").string(), "b.txt")).error().text(),
            "target '" + (root / "b.txt").string() + "' already exists");
  // An empty name joined to the parent gives root plus "/", which is the existing folder itself.
  EXPECT_EQ(run_to_end(service->rename_entry((root / "a.txt").string(), "")).error().text(),
            "target '" + root.string() + "/' already exists");
  // Refused for the ".." in the text as given, although the path would normalise to the existing
  // a.txt.
  EXPECT_EQ(run_to_end(service->rename_entry((root / "x" / ".." / "a.txt").string(), "c.txt")).error().text(),
            "path '" + (root / "x" / ".." / "a.txt").string() + "' contains invalid traversal patterns");
  // Works because the refused renames above left a.txt in place; the result is the full new path,
  // not the bare name.
  EXPECT_EQ(run_to_end(service->rename_entry((root / "a.txt").string(), "c.txt")).value(),
            (root / "c.txt").string());
}

}  // namespace service_test
