// Skills brought into the user skills folder on a real file system: copies,
// links, archives made by Debian's zip and by Python's zipfile (also hostile
// ones), and the export of a skill as a link into another tool's folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ext_fixture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/extension/skills/import.hpp"
#include "mirbex/extension/skills/paths.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::extension;
using namespace mirbex::extension::skills;
using common::testing::run_to_end;
using common::testing::TempDir;
using extension::testing::read_text_file;
using extension::testing::write_text_file;
namespace fs = std::filesystem;

// The name goes into the front matter and is independent of the folder: skill_at(outside / "y",
// "x") makes a folder y whose skill is called x.
void skill_at(const fs::path& folder, std::string_view name, std::string_view description = "does things") {
  write_text_file(folder / "SKILL.md",
                  fmt::format("---\nname: {}\ndescription: {}\n---\nBody\n", name, description));
}

// Runs a shell command line in `cwd`; true when it exits 0.
bool run_in(const fs::path& cwd, const std::string& command) {
  // The redirect belongs to the command after &&, which does not run when cd fails. The folder is
  // put in single quotes, so its path must not contain one; the command is left for the shell to
  // split.
  const std::string line = "cd '" + cwd.string() + "' && " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// A zip written by Python's zipfile: `entries` is Python source of a list of
// (name, bytes, unix_mode_or_None) tuples.
bool python_zip(const fs::path& out, const std::string& entries) {
  const fs::path script = out.parent_path() / (out.filename().string() + ".py");
  // The entries are pasted in as source, so a caller may pass a comprehension as well as a literal
  // list, and an escape written \\n in C++ reaches Python as \n. A Unix mode sits in the upper 16
  // bits of external_attr, hence the shift: 0o120777 marks a symbolic link, whose data is its
  // target.
  write_text_file(script,
                  "import zipfile, sys\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "    for name, data, mode in " +
                      entries +
                      ":\n"
                      "        info = zipfile.ZipInfo(name)\n"
                      "        info.compress_type = zipfile.ZIP_DEFLATED\n"
                      "        if mode is not None: info.external_attr = mode << 16\n"
                      "        z.writestr(info, data)\n");
  const std::string line = std::string(MIRBEX_PYTHON3) + " '" + script.string() + "' '" + out.string() + "'";
  return std::system(line.c_str()) == 0;
}

class SkillImport : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir has to stand before paths, which is computed
  // from it. The skill folders themselves are not created here; a test below checks that refused
  // imports leave the user's one absent.
  SkillImport() : paths(resolve_skill_paths(dir.path / "bin", dir.path / "data")) {}
  TempDir dir{"mirbex-skill-import"};
  SkillPaths paths;
  fs::path outside = dir.path / "outside";
};

// The source folder is y while its front matter says x, so the copy lands in x. There it
// overwrites files of the same name and leaves the others: SKILL.md changes, notes.md stays.
TEST_F(SkillImport, ACopyTakesTheFrontMatterNameAndMergesIntoAnExistingSkill) {
  skill_at(outside / "y", "x");
  write_text_file(outside / "y" / "scripts" / "run.sh", "#!/bin/sh\n", true);
  write_text_file(paths.user_skills_dir / "x" / "notes.md", "mine");
  write_text_file(paths.user_skills_dir / "x" / "SKILL.md", "old");

  EXPECT_EQ(run_to_end(import_skill(paths, outside / "y")).value(), "x");
  EXPECT_EQ(read_text_file(paths.user_skills_dir / "x" / "notes.md"), "mine");
  EXPECT_NE(read_text_file(paths.user_skills_dir / "x" / "SKILL.md"), "old");
  struct stat st {};
  ASSERT_EQ(::stat((paths.user_skills_dir / "x" / "scripts" / "run.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // Nothing but the skill: no half-made copies beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.user_skills_dir), fs::directory_iterator()), 1);
}

// The folder called bad is harmless; what matters is the name read from its front matter, which
// would become the folder name at the destination. Each pass rewrites the same SKILL.md, and both
// the copying and the linking import must refuse it.
TEST_F(SkillImport, NamesThatWouldLeaveTheSkillsFolderCreateNothing) {
  for (const char* name : {"../x", "a/b", "..", "a\\\\b"}) {
    skill_at(outside / "bad", name);
    const auto copied = run_to_end(import_skill(paths, outside / "bad"));
    ASSERT_FALSE(copied.has_value()) << name;
    EXPECT_EQ(copied.error().kind(), ExtensionError::Kind::PathTraversal) << name;
    const auto linked = run_to_end(import_skill_with_symlink(paths, outside / "bad"));
    ASSERT_FALSE(linked.has_value()) << name;
  }
  // The skills folder itself must still be missing, which shows that the name is checked before
  // anything is created.
  EXPECT_FALSE(fs::exists(paths.user_skills_dir));
  EXPECT_FALSE(fs::exists(dir.path / "data" / "x"));
}

// Source and destination are the same folder here. The copy reports success with the name and
// leaves the files alone; the link import fails, since clearing the name for the link would delete
// the very folder it points to.
TEST_F(SkillImport, ASkillAlreadyInPlaceIsNeitherCopiedOntoItselfNorLost) {
  skill_at(paths.user_skills_dir / "own", "own");
  write_text_file(paths.user_skills_dir / "own" / "data.txt", "keep");
  EXPECT_EQ(run_to_end(import_skill(paths, paths.user_skills_dir / "own")).value(), "own");
  const auto linked = run_to_end(import_skill_with_symlink(paths, paths.user_skills_dir / "own"));
  EXPECT_FALSE(linked.has_value());
  EXPECT_EQ(read_text_file(paths.user_skills_dir / "own" / "data.txt"), "keep");
}

TEST_F(SkillImport, ALinkReplacesWhateverHadTheName) {
  skill_at(outside / "src", "s");
  write_text_file(paths.user_skills_dir / "s" / "old.txt", "old folder");
  EXPECT_EQ(run_to_end(import_skill_with_symlink(paths, outside / "src")).value(), "s");
  EXPECT_TRUE(fs::is_symlink(paths.user_skills_dir / "s"));
  EXPECT_EQ(fs::read_symlink(paths.user_skills_dir / "s"), outside / "src");

  // A dangling link of that name is replaced too.
  fs::remove(paths.user_skills_dir / "s");
  // exists() follows links and reports a dangling one as absent, though its name is still taken.
  // The import has to look at the link itself and clear it away before the new one can have the
  // name.
  fs::create_directory_symlink(dir.path / "gone", paths.user_skills_dir / "s");
  EXPECT_EQ(run_to_end(import_skill_with_symlink(paths, outside / "src")).value(), "s");
  EXPECT_EQ(fs::read_symlink(paths.user_skills_dir / "s"), outside / "src");
}

TEST_F(SkillImport, TheLinkImportTakesEveryFormAClientMayPointAt) {
  // b is written before a, so the expected list a, b shows that the result is ordered by name and
  // not by creation.
  skill_at(outside / "parent" / "b", "b");
  skill_at(outside / "parent" / "a", "a");
  skill_at(outside / "single", "single");
  fs::create_directories(outside / "noskills" / "empty");

  EXPECT_EQ(run_to_end(import_skills_with_symlink(paths, outside / "parent")).value(),
            (std::vector<std::string>{"a", "b"}));
  // A path to SKILL.md stands for the folder that holds it; the link points at that folder, not at
  // the file.
  EXPECT_EQ(run_to_end(import_skills_with_symlink(paths, outside / "single" / "SKILL.md")).value(),
            std::vector<std::string>{"single"});
  EXPECT_EQ(fs::read_symlink(paths.user_skills_dir / "single"), outside / "single");

  // The three sources fail for different reasons: missing does not exist, noskills has a subfolder
  // but no SKILL.md in it, and nothing.ZIP is taken for an archive by its upper-case extension, so
  // the error is that of a file that cannot be opened.
  struct Case {
    fs::path source;
    std::string error;
  } cases[] = {
      {outside / "missing",
       "Invalid skill path: Expected a skill directory, parent directory, SKILL.md, or zip archive: " +
           (outside / "missing").string()},
      {outside / "noskills",
       "Invalid skill path: No skill directories found in " + (outside / "noskills").string()},
      {outside / "nothing.ZIP", "No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto result = run_to_end(import_skills_with_symlink(paths, c.source));
    ASSERT_FALSE(result.has_value()) << c.source;
    EXPECT_EQ(result.error().display(), c.error);
  }
}

TEST_F(SkillImport, ArchivesMadeByZipAndByPythonImportTheirSkills) {
  skill_at(outside / "pack" / "one", "one");
  write_text_file(outside / "pack" / "one" / "data" / "x.txt", "payload");
  skill_at(outside / "pack" / "nested" / "two", "two");
  // The tool runs in the parent of pack, so the entry names begin with pack/. Skill one lies
  // directly below that and two a level deeper, so skills have to be found at more than one depth.
  ASSERT_TRUE(run_in(outside, std::string(MIRBEX_ZIP_TOOL) + " -r pack.zip pack"));
  EXPECT_EQ(run_to_end(import_skills_from_zip(paths, outside / "pack.zip")).value(),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(read_text_file(paths.user_skills_dir / "one" / "data" / "x.txt"), "payload");
  EXPECT_FALSE(fs::exists(paths.user_skills_dir / ".import-tmp"));

  // Two folders naming one skill end in one folder, named once.
  ASSERT_TRUE(python_zip(outside / "twice.zip",
                         "[('a/SKILL.md', '---\\nname: same\\ndescription: d\\n---', None),"
                         " ('b/SKILL.md', '---\\nname: same\\ndescription: d\\n---', None),"
                         " ('b/extra.txt', 'x', None)]"));
  EXPECT_EQ(run_to_end(import_skills_from_zip(paths, outside / "twice.zip")).value(),
            std::vector<std::string>{"same"});
  // extra.txt exists just in folder b, so its presence shows that b was merged into same and not
  // skipped as a duplicate.
  EXPECT_TRUE(fs::exists(paths.user_skills_dir / "same" / "extra.txt"));

  ASSERT_TRUE(python_zip(outside / "none.zip", "[('readme.txt', 'no skills', None)]"));
  EXPECT_EQ(run_to_end(import_skills_from_zip(paths, outside / "none.zip")).error().display(),
            "Invalid skill path: No skill directories found in " + (outside / "none.zip").string());
}

TEST_F(SkillImport, HostileArchivesAreRefusedWholeAndLeaveNoStaging) {
  // Each archive carries one bad entry. deep.zip puts a skill folder before it, and the import
  // must still fail as a whole. In back.zip the four backslashes become two in the Python source
  // and one in the entry name, and the error shows it as ../evil. link.zip carries a symbolic
  // link, and dots.zip an entry that names no file.
  struct Case {
    std::string file;
    std::string entries;
    std::string error;
  } cases[] = {
      {"up.zip", "[('../evil', 'x', None)]", "Path traversal detected: ../evil"},
      {"deep.zip", "[('a/SKILL.md', '---\\ndescription: d\\n---', None), ('a/../../evil', 'x', None)]",
       "Path traversal detected: a/../../evil"},
      {"abs.zip", "[('/abs', 'x', None)]", "Path traversal detected: /abs"},
      // The zip reader turns backslashes into separators; a way up stays refused.
      {"back.zip", "[('..\\\\evil', 'x', None)]", "Path traversal detected: ../evil"},
      {"link.zip", "[('ln', '/etc/passwd', 0o120777)]", "Path traversal detected: ln"},
      {"dots.zip", "[('./', '', None)]", "Path traversal detected: ./"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(python_zip(outside / c.file, c.entries)) << c.file;
    const auto result = run_to_end(import_skills_from_zip(paths, outside / c.file));
    ASSERT_FALSE(result.has_value()) << c.file;
    EXPECT_EQ(result.error().display(), c.error) << c.file;
    EXPECT_FALSE(fs::exists(paths.user_skills_dir / ".import-tmp")) << c.file;
  }
  EXPECT_FALSE(fs::exists(dir.path / "evil"));
  EXPECT_FALSE(fs::exists(dir.path / "data" / "evil"));

  write_text_file(outside / "junk.zip", "not a zip at all");
  EXPECT_TRUE(run_to_end(import_skills_from_zip(paths, outside / "junk.zip"))
                  .error()
                  .display()
                  .starts_with("Invalid skill path: Invalid zip archive: "));
}

TEST_F(SkillImport, ArchivesBeyondTheCapsAreRefused) {
  // 20 MB of zeros deflates to a few kilobytes.
  ASSERT_TRUE(python_zip(
      outside / "bomb.zip",
      "[('a/SKILL.md', '---\\ndescription: d\\n---', None), ('a/zeros', b'\\0' * 20000000, None)]"));
  // At a ratio of 200, 20,000,000 bytes would need at least 100,000 compressed bytes; a run of
  // zeros takes far fewer, so this check trips.
  const auto bomb = run_to_end(import_skills_from_zip(paths, outside / "bomb.zip"));
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().display(), "Invalid skill path: Invalid zip archive: compression ratio above 200");

  ASSERT_TRUE(python_zip(outside / "many.zip", "[('f%d' % i, 'x', None) for i in range(50)]"));
  // Lowering one cap keeps the archive small: 50 entries against 10. None of them is a SKILL.md,
  // so the error also shows that the count is checked before skills are looked for.
  ZipLimits few;
  few.max_entries = 10;
  const auto many = run_to_end(import_skills_from_zip(paths, outside / "many.zip", few));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().display(), "Invalid skill path: Invalid zip archive: more than 10 entries");
  EXPECT_FALSE(fs::exists(paths.user_skills_dir / ".import-tmp"));
}

TEST_F(SkillImport, ExportReplacesOnlyALinkOrASkillFolder) {
  skill_at(outside / "skills" / "foo", "foo");
  const fs::path tool = dir.path / "tool-skills";
  skill_at(tool / "foo", "foo");  // an earlier skill folder of that name
  EXPECT_TRUE(run_to_end(export_skill_with_symlink(outside / "skills" / "foo", tool)).has_value());
  EXPECT_EQ(fs::read_symlink(tool / "foo"), outside / "skills" / "foo");
  // An earlier link is replaced.
  EXPECT_TRUE(run_to_end(export_skill_with_symlink(outside / "skills" / "foo", tool)).has_value());

  // The user's own folder or file of that name is refused and kept whole.
  write_text_file(dir.path / "home" / "Documents" / "taxes.pdf", "precious");
  // The link would be named after the last part of the source, so home/Documents is the name in
  // question; it holds a file but no SKILL.md.
  const auto documents = run_to_end(export_skill_with_symlink(outside / "Documents", dir.path / "home"));
  ASSERT_FALSE(documents.has_value());
  EXPECT_EQ(documents.error().kind(), ExtensionError::Kind::InvalidSkillPath);
  EXPECT_EQ(read_text_file(dir.path / "home" / "Documents" / "taxes.pdf"), "precious");

  // Exporting a skill into its own folder would replace it with a link to itself.
  const auto self = run_to_end(export_skill_with_symlink(outside / "skills" / "foo", outside / "skills"));
  ASSERT_FALSE(self.has_value());
  EXPECT_TRUE(fs::exists(outside / "skills" / "foo" / "SKILL.md"));

  for (const char* bad : {"..", ".", "/"}) {
    const auto result = run_to_end(export_skill_with_symlink(bad, tool));
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().display(), std::string("Invalid skill path: ") + bad);
  }
}

}  // namespace
