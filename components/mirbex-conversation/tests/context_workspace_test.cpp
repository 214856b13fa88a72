// The folder an agent works in, on a real file system: overrides, folders
// named by the settings, the temporary workspace made below the work folder,
// and backend names and ids that must not lead anywhere else.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/conversation/context/workspace.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::conversation;
using namespace mirbex::conversation::context;
using common::AgentType;
namespace fs = std::filesystem;

// The work folder is deliberately not made here: several tests take its absence afterwards as
// proof that a refused request created nothing. The folder "project" is a usable workspace, and
// "a-file" is a path that exists but is no folder.
class Workspace : public ::testing::Test {
 protected:
  Workspace() {
    fs::create_directories(elsewhere);
    std::ofstream(dir.path / "a-file") << "x";
  }

  // The override is a view, so its text has to outlive the call; the tests pass literals or
  // strings that their case tables hold.
  std::expected<ai_agent::WorkspaceContext, ConversationError> resolve(
      AgentType type, const Json& extra, std::optional<std::string_view> override = std::nullopt,
      std::string_view id = "c1") {
    return resolve_workspace(work, id, type, extra, override);
  }
  fs::path temp(std::string_view name) const { return work / "conversations" / name; }

  // Everything below the test folder, to show nothing was made elsewhere.
  std::vector<fs::path> tree() const {
    // Paths are given relative to the test folder, so the first component tells which top-level
    // entry something lies under. Sorting makes the result independent of the order in which the
    // file system lists entries.
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path))
      out.push_back(fs::relative(e.path(), dir.path));
    std::sort(out.begin(), out.end());
    return out;
  }

  common::testing::TempDir dir{"mirbex-workspace"};
  fs::path work = dir.path / "work";
  fs::path elsewhere = dir.path / "project";
};

TEST_F(Workspace, ChosenFromOverrideSettingsOrTheTemporaryFolder) {
  const std::string project = elsewhere.string();
  const std::string temp_text = temp("mirbex-temp-c1").string();
  // The path is where the agent will work, requested is what the settings said, and custom tells
  // whether the path is something other than the temporary folder. In "override wins" the settings
  // name the temporary folder and the override is "  project " with its blanks: the path is the
  // trimmed project, requested stays the temporary folder, and custom is true.
  struct Case {
    std::string name;
    AgentType type;
    Json extra;
    std::optional<std::string> override;
    std::string path, requested;
    bool custom;
  };
  const Case cases[] = {
      {"acp with backend",
       AgentType::Acp,
       {{"backend", "claude"}},
       {},
       temp("claude-temp-c1").string(),
       "",
       false},
      {"acp without backend", AgentType::Acp, Json::object(), {}, temp("acp-temp-c1").string(), "", false},
      {"engine", AgentType::Mirbex, Json::object(), {}, temp_text, "", false},
      {"engine ignores backend", AgentType::Mirbex, {{"backend", "claude"}}, {}, temp_text, "", false},
      {"empty workspace is none", AgentType::Mirbex, {{"workspace", ""}}, {}, temp_text, "", false},
      {"non-text workspace is none", AgentType::Mirbex, {{"workspace", 3}}, {}, temp_text, "", false},
      {"settings name a folder", AgentType::Acp, {{"workspace", project}}, {}, project, project, true},
      {"settings name the temporary folder",
       AgentType::Mirbex,
       {{"workspace", temp_text + "/"}},
       {},
       temp_text + "/",
       temp_text + "/",
       false},
      {"blank override ignored", AgentType::Acp, {{"workspace", project}}, "  \t", project, project, true},
      {"override wins",
       AgentType::Mirbex,
       {{"workspace", temp_text}},
       "  " + project + " ",
       project,
       temp_text,
       true},
      {"override with nothing stored", AgentType::Mirbex, Json::object(), project, project, "", true},
      {"extra not an object", AgentType::Mirbex, Json::array({"workspace"}), {}, temp_text, "", false},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(c.type, c.extra, c.override);
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().to_string();
    EXPECT_EQ(resolved->path, c.path) << c.name;
    EXPECT_EQ(resolved->requested_path, c.requested) << c.name;
    EXPECT_EQ(resolved->custom, c.custom) << c.name;
  }
  // Naming the temporary folder before it exists does not make it.
  fs::remove_all(work);
  // The text gets a doubled slash in front and "/./" at its end, so it differs from the temporary
  // path as a string but matches it by components. It must still count as not custom.
  auto named = resolve(AgentType::Mirbex, {{"workspace", "//" + temp_text.substr(1) + "/./"}});
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->custom);
  EXPECT_FALSE(fs::exists(temp("mirbex-temp-c1")));
}

TEST_F(Workspace, TheTemporaryFolderIsPrivateAndMadeOnce) {
  auto first = resolve(AgentType::Mirbex, Json::object());
  // The second call finds the folder already there and has to accept it instead of failing.
  auto second = resolve(AgentType::Mirbex, Json::object());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path, second->path);
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  // The mask 077 keeps the group and others bits, so any access for someone other than the owner
  // fails the test.
  EXPECT_EQ(st.st_mode & 077, 0U);
}

TEST_F(Workspace, ConcurrentBuildsShareOneTemporaryFolder) {
  constexpr int kBuilds = 8;
  std::vector<std::string> paths(kBuilds);
  std::vector<std::thread> threads;
  threads.reserve(kBuilds);
  for (int i = 0; i < kBuilds; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot of a vector that already has its full size, so no lock is needed. A failure
    // stores its text in the slot and shows up as a wrong path.
    threads.emplace_back([&, i] {
      auto resolved = resolve(AgentType::Acp, {{"backend", "codex"}});
      paths[i] = resolved ? resolved->path : resolved.error().to_string();
    });
  }
  // All threads must have finished before the slots are read, and before the vectors they refer to
  // go away.
  for (auto& t : threads) t.join();
  for (const auto& p : paths) EXPECT_EQ(p, temp("codex-temp-c1").string());
}

TEST_F(Workspace, UnusableFoldersGiveTheErrorsClientsSee) {
  const std::string missing = (dir.path / "missing").string();
  const std::string file = (dir.path / "a-file").string();
  struct Case {
    std::string name;
    Json extra;
    std::optional<std::string> override;
    ConversationError::Kind kind;
    std::string text;  // the path, or the reason of BadRequest
  };
  // Three spaces in the settings are an error, whereas an empty text there means no workspace and
  // a blank override is ignored. The last case shows that an unusable override does not fall back
  // to the good folder from the settings, and that the error carries the path without its blanks.
  const Case cases[] = {
      {"missing folder",
       {{"workspace", missing}},
       {},
       ConversationError::Kind::WorkspacePathRuntimeUnavailable,
       missing},
      {"a file", {{"workspace", file}}, {}, ConversationError::Kind::WorkspacePathRuntimeUnavailable, file},
      {"blank workspace",
       {{"workspace", "   "}},
       {},
       ConversationError::Kind::BadRequest,
       "Workspace directory is empty"},
      {"missing override beats a good folder",
       {{"workspace", elsewhere.string()}},
       " " + missing + " ",
       ConversationError::Kind::WorkspacePathRuntimeUnavailable,
       missing},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(AgentType::Acp, c.extra, c.override);
    ASSERT_FALSE(resolved) << c.name;
    EXPECT_EQ(resolved.error().kind(), c.kind) << c.name;
    EXPECT_EQ(
        c.kind == ConversationError::Kind::BadRequest ? resolved.error().reason() : resolved.error().path(),
        c.text)
        << c.name;
  }
  EXPECT_FALSE(fs::exists(work)) << "a refused folder makes no temporary one";
}

TEST_F(Workspace, AWorkFolderThatCannotHoldConversationsFails) {
  fs::create_directories(work);
  // A plain file occupies the name conversations, so the temporary folder cannot be made below it.
  // The file system's failure comes back as an Internal error with a fixed prefix.
  std::ofstream(work / "conversations") << "a file in the way";
  auto resolved = resolve(AgentType::Mirbex, Json::object());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), ConversationError::Kind::Internal);
  EXPECT_TRUE(resolved.error().reason().starts_with("Failed to create workspace: "))
      << resolved.error().reason();
}

TEST_F(Workspace, HostileBackendNamesStayOneFolderBelowConversations) {
  // A backend that is not a plain folder name is replaced by "acp", not rejected. Names in other
  // scripts and odd but harmless ones are kept: "-temp-x" gives "-temp-x-temp-c1". The name with a
  // null byte needs its length of 4, or the string would end after "n".
  const std::pair<std::string, std::string> cases[] = {
      {"claude", "claude"},
      {"../../escape", "acp"},
      {"a/b", "acp"},
      {"..", "acp"},
      {".", "acp"},
      {"x\\y", "acp"},
      {std::string("n\0ul", 4), "acp"},
      {"", "acp"},
      {"名前", "名前"},
      {"-temp-x", "-temp-x"},
      {"/abs", "acp"},
  };
  for (const auto& [backend, label] : cases) {
    auto resolved = resolve(AgentType::Acp, {{"backend", backend}});
    ASSERT_TRUE(resolved) << backend << ": " << resolved.error().to_string();
    EXPECT_EQ(resolved->path, temp(label + "-temp-c1").string()) << backend;
    EXPECT_EQ(fs::path(resolved->path).parent_path(), work / "conversations") << backend;
  }
  // An escape would show as a new top-level entry: "../../escape" joined below work/conversations
  // would have made escape-temp-c1 next to "project".
  for (const auto& p : tree()) {
    EXPECT_TRUE(p == "a-file" || p == "project" || p.begin()->string() == "work") << p;
  }

  // A label too long for one folder name is a clear failure, not a crash.
  auto too_long = resolve(AgentType::Acp, {{"backend", std::string(300, 'b')}});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ConversationError::Kind::Internal);
}

// A bad backend gets a substitute label, but a bad id is refused, since a substitute could make
// several conversations share one folder. The refusal comes before even the work folder is made.
TEST_F(Workspace, AnIdThatIsNotOneSegmentMakesNothing) {
  for (const char* id : {"../c1", "a/b", "/x"}) {
    auto resolved = resolve(AgentType::Mirbex, Json::object(), std::nullopt, id);
    ASSERT_FALSE(resolved) << id;
    EXPECT_EQ(resolved.error().kind(), ConversationError::Kind::Internal) << id;
  }
  EXPECT_FALSE(fs::exists(work));
}

TEST(WorkspacePaths, ComponentsCompareAsPaths) {
  // Repeated slashes, a trailing slash and a "." inside the path make no difference, but a leading
  // "." does: "./w/c" is not "w/c". Nothing is resolved, so "/w/c/.." is not "/w". Case counts,
  // and a relative path never equals an absolute one.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/w/c/x", "/w/c/x", true},   {"/w/c/x/", "/w/c/x", true}, {"/w//c/x", "/w/c/x", true},
      {"/w/./c/x", "/w/c/x", true}, {"./w/c", "w/c", false},     {"./w/c", "./w//c/", true},
      {"/W/c", "/w/c", false},      {"w/c", "/w/c", false},      {"/w/c/..", "/w", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
