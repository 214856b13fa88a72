/*
 * Turns extension states into a JSON file and back, first through the free save and load
 * functions, then through a store that delays its writes. The same two sample states feed both
 * routes, and both results are compared byte for byte with one expected text. The store tests run
 * on a one-thread runtime and watch the write counter, the log or the file to learn when a
 * background write has happened. The last test kills a process in the middle of endless saves and
 * checks what is left at the path.
 */
#include "mirbex/extension/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ext_fixture.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace mirbex::extension {
namespace {

using common::testing::LogCapture;
using common::testing::ScopedEnv;
using common::testing::TempDir;
using common::testing::wait_until;
using namespace std::chrono_literals;

// The two time fields get arbitrary numbers, so the byte comparisons also show that neither number
// reaches the file. There installed_at shrinks to a flag: 12345 is written as true, and an unset
// value as null.
ExtensionState state_of(std::string name, bool enabled, bool installed, std::string version) {
  ExtensionState s;
  s.name = std::move(name);
  s.enabled = enabled;
  if (installed) s.installed_at = 12345;
  s.enabled_at = 99;  // never written
  s.last_version = std::move(version);
  return s;
}

// The layout is part of the expectation: two-space indent, names in sorted order, an empty version
// as null, no newline at the end. A change to any of these in the writer breaks both tests that
// compare with this text.
constexpr std::string_view kTwoExtensions = R"({
  "version": 1,
  "extensions": {
    "demo": {
      "enabled": true,
      "installed": true,
      "lastVersion": "1.0.0"
    },
    "notes": {
      "enabled": false,
      "installed": null,
      "lastVersion": null
    }
  }
})";

TEST(StatesFile, ExactBytes) {
  TempDir tmp;
  // The folders sub/dir do not exist yet, so the save has to create them.
  const auto path = tmp.path / "sub/dir/extension-states.json";
  // notes is given before demo but expected after it: the order in the file follows the names, not
  // the order of insertion.
  StateMap states{{"notes", state_of("notes", false, false, "")},
                  {"demo", state_of("demo", true, true, "1.0.0")}};
  ASSERT_TRUE(save_states_to_file(path, states).has_value());
  EXPECT_EQ(testing::read_text_file(path), kTwoExtensions);
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "sub/dir/extension-states.json.tmp"));

  ASSERT_TRUE(save_states_to_file(path, {}).has_value());
  EXPECT_EQ(testing::read_text_file(path), "{\n  \"version\": 1,\n  \"extensions\": {}\n}");

  // Names sort by byte value, so "Beta" (B is 0x42) comes before "alpha" (a is 0x61). The accented
  // letter must come out as itself rather than as an escape, while the quote inside the name gets
  // a backslash.
  StateMap ordered{{"alpha", state_of("alpha", true, false, "")},
                   {"Beta", state_of("Beta", true, false, "")},
                   {"n\u00e9\"q", state_of("n\u00e9\"q", true, false, "2.0.0")}};
  const std::string text = states_file_text(ordered);
  EXPECT_LT(text.find("\"Beta\""), text.find("\"alpha\""));
  EXPECT_NE(text.find("\"n\u00e9\\\"q\""), std::string::npos);
}

TEST(StatesFile, ReadingRules) {
  TempDir tmp;
  const auto path = tmp.path / "s.json";
  auto load_text = [&](std::string_view text) {
    testing::write_text_file(path, text);
    return load_states_from_file(path);
  };
  // A missing file counts as no states, and so does a document without extensions. An empty file,
  // in contrast, is a Json error.
  EXPECT_TRUE(load_states_from_file(tmp.path / "missing.json").value().empty());
  EXPECT_TRUE(load_text(R"({"version":1})").value().empty());
  EXPECT_EQ(load_text("").error().kind(), ExtensionError::Kind::Json);
  EXPECT_EQ(load_text(R"({"version":2,"extensions":{}})").error().display(),
            "State persistence failed: unsupported extension state file version 2 at " + path.string());
  // The comparison covers the first 23 characters, exactly the length of the expected text, so
  // whatever the message says after them is left open.
  EXPECT_EQ(
      load_text(R"({"version":1,"extensions":{"a":{"installed":true}}})").error().display().substr(0, 23),
      "missing field `enabled`");
  // A repeated key is refused even when both values agree, and the version has no default: leaving
  // it out is an error too.
  EXPECT_EQ(load_text(R"({"version":1,"version":1})").error().kind(), ExtensionError::Kind::Json);
  EXPECT_EQ(load_text(R"({"extensions":{}})").error().kind(), ExtensionError::Kind::Json);

  // Unknown keys (x, y) are skipped on reading. In a, the absent installed and lastVersion become
  // an unset time and an empty version.
  auto read = load_text(
      R"({"version":1,"x":0,"extensions":{"a":{"enabled":false,"y":1},"b":{"enabled":true,"installed":false,"lastVersion":""},"c":{"enabled":true,"installed":true,"lastVersion":"3.1.0"}}})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->at("a"), (ExtensionState{"a", false, std::nullopt, std::nullopt, ""}));
  // The file holds a flag and no time, so installed true reads back as time 0. Code that needs to
  // know whether an extension is installed must test for presence, not for a non-zero value.
  EXPECT_EQ(read->at("c"), (ExtensionState{"c", true, 0, std::nullopt, "3.1.0"}));
  // Saving what was read normalises it: for b, installed false and an empty version both turn into
  // null, and the unknown key y is gone.
  ASSERT_TRUE(save_states_to_file(path, *read).has_value());
  const std::string saved = testing::read_text_file(path);
  EXPECT_NE(
      saved.find(
          "\"b\": {\n      \"enabled\": true,\n      \"installed\": null,\n      \"lastVersion\": null"),
      std::string::npos);
  EXPECT_EQ(saved.find("\"y\""), std::string::npos);

  // A folder cannot be read as the states file.
  EXPECT_EQ(load_states_from_file(tmp.path).error().kind(), ExtensionError::Kind::Io);
}

TEST(StatesFile, LocationFromTheEnvironment) {
  ScopedEnv env;
  // Unset, empty and blank values fall back to the file in the given folder. Other values lose the
  // blanks around them, and a relative path stays relative.
  const struct {
    std::optional<std::string> value;
    std::string path;
  } rows[] = {{std::nullopt, "/d/extension-states.json"},
              {"", "/d/extension-states.json"},
              {"   ", "/d/extension-states.json"},
              {"  /tmp/s.json \t", "/tmp/s.json"},
              {"rel/s.json", "rel/s.json"}};
  for (const auto& row : rows) {
    env.set("MIRBEX_EXTENSION_STATES_FILE", row.value);
    EXPECT_EQ(resolve_state_file_path("/d").string(), row.path);
  }
}

// The file is private to the user, and its temporary file is made afresh
// under a name of its own: what was planted under a name that could be
// guessed (a folder, a link to another file) is never written through.
TEST(StatesFile, IsPrivateAndItsTemporaryFileIsMadeAfresh) {
  TempDir tmp;
  const auto outside = tmp.path / "outside.txt";
  testing::write_text_file(outside, "untouched");
  // Three shapes of name: no extension, a different one, and the usual one.
  for (const char* target : {"state", "states.txt", "extension-states.json"}) {
    const auto path = tmp.path / target;
    auto folder = path;
    // replace_extension swaps the last extension or adds one, so states.txt gives the folder
    // states.json.tmp and the link states.tmp, while state gives state.json.tmp and state.tmp.
    folder.replace_extension("json.tmp");
    auto link = path;
    link.replace_extension("tmp");
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(outside, link);
    ASSERT_TRUE(save_states_to_file(path, {}).has_value()) << target;
    EXPECT_EQ(testing::read_text_file(path), "{\n  \"version\": 1,\n  \"extensions\": {}\n}") << target;
    // The mask keeps the nine permission bits, which must be exactly 0600.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << target;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << target;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << target;
    EXPECT_EQ(testing::read_text_file(outside), "untouched") << target;
  }
}

TEST(StateStore, CoalescesChangesAndFlushesOnShutdown) {
  TempDir tmp;
  // Declared before the store, and so destroyed after it, since the store is handed this runtime's
  // executor.
  common::async::Runtime runtime{1};
  const auto path = tmp.path / "extension-states.json";
  ExtensionStateStore store(path, runtime.executor(), 200ms);
  EXPECT_TRUE(store.load().value().empty());
  EXPECT_FALSE(std::filesystem::exists(path));  // loading writes nothing

  // Both changes fall within the 200 ms delay, so one write must carry them both; a write per
  // change would push the counter to 2.
  store.set(state_of("demo", true, true, "1.0.0"));
  store.set(state_of("notes", false, false, ""));
  ASSERT_TRUE(wait_until([&] { return store.writes() >= 1; }));
  EXPECT_EQ(testing::read_text_file(path), kTwoExtensions);
  // Nothing more is written without a further change.
  std::this_thread::sleep_for(400ms);  // a window in which a stray write would show; no synchronisation
  EXPECT_EQ(store.writes(), 1u);

  // A change just before shutdown reaches the file at shutdown, not 200 ms later.
  store.set(state_of("notes", true, false, ""));
  // block_on returns once shutdown has finished, so the counter and the file can be checked at
  // once without waiting.
  runtime.block_on(store.shutdown());
  EXPECT_EQ(store.writes(), 2u);
  EXPECT_NE(testing::read_text_file(path).find("\"notes\": {\n      \"enabled\": true"), std::string::npos);
}

TEST(StateStore, FailedWriteIsTriedAgain) {
  TempDir tmp;
  common::async::Runtime runtime{1};
  LogCapture log("mirbex_extension::state", spdlog::level::err);
  // The parent "folder" is a file: the write fails until it is a folder.
  testing::write_text_file(tmp.path / "blocked", "x");
  const auto path = tmp.path / "blocked/extension-states.json";
  ExtensionStateStore store(path, runtime.executor(), 50ms);
  store.set(state_of("demo", true, true, "1.0.0"));
  // Waiting for the logged error proves that a write really failed before the obstacle is removed.
  ASSERT_TRUE(wait_until([&] { return log.contains("failed to persist extension states"); }));
  EXPECT_EQ(store.get_all().size(), 1u);  // memory keeps the change
  std::filesystem::remove(tmp.path / "blocked");
  std::filesystem::create_directory(tmp.path / "blocked");
  // No further set is made, so the file can appear only through the store's own retry.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(path); }));
  EXPECT_NE(testing::read_text_file(path).find("\"demo\""), std::string::npos);
  runtime.block_on(store.shutdown());
}

TEST(StatesFile, KillDuringWritesLeavesAWholeDocument) {
  TempDir tmp;
  const auto path = tmp.path / "extension-states.json";
  StateMap small{{"a", state_of("a", true, true, "1.0.0")}};
  // The two documents differ greatly in size, so a mix of them or a cut-off one matches neither
  // expected text. 2000 entries also make the large save take longer, which gives the kill more
  // chance to land inside it.
  StateMap large;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "extension-" + std::to_string(i);
    large.emplace(name, state_of(name, i % 2 == 0, true, "1.0." + std::to_string(i)));
  }
  // Gives the path a whole document from the start, in case the first child dies before finishing
  // any save.
  ASSERT_TRUE(save_states_to_file(path, small).has_value());
  const std::string small_text = states_file_text(small);
  const std::string large_text = states_file_text(large);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not leave this loop, or it would carry on running the tests as a second
    // process; the kill ends it.
    if (child == 0) {
      for (int i = 0;; ++i) (void)save_states_to_file(path, i % 2 == 0 ? large : small);
    }
    // The delay grows from 5 ms in round 0 to 62 ms in round 19, so the kills land at different
    // points of the saves.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));  // lets the child be mid-write
    // (Unreaped: its number is its own.)
    (void)mirbex::common::testing::FoundProcess::of(child).signal(SIGKILL);
    // Reaping the child before reading ensures that it is gone and can no longer change the file.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = testing::read_text_file(path);
    // Either document is right, as the kill may fall before or after a replacement.
    EXPECT_TRUE(now == small_text || now == large_text)
        << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace mirbex::extension
