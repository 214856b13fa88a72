// Browsing a conversation's workspace over loopback HTTP: one level, folders
// first, the name search, the depth limit, links inside and outside the
// workspace, and the cap on entries.

#include "mirbex/conversation/ops/workspace.hpp"
#include "ops_fixture.hpp"

namespace conversation_testing {
namespace {

using namespace mirbex;
namespace fs = std::filesystem;

// Builds one tree for the whole suite: a workspace "ws" for conversation w1 and a folder
// "elsewhere" beside it that listings must not reach. The exact listings expected below depend on
// every name made here, so a new entry in the root changes them.
class OpsWorkspaceTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    ws = dir.path / "ws";
    outside = dir.path / "elsewhere";
    fs::create_directories(ws / "src" / "lib");
    fs::create_directories(outside / "secret");
    touch(outside / "secret" / "key.pem");
    // The names mix upper and lower case and a leading dot, so that sorting by folded name gives
    // another order than sorting by bytes.
    for (const char* name : {"b", "A", "README.md", "already", ".hidden", "notes.TXT"}) touch(ws / name);
    touch(ws / "src" / "main.cpp");
    fs::create_directory(ws / "c");
    // This name and the next contain two dots in a row but are ordinary folder names, not a step
    // to the parent.
    fs::create_directory(ws / "...");
    fs::create_directory(ws / "a..b");
    // The two links differ only in where they lead: one to a folder within the workspace, the
    // other out of it.
    fs::create_directory_symlink(ws / "src", ws / "inside");
    fs::create_directory_symlink(outside, ws / "outside");
    fs::path deep = ws;
    // Eleven nested folders, one more than the depth limit of 10, so both sides of the limit can
    // be asked for on folders that exist.
    for (int level = 1; level <= 11; ++level) {
      deep /= "d" + std::to_string(level);
      fs::create_directory(deep);
    }
    // The conversation has to be stored first, since set_extra updates an existing row.
    store_conversation("w1");
    set_extra("w1", Json{{"workspace", ws.string()}}.dump());
    serve_ops();
  }

  static void touch(const fs::path& file) { std::ofstream(file) << "x"; }
  // Writes the text straight through the repository, which lets a test store an extra that is not
  // an object or whose workspace is not a string.
  void set_extra(const std::string& id, std::string extra) {
    db::ConversationRowUpdate update;
    update.extra = std::move(extra);
    auto done = run(service->conversation_repo()->update(id, update));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // No search leaves the parameter out of the query, while an empty one is sent as "search=" with
  // nothing after it.
  Reply browse(const std::string& id, const std::string& path, std::optional<std::string> search = {}) {
    std::string target = "/api/conversations/" + id + "/workspace?path=" + encode(path);
    if (search) target += "&search=" + encode(*search);
    return request("GET", target);
  }
  // Percent-encodes every byte but letters and digits.
  static std::string encode(const std::string& text) {
    std::string out;
    // The bytes are taken as unsigned because isalnum is undefined for negative values and the
    // shift below must give an index from 0 to 15. A slash, 0x2F, becomes %2F, and "Ä" in UTF-8
    // becomes %C3%84.
    for (unsigned char c : text) {
      if (std::isalnum(c) != 0) {
        out.push_back(static_cast<char>(c));
      } else {
        constexpr char kHex[] = "0123456789ABCDEF";
        out += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    return out;
  }
  // The listing as "name:type" texts, in order.
  static std::vector<std::string> listed(const Reply& reply) {
    std::vector<std::string> out;
    const Json body = body_of(reply);
    for (const auto& entry : body["data"])
      out.push_back(entry["name"].get<std::string>() + ":" + entry["type"].get<std::string>());
    return out;
  }
  // levels(3) gives "d1/d2/d3", matching the nested folders made in SetUp; levels(0) gives an
  // empty path.
  static std::string levels(int count) {
    std::string path;
    for (int level = 1; level <= count; ++level) path += (level > 1 ? "/d" : "d") + std::to_string(level);
    return path;
  }

  fs::path ws;
  fs::path outside;
};

// Folding puts README.md last, after notes.TXT, where byte order would put it before "already".
// Both links count as directories, even the one whose target may not be opened.
TEST_F(OpsWorkspaceTest, TheRootListsFoldersFirstThenFilesByFoldedName) {
  auto reply = browse("w1", "/");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(listed(reply), (std::vector<std::string>{
                               "...:directory", "a..b:directory", "c:directory", "d1:directory",
                               "inside:directory", "outside:directory", "src:directory", ".hidden:file",
                               "A:file", "already:file", "b:file", "notes.TXT:file", "README.md:file"}));
  // A path of slashes alone means the root, however many there are.
  EXPECT_EQ(listed(browse("w1", "///")), listed(reply));
}

TEST_F(OpsWorkspaceTest, PathsAndTheirAnswers) {
  struct Case {
    std::string path;
    int status;
    std::string error;  // empty: a listing
  };
  // The rows also fix the order of the checks. "a/../a" gets the parent answer although no folder
  // "a" exists, and "src/.." is refused although it would end at the workspace itself. " src" is
  // not trimmed, so it is simply missing. "b" exists but is a file, which gives a 500 and not a
  // 404.
  const Case cases[] = {
      {"src", 200, ""},
      {"///src", 200, ""},
      {"src/", 200, ""},
      {"./src", 200, ""},
      {"src/./lib", 200, ""},
      {"...", 200, ""},
      {"a..b", 200, ""},
      {"", 400, "path must not be empty"},
      {"  \t", 400, "path must not be empty"},
      {" src", 404, "Directory not found"},
      {"missing", 404, "Directory not found"},
      {"a/../a", 400, "Path traversal outside workspace is not allowed"},
      {"src/..", 400, "Path traversal outside workspace is not allowed"},
      {"../ws", 400, "Path traversal outside workspace is not allowed"},
      {levels(10), 200, ""},
      {levels(11), 400, "Directory depth exceeds maximum of 10"},
      {levels(10) + "/nope", 404, "Directory not found"},  // existence is tested before depth
      {"b", 500, "Internal server error."},
      {"inside", 200, ""},
      {"outside", 400, "Path traversal outside workspace is not allowed"},
      {"outside/secret", 400, "Path traversal outside workspace is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path '" + c.path + "'");
    auto reply = browse("w1", c.path);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body_of(reply)["error"], c.error);
    }
  }
  // Opening the inner link lists the contents of src, its target.
  EXPECT_EQ(listed(browse("w1", "inside")), (std::vector<std::string>{"lib:directory", "main.cpp:file"}));
  // The folder at the limit still shows the name of the next one down, though that one cannot be
  // opened.
  EXPECT_EQ(listed(browse("w1", levels(10))), (std::vector<std::string>{"d11:directory"}));
}

TEST_F(OpsWorkspaceTest, SearchFoldsCaseAndIsNotTrimmed) {
  touch(ws / "ÄRGER.md");
  touch(ws / "my notes");
  struct Case {
    std::string search;
    std::vector<std::string> names;
  };
  // "READ" is found inside "already" as well as in README.md, so the match may start anywhere in
  // the name. "är" finding ÄRGER.md shows that folding goes beyond ASCII. With its space kept, "
  // n" finds only "my notes"; a trimmed "n" would also find notes.TXT, .hidden and inside.
  const Case cases[] = {
      {"READ", {"already:file", "README.md:file"}},
      {"t", {"outside:directory", "my notes:file", "notes.TXT:file"}},
      {"är", {"ÄRGER.md:file"}},
      {" n", {"my notes:file"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    auto reply = browse("w1", "/", c.search);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(listed(reply), c.names);
  }
  // An empty search filters nothing out, the same as no search at all.
  EXPECT_EQ(listed(browse("w1", "/", "")).size(), listed(browse("w1", "/")).size());
}

TEST_F(OpsWorkspaceTest, BrokenEntriesAndNames) {
  fs::create_directory(ws / "odd");
  // The byte 0xFF is never valid in UTF-8, so the name cannot go into JSON as it is. The reply
  // carries U+FFFD in its place, the three bytes EF BF BD expected below.
  touch(ws / "odd" / "bad\xff name");
  // The target "gone" is never created, which leaves the link dangling.
  fs::create_symlink(ws / "odd" / "gone", ws / "odd" / "dangling");
  // A link that leads nowhere cannot be described: the listing fails, unless
  // the search leaves it out before its kind is read.
  EXPECT_EQ(browse("w1", "odd").status, 500);
  auto reply = browse("w1", "odd", "name");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(listed(reply), (std::vector<std::string>{"bad\xEF\xBF\xBD name:file"}));
}

TEST_F(OpsWorkspaceTest, ConversationsWithoutAUsableWorkspace) {
  // The workspace behind this conversation is usable, so the 404 comes from its owner alone, and
  // it reads the same as for an id that was never stored.
  const std::string other = store_user("another-user");
  store_conversation("theirs", other);
  set_extra("theirs", Json{{"workspace", ws.string()}}.dump());
  store_conversation("gone-ws");
  // This folder is never made. A missing workspace gives a 500, unlike a missing folder within a
  // workspace, which gives a 404.
  set_extra("gone-ws", Json{{"workspace", (dir.path / "removed").string()}}.dump());
  store_conversation("padded");
  // Blanks around the stored path are trimmed before use, while a path that is all blanks counts
  // as no workspace.
  set_extra("padded", Json{{"workspace", "  " + ws.string() + " "}}.dump());
  struct Case {
    std::string id;
    std::string extra;  // empty: as stored above
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"never-stored", "", 404, "Conversation never-stored not found"},
      {"theirs", "", 404, "Conversation theirs not found"},
      {"gone-ws", "", 500, "Internal server error."},
      {"padded", "", 200, ""},
      {"w1", R"({"workspace":7})", 400, "Conversation has no workspace assigned"},
      {"w1", R"({"workspace":null})", 400, "Conversation has no workspace assigned"},
      {"w1", R"({"workspace":" "})", 400, "Conversation has no workspace assigned"},
      {"w1", R"({"other":1})", 400, "Conversation has no workspace assigned"},
      {"w1", R"([1,2])", 400, "Conversation has no workspace assigned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.extra);
    // Each w1 row overwrites the extra left by the row before, so the workspace stored in SetUp is
    // gone after the first of them.
    if (!c.extra.empty()) set_extra(c.id, c.extra);
    auto reply = browse(c.id, "/");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body_of(reply)["error"], c.error);
    }
  }
  // A blank path is refused before the conversation is looked up.
  EXPECT_EQ(body_of(browse("never-stored", " "))["error"], "path must not be empty");
  // The query must name the path, once.
  EXPECT_EQ(request("GET", "/api/conversations/padded/workspace").status, 400);
  EXPECT_EQ(request("GET", "/api/conversations/padded/workspace?path=a&path=b").status, 400);
}

TEST_F(OpsWorkspaceTest, AHugeFolderIsCutAtTheCap) {
  const std::size_t cap = conversation::ConversationService::kWorkspaceListCap;
  fs::create_directory(ws / "huge");
  // Makes five files more than the cap. The six hits expected for "f5000" at the end are f5000
  // itself and f50000 to f50004, so that number holds for a cap of 50000 and has to change with
  // it.
  for (std::size_t i = 0; i < cap + 5; ++i) touch(ws / "huge" / ("f" + std::to_string(i)));
  auto reply = browse("w1", "huge");
  ASSERT_EQ(reply.status, 200);
  // Going over the cap is no error: the reply is still a 200, with exactly as many entries as the
  // cap allows.
  EXPECT_EQ(body_of(reply)["data"].size(), cap);
  // A search that keeps fewer entries than the cap sees all of them.
  EXPECT_EQ(body_of(browse("w1", "huge", "f5000"))["data"].size(), 6U);
}

TEST(OpsWorkspacePath, ComponentsAreCountedAsTheDepthRuleSays) {
  struct Case {
    std::string path;
    std::size_t components;
    bool parent;
  };
  // Empty pieces between slashes are not counted, and "." counts only at the very start: "./a" is
  // 2, "a/./b" is 2, and "././." is 1. A ".." counts as a component and also sets the parent flag,
  // so "a/../a" is 3. Dots within a longer name do neither.
  const Case cases[] = {{"", 0, false},      {"a//b/", 2, false},
                        {"a/./b", 2, false}, {"./a", 2, false},
                        {"...", 1, false},   {"a..b/c", 2, false},
                        {"a/../a", 3, true}, {"..", 1, true},
                        {"././.", 1, false}, {"a/b/c/d/e/f/g/h/i/j/k", 11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto shape = conversation::ops::relative_path_shape(c.path);
    EXPECT_EQ(shape.components, c.components);
    EXPECT_EQ(shape.has_parent, c.parent);
  }
}

}  // namespace
}  // namespace conversation_testing
