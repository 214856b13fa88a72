/*
 * Runs bundled skills through registration, discovery and extraction against the real file system.
 * Each test that needs a skill registers it through ScopedBundledSkill, runs
 * prepare_bundled_skills to its end, and then compares the returned records, the captured log and
 * what lies on disk. The registry and the extraction root belong to the process and are shared by
 * the tests, so every test has to leave them as the next one expects.
 */
#include "mirbex/engine_skills/bundled.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "skills_test_support.hpp"

namespace mirbex::engine_skills {
namespace {

namespace fs = std::filesystem;
using testing::run_to_end;
using testing::SkillsLog;

// Registers a definition for one test and removes it (and its folder) after.
class ScopedBundledSkill {
 public:
  // The name is copied in the initialiser list, before the body moves the definition away.
  explicit ScopedBundledSkill(BundledSkillDefinition d) : name_(d.name) {
    register_bundled_skill(std::move(d));
  }
  ~ScopedBundledSkill() {
    unregister_bundled_skill(name_);
    // The error_code overloads keep a missing or non-empty folder from throwing out of the
    // destructor; a skill without files has no folder to remove.
    std::error_code ec;
    const auto dir = get_bundled_skill_extract_dir(name_);
    fs::remove_all(dir, ec);
    fs::remove(dir.parent_path(), ec);  // the process's folder, once no other skill is in it
  }

 private:
  std::string name_;
};

// The pointer leads into `skills`, so the vector must stay alive and unchanged while it is used.
// Null means that no record has the name.
const SkillMetadata* find_bundled(const std::vector<SkillMetadata>& skills, std::string_view name) {
  for (const auto& s : skills) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

unsigned mode_of(const fs::path& p) {
  // lstat looks at a link itself, not at its target. The struct starts zeroed, so a path that
  // cannot be read gives mode 0 and fails the comparisons below.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(BundledSkills, EmptyRegistryListsNothingAndWritesNothing) {
  const auto root = get_bundled_skill_extract_dir("x").parent_path();
  // The root may be there already, so the test compares its state before and after instead of
  // demanding that it be absent.
  const bool existed = fs::exists(root);
  EXPECT_TRUE(run_to_end(prepare_bundled_skills()).empty());
  EXPECT_EQ(fs::exists(root), existed);
}

TEST(BundledSkills, DefinitionBecomesTrustedRecord) {
  ScopedBundledSkill skill({.name = "bundled-meta",
                            .description = "d",
                            .allowed_tools = {"Read"},
                            .context = "fork",
                            .content = "body",
                            .user_invocable = false});
  // The capital letter matters: only the exact word "fork" makes a skill forked.
  ScopedBundledSkill not_forked({.name = "bundled-meta2", .context = "Fork"});
  const auto skills = run_to_end(prepare_bundled_skills());
  const auto* m = find_bundled(skills, "bundled-meta");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->source, SkillSource::Bundled);
  EXPECT_EQ(m->loaded_from, LoadedFrom::Bundled);
  EXPECT_TRUE(m->forked);
  EXPECT_TRUE(m->has_user_specified_description);
  EXPECT_FALSE(m->user_invocable);
  // The four bytes of "body".
  EXPECT_EQ(m->content_length, 4u);
  EXPECT_EQ(m->base_dir, std::nullopt);  // no files: nothing written
  EXPECT_FALSE(find_bundled(skills, "bundled-meta2")->forked);
}

TEST(BundledSkills, FilesAreWrittenPrivatelyOncePerProcess) {
  // Covers two files in one subfolder and a path with a leading "./".
  ScopedBundledSkill skill(
      {.name = "bundled-files",
       .files = {{"scripts/a.sh", "echo a"}, {"scripts/b.sh", "echo b"}, {"./top.md", "t"}}});
  SkillsLog log;
  auto skills = run_to_end(prepare_bundled_skills());
  const auto dir = get_bundled_skill_extract_dir("bundled-files");
  ASSERT_EQ(find_bundled(skills, "bundled-files")->base_dir, dir.string());
  std::ifstream in(dir / "scripts" / "b.sh");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "echo b");
  // Scripts get no execute bit either; files are 0600 and folders 0700, the shared root included.
  EXPECT_EQ(mode_of(dir / "scripts" / "a.sh"), 0600u);
  EXPECT_EQ(mode_of(dir / "scripts"), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
  // A second discovery in the same process keeps the folder.
  skills = run_to_end(prepare_bundled_skills());
  EXPECT_EQ(find_bundled(skills, "bundled-files")->base_dir, dir.string());
  // The log spans both discoveries, so a second one that stumbled over the files already present
  // would show up here.
  EXPECT_FALSE(log.contains("failed to extract"));
}

TEST(BundledSkills, RefusedPathsStopTheDefinitionBeforeWriting) {
  struct Case {
    std::string path;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"../x", "escapes skill dir: ../x"},
                                         {"a/../../x", "escapes skill dir"},
                                         {"/etc/x", "must be relative: /etc/x"}}) {
    // The valid file comes first on purpose: its absence at the end shows that the paths are
    // checked before anything is written.
    ScopedBundledSkill skill({.name = "bundled-bad", .files = {{"ok.md", "fine"}, {c.path, "x"}}});
    SkillsLog log;
    const auto skills = run_to_end(prepare_bundled_skills());
    const auto* m = find_bundled(skills, "bundled-bad");
    // A failed extraction does not drop the skill; it is still listed, just without a base folder.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->base_dir, std::nullopt);
    EXPECT_EQ(log.count("failed to extract bundled skill"), 1);
    EXPECT_TRUE(log.contains(c.text)) << log.text();
    EXPECT_FALSE(fs::exists(get_bundled_skill_extract_dir("bundled-bad") / "ok.md"));
  }
}

TEST(BundledSkills, ExistingFileOrLinkIsNeverOverwritten) {
  const auto dir = get_bundled_skill_extract_dir("bundled-clash");
  // Make the private root as extraction would, then plant a link.
  fs::create_directories(dir);
  // create_directories follows the umask, so the root may be open to others. Without this line
  // extraction could refuse the root itself and never reach the link under test.
  fs::permissions(dir.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  testing::SkillTree elsewhere;
  const auto target = elsewhere.write("target", "keep");
  fs::create_symlink(target, dir / "f.md");
  ScopedBundledSkill skill({.name = "bundled-clash", .files = {{"f.md", "new"}}});
  SkillsLog log;
  const auto skills = run_to_end(prepare_bundled_skills());
  EXPECT_EQ(find_bundled(skills, "bundled-clash")->base_dir, std::nullopt);
  EXPECT_EQ(log.count("failed to extract bundled skill"), 1);
  // Reading the link's target shows that nothing was written through the link.
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep");
}

TEST(BundledSkills, SharedRootThatOthersMayEnterIsRefused) {
  const auto root = get_bundled_skill_extract_dir("x").parent_path();
  fs::create_directories(root);
  // Sets mode 0705: the owner has full access, and others may list and enter.
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read,
                  fs::perm_options::replace);
  ScopedBundledSkill skill({.name = "bundled-open", .files = {{"f.md", "x"}}});
  SkillsLog log;
  const auto skills = run_to_end(prepare_bundled_skills());
  // Closed again before the checks, because the root is shared with other tests in the process.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(find_bundled(skills, "bundled-open")->base_dir, std::nullopt);
  EXPECT_TRUE(log.contains("extraction folder is not private"));
  EXPECT_FALSE(fs::exists(root / "bundled-open"));
}

}  // namespace
}  // namespace mirbex::engine_skills
