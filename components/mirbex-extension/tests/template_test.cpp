/*
 * Resolves three kinds of text that an extension supplies: templates with environment variables,
 * references to files in its folder, and asset paths that become URLs. Each test runs a table of
 * inputs and expected results, in which a row stands for one rule. File references are tried
 * against real files, folders and links, whereas asset paths are judged by their text, with no
 * folder passed in.
 */
#include "mirbex/extension/template.hpp"

#include <gtest/gtest.h>

#include "ext_fixture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/extension/asset_paths.hpp"

namespace mirbex::extension {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempDir;

TEST(EnvTemplates, FillsVariables) {
  ScopedEnv env;
  env.set("EXT_T_HOME", "/u");
  env.set("EXT_T_X", "1");
  env.set("EXT_T_Y", "2");
  env.set("EXT_T_A", "v");
  // The value itself looks like a placeholder. It must come out as it stands, not as 1, which
  // shows that filled-in text is not expanded again.
  env.set("EXT_T_NESTED", "${EXT_T_X}");
  env.set("EXT_T_NOPE", std::nullopt);
  struct Row {
    const char* text;
    const char* lenient;
  };
  // A bare $NAME is left alone, and so is an empty ${}. A missing closing brace is tolerated:
  // "${EXT_T_X" still gives 1, and "x${" comes out with the brace added.
  const Row rows[] = {
      {"${EXT_T_HOME}/bin", "/u/bin"},
      {"$EXT_T_HOME/bin", "$EXT_T_HOME/bin"},
      {"a${EXT_T_X}b${EXT_T_Y}c", "a1b2c"},
      {"key=${EXT_T_NOPE}", "key="},
      {"${}", "${}"},
      {"x${", "x${}"},
      {"${EXT_T_X", "1"},
      {"$${EXT_T_A}", "$v"},
      {"${EXT_T_NESTED}", "${EXT_T_X}"},
      {"", ""},
  };
  for (const auto& row : rows) {
    auto out = resolve_env_templates(row.text, false);
    ASSERT_TRUE(out.has_value()) << row.text;
    EXPECT_EQ(*out, row.lenient) << row.text;
  }
  // The same text gives "key=" in lenient mode; strict mode turns the unset variable into an error
  // that names it.
  auto strict = resolve_env_templates("key=${EXT_T_NOPE}", true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().display(), "Undefined environment variable: EXT_T_NOPE");
}

TEST(FileReferences, ReadInsideTheFolderOnly) {
  TempDir tmp;
  const auto ext = tmp.path / "ext";
  testing::write_text_file(ext / "prompts/system.md", "You help.\n");
  // This file exists, so refusing it below comes from where it lies and not from its absence.
  testing::write_text_file(tmp.path / "other/x.md", "secret");
  std::filesystem::create_directories(ext / "sub");
  // The link's own name is inside the folder but its target is not, so a check of the path text
  // alone would let it through.
  std::filesystem::create_symlink(tmp.path / "other/x.md", ext / "link.md");

  EXPECT_EQ(resolve_file_reference("@file:prompts/system.md", ext).value(), "You help.\n");
  EXPECT_EQ(resolve_file_reference("plain text", ext).value(), "plain text");
  // The prefix is case-sensitive: text without the exact "@file:" is returned unchanged as an
  // ordinary value.
  EXPECT_EQ(resolve_file_reference("@FILE:x.md", ext).value(), "@FILE:x.md");
  EXPECT_EQ(resolve_file_reference("", ext).value(), "");

  struct Row {
    const char* value;
    ExtensionError::Kind kind;
    std::string display;
  };
  // Nothing is trimmed after the colon, so a leading blank becomes part of the file name and the
  // lookup fails. A folder passes the location check and fails on reading, hence the Io kind.
  const Row rows[] = {
      {"@file:", ExtensionError::Kind::FileRefNotFound, "File reference not found: @file: with empty path"},
      {"@file:missing.md", ExtensionError::Kind::FileRefNotFound,
       "File reference not found: " + (ext / "missing.md").string()},
      {"@file: prompts/system.md", ExtensionError::Kind::FileRefNotFound,
       "File reference not found: " + (ext / " prompts/system.md").string()},
      {"@file:../other/x.md", ExtensionError::Kind::PathTraversal, "Path traversal detected: ../other/x.md"},
      {"@file:link.md", ExtensionError::Kind::PathTraversal, "Path traversal detected: link.md"},
      {"@file:sub", ExtensionError::Kind::Io, "Is a directory"},
  };
  for (const auto& row : rows) {
    auto out = resolve_file_reference(row.value, ext);
    ASSERT_FALSE(out.has_value()) << row.value;
    EXPECT_EQ(out.error().kind(), row.kind) << row.value;
    EXPECT_EQ(out.error().display(), row.display) << row.value;
  }
  const auto absolute = "@file:" + (tmp.path / "other/x.md").string();
  EXPECT_EQ(resolve_file_reference(absolute, ext).error().kind(), ExtensionError::Kind::PathTraversal);
}

TEST(AssetPaths, SafeUrlsOnly) {
  struct Row {
    const char* value;
    std::optional<std::string> url;
  };
  const Row rows[] = {
      {"icons/logo.png", "/api/extensions/notes/assets/icons/logo.png"},
      {"./icons//logo.png/", "/api/extensions/notes/assets/icons/logo.png"},
      {"../logo.png", std::nullopt},
      {"icons/../logo.png", std::nullopt},
      {"/etc/logo.png", std::nullopt},
      {"icons\\logo.png", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"https://cdn/x.png", "https://cdn/x.png"},
      {"http://../x", "http://../x"},
      {"HTTPS://x/y.png", "/api/extensions/notes/assets/HTTPS:/x/y.png"},
      {"http:/x.png", "/api/extensions/notes/assets/http:/x.png"},
      {"my icon%20.png", "/api/extensions/notes/assets/my icon%20.png"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(resolve_extension_asset_url("notes", row.value), row.url) << row.value;
}

}  // namespace
}  // namespace mirbex::extension
