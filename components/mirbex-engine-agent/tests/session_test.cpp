#include "mirbex/engine_agent/session.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace mirbex::engine_agent {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using engine_types::Message;
using engine_types::Role;
namespace cb = engine_types::content_block;

std::string session_test_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void session_test_write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

UtcTime session_test_time(std::string_view text) { return *common::parse_rfc3339(text); }

Message session_test_user(std::string text) { return Message{Role::User, {cb::Text{std::move(text)}}, {}}; }

std::size_t session_test_file_count(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename() != "index.json" ? 1 : 0;
  return n;
}

TEST(SessionStoreTest, FirstCreateMakesFolderFileAndIndex) {
  TempDir dir;
  const fs::path folder = dir.path / "a" / "sessions";
  SessionManager store(folder, 20);
  auto session = store.create("anthropic", "claude", "/work", "abc123");
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->id, "abc123");
  EXPECT_LE(session->created_at, session->updated_at);
  EXPECT_TRUE(session->messages.empty());
  EXPECT_TRUE(fs::exists(folder / session_file_name(*session)));

  auto index = SessionManager::load_index(folder);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->sessions.size(), 1u);
  EXPECT_EQ(index->sessions[0].summary, "");
  EXPECT_EQ(index->sessions[0].message_count, 0u);
  EXPECT_EQ(index->sessions[0].model, "claude");
}

TEST(SessionStoreTest, FilesAreWrittenInTheirExactForm) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  Session session{
      "4f09a2",
      session_test_time("2026-03-05T09:30:12Z"),
      session_test_time("2026-03-05T09:30:12.250Z"),
      "anthropic",
      "m",
      "/w",
      {1, 2, 0, 3},
      {Message{Role::User, {cb::Text{"hi \"you\""}}, session_test_time("2026-03-05T09:30:12.123456Z")}}};
  ASSERT_TRUE(store.save(session));
  ASSERT_TRUE(SessionManager::update_index(dir.path, session));
  EXPECT_EQ(session_test_read(dir.path / "2026-03-05_4f09a2.json"),
            "{\n"
            "  \"id\": \"4f09a2\",\n"
            "  \"created_at\": \"2026-03-05T09:30:12Z\",\n"
            "  \"updated_at\": \"2026-03-05T09:30:12.250Z\",\n"
            "  \"provider\": \"anthropic\",\n"
            "  \"model\": \"m\",\n"
            "  \"cwd\": \"/w\",\n"
            "  \"total_usage\": {\n"
            "    \"input_tokens\": 1,\n"
            "    \"output_tokens\": 2,\n"
            "    \"cache_creation_tokens\": 0,\n"
            "    \"cache_read_tokens\": 3\n"
            "  },\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": [\n"
            "        {\n"
            "          \"type\": \"text\",\n"
            "          \"text\": \"hi \\\"you\\\"\"\n"
            "        }\n"
            "      ],\n"
            "      \"timestamp\": \"2026-03-05T09:30:12.123456Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(session_test_read(dir.path / "index.json"),
            "{\n"
            "  \"sessions\": [\n"
            "    {\n"
            "      \"id\": \"4f09a2\",\n"
            "      \"created_at\": \"2026-03-05T09:30:12Z\",\n"
            "      \"updated_at\": \"2026-03-05T09:30:12.250Z\",\n"
            "      \"model\": \"m\",\n"
            "      \"summary\": \"hi \\\"you\\\"\",\n"
            "      \"message_count\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(SessionStoreTest, WrittenSessionReadsBackWhole) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  auto session = store.create("p", "m", "/cwd");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->id.size(), 6u);
  session->messages.push_back(session_test_user("do it"));
  session->messages.push_back(Message{Role::Assistant,
                                      {cb::Thinking{"hm", "sig"}, cb::Text{"ok"},
                                       cb::ToolUse{"t1", "Read", Json{{"file_path", "/a"}}, Json{{"k", 1}}}},
                                      UtcTime::now()});
  session->messages.push_back(Message{Role::User, {cb::ToolResult{"t1", "body", true}}, {}});
  session->total_usage = {10, 20, 30, 40};
  session->updated_at = UtcTime::now();
  ASSERT_TRUE(store.save(*session));
  ASSERT_TRUE(SessionManager::update_index(dir.path, *session));

  SessionManager reader(dir.path, 20);
  auto loaded = reader.load(session->id);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, *session);
  auto latest = reader.load("latest");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, *session);
}

TEST(SessionStoreTest, SummaryTakesTheFirstTextOfTheFirstUserMessage) {
  const std::string a80(80, 'a');
  const std::string a81(81, 'a');
  std::string u81;
  for (int i = 0; i < 81; ++i) u81 += "\xc3\xa4";  // ä
  struct Case {
    std::vector<Message> messages;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{session_test_user(a80)}, a80},
      {{session_test_user(a81)}, std::string(77, 'a') + "..."},
      {{session_test_user(u81)}, u81.substr(0, 77 * 2) + "..."},
      {{Message{Role::Assistant, {cb::Text{"no"}}, {}}, session_test_user("yes")}, "yes"},
      {{Message{Role::User, {cb::ToolResult{"t", "r", false}, cb::Text{"after"}}, {}}}, "after"},
      {{Message{Role::User, {cb::ToolResult{"t", "r", false}}, {}}, session_test_user("later")}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Session s;
    s.messages = c.messages;
    EXPECT_EQ(session_summary(s), c.summary);
  }
}

TEST(SessionStoreTest, SavingTwiceKeepsOneEntryInPlace) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  auto first = store.create("p", "m", "/w", "one");
  auto second = store.create("p", "m", "/w", "two");
  ASSERT_TRUE(first && second);
  first->messages.push_back(session_test_user("hello"));
  first->updated_at = session_test_time("2099-01-01T00:00:00Z");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(store.save(*first));
    ASSERT_TRUE(SessionManager::update_index(dir.path, *first));
  }
  auto index = SessionManager::load_index(dir.path);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->sessions.size(), 2u);
  EXPECT_EQ(index->sessions[0].id, "one");
  EXPECT_EQ(index->sessions[0].message_count, 1u);
  EXPECT_EQ(index->sessions[0].summary, "hello");
  EXPECT_EQ(index->sessions[0].updated_at, first->updated_at);
  // "latest" is the last entry: the session created last, not saved last.
  EXPECT_EQ(store.load("latest")->id, "two");
}

TEST(SessionStoreTest, CreatePrunesTheOldestBeyondTheLimit) {
  TempDir dir;
  SessionManager store(dir.path, 3);
  // Entries out of creation order: the pruned index is sorted by created_at.
  Session old_a{"c", session_test_time("2026-01-03T00:00:00Z"), session_test_time("2026-01-03T00:00:00Z")};
  Session old_b{"a", session_test_time("2026-01-01T00:00:00Z"), session_test_time("2026-01-01T00:00:00Z")};
  Session old_c{"b", session_test_time("2026-01-02T00:00:00Z"), session_test_time("2026-01-02T00:00:00Z")};
  for (const auto* s : {&old_a, &old_b, &old_c}) {
    ASSERT_TRUE(store.save(*s));
    ASSERT_TRUE(SessionManager::update_index(dir.path, *s));
  }
  auto unchanged = SessionManager::load_index(dir.path);
  auto fourth = store.create("p", "m", "/w", "d");
  ASSERT_TRUE(fourth);
  auto index = SessionManager::load_index(dir.path);
  ASSERT_TRUE(index);
  std::vector<std::string> ids;
  for (const auto& e : index->sessions) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_FALSE(fs::exists(dir.path / "2026-01-01_a.json"));
  EXPECT_TRUE(fs::exists(dir.path / "2026-01-02_b.json"));
  EXPECT_EQ(unchanged->sessions[0].id, "c");  // three sessions: nothing sorted or pruned

  SessionManager none(dir.path, 0);
  auto kept = none.create("p", "m", "/w", "e");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, "e");
  EXPECT_TRUE(SessionManager::load_index(dir.path)->sessions.empty());
  EXPECT_EQ(session_test_file_count(dir.path), 0u);
}

TEST(SessionStoreTest, IdsAreTakenLiterallyNeverAsPatterns) {
  TempDir dir;
  SessionManager store(dir.path, 1);
  ASSERT_TRUE(store.create("p", "m", "/w", "*"));
  auto other = store.create("p", "m", "/w", "keep");  // prunes "*"
  ASSERT_TRUE(other);
  EXPECT_TRUE(fs::exists(dir.path / session_file_name(*other)));
  auto loaded = store.load("keep");
  EXPECT_TRUE(loaded) << loaded.error().message;
}

// A session is matched by its whole id: the file of "a_b" (which also ends
// in "_b.json") is never the file of "b", neither to load nor to prune.
TEST(SessionStoreTest, FilesAreMatchedByTheWholeId) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  auto b = store.create("p", "m", "/w", "b");
  auto a_b = store.create("p", "m", "/w", "a_b");
  ASSERT_TRUE(b && a_b);
  fs::remove(dir.path / session_file_name(*b));
  EXPECT_EQ(store.load("b").error().message, "Session file not found for 'b'");
  ASSERT_TRUE(store.load("a_b"));
  EXPECT_EQ(store.load("a_b")->id, "a_b");

  // With room for one, "b" is pruned: "a_b" keeps its file.
  SessionManager one(dir.path, 2);
  ASSERT_TRUE(store.save(*b));
  auto newest = one.create("p", "m", "/w", "c");
  ASSERT_TRUE(newest);
  EXPECT_FALSE(fs::exists(dir.path / session_file_name(*b)));
  EXPECT_TRUE(fs::exists(dir.path / session_file_name(*a_b)));
  EXPECT_TRUE(one.load("a_b"));
}

TEST(SessionStoreTest, LoadFailures) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  EXPECT_EQ(store.load("latest").error().message, "No sessions found");
  auto s = store.create("p", "m", "/w", "abc");
  ASSERT_TRUE(s);
  EXPECT_EQ(store.load("LATEST").error().message, "Session 'LATEST' not found");
  EXPECT_EQ(store.create("p", "m", "/w", "abc").error().message, "Session ID 'abc' already exists");
  // A file without an entry cannot be loaded.
  session_test_write(dir.path / "2026-01-01_loose.json", "{}");
  EXPECT_EQ(store.load("loose").error().message, "Session 'loose' not found");
  fs::remove(dir.path / session_file_name(*s));
  EXPECT_EQ(store.load("abc").error().message, "Session file not found for 'abc'");
}

TEST(SessionStoreTest, BrokenOrMissingIndex) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  session_test_write(dir.path / "index.json", "{\"sessions\": [");
  // With an id: refused before anything is written.
  EXPECT_FALSE(store.create("p", "m", "/w", "given"));
  EXPECT_EQ(session_test_file_count(dir.path), 0u);
  // Without: the session file is written, the index update fails.
  EXPECT_FALSE(store.create("p", "m", "/w"));
  EXPECT_EQ(session_test_file_count(dir.path), 1u);
  EXPECT_EQ(session_test_read(dir.path / "index.json"), "{\"sessions\": [");

  // Not UTF-8: an empty index, replaced at the next update.
  session_test_write(dir.path / "index.json", "\xff\xfe");
  ASSERT_TRUE(store.create("p", "m", "/w", "fresh"));
  auto index = SessionManager::load_index(dir.path);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->sessions.size(), 1u);
  EXPECT_EQ(index->sessions[0].id, "fresh");
}

TEST(SessionStoreTest, ReadingSessionFiles) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  Session s{"x", session_test_time("2026-03-05T00:00:00Z"), session_test_time("2026-03-05T00:00:00Z")};
  ASSERT_TRUE(store.save(s));
  ASSERT_TRUE(SessionManager::update_index(dir.path, s));
  const fs::path file = dir.path / "2026-03-05_x.json";
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"x","created_at":"2026-03-05T09:00:00+02:00","updated_at":"2026-03-05T07:00:00Z","provider":"p",
          "model":"m","cwd":"/w","total_usage":{"input_tokens":1,"output_tokens":2},"messages":[],"extra":true})",
       true},
      {R"({"id":"x","created_at":"2026-03-05T07:00:00Z","updated_at":"2026-03-05T07:00:00Z","provider":"p",
          "model":"m","total_usage":{"input_tokens":1,"output_tokens":2},"messages":[]})",
       false},
      {R"({"id":"x","id":"y","created_at":"2026-03-05T07:00:00Z","updated_at":"2026-03-05T07:00:00Z","provider":"p",
          "model":"m","cwd":"/w","total_usage":{"input_tokens":1,"output_tokens":2},"messages":[]})",
       false},
  };
  for (const auto& c : cases) {
    session_test_write(file, c.text);
    auto loaded = store.load("x");
    ASSERT_EQ(loaded.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(loaded->created_at, session_test_time("2026-03-05T07:00:00Z"));
    EXPECT_EQ(loaded->total_usage.cache_read_tokens, 0u);
    ASSERT_TRUE(store.save(*loaded));
    EXPECT_NE(session_test_read(file).find("\"created_at\": \"2026-03-05T07:00:00Z\""), std::string::npos);
  }
  auto missing_cwd = store.load("x");
  ASSERT_FALSE(missing_cwd);
}

// Several engines share one folder and save from their own threads; each
// thread also saves its session several times while the others write.
// Both ways of saving: save() then update_index(), and the two files
// written together (prepare_save, write_prepared), as the engine saves.
void save_both_files(SessionManager& store, const Session& s, bool together) {
  if (together) {
    const auto written = SessionManager::write_prepared(store.prepare_save(s));
    ASSERT_TRUE(written.file) << written.file.error().message;
    ASSERT_TRUE(written.index) << written.index.error().message;
    return;
  }
  ASSERT_TRUE(store.save(s));
  ASSERT_TRUE(SessionManager::update_index(store.folder(), s));
}

class SessionSaveWays : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(SessionStoreTest, SessionSaveWays, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Together" : "OneByOne"; });

TEST_P(SessionSaveWays, ConcurrentSavesKeepEveryEntry) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kSaves = 20;
  std::vector<Session> sessions;
  for (int t = 0; t < kThreads; ++t) {
    sessions.push_back(Session{"s" + std::to_string(t), UtcTime::now(), UtcTime::now(), "p", "m", "/w"});
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SessionManager store(dir.path, 100);
      Session s = sessions[t];
      for (int i = 0; i < kSaves; ++i) {
        s.messages.push_back(session_test_user("message " + std::to_string(i)));
        save_both_files(store, s, GetParam());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto index = SessionManager::load_index(dir.path);
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_EQ(index->sessions.size(), static_cast<std::size_t>(kThreads));
  SessionManager store(dir.path, 100);
  for (const auto& meta : index->sessions) {
    EXPECT_EQ(meta.message_count, static_cast<std::uint64_t>(kSaves));
    auto loaded = store.load(meta.id);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->messages.size(), static_cast<std::size_t>(kSaves));
  }
  EXPECT_EQ(session_test_file_count(dir.path), static_cast<std::size_t>(kThreads));  // no temporary left
}

// Threads saving the same session: the file is always one whole version.
TEST_P(SessionSaveWays, ConcurrentSavesOfOneSessionLeaveAWholeFile) {
  TempDir dir;
  Session base{"same", UtcTime::now(), UtcTime::now(), "p", "m", "/w"};
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      SessionManager store(dir.path, 100);
      Session s = base;
      for (int i = 0; i < 15; ++i) {
        s.messages.push_back(session_test_user(std::string(200 * (t + 1), 'x')));
        save_both_files(store, s, GetParam());
        if (!store.load("same")) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  auto index = SessionManager::load_index(dir.path);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->sessions.size(), 1u);
}

// The two files written together are byte for byte what save() and
// update_index() write, and leave no temporary file behind.
TEST_P(SessionSaveWays, BothWaysWriteTheSameFiles) {
  TempDir one_by_one;
  TempDir together;
  Session s{"abc",
            session_test_time("2026-03-05T09:30:12.250Z"),
            session_test_time("2026-03-05T09:31:00Z"),
            "anthropic",
            "claude",
            "/w"};
  s.messages.push_back(session_test_user("hello there"));
  SessionManager first(one_by_one.path, 20);
  SessionManager second(together.path, 20);
  // An index that already lists another session keeps it, in its place.
  Session other{
      "zzz", session_test_time("2026-03-01T00:00:00Z"), session_test_time("2026-03-01T00:00:00Z"), "p", "m",
      "/o"};
  for (auto* store : {&first, &second}) ASSERT_NO_FATAL_FAILURE(save_both_files(*store, other, false));
  ASSERT_NO_FATAL_FAILURE(save_both_files(first, s, false));
  ASSERT_NO_FATAL_FAILURE(save_both_files(second, s, GetParam()));
  for (const auto* name : {"index.json", "2026-03-05_abc.json", "2026-03-01_zzz.json"}) {
    EXPECT_EQ(session_test_read(together.path / name), session_test_read(one_by_one.path / name)) << name;
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(together.path)) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 3u);
}

// What a failed half of a save written together leaves: the other half is
// still written, the failed file is as it was, and no temporary file stays.
TEST(SessionStoreTest, WritingBothFilesReportsEachHalf) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const Session& s)> arrange;
    bool file_ok;
    bool index_ok;
  };
  const std::vector<Case> cases = {
      {"an index that is not a valid index",
       [](const fs::path& folder, const Session&) { session_test_write(folder / "index.json", "{ broken"); },
       true, false},
      {"a folder where the session file goes",
       [](const fs::path& folder, const Session& s) { fs::create_directory(folder / session_file_name(s)); },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Session s{
        "abc", session_test_time("2026-03-05T09:30:12Z"), session_test_time("2026-03-05T09:30:12Z"), "p", "m",
        "/w"};
    s.messages.push_back(session_test_user("kept"));
    c.arrange(dir.path, s);
    const std::string index_before =
        fs::is_regular_file(dir.path / "index.json") ? session_test_read(dir.path / "index.json") : "";
    SessionManager store(dir.path, 20);
    const auto written = SessionManager::write_prepared(store.prepare_save(s));
    EXPECT_EQ(written.file.has_value(), c.file_ok);
    EXPECT_EQ(written.index.has_value(), c.index_ok);
    if (c.file_ok) {
      EXPECT_NE(session_test_read(dir.path / session_file_name(s)).find("kept"), std::string::npos);
    }
    if (c.index_ok) {
      auto index = SessionManager::load_index(dir.path);
      ASSERT_TRUE(index);
      ASSERT_EQ(index->sessions.size(), 1u);
      EXPECT_EQ(index->sessions[0].summary, "kept");
    } else {
      EXPECT_EQ(session_test_read(dir.path / "index.json"), index_before);
    }
    for (const auto& entry : fs::directory_iterator(dir.path)) {
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
  }
}

// Saves handed to one line are written in order: while one is held up (the
// index lock taken here), newer ones wait, and once it is let go the files
// end with the newest state, never with an older one written after it.
TEST(SessionStoreTest, ASaveLineWritesInOrderAndEndsWithTheNewest) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  auto line = std::make_shared<SessionSaveLine>();
  Session s{
      "abc", session_test_time("2026-03-05T09:30:12Z"), session_test_time("2026-03-05T09:30:12Z"), "p", "m",
      "/w"};
  {
    std::lock_guard held(index_lock(dir.path));
    for (int i = 1; i <= 3; ++i) {
      s.messages.push_back(session_test_user("message " + std::to_string(i)));
      line->start(store.prepare_save(s));
    }
  }
  line->wait_idle();
  const auto results = line->take_results();
  ASSERT_FALSE(results.empty());
  EXPECT_LE(results.size(), 3u);
  for (const auto& written : results) {
    EXPECT_TRUE(written.file && written.index);
  }
  EXPECT_TRUE(line->take_results().empty());
  auto loaded = store.load("abc");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->messages.size(), 3u);
  auto index = SessionManager::load_index(dir.path);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->sessions.at(0).message_count, 3u);
}

// A save lasts in its journal before its files are written. A process that
// ended between the two (its folder as it was then) loads that save, and the
// load writes the save's files from it, its index entry too; a torn or
// changed record is not read, and a save made without the journal (save())
// is newer than any record.
TEST(SessionStoreTest, AJournaledSaveIsLoadedAndItsFilesWrittenAfterACrash) {
  TempDir dir;
  TempDir crashed;
  SessionManager store(dir.path, 20);
  auto created = store.create("p", "m", "/w", "abc");
  ASSERT_TRUE(created) << created.error().message;
  const std::string file_name = session_file_name(*created);
  const std::string created_text = session_test_read(dir.path / file_name);
  Session s = *created;
  s.messages.push_back(session_test_user("journaled only"));
  auto line = std::make_shared<SessionSaveLine>();
  {
    // The files are held up by the index lock; the journal is not.
    std::lock_guard held(index_lock(dir.path));
    line->start(store.prepare_save(s));
    line->wait_lasting();
    // The folder as a crash would leave it now.
    fs::copy(dir.path, crashed.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  line->wait_idle();
  EXPECT_EQ(session_test_read(crashed.path / file_name), created_text);
  EXPECT_EQ(SessionManager::load_index(crashed.path)->sessions.at(0).message_count, 0u);

  SessionManager restarted(crashed.path, 20);
  auto recovered = restarted.load("abc");
  ASSERT_TRUE(recovered) << recovered.error().message;
  ASSERT_EQ(recovered->messages.size(), 1u);
  EXPECT_EQ(recovered->messages[0], s.messages[0]);
  // Replayed: the files are those the save would have written.
  EXPECT_EQ(session_test_read(crashed.path / file_name), session_test_read(dir.path / file_name));
  EXPECT_EQ(session_test_read(crashed.path / "index.json"), session_test_read(dir.path / "index.json"));
  EXPECT_EQ(SessionManager::load_index(crashed.path)->sessions.at(0).message_count, 1u);

  const fs::path journal = crashed.path / session_journal_name(file_name);
  EXPECT_EQ(journaled_file_of(journal.filename().string()), file_name);
  EXPECT_EQ(journaled_file_of(file_name), std::nullopt);

  // A record cut short, or one whose bytes changed, is neither read nor
  // replayed.
  const std::string whole = session_test_read(journal);
  const std::string record = whole.substr(0, whole.find('\0'));  // the room after it is zeros
  ASSERT_NE(record.find("journaled only"), std::string::npos);
  for (const auto& broken :
       {record.substr(0, record.size() / 2), std::string(record).replace(record.size() - 5, 1, "#")}) {
    session_test_write(crashed.path / file_name, created_text);
    session_test_write(journal, broken);
    auto loaded = restarted.load("abc");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->messages.empty());
    EXPECT_EQ(session_test_read(crashed.path / file_name), created_text);
  }
  // A save made without the journal (save()) is newer than any record.
  session_test_write(journal, whole);
  Session later = *created;
  later.messages.push_back(session_test_user("saved directly"));
  ASSERT_TRUE(restarted.save(later));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(restarted.load("abc")->messages.at(0), later.messages[0]);
}

// Held files wait behind their journal: the save lasts and loads, but its
// file and index entry are written only once released (or once someone waits
// for the line to be idle); a hold covers the saves handed over after it, so
// a release and a new hold write what waited.
TEST(SessionStoreTest, HeldFilesFollowTheirJournalOnceReleased) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  auto line = std::make_shared<SessionSaveLine>();
  auto created = store.create("p", "m", "/w", "abc");
  ASSERT_TRUE(created) << created.error().message;
  Session s = *created;
  // The index entry is written with the file.
  const auto message_count = [&] {
    return SessionManager::load_index(dir.path)->sessions.at(0).message_count;
  };

  line->hold_files();
  s.messages.push_back(session_test_user("held"));
  line->start(store.prepare_save(s));
  line->wait_lasting();
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return line->files_waiting(); }));
  EXPECT_EQ(message_count(), 0u);
  {
    // What waits is in the journal: a copy of the folder loads it.
    TempDir copy;
    fs::copy(dir.path, copy.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto loaded = SessionManager(copy.path, 20).load("abc");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->messages, s.messages);
  }

  // Released and held again at once: nothing waits for the release any
  // more, but a small journal's files are not due yet; a later save's are
  // held.
  line->release_files();
  EXPECT_FALSE(line->files_waiting());
  line->hold_files();
  s.messages.push_back(session_test_user("held too"));
  line->start(store.prepare_save(s));
  line->wait_lasting();
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return line->files_waiting(); }));
  EXPECT_EQ(message_count(), 0u);

  // Waiting for the line to be idle lets them go.
  line->wait_idle();
  EXPECT_EQ(message_count(), 2u);
  auto loaded = store.load("abc");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->messages, s.messages);
  for (const auto& written : line->take_results()) EXPECT_TRUE(written.file && written.index);
}

// A journal that cannot take a save is not left holding the save before it
// over the files: the save lasts once its files are written, and is what
// load() reads. The journal is refused the room a large save needs by a cap
// on the size of the process's files that the session file stays under.
TEST(SessionStoreTest, ASaveWhoseJournalFailsLeavesNoOlderRecordOverItsFiles) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  auto created = store.create("p", "m", "/w", "abc");
  ASSERT_TRUE(created) << created.error().message;
  auto line = std::make_shared<SessionSaveLine>();
  Session s = *created;
  s.messages.push_back(session_test_user("first"));
  line->start(store.prepare_save(s));
  line->wait_idle();
  const fs::path journal = dir.path / session_journal_name(session_file_name(s));
  ASSERT_NE(session_test_read(journal).find("first"), std::string::npos);

  s.messages.push_back(session_test_user(std::string(200 * 1024, 'x')));
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit capped = before;
  capped.rlim_cur = 300 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  line->start(store.prepare_save(s));
  line->wait_idle();
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  for (const auto& written : line->take_results()) {
    EXPECT_TRUE(written.file) << written.file.error().message;
    EXPECT_TRUE(written.index) << written.index.error().message;
  }
  EXPECT_FALSE(fs::exists(journal));
  auto loaded = store.load("abc");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->messages, s.messages);
}

// ---- saves journaled a step at a time ----

Message session_test_answer(std::string text) {
  return Message{Role::Assistant, {cb::Text{std::move(text)}}, {}};
}

// A session saved as an engine saves it: created, handed to its line as
// its file holds it, then saved a step at a time, or whole after a change
// that is not an append.
struct SteppedSession {
  SessionManager store;
  std::shared_ptr<SessionSaveLine> line = std::make_shared<SessionSaveLine>();
  Session session;       // as the saves handed over make it
  std::size_t kept = 0;  // the messages the line holds
  fs::path file;
  fs::path journal;

  explicit SteppedSession(const fs::path& folder) : store(folder, 20) {
    auto created = store.create("p", "m", "/w", "abc");
    EXPECT_TRUE(created) << created.error().message;
    session = *created;
    file = folder / session_file_name(session);
    journal = folder / session_journal_name(session_file_name(session));
    line->seed(folder, session_file_name(session), session);
  }
  // The messages appended, the fields changed, and the step handed over.
  void step(std::vector<Message> added) {
    session.updated_at = UtcTime::now();
    session.total_usage.output_tokens += added.size();
    Session changed = session;
    changed.messages = added;
    session.messages.insert(session.messages.end(), added.begin(), added.end());
    line->start(store.prepare_step(std::move(changed), kept));
    kept = session.messages.size();
  }
  void whole() {
    session.updated_at = UtcTime::now();
    line->start(store.prepare_save(session));
    kept = session.messages.size();
  }
  // Waits until the files are written; their outcomes.
  std::vector<PreparedSaveResult> written() {
    line->wait_idle();
    return line->take_results();
  }
};

// The folder as a crash would leave it now, in a folder of its own.
std::unique_ptr<TempDir> session_test_crash_copy(const fs::path& folder) {
  auto copy = std::make_unique<TempDir>();
  fs::copy(folder, copy->path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return copy;
}

// Many turns, each saved as a step, with now and then a change that is not
// an append (a message removed, the history replaced by a summary) saved
// whole, and a field changed in a step (the model renamed). After each
// turn, a crash at each stage loads the same session: while only the
// journal holds the turn (the files held up by the index lock; from the
// second turn on, in a journal started afresh over the file of the turn
// before), and once the file holds it too (the journal's records then build
// on a file that is no more).
TEST(SessionJournalTest, ManyTurnsThenACrashAtEachStageLoadTheSameSession) {
  TempDir dir;
  SteppedSession saved(dir.path);
  for (int turn = 1; turn <= 24; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    const std::string file_before = session_test_read(saved.file);
    std::unique_ptr<TempDir> journal_only;
    {
      std::lock_guard held(index_lock(dir.path));
      if (turn % 8 == 0) {
        // Compacted: the history replaced by a summary and the new turn.
        saved.session.messages = {session_test_user("summary of turns 1 to " + std::to_string(turn - 1)),
                                  session_test_user("question " + std::to_string(turn)),
                                  session_test_answer("answer " + std::to_string(turn))};
        saved.whole();
      } else if (turn % 5 == 0) {
        // A message removed from the middle.
        saved.session.messages.erase(saved.session.messages.begin() + 1);
        saved.whole();
      } else {
        if (turn % 7 == 0) saved.session.model = "renamed " + std::to_string(turn);
        saved.step({session_test_user("question " + std::to_string(turn)),
                    session_test_answer("answer " + std::to_string(turn))});
      }
      saved.line->wait_lasting();
      journal_only = session_test_crash_copy(dir.path);
    }
    for (const auto& written : saved.written()) {
      EXPECT_TRUE(written.file) << written.file.error().message;
      EXPECT_TRUE(written.index) << written.index.error().message;
    }
    EXPECT_EQ(session_test_read(journal_only->path / saved.file.filename()), file_before);
    auto loaded = SessionManager(journal_only->path, 20).load("abc");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, saved.session);
    // The load wrote the files from the journal: the same as the line's.
    EXPECT_EQ(session_test_read(journal_only->path / saved.file.filename()), session_test_read(saved.file));
    EXPECT_EQ(session_test_read(journal_only->path / "index.json"),
              session_test_read(dir.path / "index.json"));

    const auto filed = session_test_crash_copy(dir.path);
    const std::string file_now = session_test_read(saved.file);
    EXPECT_NE(file_now, file_before);
    loaded = SessionManager(filed->path, 20).load("abc");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, saved.session);
    EXPECT_EQ(session_test_read(filed->path / saved.file.filename()), file_now);  // nothing replayed
  }
  auto loaded = saved.store.load("abc");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, saved.session);
  EXPECT_EQ(SessionManager::load_index(dir.path)->sessions.at(0).message_count,
            saved.session.messages.size());
}

// Turns saved as steps, as the agent saves them (held during the turn,
// released at its end), cost one journal record each: the session file and
// the index are rewritten only once the journal has grown as large as the
// file (32 KiB at least), never at every turn, and a crash copy after any
// turn loads the whole session with its index entry refreshed. Waiting for
// the line to be idle writes what is behind.
TEST(SessionJournalTest, TurnsAreJournaledAndTheFilesRewrittenOnlyOnceTheJournalOutgrowsThem) {
  struct Case {
    const char* name;
    std::size_t text_size;  // of each message
    int turns;
    std::size_t least_writes, most_writes;  // before the last wait for idle
  };
  for (const auto& c : {Case{"small turns", 40, 60, 0, 0}, Case{"large turns", 8 * 1024, 16, 1, 6}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SteppedSession saved(dir.path);
    const std::string created_text = session_test_read(saved.file);
    std::size_t writes = 0;
    for (int turn = 1; turn <= c.turns; ++turn) {
      saved.line->hold_files();
      saved.step({session_test_user(std::string(c.text_size, 'q') + std::to_string(turn)),
                  session_test_answer("answer " + std::to_string(turn))});
      saved.line->wait_lasting();
      ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return saved.line->files_waiting(); }));
      if (turn % 5 == 0 || turn == c.turns) {
        auto crashed = session_test_crash_copy(dir.path);
        auto loaded = SessionManager(crashed->path, 20).load("abc");
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(*loaded, saved.session);
        EXPECT_EQ(SessionManager::load_index(crashed->path)->sessions.at(0).message_count,
                  saved.session.messages.size());
      }
      saved.line->release_files();
      for (const auto& written : saved.line->take_results()) {
        EXPECT_TRUE(written.file && written.index);
        ++writes;
      }
    }
    if (c.most_writes == 0) {
      // Never due: the files are still those of the session's creation.
      EXPECT_EQ(session_test_read(saved.file), created_text);
      EXPECT_EQ(SessionManager::load_index(dir.path)->sessions.at(0).message_count, 0u);
    }
    // A release writes the files it lets go before the next turn's save is
    // journaled, so each write of a release is counted by the next turn,
    // however busy the machine: the rewrites happened during the turns.
    EXPECT_GE(writes, c.least_writes);
    // The wait for idle ends any write a release started and writes the
    // rest: one write more at most.
    const auto rest = saved.written();
    EXPECT_LE(rest.size(), std::size_t{2});
    for (const auto& written : rest) EXPECT_TRUE(written.file && written.index);
    writes += rest.size();
    EXPECT_GE(writes, c.least_writes + 1);
    EXPECT_LE(writes, c.most_writes + 1);
    EXPECT_EQ(SessionManager::load_index(dir.path)->sessions.at(0).message_count,
              saved.session.messages.size());
    auto loaded = saved.store.load("abc");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, saved.session);
  }
}

// The race of a busy machine, held open: every blocking-pool thread is kept
// busy while a turn's files are let go and the next turn's save (held again)
// is handed over, so the line's thread finds that save waiting when it runs.
// The files let go are still written, before that save is journaled, and
// hold the state of the turn that let them go; the new save is journaled
// over them and its files wait for its own release.
TEST(SessionJournalTest, FilesLetGoAreWrittenBeforeTheNextTurnsSaveThatWasHandedOverFirst) {
  TempDir dir;
  SteppedSession saved(dir.path);
  for (const auto& written : saved.written()) ASSERT_TRUE(written.file && written.index);
  // Turns large enough for their files to be due at their release.
  saved.line->hold_files();
  saved.step({session_test_user(std::string(40 * 1024, 'q')), session_test_answer("one")});
  saved.line->wait_lasting();
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return saved.line->files_waiting(); }));
  const Session released = saved.session;

  // Every pool thread held until the next save is handed over.
  const unsigned threads = mirbex::common::async::blocking_pool_limit();
  std::mutex mutex;
  std::condition_variable changed;
  unsigned busy = 0;
  bool let_go = false;
  for (unsigned i = 0; i < threads; ++i) {
    mirbex::common::async::post_blocking([&] {
      std::unique_lock lock(mutex);
      ++busy;
      changed.notify_all();
      changed.wait(lock, [&] { return let_go; });
      --busy;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return busy == threads; });
  }
  saved.line->release_files();
  saved.line->hold_files();
  saved.step({session_test_user("two"), session_test_answer("two")});
  {
    std::unique_lock lock(mutex);
    let_go = true;
    changed.notify_all();
    changed.wait(lock, [&] { return busy == 0; });
  }
  saved.line->wait_lasting();
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return saved.line->files_waiting(); }));

  const auto results = saved.line->take_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results.front().file && results.front().index);
  // The files hold the released turn: without the journal, it loads.
  auto files_only = session_test_crash_copy(dir.path);
  fs::remove(files_only->path / saved.journal.filename());
  auto loaded = SessionManager(files_only->path, 20).load("abc");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, released);
  EXPECT_EQ(SessionManager::load_index(files_only->path)->sessions.at(0).message_count,
            released.messages.size());
  // With the journal, the newer turn.
  auto crashed = session_test_crash_copy(dir.path);
  loaded = SessionManager(crashed->path, 20).load("abc");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, saved.session);
  saved.line->release_files();
  for (const auto& written : saved.written()) EXPECT_TRUE(written.file && written.index);
  EXPECT_EQ(*saved.store.load("abc"), saved.session);
}

// A journal whose last record was cut at any byte, zeroed from any byte on
// (a write torn in place), or altered at any byte, loads the state before
// that record. The records are three steps over one file: the session file
// is refused by a cap on the size of the process's files that the journal's
// records stay under, so the steps stay in the journal one after another.
TEST(SessionJournalTest, ALastRecordCutOrAlteredAtAnyByteLoadsTheStateBeforeIt) {
  TempDir dir;
  SteppedSession saved(dir.path);
  saved.session.messages = {session_test_user(std::string(12 * 1024, 'x'))};
  saved.whole();
  for (const auto& written : saved.written()) ASSERT_TRUE(written.file && written.index);
  const std::string base_file = session_test_read(saved.file);

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit capped = before;
  capped.rlim_cur = 8 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  saved.step({session_test_user("one")});
  const auto first = saved.written();
  saved.step({session_test_user("two"), session_test_answer("2")});
  const auto second = saved.written();
  const Session state_before = saved.session;
  const std::string journal_before = session_test_read(saved.journal);
  saved.step({session_test_user("three \u00e9\"quoted\"")});
  const auto third = saved.written();
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  for (const auto* results : {&first, &second, &third}) {
    ASSERT_EQ(results->size(), 1u);
    EXPECT_FALSE(results->front().file);  // refused the room
  }
  ASSERT_EQ(session_test_read(saved.file), base_file);
  const std::string journal = session_test_read(saved.journal);
  ASSERT_EQ(journal.size(), journal_before.size());
  // The last record: where the two journals part, to the end its head
  // gives (its kind, its payload's size in 16 hexadecimal digits, its check,
  // a line break; what follows it may be left from an earlier journal).
  std::size_t start = 0;
  while (start < journal.size() && journal[start] == journal_before[start]) ++start;
  ASSERT_LT(start + 34, journal.size());
  ASSERT_EQ(journal[start], 'A');
  const std::size_t end = start + 34 + std::stoull(journal.substr(start + 1, 16), nullptr, 16);
  ASSERT_LT(end, journal.size());

  const auto load_with = [&](const std::string& bytes) {
    session_test_write(saved.file, base_file);
    session_test_write(saved.journal, bytes);
    auto loaded = saved.store.load("abc");
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : Session{};
  };
  EXPECT_EQ(load_with(journal), saved.session);
  for (std::size_t cut = start; cut < end; ++cut) {
    SCOPED_TRACE("byte " + std::to_string(cut - start) + " of " + std::to_string(end - start));
    EXPECT_EQ(load_with(journal.substr(0, cut)), state_before);
    std::string torn = journal;
    std::fill(torn.begin() + static_cast<std::ptrdiff_t>(cut), torn.end(), '\0');
    EXPECT_EQ(load_with(torn), state_before);
    std::string altered = journal;
    altered[cut] = static_cast<char>(altered[cut] ^ 0x20);
    EXPECT_EQ(load_with(altered), state_before);
  }
}

// A journal started afresh whose header was torn (cut or altered) is not
// read: the file it was started over holds everything before it. And once
// the file is written by someone else (a direct save came between), the
// line's next step does not build on it: the journal holds the whole
// session again.
TEST(SessionJournalTest, ATornHeaderIsNotReadAndAFileWrittenElsewhereEndsTheSteps) {
  TempDir dir;
  SteppedSession saved(dir.path);
  saved.step({session_test_user("one"), session_test_answer("1")});
  saved.written();
  saved.step({session_test_user("two")});
  saved.written();
  std::unique_ptr<TempDir> crashed;
  {
    std::lock_guard held(index_lock(dir.path));
    saved.step({session_test_user("three")});
    saved.line->wait_lasting();
    crashed = session_test_crash_copy(dir.path);
  }
  saved.written();
  SessionManager restarted(crashed->path, 20);
  const fs::path file = crashed->path / saved.file.filename();
  const fs::path journal = crashed->path / saved.journal.filename();
  const std::string bytes = session_test_read(journal);
  const std::string file_then = session_test_read(file);
  ASSERT_EQ(restarted.load("abc")->messages.size(), 4u);
  for (const std::size_t at : {std::size_t{0}, std::size_t{30}, std::size_t{60}, std::size_t{89}}) {
    SCOPED_TRACE("header byte " + std::to_string(at));
    std::string torn = bytes;
    torn[at] = static_cast<char>(torn[at] ^ 0x01);
    session_test_write(file, file_then);
    session_test_write(journal, torn);
    auto loaded = restarted.load("abc");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->messages.size(), 3u);  // the file's: the save before
    session_test_write(journal, bytes.substr(0, at));
    EXPECT_EQ(restarted.load("abc")->messages.size(), 3u);
  }

  Session direct = saved.session;
  direct.messages.push_back(session_test_user("written directly"));
  ASSERT_TRUE(saved.store.save(direct));
  {
    // A crash before the files: the journal alone holds the line's session.
    std::lock_guard held(index_lock(dir.path));
    saved.step({session_test_user("four")});
    saved.line->wait_lasting();
    crashed = session_test_crash_copy(dir.path);
  }
  for (const auto& written : saved.written()) EXPECT_TRUE(written.file && written.index);
  auto loaded = SessionManager(crashed->path, 20).load("abc");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, saved.session);
  EXPECT_EQ(*saved.store.load("abc"), saved.session);
}

// A journal left by the program before steps (one record holding a whole
// save: its index entry and the session's text) is still read, so that a
// save it alone holds is not lost at the upgrade: loaded, and its files
// written. Cut or altered, it is not read.
TEST(SessionJournalTest, AFormerJournalsWholeSaveIsStillLoaded) {
  TempDir dir;
  SessionManager store(dir.path, 20);
  const Session s{
      "abc", session_test_time("2026-03-05T09:30:12Z"), session_test_time("2026-03-05T09:30:12Z"), "p", "m",
      "/w"};
  const fs::path journal = dir.path / session_journal_name(session_file_name(s));
  const std::string payload =
      R"({"id":"abc","created_at":"2026-03-05T09:30:12Z","updated_at":"2026-03-05T09:31:00Z","model":"m",)"
      R"("summary":"kept by the former journal","message_count":1})"
      "\n"
      R"({"id":"abc","created_at":"2026-03-05T09:30:12Z","updated_at":"2026-03-05T09:31:00Z","provider":"p",)"
      R"("model":"m","cwd":"/w","total_usage":{"input_tokens":0,"output_tokens":0,"cache_creation_tokens":0,)"
      R"("cache_read_tokens":0},"messages":[{"role":"user","content":[{"type":"text",)"
      R"("text":"kept by the former journal"}]}]})";
  // Its size and check as the former program wrote them.
  const std::string record = std::string("mirbex-session-journal 2\n00000000000001d4196379386576ee9b\n") +
                             payload + std::string(64, '\0');
  std::string altered = record;
  altered[record.size() - 80] = 'X';
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t messages;
  };
  const std::vector<Case> cases = {
      {"whole", record, 1}, {"cut", record.substr(0, 300), 0}, {"altered", altered, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.save(s));
    ASSERT_TRUE(SessionManager::update_index(dir.path, s));
    session_test_write(journal, c.bytes);
    auto loaded = store.load("abc");
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->messages.size(), c.messages);
    EXPECT_EQ(SessionManager::load_index(dir.path)->sessions.at(0).message_count, c.messages);
    if (c.messages == 0) continue;
    EXPECT_EQ(loaded->messages[0], session_test_user("kept by the former journal"));
    EXPECT_NE(session_test_read(dir.path / session_file_name(s)).find("kept by the former journal"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace mirbex::engine_agent
