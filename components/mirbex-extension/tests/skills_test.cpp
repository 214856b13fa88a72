// The skills service as agents use it: names resolved across the skill
// folders, front matter and folder scans, and skills linked into an agent's
// folders on a real file system, repeated and concurrently, with the user's
// own entries left alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ext_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/extension/skills/paths.hpp"
#include "mirbex/extension/skills/scan.hpp"
#include "mirbex/extension/skills/service.hpp"
#include "skills/copy_tree.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::extension;
using namespace mirbex::extension::skills;
using common::testing::LogCapture;
using common::testing::run_to_end;
using common::testing::TempDir;
using extension::testing::read_text_file;
using extension::testing::write_text_file;
namespace fs = std::filesystem;

// Scanning, resolving and linking are all checked through the messages of this logger.
constexpr const char* kLogger = "mirbex_extension::skill_service";

// Writes no name key, so a skill made this way is called after its folder: make_skill(root /
// "beta") is listed as "beta".
void make_skill(const fs::path& folder, std::string_view description = "does things") {
  write_text_file(folder / "SKILL.md", fmt::format("---\ndescription: {}\n---\nBody\n", description));
}

// Holds the resolved folder layout, but creates none of the skill folders; each test makes those
// it needs.
class SkillFolders : public ::testing::Test {
 protected:
  // MIRBEX_BUILTIN_SKILLS_PATH can move the built-in folder, so it has to be unset or empty for
  // these tests to stay inside their own temporary folder.
  SkillFolders() : paths(resolve_skill_paths(dir.path / "bin", dir.path / "data")) {}
  // Must be declared before paths, whose initializer reads dir.path.
  TempDir dir{"mirbex-skills"};
  SkillPaths paths;
};

TEST(SkillPathsTest, BuiltinFolderFromTheEnvironmentOnlyWhenSet) {
  {
    common::testing::ScopedEnv env;
    // An empty value counts as not set, so the default below the data folder applies.
    env.set("MIRBEX_BUILTIN_SKILLS_PATH", "");
    EXPECT_EQ(resolve_skill_paths("/x", "/d").builtin_skills_dir, fs::path("/d/builtin-skills"));
  }
  {
    common::testing::ScopedEnv env;
    // A relative value is taken as it stands and not joined to the data folder. The variable moves
    // the built-in skills alone; the other folders keep their places.
    env.set("MIRBEX_BUILTIN_SKILLS_PATH", "relative/dir");
    const auto paths = resolve_skill_paths("/x", "/d");
    EXPECT_EQ(paths.builtin_skills_dir, fs::path("relative/dir"));
    EXPECT_EQ(paths.user_skills_dir, fs::path("/d/skills"));
    EXPECT_EQ(paths.cron_skills_dir, fs::path("/d/cron/skills"));
    EXPECT_EQ(paths.builtin_rules_dir, fs::path("/x/builtin-rules"));
  }
}

TEST(SkillPathsTest, FileNamesThatCouldLeaveTheirFolderAreRefused) {
  struct Case {
    // A std::string with an explicit length, because a plain literal would end at the NUL and turn
    // the last case into the valid name "a".
    std::string name;
    bool ok;
  } cases[] = {{"", false},
               {"a/b", false},
               {"a\\b", false},
               {"..", false},
               {"x..y", false},
               {".hidden", true},
               {"my skill", true},
               {"名前", true},
               // A NUL would cut the path short where the system reads it.
               {std::string("a\0b", 3), false}};
  // Two dots in a row are refused anywhere, even in "x..y", which could not climb out by itself; a
  // single leading dot is fine.
  for (const auto& c : cases) {
    const auto result = validate_filename(c.name);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().display(), "Path traversal detected: " + c.name);
    }
  }
}

TEST(SkillPathsTest, BuiltinResourcePathsStayBelowTheBuiltinFolder) {
  struct Case {
    // Unlike a file name, a resource path may hold "/", but no part between the slashes may be
    // empty. "a//b", "a/" and "/a" each have an empty part, and the last would also be absolute.
    std::string path;
    bool ok;
  } cases[] = {{"a/b/c.md", true},
               {"SKILL.md", true},
               {"scripts/run.sh", true},
               {"", false},
               {"a//b", false},
               {"a/", false},
               {"/a", false},
               {"../a", false},
               {"x..y", false},
               {"a\\b", false},
               {std::string("a\0b", 3), false}};
  for (const auto& c : cases) {
    const auto result = validate_builtin_skill_path(c.path);
    EXPECT_EQ(result.has_value(), c.ok) << c.path;
    if (!result) {
      // The message repeats the whole input, an embedded NUL included, since both sides are joined
      // as std::string.
      EXPECT_EQ(result.error().display(), "Path traversal detected: " + c.path);
    }
  }
}

TEST(SkillPathsTest, LocaleTagsHaveTheirShape) {
  // The first part has two or three letters, and further parts may hold digits, as in "de-1996".
  // Case does not matter.
  for (const char* yes : {"en", "EN", "zho", "zh-CN", "zh-Hant-TW", "de-1996"})
    EXPECT_TRUE(is_locale_tag(yes)) << yes;
  // Near misses: "e" and "engl" have a first part of the wrong length, "12" has no letters,
  // "en_US" uses the wrong separator, "en-" and "en--US" have an empty part, "en-a" and "en-US-x"
  // a part of one character, and the last a part of nine.
  for (const char* no : {"", "e", "engl", "en-", "en_US", "en--US", "en-a", "12", "en-US-x", "en-123456789"})
    EXPECT_FALSE(is_locale_tag(no)) << no;
}

TEST_F(SkillFolders, ImportSourcesNamingASkillFileStandForTheirFolder) {
  make_skill(dir.path / "foo");
  // Lies beside SKILL.md to show that the spelling counts: a path to "skill.md" is returned
  // unchanged and not cut to its folder.
  write_text_file(dir.path / "foo" / "skill.md", "lower case");
  EXPECT_EQ(normalize_import_source_path(dir.path / "foo" / "SKILL.md").value(), dir.path / "foo");
  EXPECT_EQ(normalize_import_source_path(dir.path / "foo").value(), dir.path / "foo");
  EXPECT_EQ(normalize_import_source_path(dir.path / "foo" / "skill.md").value(),
            dir.path / "foo" / "skill.md");
  // A path that does not exist is handed back as given and is no error, so a caller has to find
  // out about a missing source in a later step.
  EXPECT_EQ(normalize_import_source_path(dir.path / "missing" / "SKILL.md").value(),
            dir.path / "missing" / "SKILL.md");
}

TEST_F(SkillFolders, BuiltinTestCoversTheAutoInjectFolderAndTimesFallToTheEpoch) {
  // The folders stay empty: for this test a folder of the right name is enough, without a SKILL.md
  // in it.
  fs::create_directories(paths.auto_inject_dir() / "cron");
  fs::create_directories(paths.builtin_skills_dir / "pdf");
  EXPECT_TRUE(builtin_skill_exists(paths, "cron"));
  EXPECT_TRUE(builtin_skill_exists(paths, "pdf"));
  EXPECT_FALSE(builtin_skill_exists(paths, "nope"));
  // A missing path gives 0 and not an error, so a skill that vanishes between listing and reading
  // simply gets the oldest time.
  EXPECT_EQ(skill_modified_time(dir.path / "gone"), 0);
  EXPECT_GT(skill_modified_time(paths.builtin_skills_dir / "pdf"), 0);
}

TEST_F(SkillFolders, SkillInfoNamesWhatItCouldNotRead) {
  const fs::path noname = dir.path / "noname";
  make_skill(noname, "d1");
  // The front matter holds only a description, so the name is filled in from the folder.
  const auto info = run_to_end(read_skill_info(noname));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (FrontmatterFields{"noname", "d1"}));
  // A skill file given directly names the skill after the file.
  EXPECT_EQ(run_to_end(read_skill_info(noname / "SKILL.md")).value().name, "SKILL.md");

  // Three ways to fail, told apart by the error: no SKILL.md at all, a SKILL.md without front
  // matter, and one whose text cannot be read.
  fs::create_directories(dir.path / "empty");
  EXPECT_EQ(run_to_end(read_skill_info(dir.path / "empty")).error().display(),
            "Skill not found: " + (dir.path / "empty").string());
  write_text_file(dir.path / "bare" / "SKILL.md", "no front matter");
  EXPECT_EQ(run_to_end(read_skill_info(dir.path / "bare")).error().display(),
            "Invalid skill path: No valid frontmatter in " + (dir.path / "bare" / "SKILL.md").string());
  // The bytes 0xFF and 0xFE never occur in UTF-8. Such a file is reported as a skill not found,
  // not as one with bad front matter.
  write_text_file(dir.path / "binary" / "SKILL.md", std::string("---\ndescription: \xff\xfe\n---\n"));
  EXPECT_EQ(run_to_end(read_skill_info(dir.path / "binary")).error().kind(),
            ExtensionError::Kind::SkillNotFound);

  // Only absence is read as empty text. The next line gives a folder instead of a file, and that
  // stays an I/O error.
  EXPECT_EQ(run_to_end(read_file_or_empty(dir.path / "missing.md")).value(), "");
  EXPECT_EQ(run_to_end(read_file_or_empty(dir.path / "empty")).error().kind(), ExtensionError::Kind::Io);
}

TEST_F(SkillFolders, ASkillIsFoundInTheFirstFolderThatHoldsIt) {
  // "both" lies in two places, and the built-in folder has to win over the user's.
  fs::create_directories(paths.builtin_skills_dir / "both");
  fs::create_directories(paths.user_skills_dir / "both");
  fs::create_directories(paths.auto_inject_dir() / "auto");
  fs::create_directories(paths.cron_skills_dir / "job");
  // Has the right name in a searched folder, but a skill must be a folder, so the lookup passes it
  // over.
  write_text_file(paths.user_skills_dir / "plainfile", "not a folder");
  EXPECT_EQ(resolve_skill_source_path(paths, "both"), paths.builtin_skills_dir / "both");
  EXPECT_EQ(resolve_skill_source_path(paths, "auto"), paths.auto_inject_dir() / "auto");
  EXPECT_EQ(resolve_skill_source_path(paths, "job"), paths.cron_skills_dir / "job");
  EXPECT_EQ(resolve_skill_source_path(paths, "plainfile"), std::nullopt);
  EXPECT_EQ(resolve_skill_source_path(paths, "nope"), std::nullopt);
}

TEST(Frontmatter, TwoKeysReadByLinePrefix) {
  // An empty want means that no usable front matter was found; an empty name inside the fields
  // means only that the name key was missing.
  struct Case {
    std::string text;
    std::optional<FrontmatterFields> want;
  } cases[] = {
      {"---\nname: a\ndescription: b\n---\n", FrontmatterFields{"a", "b"}},
      {"---\ndescription: \"b\"\n---", FrontmatterFields{"", "b"}},
      {"---\ndescription: 'b'\n---", FrontmatterFields{"", "b"}},
      {"---\ndescription: 'b\"\n---", FrontmatterFields{"", "'b\""}},
      {"---\nname: only\n---\n", std::nullopt},
      {"---\ndescription: a --- b\n---\n", FrontmatterFields{"", "a"}},
      {"---\nx: ---\ndescription: b\n---\n", std::nullopt},
      {"\n\n  ---\r\nname: n\r\ndescription: d\r\n---", FrontmatterFields{"n", "d"}},
      {"\xEF\xBB\xBF---\ndescription: d\n---", std::nullopt},
      {"---\nmeta:\n  name: inner\nname: later\ndescription: >\n  folded\n---",
       FrontmatterFields{"later", ">"}},
      {"---\nName: n\nname : m\ndescription: d\n---", FrontmatterFields{"", "d"}},
      {"no block\ndescription: d\n", std::nullopt},
      {"---\ndescription: d\n", std::nullopt},
  };
  // The description is required and the name is not. The block ends at the next "---" even inside
  // a line: "a --- b" gives "a", and "x: ---" closes the block before its description is seen.
  // Quotes are removed only as a matching pair. Leading blank space is skipped, a byte order mark
  // is not. Keys must match exactly, so "Name:" and "name :" are ignored. This is no YAML parser:
  // a folded value yields just ">".
  for (const auto& c : cases) EXPECT_EQ(parse_frontmatter_fields(c.text), c.want) << c.text;
}

TEST_F(SkillFolders, ScanListsSkillFoldersByNameAndPassesOverTheRest) {
  const fs::path root = dir.path / "scan";
  // Folder and skill name differ on purpose: sorted by folder "zeta" would come last, but as
  // "alpha" it has to come first.
  write_text_file(root / "zeta" / "SKILL.md", "---\nname: alpha\ndescription: first\n---\n");
  make_skill(root / "beta");
  write_text_file(root / "nofront" / "SKILL.md", "just text\n");
  write_text_file(root / "broken" / "SKILL.md", std::string("---\ndescription: \xff\xfe\n---\n"));
  fs::create_directories(root / "empty");
  // Valid front matter, but in a file directly below the root; only folders are looked into.
  write_text_file(root / "file.md", "---\ndescription: d\n---\n");
  make_skill(dir.path / "elsewhere" / "linked");
  // A linked folder is scanned like a real one, and without a name key it takes the name of the
  // link, "viaLink", not that of its target.
  fs::create_directory_symlink(dir.path / "elsewhere" / "linked", root / "viaLink");
  fs::create_directory_symlink(dir.path / "gone", root / "dangling");

  LogCapture log(kLogger, spdlog::level::warn);
  auto scanned = run_to_end(scan_skill_dirs(root));
  ASSERT_TRUE(scanned) << scanned.error().display();
  std::vector<std::string> names;
  for (const auto& s : *scanned) names.push_back(s.name);
  // Compared as a vector, so the order is checked along with the names.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "viaLink"}));
  // The path still points to the real folder "zeta", although the entry is listed as "alpha".
  EXPECT_EQ((*scanned)[0].path, (root / "zeta").string());
  // Only the file with unreadable text is worth this warning. A folder without SKILL.md, one
  // without front matter and a dangling link do not add to the count.
  EXPECT_EQ(log.count("failed to read SKILL.md"), 1);
  EXPECT_TRUE(log.contains((root / "broken" / "SKILL.md").string()));

  // A folder that is not there yields an empty list, so callers need not create or test it first.
  auto missing = run_to_end(scan_skill_dirs(dir.path / "missing"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto not_a_folder = run_to_end(scan_skill_dirs(root / "file.md"));
  ASSERT_FALSE(not_a_folder);
  // A path the request gave that is no folder is the request's fault.
  EXPECT_EQ(not_a_folder.error().kind(), ExtensionError::Kind::InvalidSkillPath);
}

TEST_F(SkillFolders, AutoSkillsAreListedByTheirNameWithTheirLocation) {
  // The auto-inject folder has not been created yet, which must give an empty list and no error.
  auto none = run_to_end(list_builtin_auto_skills(paths));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  make_skill(paths.auto_inject_dir() / "pdf-extract");
  make_skill(paths.auto_inject_dir() / "cron");
  // The location is put together from the skill's name and not from its folder: folder "y" with
  // the name "x" is listed as "auto-inject/x/SKILL.md".
  write_text_file(paths.auto_inject_dir() / "y" / "SKILL.md", "---\nname: x\ndescription: d\n---\n");
  auto listed = run_to_end(list_builtin_auto_skills(paths));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3U);
  // Sorted by name, although "pdf-extract" was made first.
  EXPECT_EQ((*listed)[0].name, "cron");
  EXPECT_EQ((*listed)[0].location, "auto-inject/cron/SKILL.md");
  EXPECT_EQ((*listed)[1].location, "auto-inject/pdf-extract/SKILL.md");
  EXPECT_EQ((*listed)[2].location, "auto-inject/x/SKILL.md");
}

TEST_F(SkillFolders, MaterializeResolvesSortsAndLogsWhatItPassesOver) {
  fs::create_directories(paths.builtin_skills_dir / "pdf");
  fs::create_directories(paths.user_skills_dir / "docx");
  LogCapture log(kLogger, spdlog::level::warn);
  // Of the seven names three entries come back: "pdf" twice, because repeats are kept, and "docx"
  // once. The bad names are dropped without failing the call.
  auto resolved = run_to_end(materialize_skills_for_agent(
      paths, "workspace-link", {"pdf", "", "../x", "a\\b", "nope", "docx", "pdf"}));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (std::vector<ResolvedAgentSkill>{{"docx", paths.user_skills_dir / "docx"},
                                                        {"pdf", paths.builtin_skills_dir / "pdf"},
                                                        {"pdf", paths.builtin_skills_dir / "pdf"}}));
  EXPECT_EQ(log.count("skipping skill with invalid name"), 2);
  EXPECT_EQ(log.count("skill not found in any source"), 1);
  // Two invalid names and one unknown name make three lines, so the empty name is passed over
  // without a warning.
  EXPECT_EQ(log.lines().size(), 3U);

  // An invalid first argument refuses the whole call, even with a valid skill in the list; a bad
  // skill name is merely skipped.
  auto refused = run_to_end(materialize_skills_for_agent(paths, "a/b", {"pdf"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Path traversal detected: a/b");
}

// The skill sources and the workspace are siblings in one temporary folder, so a link out of the
// workspace and a stray write into the sources can both be seen.
class Linking : public ::testing::Test {
 protected:
  Linking() {
    for (const char* name : {"alpha", "beta", "gamma"}) {
      // Each entry pairs the link's name with its target; the same path is later compared with
      // what read_symlink returns.
      make_skill(sources / name);
      skills.push_back({name, sources / name});
    }
    fs::create_directories(base);
  }

  // Gives the number of links newly made, not of those present. It reads the member skills at call
  // time, so a test can add entries beforehand.
  std::expected<std::size_t, ExtensionError> link(std::vector<std::string> dirs) {
    return run_to_end(link_workspace_skills(base, std::move(dirs), skills));
  }

  TempDir dir{"mirbex-skill-links"};
  // sources and base are derived from dir and have to follow it.
  fs::path sources = dir.path / "skills";
  fs::path base = dir.path / "workspace";
  std::vector<ResolvedAgentSkill> skills;
};

TEST_F(Linking, LinksEverySkillIntoEveryFolderOnceAndHidesThemFromGit) {
  // The message for each new link is counted below, so the capture goes down to debug level.
  LogCapture log(kLogger, spdlog::level::debug);
  auto made = link({".mirbex-cli/skills", ".claude/skills"});
  ASSERT_TRUE(made) << made.error().display();
  // Three skills in two folders.
  EXPECT_EQ(*made, 6U);
  for (const char* folder : {".mirbex-cli/skills", ".claude/skills"}) {
    for (const auto& skill : skills) {
      const fs::path entry = base / folder / skill.name;
      // Stops here on a miss, since read_symlink throws for anything that is not a link.
      ASSERT_TRUE(fs::is_symlink(entry)) << entry;
      EXPECT_EQ(fs::read_symlink(entry), skill.path);
    }
  }
  // The ignore file goes beside the skills folder, one level up, and its "*" makes git ignore
  // everything there, the ignore file included.
  EXPECT_EQ(read_text_file(base / ".mirbex-cli" / ".gitignore"), "*\n");
  EXPECT_EQ(read_text_file(base / ".claude" / ".gitignore"), "*\n");
  EXPECT_EQ(log.count("linked workspace skill"), 6);

  log.clear();
  // Existing links are recognised and left in place, so a repeated run makes none and logs none.
  auto again = link({".mirbex-cli/skills", ".claude/skills"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0U);
  EXPECT_EQ(log.count("linked workspace skill"), 0);
}

TEST_F(Linking, TheUsersOwnEntriesAndIgnoreFileAreLeftAlone) {
  const fs::path folder = base / ".mirbex-cli" / "skills";
  write_text_file(base / ".mirbex-cli" / ".gitignore", "keep-me\n");
  // Each of the three skill names is already taken in another way: by a file, by a folder and,
  // below, by a link whose target is gone.
  write_text_file(folder / "alpha", "a file of the user's");
  write_text_file(folder / "beta" / "notes.txt", "the user's folder");
  // For a dangling link fs::exists is false, so the entry itself has to be looked at. Following
  // the link would make the name seem free.
  fs::create_directory_symlink(dir.path / "gone", folder / "gamma");
  write_text_file(folder / "unrelated" / "x.txt", "not a skill");

  auto made = link({".mirbex-cli/skills"});
  ASSERT_TRUE(made);
  // Taken names are no error; the call succeeds and has simply made nothing.
  EXPECT_EQ(*made, 0U);
  EXPECT_EQ(read_text_file(base / ".mirbex-cli" / ".gitignore"), "keep-me\n");
  EXPECT_EQ(read_text_file(folder / "alpha"), "a file of the user's");
  EXPECT_EQ(read_text_file(folder / "beta" / "notes.txt"), "the user's folder");
  EXPECT_EQ(fs::read_symlink(folder / "gamma"), dir.path / "gone");
  EXPECT_EQ(read_text_file(folder / "unrelated" / "x.txt"), "not a skill");
}

TEST_F(Linking, NothingToDoAndFoldersThatCannotBeMade) {
  auto no_dirs = link({});
  ASSERT_TRUE(no_dirs);
  EXPECT_EQ(*no_dirs, 0U);
  // With no folders asked for, not even an ignore file may appear.
  EXPECT_TRUE(fs::is_empty(base));

  // The source was never made. Linking does not test it, so the result is a dangling link and not
  // a failure.
  skills.push_back({"vanished", sources / "vanished"});
  // A plain file under this name keeps ".second/skills" from being created.
  write_text_file(base / ".second", "a file where a folder should go");
  // The order counts: the first folder is finished before the second one fails, and its links are
  // not taken back.
  auto failed = link({".first/skills", ".second/skills"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ExtensionError::Kind::Io);
  // The first folder's links stay, the link to a vanished source included.
  EXPECT_TRUE(fs::is_symlink(base / ".first" / "skills" / "alpha"));
  EXPECT_TRUE(fs::is_symlink(base / ".first" / "skills" / "vanished"));
}

TEST_F(Linking, FoldersOutsideTheBaseAreNeverTouched) {
  LogCapture log(kLogger, spdlog::level::warn);
  // Two ways to climb out and one absolute path. "a/../../up" starts inside but comes to "../up",
  // so looking only at the beginning of the path would miss it.
  auto made = link({"../outside", (dir.path / "absolute").string(), "a/../../up", "inside"});
  ASSERT_TRUE(made);
  // The refused folders are skipped and do not fail the call, so the three skills are still linked
  // into "inside".
  EXPECT_EQ(*made, 3U);
  EXPECT_FALSE(fs::exists(dir.path / "outside"));
  EXPECT_FALSE(fs::exists(dir.path / "absolute"));
  EXPECT_FALSE(fs::exists(dir.path / "up"));
  EXPECT_EQ(log.count("skipping a skills folder outside the base folder"), 3);
}

TEST_F(Linking, ConcurrentRunsMakeEachLinkExactlyOnce) {
  constexpr int kRuns = 8;
  // One slot for each thread, and the vector keeps its size while they run, so the counts need no
  // lock.
  std::vector<std::size_t> counts(kRuns, 0);
  std::vector<std::thread> threads;
  threads.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    // i is captured by value, because the loop changes it while the threads run; the rest is
    // shared, and the test reads the counts only after the joins.
    threads.emplace_back([&, i] {
      auto made = run_to_end(link_workspace_skills(base, {".mirbex-cli/skills", ".codex/skills"}, skills));
      // A failed run adds 1000, which pushes the total far from 6, so a failure cannot hide among
      // the counts.
      counts[i] = made ? *made : 1000;
    });
  }
  for (auto& t : threads) t.join();
  std::size_t total = 0;
  for (auto c : counts) total += c;
  // Two folders with three skills. Each new link may be counted by one run only: a run that loses
  // the race for a name must neither count it nor fail.
  EXPECT_EQ(total, 6U);
  for (const auto& skill : skills) {
    EXPECT_EQ(fs::read_symlink(base / ".mirbex-cli" / "skills" / skill.name), skill.path);
    EXPECT_EQ(fs::read_symlink(base / ".codex" / "skills" / skill.name), skill.path);
  }
  // Nothing was copied into the sources through a link another run made.
  EXPECT_EQ(std::distance(fs::directory_iterator(sources / "alpha"), fs::directory_iterator()), 1);
}

TEST_F(Linking, FiftySkillsInTwoFoldersRepeatedAndConcurrentLeaveTheUsersFilesAlone) {
  std::vector<ResolvedAgentSkill> fifty;
  for (int i = 0; i < 50; ++i) {
    // Two digits, so that number 7 becomes "skill-07", the name the user's own folder has below.
    const auto name = fmt::format("skill-{:02}", i);
    make_skill(sources / name);
    fifty.push_back({name, sources / name});
  }
  const std::vector<std::string> folders = {".mirbex-cli/skills", ".claude/skills"};
  // The user's own entries in the agent folders, one of them named like a skill.
  write_text_file(base / ".claude" / "skills" / "notes.md", "mine");
  // This name is taken in one of the two folders only, so the skill must still be linked in the
  // other.
  write_text_file(base / ".claude" / "skills" / "skill-07" / "SKILL.md", "my own skill-07");
  write_text_file(base / ".claude" / ".gitignore", "keep-me\n");

  std::vector<std::size_t> counts(4, 0);
  std::vector<std::thread> turns;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    turns.emplace_back([&, i] {
      // The folder list and the skills are shared by all four threads and stay unchanged while
      // they run.
      auto made = run_to_end(link_workspace_skills(base, folders, fifty));
      counts[i] = made ? *made : 1000;
    });
  }
  for (auto& t : turns) t.join();
  std::size_t total = 0;
  for (auto c : counts) total += c;
  EXPECT_EQ(total, 99U);  // 50 + 50, less the user's skill-07
  // A further run makes nothing: 99 links are there, and the user's skill-07 is passed over again
  // without an error.
  EXPECT_EQ(run_to_end(link_workspace_skills(base, folders, fifty)).value(), 0U);

  EXPECT_EQ(read_text_file(base / ".claude" / "skills" / "notes.md"), "mine");
  EXPECT_EQ(read_text_file(base / ".claude" / "skills" / "skill-07" / "SKILL.md"), "my own skill-07");
  EXPECT_EQ(read_text_file(base / ".claude" / ".gitignore"), "keep-me\n");
  // The user's ignore file holds just for its own folder; the other one had none and gets the
  // default.
  EXPECT_EQ(read_text_file(base / ".mirbex-cli" / ".gitignore"), "*\n");
  EXPECT_EQ(fs::read_symlink(base / ".mirbex-cli" / "skills" / "skill-49"), sources / "skill-49");
  // Each source must still hold its SKILL.md alone. A second entry would mean that something was
  // written through a link.
  for (const auto& skill : fifty) {
    EXPECT_EQ(std::distance(fs::directory_iterator(skill.path), fs::directory_iterator()), 1) << skill.name;
  }
}

// The source and the target's parent folder are separate, so whatever a copy leaves behind shows
// up beside the target.
class Copying : public ::testing::Test {
 protected:
  TempDir dir{"mirbex-skill-copy"};
  fs::path src = dir.path / "skill";
  fs::path target = dir.path / "skills" / "skill";
  // Only the parent is made. The target must not exist beforehand, except where a test puts
  // something there itself.
  void SetUp() override { fs::create_directories(target.parent_path()); }
  // Lists everything beside the target and the target itself: just the target after a good copy,
  // nothing after a failed one.
  std::vector<fs::path> leftovers() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(target.parent_path())) out.push_back(e.path());
    return out;
  }
};

TEST_F(Copying, ACopyKeepsContentAndModeAndFollowsLinks) {
  write_text_file(src / "SKILL.md", "---\ndescription: d\n---\n");
  write_text_file(src / "scripts" / "run.sh", "#!/bin/sh\n", true);
  write_text_file(dir.path / "shared.txt", "shared");
  // Points to a file outside the skill. The copy must hold the text itself, since a copied link
  // would still depend on that file.
  fs::create_symlink(dir.path / "shared.txt", src / "shared.txt");
  auto placed = detail::copy_into_place(src, target);
  ASSERT_TRUE(placed) << placed.error().message();
  // The value says whether the copy was put in place; false, as in the last test, means that the
  // name was already taken.
  EXPECT_TRUE(*placed);
  EXPECT_EQ(read_text_file(target / "SKILL.md"), "---\ndescription: d\n---\n");
  EXPECT_EQ(read_text_file(target / "shared.txt"), "shared");
  EXPECT_FALSE(fs::is_symlink(target / "shared.txt"));
  // The owner's execute bit has to come along, or a copied script could no longer be run directly.
  EXPECT_NE(fs::status(target / "scripts" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(leftovers(), std::vector<fs::path>{target});
}

TEST_F(Copying, AFailedCopyLeavesNoHalfCopiedSkill) {
  write_text_file(src / "a.txt", "a");
  write_text_file(src / "sub" / "b.txt", "b");
  // Links are followed when copying, so one without a target makes the whole copy fail. The order
  // of the walk is not fixed, so how much was copied by then may vary, but the check below holds
  // in any case.
  fs::create_symlink(dir.path / "gone", src / "zz-dangling");
  auto placed = detail::copy_into_place(src, target);
  ASSERT_FALSE(placed);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Copying, ALinkBackUpTheTreeIsNotEnteredAgain) {
  write_text_file(src / "SKILL.md", "x");
  fs::create_directories(src / "nested");
  // Links are followed, so entering this one would copy the tree into itself without end. It is
  // left out, and the copy still succeeds.
  fs::create_directory_symlink(src, src / "loop");
  // The same link one level down: folders above the current one must be recognised at any depth,
  // while "nested" itself is still made.
  fs::create_directory_symlink(src, src / "nested" / "again");
  auto placed = detail::copy_into_place(src, target);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_TRUE(fs::exists(target / "SKILL.md"));
  EXPECT_TRUE(fs::is_directory(target / "nested"));
  EXPECT_FALSE(fs::exists(target / "loop"));
  EXPECT_FALSE(fs::exists(target / "nested" / "again"));
}

TEST_F(Copying, ACopyIntoAHugeTreeFailsWhole) {
  fs::create_directories(src);
  // Counting with <= makes one file more than kMaxCopyEntries, the smallest flat tree that is over
  // the limit.
  for (std::size_t i = 0; i <= detail::kMaxCopyEntries; ++i) std::ofstream(src / std::to_string(i)) << "";
  auto placed = detail::copy_into_place(src, target);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), std::make_error_code(std::errc::file_too_large));
  // A tree over the limit is refused as a whole; a cut-off copy must not stay behind.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Copying, ACopyNeverLandsOnAnEntryMadeMeanwhile) {
  write_text_file(src / "a.txt", "a");
  // Stands for another run that linked the skill first. The link leads back to the source, so a
  // copy that went through it would write into the source itself.
  fs::create_directory_symlink(src, target);
  auto placed = detail::copy_into_place(src, target);
  ASSERT_TRUE(placed);
  // Success with false: the taken name is no error, but the caller learns that its copy was not
  // used.
  EXPECT_FALSE(*placed);
  EXPECT_EQ(fs::read_symlink(target), src);
  // The unused copy must be cleared away too, leaving just the link.
  EXPECT_EQ(leftovers(), std::vector<fs::path>{target});
}

}  // namespace
