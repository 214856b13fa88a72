// Skills linked into the folder where a conversation's agent looks for
// them, on a real file system and catalogue: the workspace, or the own link
// folder of a built-in engine conversation a paired device created; and the
// removal of that folder when the conversation goes.

#include <gtest/gtest.h>

#include <fstream>

#include "context_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/conversation/context/skill_links.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::conversation;
using namespace mirbex::conversation::context;
using common::AgentType;
using common::testing::LogCapture;
using common::testing::run_to_end;
using conversation::testing::ContextDatabase;
namespace fs = std::filesystem;

constexpr const char* kContextLogger = "mirbex_conversation::session_context";
constexpr const char* kSkillLogger = "mirbex_extension::skill_service";

// With an empty name the front matter holds no name line at all, only a blank line before the
// description. A name such as "alpha" gives "name: alpha", which lets a test tell a skill's own
// name from that of its folder.
void make_skill(const fs::path& folder, std::string_view name = "") {
  fs::create_directories(folder);
  std::ofstream(folder / "SKILL.md") << "---\n"
                                     << (name.empty() ? "" : "name: ") << name << "\ndescription: d\n---\n";
}

// Each test starts with one skill per source, pdf among the built-in ones and docx among the
// user's, so the target of a link shows which source it was resolved from. The workspace exists
// and is empty, while the work folder is not made here. The member order matters: db comes first
// because the paths below it are derived from its temporary folder.
class SkillLinks : public ::testing::Test {
 protected:
  SkillLinks() {
    paths->data_dir = db.dir.path / "data";
    paths->user_skills_dir = paths->data_dir / "skills";
    paths->cron_skills_dir = paths->data_dir / "cron/skills";
    paths->builtin_skills_dir = paths->data_dir / "builtin-skills";
    make_skill(paths->builtin_skills_dir / "pdf");
    make_skill(paths->user_skills_dir / "docx");
    fs::create_directories(workspace);
  }

  // The options belong to conversation c1 of user u1, and the final true in the workspace braces
  // is what the log later reports as is_custom. An empty path stands for the fixture's workspace,
  // so a test that wants a blank one has to pass spaces.
  ai_agent::BuildTaskOptions engine_options(std::vector<std::string> skills,
                                            std::optional<std::string> created_by = {},
                                            std::string path = "") {
    ai_agent::MirbexSessionBuildContext engine;
    engine.extra.created_by = std::move(created_by);
    return {std::move(engine),
            {"c1", "u1", std::nullopt},
            {path.empty() ? workspace.string() : path, "", true},
            {},
            std::move(skills),
            std::nullopt};
  }
  // Unlike the engine options, these mark the workspace as not custom, and they carry the backend
  // by which the catalogue is asked for the agent's folders.
  ai_agent::BuildTaskOptions acp_options(std::vector<std::string> skills,
                                         std::optional<std::string> backend) {
    ai_agent::AcpSessionBuildContext acp;
    acp.extra.backend = std::move(backend);
    return {
        std::move(acp), {"c1", "u1", std::nullopt}, {workspace.string(), "", false}, {}, std::move(skills),
        std::nullopt};
  }
  // Runs the whole linking step to its end before returning, so a test can look at the file system
  // straight away.
  void ensure(const ai_agent::BuildTaskOptions& options, std::string id = "c1") {
    run_to_end(ensure_workspace_skill_links(work, db.agent_metadata, resolver, std::move(id), options));
  }

  ContextDatabase db;
  std::shared_ptr<extension::skills::SkillPaths> paths = std::make_shared<extension::skills::SkillPaths>();
  // The resolver receives the pointer before the constructor body has filled in the folders, so it
  // has to read them through the pointer when asked. Copying the folders out on construction would
  // leave it with empty paths.
  std::shared_ptr<const SkillResolver> resolver = std::make_shared<ExtensionSkillResolver>(paths);
  fs::path work = db.dir.path / "work";
  fs::path workspace = db.dir.path / "project";
};

TEST_F(SkillLinks, NativeFoldersFromTheAgentTypeAndTheCatalogue) {
  // Two rows that differ only in the stored folder list. "[]" is a valid answer and gives an empty
  // list, while text that does not parse gives no answer at all; the cases below keep these two
  // apart.
  run_to_end(db.agent_metadata->upsert(db::UpsertAgentMetadataParams{.id = "e1",
                                                                     .name = "Empty",
                                                                     .agent_type = "acp",
                                                                     .agent_source = "builtin",
                                                                     .backend = "emptydirs",
                                                                     .native_skills_dirs = "[]"}));
  run_to_end(db.agent_metadata->upsert(db::UpsertAgentMetadataParams{.id = "b1",
                                                                     .name = "Bad",
                                                                     .agent_type = "acp",
                                                                     .agent_source = "builtin",
                                                                     .backend = "baddirs",
                                                                     .native_skills_dirs = "not json"}));
  using Dirs = std::optional<std::vector<std::string>>;
  // An engine has a fixed folder and ignores the backend, even "claude". An ACP agent needs a
  // non-empty text backend whose catalogue row names folders: Json(5), "" and an unknown name all
  // end as nullopt, not as an error. Gemini gets nothing even with a backend that works for ACP,
  // so the type decides before the backend does.
  struct Case {
    AgentType type;
    std::optional<Json> backend;
    Dirs want;
  } cases[] = {
      {AgentType::Mirbex, std::nullopt, std::vector<std::string>{".mirbex-cli/skills"}},
      {AgentType::Mirbex, Json("claude"), std::vector<std::string>{".mirbex-cli/skills"}},
      {AgentType::Acp, Json("claude"), std::vector<std::string>{".claude/skills"}},
      {AgentType::Acp, Json("droid"), std::vector<std::string>{".factory/skills"}},
      {AgentType::Acp, Json("hermes"), std::nullopt},
      {AgentType::Acp, Json("nosuch"), std::nullopt},
      {AgentType::Acp, Json(""), std::nullopt},
      {AgentType::Acp, Json(5), std::nullopt},
      {AgentType::Acp, std::nullopt, std::nullopt},
      {AgentType::Acp, Json("emptydirs"), std::vector<std::string>{}},
      {AgentType::Acp, Json("baddirs"), std::nullopt},
      {AgentType::Gemini, Json("claude"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_to_end(native_skills_dirs(db.agent_metadata, c.type, c.backend)), c.want)
        << common::record::to_string(c.type) << " " << (c.backend ? c.backend->dump() : "-");
  }
  // The same claude lookup that gave .claude/skills in the loop now gives nullopt: a failing
  // database costs the conversation its links but raises no error.
  db.agent_metadata->failure = db::DbError::query("disk I/O error");
  EXPECT_EQ(run_to_end(native_skills_dirs(db.agent_metadata, AgentType::Acp, Json("claude"))), std::nullopt);
}

TEST_F(SkillLinks, AnEngineTurnLinksItsSkillsIntoTheWorkspaceOnce) {
  LogCapture log(kContextLogger, spdlog::level::debug);
  ensure(engine_options({"pdf"}));
  const fs::path link = workspace / ".mirbex-cli" / "skills" / "pdf";
  ASSERT_TRUE(fs::is_symlink(link));
  // The link leads to the skill's real folder and is no copy, so a later change to the skill is
  // seen through it.
  EXPECT_EQ(fs::read_symlink(link), paths->builtin_skills_dir / "pdf");
  // The ignore file lies in .mirbex-cli, one level above the skills folder, and its single "*"
  // keeps everything in there, itself included, out of the user's version control. A missing file
  // would read as an empty string and fail the comparison.
  std::ifstream ignore(workspace / ".mirbex-cli" / ".gitignore");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ignore), {}), "*\n");
  EXPECT_EQ(log.count("ensured skill symlinks in workspace"), 1);
  EXPECT_TRUE(log.contains("links=1"));
  EXPECT_TRUE(log.contains("is_custom=true"));

  log.clear();
  // Linking is repeated for a conversation, so it must be idempotent. The count covers new links
  // only: the pdf link already leads to the right place, is left alone, and links=0 is logged.
  ensure(engine_options({"pdf"}));
  EXPECT_TRUE(log.contains("links=0"));
  EXPECT_EQ(fs::read_symlink(link), paths->builtin_skills_dir / "pdf");
}

TEST_F(SkillLinks, AcpTurnsUseTheirBackendsFolders) {
  // One call mixes two sources. Both links end up side by side under .claude/skills, each leading
  // to the source its skill came from.
  ensure(acp_options({"docx", "pdf"}, "claude"));
  EXPECT_EQ(fs::read_symlink(workspace / ".claude" / "skills" / "docx"), paths->user_skills_dir / "docx");
  EXPECT_EQ(fs::read_symlink(workspace / ".claude" / "skills" / "pdf"), paths->builtin_skills_dir / "pdf");
}

TEST_F(SkillLinks, NothingHappensWithoutWhatALinkNeeds) {
  // The lookups field says how many catalogue queries a case may cost. Empty skills, a blank
  // workspace or an absent backend must stop the work before the database is asked; only "nosuch"
  // needs a query to find out that there is no row. The last case uses an engine, whose folder
  // needs no query.
  struct Case {
    std::string name;
    ai_agent::BuildTaskOptions options;
    int lookups;
  };
  const Case cases[] = {
      {"no skills", acp_options({}, "claude"), 0},
      {"blank workspace", engine_options({"pdf"}, std::nullopt, "   "), 0},
      {"no backend", acp_options({"pdf"}, std::nullopt), 0},
      {"backend without catalogue row", acp_options({"pdf"}, "nosuch"), 1},
      {"nothing resolves", engine_options({"nope", "../x"}), 0},
  };
  LogCapture log(kContextLogger, spdlog::level::debug);
  for (const auto& c : cases) {
    // The counter runs on over all cases, so only the difference belongs to this one.
    const int before = db.agent_metadata->lookups;
    ensure(c.options);
    EXPECT_EQ(db.agent_metadata->lookups - before, c.lookups) << c.name;
  }
  EXPECT_EQ(log.count("ensured skill symlinks"), 0);
  // An empty workspace also proves that no .mirbex-cli folder or ignore file was left behind by a
  // case that linked nothing.
  EXPECT_TRUE(fs::is_empty(workspace));
}

TEST_F(SkillLinks, RemoteEngineConversationsLinkIntoTheirOwnFolder) {
  const fs::path own = work / "conversations" / ".remote-skill-links" / "c1";
  ensure(engine_options({"pdf"}, "remote"));
  EXPECT_EQ(fs::read_symlink(own / ".mirbex-cli" / "skills" / "pdf"), paths->builtin_skills_dir / "pdf");
  // The mask picks out all six group and others bits, and each must be off: the folder is for its
  // owner alone.
  EXPECT_EQ(fs::status(own).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // This has to be checked before the next call, which does link into the workspace.
  EXPECT_TRUE(fs::is_empty(workspace));

  // The creator is compared with exact case. "Remote" is not "remote", so the conversation counts
  // as a local one and its links go to the workspace.
  ensure(engine_options({"pdf"}, "Remote"));
  EXPECT_TRUE(fs::is_symlink(workspace / ".mirbex-cli" / "skills" / "pdf"));

  // ACP conversations never get a folder of their own.
  auto acp = acp_options({"pdf"}, "claude");
  EXPECT_EQ(skill_link_target(work, "c2", acp), workspace);

  LogCapture log(kContextLogger, spdlog::level::debug);
  // Each id would name some other folder if it were joined to the path: ".." the conversations
  // folder, "a/b" a nested one, and "" the link root shared by all conversations. No target is
  // given and each refusal is logged once.
  for (const char* id : {"..", "a/b", ""}) {
    EXPECT_EQ(skill_link_target(work, id, engine_options({"pdf"}, "remote")), std::nullopt) << id;
  }
  EXPECT_EQ(log.count("Not linking skills: the conversation identifier is not one path segment"), 3);
  EXPECT_FALSE(fs::exists(work / "conversations" / ".remote-skill-links" / "a"));
}

TEST_F(SkillLinks, DeletingAConversationRemovesItsLinksNotTheSkills) {
  ensure(engine_options({"pdf", "docx"}, "remote"));
  const fs::path own = work / "conversations" / ".remote-skill-links" / "c1";
  ASSERT_TRUE(fs::exists(own));

  // The capture starts after the links were made, so the check for no lines further down covers
  // the removals alone.
  LogCapture log({kContextLogger}, spdlog::level::debug);
  run_to_end(discard_remote_skill_links(work, "c1"));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(paths->builtin_skills_dir / "pdf" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(paths->user_skills_dir / "docx" / "SKILL.md"));

  // Most callers cannot know whether a link folder was ever made, so a missing one is no failure
  // and is not logged.
  run_to_end(discard_remote_skill_links(work, "never-had-one"));
  EXPECT_TRUE(log.lines().empty());

  // Joined to the link root, ".." would name the conversations folder, and a recursive removal
  // would take everything in it. The check on that folder shows the id was refused before anything
  // was removed.
  run_to_end(discard_remote_skill_links(work, ".."));
  EXPECT_EQ(log.count("Not removing skill links: the conversation identifier is not one path segment"), 1);
  EXPECT_TRUE(fs::exists(work / "conversations"));

  // A link standing for the folder is removed itself, not what it points to.
  fs::create_directories(work / "conversations" / ".remote-skill-links");
  fs::create_directory_symlink(paths->builtin_skills_dir,
                               work / "conversations" / ".remote-skill-links" / "c3");
  run_to_end(discard_remote_skill_links(work, "c3"));
  EXPECT_FALSE(fs::exists(work / "conversations" / ".remote-skill-links" / "c3"));
  EXPECT_TRUE(fs::exists(paths->builtin_skills_dir / "pdf"));
}

TEST_F(SkillLinks, ResolverAnswersFromTheSkillFolders) {
  LogCapture log({kContextLogger, kSkillLogger}, spdlog::level::debug);
  // The folder for automatic skills does not exist yet. That, like an empty request, is an
  // ordinary state: an empty answer and no log line.
  EXPECT_TRUE(run_to_end(resolver->auto_inject_names()).empty());
  EXPECT_TRUE(run_to_end(resolver->resolve_skills({})).empty());
  EXPECT_TRUE(log.lines().empty());

  // A skill's name comes from its front matter, and from its folder when none is given there:
  // "folder" is listed as "alpha", "zeta" as itself. A file without front matter is left out. The
  // order goes by character code, so capital "Beta" comes before "alpha".
  make_skill(paths->auto_inject_dir() / "zeta");
  make_skill(paths->auto_inject_dir() / "folder", "alpha");
  fs::create_directories(paths->auto_inject_dir() / "nofront");
  std::ofstream(paths->auto_inject_dir() / "nofront" / "SKILL.md") << "no front matter";
  make_skill(paths->auto_inject_dir() / "Beta");
  EXPECT_EQ(run_to_end(resolver->auto_inject_names()), (std::vector<std::string>{"Beta", "alpha", "zeta"}));

  // Two of five names resolve, and pdf comes first although zeta was asked for first, so callers
  // must not match results to requests by position. The three others leave one line about an
  // invalid name and one about a skill not found, so one of them is dropped without either
  // message.
  auto resolved = run_to_end(resolver->resolve_skills({"zeta", "pdf", "a/b", "", "missing"}));
  // The lines below index both entries, so a wrong size has to end the test here.
  ASSERT_EQ(resolved.size(), 2U);
  EXPECT_EQ(resolved[0].name, "pdf");
  EXPECT_EQ(resolved[1].path, paths->auto_inject_dir() / "zeta");
  EXPECT_EQ(log.count("skipping skill with invalid name"), 1);
  EXPECT_EQ(log.count("skill not found in any source"), 1);

  // Skills alone are not enough: with no folders to link into, nothing is made and the count is 0.
  EXPECT_EQ(run_to_end(resolver->link_workspace_skills(workspace, {}, resolved)), 0U);
  EXPECT_TRUE(fs::is_empty(workspace));

  // A failure of the skills service is logged and counts as nothing linked.
  std::ofstream(workspace / ".blocked") << "a file where a folder should go";
  log.clear();
  EXPECT_EQ(run_to_end(resolver->link_workspace_skills(workspace, {".blocked/skills"}, resolved)), 0U);
  EXPECT_EQ(log.count("link_workspace_skills failed"), 1);
}

}  // namespace
