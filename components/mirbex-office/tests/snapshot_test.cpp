// The preview history store: folder names, labels, trimming to 50 and saves
// of one target that overlap.

#include "mirbex/office/snapshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace office_snapshot_test {

using namespace mirbex::office;
namespace fs = std::filesystem;
using mirbex::common::PreviewContentType;
using mirbex::common::testing::run_to_end;

// The hashes are pinned because they name folders on disk: a change in the fields hashed, their
// order or their form would leave histories already saved under names no longer looked up.
TEST(SnapshotTargetDir, NamedBySha1OfTheSevenFields) {
  SnapshotService store("/data");
  PreviewHistoryTargetDto word;
  word.content_type = PreviewContentType::Word;
  EXPECT_EQ(store.target_dir(word),
            fs::path("/data/preview-history/09945ab9bb47da176320f84908d6151e093498b7"));
  PreviewHistoryTargetDto ppt;
  ppt.content_type = PreviewContentType::Ppt;
  ppt.file_path = "/tmp/a.pptx";
  const auto dir = store.target_dir(ppt);
  EXPECT_EQ(dir.filename(), "488b84c50adc7cdc99a3dd74027ca8c76c3cdfe7");
  // An empty workspace hashes like an absent one, while a title makes another target.
  auto empty_workspace = ppt;
  empty_workspace.workspace = "";
  EXPECT_EQ(store.target_dir(empty_workspace), dir);
  auto titled = ppt;
  titled.title = "t";
  EXPECT_NE(store.target_dir(titled), dir);
}

TEST(SnapshotLabel, UtcMinutes) {
  EXPECT_EQ(format_label(1734278400000), "2024-12-15 16:00");
  EXPECT_EQ(format_label(951782400000), "2000-02-29 00:00");
  EXPECT_EQ(format_label(0), "1970-01-01 00:00");
  // This is the last millisecond of a leap day: seconds are cut off, not rounded up into March.
  EXPECT_EQ(format_label(1709251199999), "2024-02-29 23:59");
  EXPECT_EQ(random_hex().size(), 8u);
}

TEST(SnapshotStore, KeepsTheNewestFiftyWithTheirFiles) {
  mirbex::common::testing::TempDir tmp("office-snapshots");
  SnapshotService store(tmp.path);
  PreviewHistoryTargetDto target;
  target.content_type = PreviewContentType::Markdown;
  const auto dir = store.target_dir(target);
  // An index of 60 entries written by hand, their files beside it.
  fs::create_directories(dir);
  // Listed oldest first, with times 1000 to 1059, so trimming to 50 drops old-0 to old-9 and their
  // files.
  std::vector<PreviewSnapshotInfoDto> entries;
  for (int i = 0; i < 60; ++i) {
    PreviewSnapshotInfoDto e;
    e.id = "old-" + std::to_string(i);
    e.created_at = 1000 + i;
    e.label = format_label(e.created_at);
    entries.push_back(e);
    std::ofstream(dir / (e.id + ".md")) << "x";
  }
  ASSERT_TRUE(SnapshotService::trim_and_write_index(dir, entries).has_value());
  EXPECT_EQ(SnapshotService::read_index(dir).size(), 50u);
  EXPECT_FALSE(fs::exists(dir / "old-9.md"));
  EXPECT_TRUE(fs::exists(dir / "old-10.md"));

  // The index is full at 50, so this save makes 51 and pushes out old-10, the oldest left,
  // together with its file.
  auto saved = run_to_end(store.save(target, "new"));
  ASSERT_TRUE(saved.has_value());
  auto listed = run_to_end(store.list(target));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 50u);
  EXPECT_EQ(listed->front().id, "old-11");
  // The new entry stands last and equals in every compared field what save returned.
  EXPECT_EQ(listed->back(), *saved);
  EXPECT_FALSE(fs::exists(dir / "old-10.md"));
}

TEST(SnapshotStore, OverlappingSavesOfOneTargetKeepEveryEntry) {
  mirbex::common::testing::TempDir tmp("office-snapshots");
  SnapshotService store(tmp.path);
  PreviewHistoryTargetDto target;
  target.content_type = PreviewContentType::Code;
  boost::asio::io_context io;
  // Each save reads the index, adds its entry and writes it back. If two interleaved between
  // reading and writing, the later write would lose the other's entry. Twenty stays below the
  // limit of 50, so trimming cannot account for a missing one.
  for (int i = 0; i < 20; ++i)
    boost::asio::co_spawn(io, store.save(target, std::to_string(i)), boost::asio::detached);
  io.run();
  // The saves were detached and their results dropped, so a failed one shows up as a lower count
  // here.
  auto listed = run_to_end(store.list(target));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 20u);
}

TEST(SnapshotStore, MissingAndBadIndexes) {
  mirbex::common::testing::TempDir tmp("office-snapshots");
  SnapshotService store(tmp.path);
  PreviewHistoryTargetDto target;
  target.content_type = PreviewContentType::Url;
  // A target never saved has no index yet, which is an empty history and not an error.
  auto none = run_to_end(store.list(target));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto saved = run_to_end(store.save(target, "a"));
  ASSERT_TRUE(saved.has_value());
  // The index still names the snapshot, but its content is gone: the call succeeds with an empty
  // optional.
  fs::remove(store.target_dir(target) / (saved->id + ".md"));
  auto gone = run_to_end(store.get_content(target, saved->id));
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // Well-formed JSON whose id is a number instead of a string: it parses, but does not fit an
  // entry, and is reported as a Json error rather than as an empty history.
  std::ofstream(store.target_dir(target) / "index.json") << "[{\"id\":1}]";
  auto bad = run_to_end(store.list(target));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, OfficeError::Kind::Json);
}

}  // namespace office_snapshot_test
