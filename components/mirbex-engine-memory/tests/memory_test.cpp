/*
 * Pins the hash values, folder names, index limits and prompt wording, with inputs placed right at
 * the boundaries. Path tests run from the raw hash through the folder name to the full path, and
 * the prompt test writes real index files to a temporary folder. Several expectations compare
 * exact text, so rewording a warning or the prompt means changing them too.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_memory/index.hpp"
#include "mirbex/engine_memory/paths.hpp"
#include "mirbex/engine_memory/prompt.hpp"

namespace mirbex::engine_memory {
namespace {

namespace fs = std::filesystem;
using common::testing::ScopedEnv;
using common::testing::TempDir;

// Values of SipHash-1-3 with zero keys over the text and 0xFF, as computed by
// an independent implementation.
TEST(MemoryPathsTest, HashIsSipHash13WithZeroKeys) {
  EXPECT_EQ(text_hash(""), 0x30406ea523c53defULL);
  EXPECT_EQ(text_hash("abc"), 0xef09e0f4895a251dULL);
  EXPECT_EQ(text_hash("/srv/work/app"), 0x4fca8e8e5369695eULL);
  // The same value must reappear as the suffix in SanitizePath, which ties the folder name to this
  // hash.
  EXPECT_EQ(text_hash(std::string(250, 'a')), 0x6d9aadb82422601bULL);
}

TEST(MemoryPathsTest, SanitizePath) {
  EXPECT_EQ(sanitize_path("/srv/work/app"), "-srv-work-app");
  // The two-byte character becomes a single "-", and the other one was already in the path.
  EXPECT_EQ(sanitize_path("/srv/projekt-\xc3\xa4"), "-srv-projekt--");
  EXPECT_EQ(sanitize_path("a\xf0\x9f\x98\x80z_9"), "a-z-9");
  EXPECT_EQ(sanitize_path(std::string(250, 'a')), std::string(200, 'a') + "-6d9aadb82422601b");
  const std::string shared(200, 'x');
  // Both names share their first 200 characters, so only the hash suffix can tell them apart.
  EXPECT_NE(sanitize_path(shared + "/one"), sanitize_path(shared + "/two"));
  // Exactly 200 bytes is still within the limit, so no suffix is added.
  EXPECT_EQ(sanitize_path(std::string(200, 'b')), std::string(200, 'b'));
}

TEST(MemoryPathsTest, BaseFolderPrecedence) {
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/cfg");
  // Set but empty must count as unset, letting the next variable win.
  env.set("MIRBEX_MEMORY_DIR", "");
  env.set("TOLVRS_MEMORY_DIR", "/tolvrs");
  EXPECT_EQ(memory_base_dir(), fs::path("/tolvrs"));
  env.set("TOLVRS_MEMORY_DIR", "");
  EXPECT_EQ(memory_base_dir(), fs::path("/cfg/mirbex"));
  env.set("MIRBEX_MEMORY_DIR", "/mem");
  EXPECT_EQ(memory_base_dir(), fs::path("/mem"));
  EXPECT_EQ(auto_memory_dir("/srv/work/app"), fs::path("/mem/projects/-srv-work-app/memory"));
}

TEST(MemoryIndexTest, CapsLinesAndBytes) {
  std::string lines200;
  for (int i = 0; i < 200; ++i) lines200 += std::string(124, 'a') + "\n";  // 25000 bytes in all
  // Swapping the final feed for a letter keeps 25000 bytes through trimming, as a trailing feed
  // would be stripped. The text then sits exactly on both limits: 200 lines and 25000 bytes.
  lines200.pop_back();
  lines200.push_back('a');
  ASSERT_EQ(lines200.size(), 25000u);
  auto exact = truncate_index("\n  " + lines200 + "  \n");
  EXPECT_FALSE(exact.was_truncated);
  EXPECT_EQ(exact.content, lines200);
  EXPECT_EQ(exact.line_count, 200u);

  std::string lines201;
  // Carriage returns must vanish from the kept lines, and the last line ending is trimmed, leaving
  // 201 lines rather than 202.
  for (int i = 0; i < 201; ++i) lines201 += "l" + std::to_string(i) + "\r\n";
  auto many = truncate_index(lines201);
  EXPECT_TRUE(many.was_truncated);
  EXPECT_EQ(many.line_count, 201u);
  EXPECT_TRUE(many.content.starts_with("l0\nl1\n"));
  EXPECT_TRUE(
      many.content.ends_with("l199\n\n> WARNING: MEMORY.md is 201 lines (limit: 200). Only part of it was "
                             "loaded. Keep index entries to one "
                             "line under ~200 chars; move detail into topic files."));

  // One line of 30000 bytes (two-byte characters): cut on a character boundary.
  auto one = truncate_index(std::string("y") + std::string(29999, 'z'));
  // With no line feed to cut at, the full 25000 bytes are kept.
  EXPECT_EQ(one.content.substr(0, 25000), "y" + std::string(24999, 'z'));
  // 30000 / 1024 is 29.297, shown as 29.3, and 25000 / 1024 is 24.414, shown as 24.4.
  EXPECT_TRUE(
      one.content.ends_with("is 29.3 KB (limit: 24.4 KB) — index entries are too long. Only part of it was "
                            "loaded. Keep index entries to one line under ~200 chars; move detail into topic "
                            "files."));
  // The leading single byte puts each two-byte character at an odd offset, so offset 25000 falls
  // inside one.
  std::string odd = "x";
  for (int i = 0; i < 15000; ++i) odd += "\xc3\xa4";
  auto cut = truncate_index(odd);
  EXPECT_EQ(cut.content.find("\n\n> WARNING"), 24999u);  // 25000 would split a character

  std::string both;
  for (int i = 0; i < 300; ++i) both += std::string(99, 'b') + "\n";
  auto big = truncate_index(both);
  // Trimming leaves 29999 bytes, so both limits are exceeded and the message reports both sizes.
  EXPECT_NE(big.content.find("is 300 lines and 29.3 KB."), std::string::npos);
  // 200 lines of 99 bytes plus 199 feeds make 19999 bytes, below the byte limit, so no second cut
  // follows.
  EXPECT_EQ(big.content.find("\n\n> WARNING"), 200u * 100 - 1);

  EXPECT_EQ(truncate_index(" \n\t\n").content, "");
}

TEST(MemoryPromptTest, ShowsFolderGuidanceAndIndex) {
  TempDir dir;
  const std::string empty = build_memory_prompt_minimal(dir.path);
  EXPECT_TRUE(empty.starts_with("# auto memory\n\nYou have a persistent, file-based memory system at `" +
                                dir.path.string() +
                                "`. This directory already exists — write to it directly"));
  EXPECT_TRUE(
      empty.ends_with("before recommending them.\n\n## MEMORY.md\n\nYour MEMORY.md is currently empty. When "
                      "you save new memories, "
                      "they will appear here."));
  { std::ofstream(dir.path / "MEMORY.md") << "\n\n   \n"; }
  // The braces around the write close the stream, so its content is on disk before the prompt
  // reads it. Whitespace alone must give the same prompt as no file.
  EXPECT_EQ(build_memory_prompt_minimal(dir.path), empty);
  { std::ofstream(dir.path / "MEMORY.md") << "- [Role](role.md): user is a chemist\n"; }
  // The file's final line feed is trimmed, so the prompt ends right at the entry.
  EXPECT_TRUE(build_memory_prompt_minimal(dir.path).ends_with(
      "## MEMORY.md\n\n- [Role](role.md): user is a chemist"));
}

}  // namespace
}  // namespace mirbex::engine_memory
