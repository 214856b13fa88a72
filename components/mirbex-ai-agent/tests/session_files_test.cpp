// The built-in engine's session folder: ids, removal beside the engine's own
// index writers, the start-up sweep against a real database, and the history
// clean-up before a resume.

#include "mirbex/ai_agent/session_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "db_fixture.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/engine_agent/session.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
namespace fs = std::filesystem;
namespace cb = engine_types::content_block;
using engine_agent::SessionIndex;
using engine_agent::SessionManager;

// Binary mode keeps the text byte for byte. An existing file is truncated, so a second write to
// index.json replaces the first. The folder must already exist, since the stream does not create
// it.
void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string, so a missing index shows up as a failed
// comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An index as the engine writes it, every member present.
std::string index_of(std::initializer_list<const char*> ids) {
  // Each entry gets the same model, summary and count, and only the id differs. The count of 3 is
  // checked again after a removal.
  SessionIndex index;
  for (const char* id : ids) {
    engine_agent::SessionMeta meta;
    meta.id = id;
    meta.model = "m";
    meta.summary = "s";
    meta.message_count = 3;
    index.sessions.push_back(meta);
  }
  return common::record::write_text(index);
}

TEST(SessionFiles, FileNamesToSessionIds) {
  // The date is matched by its shape and not against a calendar: 9999-99-99 passes, while a
  // one-digit month or a letter does not. The id is all that stands between the underscore after
  // the date and the final ".json", so "2025-01-02_a_b.json" gives "a_b", and an empty id gives
  // none.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"2025-01-02_abc.json", "abc"},        {"9999-99-99_x.json", "x"},
      {"2025-01-02_a_b.json", "a_b"},        {"2025-01-02_.json", std::nullopt},
      {"index.json", std::nullopt},          {"2025-1-02_abc.json", std::nullopt},
      {"2025-01-02-abc.json", std::nullopt}, {"2025-01-02_abc.json.tmp.1.2", std::nullopt},
      {"abcd-01-02_x.json", std::nullopt},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(session_id_of_file(name), id) << name;
}

TEST(SessionFiles, IdsComeFromFilesAndIndex) {
  common::testing::TempDir dir;
  // A folder that does not exist counts as one without sessions and is not an error.
  EXPECT_EQ(session_ids(dir.path / "missing").value(), std::set<std::string>{});
  write(dir.path / "2025-01-02_c1.json", "{}");
  write(dir.path / "2025-02-03_c1.json", "{}");
  write(dir.path / "2025-02-03_c3.json", "{}");
  write(dir.path / "notes.txt", "");
  write(dir.path / ".2025-02-03_c4.json.journal", "");  // a journal is not a session file
  // c3 has only a file, c2 only an index entry, and c1 has two files and an entry. The result is
  // the union, with each id once.
  write(dir.path / "index.json", index_of({"c1", "c2"}));
  EXPECT_EQ(session_ids(dir.path).value(), (std::set<std::string>{"c1", "c2", "c3"}));

  // An unreadable index fails the whole call, although the session files are still there to be
  // listed. A caller therefore never takes a partial set for the full one.
  write(dir.path / "index.json", "{not json");
  EXPECT_FALSE(session_ids(dir.path));
}

TEST(SessionFiles, RemovingASessionKeepsTheOthersWhole) {
  common::testing::TempDir dir;
  write(dir.path / "2025-01-02_c1.json", "{}");
  // One session can have files under several dates. Removal goes by id, so both c1 files must go.
  write(dir.path / "2025-02-03_c1.json", "{}");
  write(dir.path / "2025-02-03_c2.json", "{}");
  // The journals of the engine's saves go with their sessions.
  write(dir.path / ".2025-02-03_c1.json.journal", "");
  write(dir.path / ".2025-02-03_c2.json.journal", "");
  write(dir.path / "index.json", index_of({"c1", "c2"}));
  ASSERT_TRUE(remove_session(dir.path, "c1"));
  EXPECT_FALSE(fs::exists(dir.path / "2025-01-02_c1.json"));
  EXPECT_FALSE(fs::exists(dir.path / "2025-02-03_c1.json"));
  EXPECT_FALSE(fs::exists(dir.path / ".2025-02-03_c1.json.journal"));
  EXPECT_TRUE(fs::exists(dir.path / "2025-02-03_c2.json"));
  EXPECT_TRUE(fs::exists(dir.path / ".2025-02-03_c2.json.journal"));
  // The remaining entry is what the engine's reader requires, member for
  // member, and the engine still loads the session.
  auto index = SessionManager::load_index(dir.path);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->sessions.size(), 1u);
  EXPECT_EQ(index->sessions[0].id, "c2");
  // The 3 comes from index_of, so the surviving entry kept its members when the index was
  // rewritten.
  EXPECT_EQ(index->sessions[0].message_count, 3u);
  // The text is compared byte for byte with a one-entry index in indented form, so member order
  // and white space count too.
  EXPECT_EQ(read(dir.path / "index.json"), common::json::indent_compact(index_of({"c2"})));
  for (const auto& entry : fs::directory_iterator(dir.path))
    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
}

TEST(SessionFiles, RemovingAnUnknownSessionLeavesTheIndexAlone) {
  common::testing::TempDir dir;
  // Removing from a folder that does not exist succeeds, as there is nothing to remove.
  EXPECT_TRUE(remove_session(dir.path / "missing", "c1"));
  write(dir.path / "index.json", index_of({"c2"}));
  struct stat before {};
  ASSERT_EQ(::stat((dir.path / "index.json").c_str(), &before), 0);
  EXPECT_TRUE(remove_session(dir.path, "c1"));
  struct stat after {};
  ASSERT_EQ(::stat((dir.path / "index.json").c_str(), &after), 0);
  // Replacing a file by renaming another over it changes the inode number. The same number before
  // and after shows that the index was not replaced when the id was not in it.
  EXPECT_EQ(before.st_ino, after.st_ino);

  write(dir.path / "2025-01-02_c1.json", "{}");
  write(dir.path / "index.json", "[broken");
  // The call fails on the broken index, yet the session file is gone. A failure here does not mean
  // that nothing was removed.
  EXPECT_FALSE(remove_session(dir.path, "c1"));
  EXPECT_FALSE(fs::exists(dir.path / "2025-01-02_c1.json"));
}

// The engine saving new sessions while sessions are removed: every session
// created and not removed stays in the index.
TEST(SessionFiles, RemovalAndEngineSavesNeverLoseEntries) {
  common::testing::TempDir dir;
  SessionManager store(dir.path, std::numeric_limits<std::uint64_t>::max());
  // The old sessions are all saved before the thread starts, so each removal below has a session
  // to find.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.create("p", "m", "/", "old" + std::to_string(i)));
  // This thread adds index entries while the main thread takes others out. If either side wrote
  // back an index it had read too early, a new entry would vanish or an old one would return.
  std::thread creator([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.create("p", "m", "/", "new" + std::to_string(i)));
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(remove_session(dir.path, "old" + std::to_string(i)));
  // The checks below need all twenty new sessions saved, so the thread has to finish first.
  creator.join();
  std::set<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.insert("new" + std::to_string(i));
  EXPECT_EQ(session_ids(dir.path).value(), expected);
  auto index = SessionManager::load_index(dir.path);
  ASSERT_TRUE(index);
  // session_ids merges files and index into a set, which would hide an entry missing from the
  // index or listed twice. The entry count of the index alone shows both.
  EXPECT_EQ(index->sessions.size(), 20u);
}

TEST(SessionFiles, SweepRemovesSessionsOfDeletedConversations) {
  ai_agent::testing::TestDatabase db;
  db.add_conversation("alive");
  auto repo = std::make_shared<db::SqliteConversationRepository>(*db.database);
  const auto folder = mirbex_session_directory(db.dir.path);
  // The session folder has not been created yet, and the sweep reports 0 removals, not an error.
  EXPECT_EQ(common::testing::run_to_end(remove_sessions_of_deleted_conversations(folder, repo)).value(), 0u);

  fs::create_directories(folder);
  write(folder / "2025-01-02_alive.json", "{}");
  write(folder / "2025-01-02_gone.json", "{}");
  // "gone" has a file and an entry, "gone2" only an entry. The sweep counts sessions and not
  // files, so the result is 2.
  write(folder / "index.json", index_of({"alive", "gone", "gone2"}));
  EXPECT_EQ(common::testing::run_to_end(remove_sessions_of_deleted_conversations(folder, repo)).value(), 2u);
  EXPECT_EQ(session_ids(folder).value(), std::set<std::string>{"alive"});
}

engine_types::Message assistant(std::vector<engine_types::ContentBlock> blocks) {
  return engine_types::Message{engine_types::Role::Assistant, std::move(blocks), std::nullopt};
}

TEST(SessionFiles, SanitizingDropsOnlyBlankUnansweredToolCalls) {
  // No message in the history holds a result for t1, while t0 is answered by the message right
  // after its call.
  const cb::ToolUse use{"t1", "Read", Json::object(), std::nullopt};
  const cb::ToolUse answered_use{"t0", "Read", Json::object(), std::nullopt};
  std::vector<engine_types::Message> history = {
      engine_types::Message{engine_types::Role::User, {cb::Text{"hi"}}, std::nullopt},
      assistant({answered_use}),
      engine_types::Message{engine_types::Role::User, {cb::ToolResult{"t0", "ok", false}}, std::nullopt},
      assistant({cb::Text{" \n\u3000"}, cb::Thinking{"hm", std::nullopt}, use}),
      assistant({cb::Text{"I will read it"}, use}),
      assistant({}),
  };
  // Only the message at index 3 goes: its text is blank, with U+3000 counted as a blank, its
  // thinking does not count as text, and its call has no result. The next one stays because of its
  // visible text, and the last because it holds no call at all.
  EXPECT_EQ(sanitize_session_messages(history), 1u);
  ASSERT_EQ(history.size(), 5u);
  // After the removal the former index 4 has moved up to 3, with its unanswered call still in
  // place.
  EXPECT_EQ(history[3], assistant({cb::Text{"I will read it"}, use}));
  std::vector<engine_types::Message> empty;
  EXPECT_EQ(sanitize_session_messages(empty), 0u);
}

}  // namespace
