// Where a reply's file send may read from: an existing regular file below
// the turn's workspace once every link is resolved, nothing else.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "mirbex/channel/bridge/media.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::channel::bridge {
namespace {

namespace fs = std::filesystem;

// Builds a small tree on disk, runs a table of requested paths through confined_send_path, and
// compares each answer with the resolved file or with a refusal. Workspace spellings are checked
// last, on the same tree.
TEST(BridgeSendPath, OnlyRegularFilesBelowTheWorkspace) {
  common::testing::TempDir dir{"mirbex-send-path"};
  // Expected paths are compared as text with resolved ones, so the root must itself be free of
  // links, or a linked temp folder would fail the accepted cases.
  const fs::path root = fs::canonical(dir.path);
  const fs::path ws = root / "ws";
  fs::create_directories(ws / "sub");
  // "ws2" begins with "ws", so a plain text prefix check would wrongly accept ws2/c.txt.
  fs::create_directories(root / "ws2");
  std::ofstream(ws / "a.txt") << "a";
  std::ofstream(ws / "sub" / "b.txt") << "b";
  std::ofstream(root / "ws2" / "c.txt") << "c";
  std::ofstream(root / "outside.txt") << "o";
  fs::create_symlink(root / "outside.txt", ws / "to-outside");
  fs::create_symlink(ws / "sub" / "b.txt", ws / "to-inside");

  struct Case {
    const char* name;
    std::string path;
    // Empty means refused; otherwise the link's target, so "to-inside" expects ws/sub/b.txt.
    std::optional<fs::path> expected;
  };
  // The NUL case passes length 7 to keep the bytes after "a.txt"; without it the string would end
  // there and name an existing file.
  const Case cases[] = {
      {"absolute, inside", (ws / "a.txt").string(), ws / "a.txt"},
      {"relative to the workspace", "sub/b.txt", ws / "sub" / "b.txt"},
      {"a link to a file inside", "to-inside", ws / "sub" / "b.txt"},
      {"dot-dot back inside", "sub/../a.txt", ws / "a.txt"},
      {"a link to a file outside", "to-outside", std::nullopt},
      {"dot-dot out", "../outside.txt", std::nullopt},
      {"absolute, outside", (root / "outside.txt").string(), std::nullopt},
      {"a sibling whose name starts with the workspace's", (root / "ws2" / "c.txt").string(), std::nullopt},
      {"the workspace itself", ws.string(), std::nullopt},
      {"a folder inside", "sub", std::nullopt},
      {"missing", "nope.txt", std::nullopt},
      {"empty", "", std::nullopt},
      {"with a NUL", std::string("a.txt\0x", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = confined_send_path(c.path, ws.string());
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.expected->string());
    } else {
      // The streamed *got is evaluated only on failure, when a value is present.
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
  // A workspace written with a trailing separator is the same workspace.
  EXPECT_EQ(confined_send_path("a.txt", ws.string() + "/"), (ws / "a.txt").string());
  EXPECT_FALSE(confined_send_path("a.txt", "").has_value());
  EXPECT_FALSE(confined_send_path("a.txt", (root / "missing").string()).has_value());
}

}  // namespace
}  // namespace mirbex::channel::bridge
