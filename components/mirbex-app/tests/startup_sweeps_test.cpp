// The start-up sweeps over a real database: engine sessions and skill links
// of deleted conversations go, those of living ones stay.

#include "services/startup_sweeps.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mirbex/ai_agent/session_files.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/engine_agent/session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace sweeps_test {

// Runs the two start-up sweeps against a real SQLite file in a temporary folder whose only
// conversation is "alive". Each test lays out entries named after conversation ids, drives a sweep
// with block_on, then checks the count it returns and what is left on disk. No conversation is
// ever deleted here: an id without a row, such as "gone", is what the sweeps take for a deleted
// one.
class SweepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = mirbex::db::init_database_staged(tmp_.path / "mirbex-backend.db");
    ASSERT_TRUE(db.has_value());
    db_ = std::make_unique<mirbex::db::Database>(std::move(*db));
    ASSERT_TRUE(
        db_->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
                     "('u1', 'one', '', 1, 1)"));
    repo_ = std::make_shared<mirbex::db::SqliteConversationRepository>(*db_);
    mirbex::db::ConversationRow row;
    row.id = "alive";
    row.user_id = "u1";
    row.name = "n";
    row.extra = "{}";
    row.status = mirbex::common::ConversationStatus::Pending;
    auto created = rt_.block_on(repo_->create(row));
    ASSERT_TRUE(created.has_value());
  }
  void TearDown() override { db_->close(); }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    // The empty braces are the end-of-stream iterator, so the whole file is read; a file that
    // cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Sets the entry's own modification time (a link's, not its target's).
  static void age(const fs::path& path, std::chrono::seconds by) {
    // Dropping the fraction can make an entry up to a second older than asked, which the test can
    // bear because its ages lie at least 60 s from the cutoff.
    const auto when = std::chrono::system_clock::now() - by;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timeval times[2] = {{secs, 0}, {secs, 0}};
    ::lutimes(path.c_str(), times);
  }

  // Members are destroyed in reverse order, so repo_ goes before the database it was built on, and
  // the folder outlasts both.
  mirbex::common::testing::TempDir tmp_{"mirbex-sweeps"};
  mirbex::common::async::Runtime rt_{2};
  std::unique_ptr<mirbex::db::Database> db_;
  std::shared_ptr<mirbex::db::SqliteConversationRepository> repo_;
};

TEST_F(SweepsTest, EngineSessionsOfDeletedConversationsAreRemoved) {
  const auto dir = mirbex::ai_agent::mirbex_session_directory(tmp_.path);
  // Nothing has been written for the sweep yet: that counts as zero removals, not as an error.
  EXPECT_EQ(rt_.block_on(mirbex::ai_agent::remove_sessions_of_deleted_conversations(dir, repo_)).value(), 0u);
  write(dir / "2026-01-01_gone.json", "{}");
  write(dir / "2026-01-02_gone.json", "{}");
  write(dir / "2026-01-01_alive.json", "{}");
  write(dir / "notes.txt", "x");
  // Entries as the engine writes them: the ones kept are written back whole,
  // so the engine can still read the index.
  const auto entry = [](const char* id) {
    return fmt::format(
        R"({{"id":"{}","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z",)"
        R"("model":"m","summary":"s","message_count":2}})",
        id);
  };
  write(dir / "index.json",
        fmt::format(R"({{"sessions":[{},{},{}]}})", entry("gone"), entry("alive"), entry("only-indexed")));
  const auto removed = rt_.block_on(mirbex::ai_agent::remove_sessions_of_deleted_conversations(dir, repo_));
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  // Two files go and two index entries go ("gone" and "only-indexed"), yet the count is 2, so the
  // two kinds are not added up.
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(dir / "2026-01-01_gone.json"));
  EXPECT_FALSE(fs::exists(dir / "2026-01-02_gone.json"));
  EXPECT_TRUE(fs::exists(dir / "2026-01-01_alive.json"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  const auto index = mirbex::Json::parse(read(dir / "index.json"));
  // Compared as parsed JSON, so spacing and key order do not matter. "only-indexed" had no session
  // file, and its entry is dropped all the same.
  EXPECT_EQ(index, mirbex::Json::parse(fmt::format(R"({{"sessions":[{}]}})", entry("alive"))));
  ASSERT_TRUE(mirbex::engine_agent::SessionManager::load_index(dir));

  // An index that cannot be parsed makes the sweep report an error.
  write(dir / "index.json", "not json");
  const auto broken = rt_.block_on(mirbex::ai_agent::remove_sessions_of_deleted_conversations(dir, repo_));
  EXPECT_FALSE(broken.has_value());
}

TEST_F(SweepsTest, OldSkillLinksOfDeletedConversationsAreRemovedWithinTheLimits) {
  const auto root = mirbex::app::remote_skill_links_root(tmp_.path);
  const auto outside = tmp_.path / "outside";
  write(outside / "keep.txt", "x");
  for (const auto* name : {"alive", "gone-old", "gone-young", "gone-old-2", "gone-old-3"}) {
    fs::create_directories(root / name / "skill");
  }
  fs::create_directory_symlink(outside, root / "gone-link");
  write(root / "gone-file", "x");
  for (const auto* name : {"alive", "gone-old", "gone-old-2", "gone-old-3", "gone-link", "gone-file"}) {
    // Ageing comes after the "skill" folders are made, since creating an entry inside a folder
    // renews that folder's modification time.
    age(root / name, 660s);
  }
  age(root / "gone-young", 300s);
  const auto cutoff = fs::file_time_type::clock::now() - 600s;

  auto removed =
      rt_.block_on(mirbex::app::remove_orphaned_skill_links_within(tmp_.path, repo_, cutoff, 100, 2));
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, 2u);  // the first two in byte order: gone-link, gone-old
  // symlink_status looks at the link itself; a plain exists would follow it to "outside", which
  // must survive.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root / "gone-link")));
  EXPECT_FALSE(fs::exists(root / "gone-old"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(root / "gone-old-2"));

  removed =
      rt_.block_on(mirbex::app::remove_orphaned_skill_links_within(tmp_.path, repo_, cutoff, 100, 1000));
  ASSERT_TRUE(removed.has_value());
  // Left to remove are gone-old-2 and gone-old-3. "alive" has a row, gone-young is 300 s old
  // against a cutoff of 600 s, and gone-file is old enough but no folder or link.
  EXPECT_EQ(*removed, 2u);
  EXPECT_TRUE(fs::exists(root / "alive"));
  EXPECT_TRUE(fs::exists(root / "gone-young"));
  EXPECT_TRUE(fs::exists(root / "gone-file"));
}

}  // namespace sweeps_test
