// The /api/skills routes served on a loopback port behind authentication in
// local mode, tried as a client would: skills listed, imported, exported,
// deleted; built-in files; an assistant's files through the port and
// without it; external folders; and the skills market from a loopback
// stand-in for the code-hosting service.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ext_fixture.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/extension/skills/routes.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/scripted_server.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::extension;
using namespace mirbex::extension::skills;
using extension::testing::read_text_file;
using extension::testing::write_text_file;
using http::testing::Reply;
namespace fs = std::filesystem;

void route_skill(const fs::path& folder, std::string_view name,
                 std::string_view description = "does things") {
  // No body follows the front matter, and a test below compares this text byte for byte as the
  // content of mermaid/SKILL.md.
  write_text_file(folder / "SKILL.md",
                  fmt::format("---\nname: {}\ndescription: {}\n---\n", name, description));
}

// Returns a complete JSON string, quotes and escapes included, so callers splice it into a body
// without adding quotes.
std::string quoted(const std::string& text) { return Json(text).dump(); }

// Records what reaches the port; answers from a small map.
class FakeDispatcher final : public AssistantRuleDispatcher {
 public:
  // The call is recorded before the id is looked at, so refused calls count too. The id builtin
  // stands for one the port refuses, and a missing locale is recorded as a dash.
  ExtensionAwaitable<std::string> read_rule(std::string id, std::optional<std::string> locale) override {
    calls.push_back("read_rule " + id + " " + locale.value_or("-"));
    if (id == "builtin") co_return std::unexpected(ExtensionError::forbidden("no"));
    co_return std::string("rule of " + id);
  }
  ExtensionAwaitable<void> write_rule(std::string id, std::optional<std::string>,
                                      std::string content) override {
    calls.push_back("write_rule " + id + " " + content);
    if (id == "builtin")
      co_return std::unexpected(ExtensionError::invalid_request("Cannot write rule for built-in assistant"));
    co_return std::expected<void, ExtensionError>{};
  }
  ExtensionAwaitable<bool> delete_rule(std::string id) override {
    calls.push_back("delete_rule " + id);
    co_return true;
  }
  ExtensionAwaitable<std::string> read_skill(std::string id, std::optional<std::string>) override {
    calls.push_back("read_skill " + id);
    co_return std::string();
  }
  ExtensionAwaitable<void> write_skill(std::string id, std::optional<std::string>, std::string) override {
    calls.push_back("write_skill " + id);
    co_return std::expected<void, ExtensionError>{};
  }
  // Fails for whatever id it is given, which lets a test see the port's not-found error become a
  // 404.
  ExtensionAwaitable<bool> delete_skill(std::string id) override {
    calls.push_back("delete_skill " + id);
    co_return std::unexpected(ExtensionError::extension_not_found(id));
  }
  std::vector<std::string> calls;
};

// The constructor starts the server before any skill exists; tests then write folders, and the
// routes have to find them on the next request. The paths, the external list manager and the
// temporary home stay reachable so that a test can compare replies with what is on disk.
struct ServedSkills {
  common::testing::TempDir tmp{"mirbex-skill-routes"};
  common::testing::ScopedEnv env;
  common::async::Runtime runtime{2};
  SkillPaths paths;
  std::shared_ptr<ExternalPathsManager> external;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
  fs::path home = tmp.path / "home";

  // By default there is no dispatcher, and the market address is port 1 on loopback, so a test
  // that reaches for the market unasked stays on this machine and does not go out to the network.
  explicit ServedSkills(std::shared_ptr<AssistantRuleDispatcher> dispatcher = nullptr,
                        std::string market_url = "http://127.0.0.1:1/none", MarketLimits limits = {}) {
    // Both variables are settled before any path is resolved, so that the developer's own home and
    // settings do not leak into the results.
    env.set("HOME", home.string());
    env.set("MIRBEX_BUILTIN_SKILLS_PATH", std::nullopt);
    paths = resolve_skill_paths(tmp.path / "bin", tmp.path / "data");
    external = runtime.block_on(ExternalPathsManager::create(paths.data_dir));
    auto market = std::make_shared<SkillsMarketSource>();
    market->repository = std::move(market_url);
    market->client = std::make_shared<http::HttpClient>();
    market->limits = limits;
    auto router = std::make_shared<http::Router>();
    auto auth = auth::auth_layer(auth::AuthState{nullptr, nullptr, true});
    // paths and external are copied because the tests go on using them; the manager is shared, so
    // what a route adds shows up in s.external.
    skill_routes(router->group(SkillRouterState{paths, external, std::move(dispatcher), std::move(market)})
                     .layer(auth));
    router->layer(http::error_envelope_layer());
    auto bound = http::Server::bind(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    // ASSERT macros need a function returning void and cannot be used in a constructor, so a
    // failed bind is thrown; the test framework reports it as a failure.
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }
  ~ServedSkills() {
    if (server) runtime.block_on(server->shutdown());
  }

  Reply send(const std::string& method, const std::string& target, const std::string& body = {},
             std::string content_type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!content_type.empty() && !body.empty()) headers.emplace_back("Content-Type", content_type);
    return http::testing::send_request(port, method, target, body, headers);
  }
  Reply post(const std::string& target, const std::string& body) { return send("POST", target, body); }
  Json body_of(const Reply& reply) {
    auto parsed = common::json::parse(reply.body);
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    return parsed ? *parsed : Json();
  }
  // A reply that is not 200 records a failure and still returns a value, null when there is no
  // data, so the test goes on to its other checks.
  Json data_of(const Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    Json body = body_of(reply);
    return body.contains("data") ? body["data"] : Json();
  }
  std::string error_of(const Reply& reply) { return body_of(reply).value("error", std::string()); }
};

TEST(SkillRoutes, TheListMergesUserAndBuiltinSkills) {
  ServedSkills s;
  EXPECT_EQ(s.send("GET", "/api/skills").body, R"({"success":true,"data":[]})");

  // pdf and both exist twice. The user's pdf hides the built-in one, and for both the auto-inject
  // copy wins over the plain built-in one, which its different description shows.
  route_skill(s.paths.builtin_skills_dir / "pdf", "pdf", "built-in pdf");
  route_skill(s.paths.builtin_skills_dir / "both", "both");
  route_skill(s.paths.auto_inject_dir() / "both", "both", "auto wins");
  route_skill(s.paths.auto_inject_dir() / "cron", "cron");
  route_skill(s.paths.user_skills_dir / "older", "older");
  route_skill(s.paths.user_skills_dir / "pdf", "pdf", "mine");
  // The times are set by hand because folders made in quick succession may share a timestamp: pdf
  // goes back one hour, older two, and linked keeps the present time. Newest first gives linked,
  // pdf, older; the built-in skills follow by name.
  const auto old_time = fs::last_write_time(s.paths.user_skills_dir / "pdf") - std::chrono::hours(1);
  fs::last_write_time(s.paths.user_skills_dir / "older", old_time - std::chrono::hours(1));
  fs::last_write_time(s.paths.user_skills_dir / "pdf", old_time);
  route_skill(s.tmp.path / "linked-src", "linked");
  fs::create_directory_symlink(s.tmp.path / "linked-src", s.paths.user_skills_dir / "linked");

  const Json list = s.data_of(s.send("GET", "/api/skills"));
  std::vector<std::string> order;
  for (const auto& item : list)
    order.push_back(item["name"].get<std::string>() + ":" + item["source"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"linked:custom", "pdf:custom", "older:custom", "both:builtin",
                                             "cron:builtin"}));
  // For a user skill the location is its folder; for a built-in one it is the SKILL.md file, with
  // a relative path beside it.
  EXPECT_EQ(list[1]["location"], (s.paths.user_skills_dir / "pdf").string());
  EXPECT_FALSE(list[1].contains("relative_location"));
  EXPECT_EQ(list[3]["description"], "auto wins");
  EXPECT_EQ(list[3]["relative_location"], "auto-inject/both/SKILL.md");
  EXPECT_EQ(list[3]["location"], (s.paths.auto_inject_dir() / "both" / "SKILL.md").string());

  // Deleting the user's pdf brings the built-in one back; deleting a link keeps its folder.
  EXPECT_EQ(s.send("DELETE", "/api/skills/pdf").body, R"({"success":true})");
  EXPECT_EQ(s.send("DELETE", "/api/skills/linked").status, 200);
  EXPECT_TRUE(fs::exists(s.tmp.path / "linked-src" / "SKILL.md"));
  const Json after = s.data_of(s.send("GET", "/api/skills"));
  // Five entries less the two deleted plus the returning pdf make four: older, both, cron, pdf.
  EXPECT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3]["name"], "pdf");
  EXPECT_EQ(after[3]["source"], "builtin");
}

TEST(SkillRoutes, DeleteRefusesWhatIsNotAUserSkill) {
  ServedSkills s;
  route_skill(s.paths.auto_inject_dir() / "cron", "cron");
  write_text_file(s.tmp.path / "data" / "x", "outside the skills folder");
  // The percent escapes are decoded before the check, so ..%2Fx is judged as ../x, %5C as a
  // backslash and %00 as a zero byte. Two dots are refused even inside a name, as in a..b. paths
  // is a fixed route without DELETE, hence 405 and not a search for a skill of that name. The text
  // with the zero byte needs its length given: 25 characters of prefix and 3 of name make 28.
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/api/skills/.", 400, "Path traversal detected: ."},
      {"/api/skills/a..b", 400, "Path traversal detected: a..b"},
      {"/api/skills/..%2Fx", 400, "Path traversal detected: ../x"},
      {"/api/skills/a%5Cb", 400, "Path traversal detected: a\\b"},
      {"/api/skills/x%00y", 400, std::string("Path traversal detected: x\0y", 28)},
      {"/api/skills/cron", 400, "Cannot delete built-in skill: cron"},
      {"/api/skills/nope", 404, "Skill not found: nope"},
      {"/api/skills/paths", 405, ""},
  };
  for (const auto& c : cases) {
    const Reply reply = s.send("DELETE", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error_of(reply), c.error) << c.target;
    }
  }
  EXPECT_TRUE(fs::exists(s.tmp.path / "data" / "x"));
  // The fixed path keeps its own DELETE.
  EXPECT_EQ(s.send("DELETE", "/api/skills/external-paths", R"({"path":"/p"})").body, R"({"success":true})");
}

TEST(SkillRoutes, InfoScanImportAndExportAsANewUserWouldTryThem) {
  ServedSkills s;
  const fs::path src = s.tmp.path / "mine";
  route_skill(src / "b", "b");
  route_skill(src / "a", "a");
  fs::create_directories(s.tmp.path / "noskill");

  EXPECT_EQ(s.data_of(s.post("/api/skills/info", R"({"skill_path":)" + quoted((src / "a").string()) + "}")),
            Json::parse(R"({"name":"a","description":"does things"})"));
  // An existing folder without SKILL.md is a 404 here, while scan below answers a folder that does
  // not exist with an empty list.
  const Reply missing =
      s.post("/api/skills/info", R"({"skill_path":)" + quoted((s.tmp.path / "noskill").string()) + "}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(s.error_of(missing), "Skill not found: " + (s.tmp.path / "noskill").string());

  EXPECT_EQ(s.data_of(s.post("/api/skills/scan",
                             R"({"folder_path":)" + quoted((s.tmp.path / "gone").string()) + "}")),
            Json::parse(R"({"skills":[]})"));
  EXPECT_EQ(s.data_of(s.post("/api/skills/scan", R"({"folder_path":)" + quoted(src.string()) + "}"))["skills"]
                .size(),
            2u);

  const Json linked =
      s.data_of(s.post("/api/skills/import-symlink", R"({"skill_path":)" + quoted(src.string()) + "}"));
  EXPECT_EQ(linked, Json::parse(R"({"skill_name":"a","skill_names":["a","b"]})"));
  const Reply nothing =
      s.post("/api/skills/import-symlink", R"({"skill_path":)" + quoted((s.tmp.path / "zz").string()) + "}");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(s.error_of(nothing),
            "Invalid skill path: Expected a skill directory, parent directory, SKILL.md, or zip archive: " +
                (s.tmp.path / "zz").string());

  route_skill(s.tmp.path / "copyme", "copied");
  EXPECT_EQ(s.data_of(s.post("/api/skills/import",
                             R"({"skill_path":)" + quoted((s.tmp.path / "copyme").string()) + "}")),
            Json::parse(R"({"skill_name":"copied","skill_names":["copied"]})"));

  const fs::path tool = s.tmp.path / "tool";
  const Reply exported =
      s.post("/api/skills/export-symlink", R"({"skill_path":)" + quoted((src / "a").string()) +
                                               R"(,"target_dir":)" + quoted(tool.string()) + "}");
  EXPECT_EQ(exported.body, R"({"success":true})");
  EXPECT_EQ(fs::read_symlink(tool / "a"), src / "a");

  const Json paths = s.data_of(s.send("GET", "/api/skills/paths"));
  EXPECT_EQ(paths["user_skills_dir"], s.paths.user_skills_dir.string());
  EXPECT_EQ(paths["builtin_skills_dir"], s.paths.builtin_skills_dir.string());

  // Bodies the routes cannot take.
  EXPECT_EQ(s.send("POST", "/api/skills/info", R"({"skill_path":"x"})", "text/plain").status, 415);
  EXPECT_EQ(s.post("/api/skills/info", R"({"skill_path":1})").status, 400);
  // A repeated key is refused, so there is no question which of the two values would count.
  EXPECT_EQ(s.post("/api/skills/info", R"({"skill_path":"a","skill_path":"b"})").status, 400);
}

TEST(SkillRoutes, ACopiedSkillFolderMayHoldLinksOnlyIntoItself) {
  ServedSkills s;
  common::testing::LogCapture log("mirbex_extension::skill_service", spdlog::level::warn);
  const fs::path outside = s.tmp.path / "outside";
  write_text_file(outside / "secret.txt", "not the skill's");
  struct Case {
    std::string name;
    std::string link;   // inside the skill folder
    fs::path target;    // what it points to
    std::string error;  // empty: imported
  };
  const fs::path src = s.tmp.path / "sources";
  // A relative target is read from the folder of the link: up -> .. leads to the parent of the
  // skill folder, and again -> notes stays within it. deep/r shows that links in subfolders are
  // checked too. s.txt points to a single file, and gone to a path that does not exist, which has
  // a message of its own.
  const Case cases[] = {
      {"ancestor", "up", "..", "the skill folder holds a link that leads outside it: up -> .."},
      {"root", "deep/r", "/", "the skill folder holds a link that leads outside it: deep/r -> /"},
      {"elsewhere", "o", outside,
       "the skill folder holds a link that leads outside it: o -> " + outside.string()},
      {"file-outside", "s.txt", outside / "secret.txt",
       "the skill folder holds a link that leads outside it: s.txt -> " + (outside / "secret.txt").string()},
      {"nowhere", "gone", s.tmp.path / "gone",
       "the skill folder holds a link whose target is missing: gone -> " + (s.tmp.path / "gone").string()},
      {"inside", "again", "notes", ""},
  };
  for (const auto& c : cases) {
    // The folder is called skill in each case; the case name is in the front matter, so that is
    // the folder to look for among the user's skills.
    const fs::path folder = src / c.name / "skill";
    route_skill(folder, c.name);
    write_text_file(folder / "notes" / "n.md", "note");
    fs::create_directories((folder / c.link).parent_path());
    fs::create_symlink(c.target, folder / c.link);
    const Reply reply = s.post("/api/skills/import", R"({"skill_path":)" + quoted(folder.string()) + "}");
    if (c.error.empty()) {
      EXPECT_EQ(s.data_of(reply)["skill_name"], c.name);
      // Reading through the link's name holds whether the copy keeps the link or puts the files in
      // its place.
      EXPECT_EQ(read_text_file(s.paths.user_skills_dir / c.name / c.link / "n.md"), "note");
      continue;
    }
    EXPECT_EQ(reply.status, 400) << c.name << " " << reply.body;
    EXPECT_EQ(s.error_of(reply), "Invalid skill path: " + c.error) << c.name;
    EXPECT_FALSE(fs::exists(s.paths.user_skills_dir / c.name)) << c.name;
    EXPECT_EQ(log.count("refused to copy a skill folder holding a stray link source=" + folder.string()), 1)
        << c.name << "\n"
        << log.text();
  }
  // Five of the six cases are refused: ancestor, root, elsewhere and file-outside lead out,
  // nowhere misses its target.
  EXPECT_EQ(log.count("reason=leads outside the skill folder"), 4);
  EXPECT_EQ(log.count("reason=target missing"), 1);
}

TEST(SkillRoutes, BuiltinFilesAndTheSkillsOfAConversation) {
  ServedSkills s;
  common::testing::LogCapture log("mirbex_extension::skill_service", spdlog::level::warn);
  route_skill(s.paths.auto_inject_dir() / "pdf-extract", "pdf-extract");
  // Folder y holds the skill x, and the listed location is auto-inject/x/SKILL.md: it carries the
  // skill's name, not the folder's.
  route_skill(s.paths.auto_inject_dir() / "y", "x");
  route_skill(s.paths.auto_inject_dir() / "cron", "cron");
  route_skill(s.paths.builtin_skills_dir / "mermaid", "mermaid");
  route_skill(s.paths.user_skills_dir / "mermaid", "mermaid");
  write_text_file(s.paths.builtin_rules_dir / "rule.md", "the rule");

  // mermaid lies outside the auto-inject folder and is left out; the other three come in order of
  // name: cron, pdf-extract, x.
  const Json automatic = s.data_of(s.send("GET", "/api/skills/builtin-auto"));
  ASSERT_EQ(automatic.size(), 3u);
  EXPECT_EQ(automatic[0]["location"], "auto-inject/cron/SKILL.md");
  EXPECT_EQ(automatic[2]["location"], "auto-inject/x/SKILL.md");

  // A rule must be a plain file name, while a skill file may lie in subfolders, so a/b.md is
  // refused for one and merely missing for the other. A missing file is a 200 with empty text. An
  // empty path part, an absolute path and a leading .. are refused. mermaid is a folder, and
  // asking for it as a file gives a general 500. The length limit is per part: 256 bytes fail, 255
  // are allowed and the file is just missing.
  struct Case {
    std::string route;
    std::string file;
    int status;
    std::string data_or_error;
  } cases[] = {
      {"builtin-rule", "rule.md", 200, "the rule"},
      {"builtin-rule", "missing.md", 200, ""},
      {"builtin-rule", "a/b.md", 400, "Path traversal detected: a/b.md"},
      {"builtin-skill", "mermaid/SKILL.md", 200, "---\nname: mermaid\ndescription: does things\n---\n"},
      {"builtin-skill", "a/b.md", 200, ""},
      {"builtin-skill", "a//b.md", 400, "Path traversal detected: a//b.md"},
      {"builtin-skill", "/etc/passwd", 400, "Path traversal detected: /etc/passwd"},
      {"builtin-skill", "../x", 400, "Path traversal detected: ../x"},
      {"builtin-skill", "mermaid", 500, "Internal server error."},
      // Names the file system cannot hold are the client's mistake.
      {"builtin-skill", std::string(3000, 'n'), 400,
       "File name too long: a part of the name has 3000 bytes, at most 255 are allowed"},
      {"builtin-skill", "mermaid/" + std::string(256, 'n'), 400,
       "File name too long: a part of the name has 256 bytes, at most 255 are allowed"},
      {"builtin-skill", "mermaid/" + std::string(255, 'n'), 200, ""},
      {"builtin-rule", std::string(3000, 'n'), 400,
       "File name too long: a part of the name has 3000 bytes, at most 255 are allowed"},
  };
  for (const auto& c : cases) {
    const Reply reply = s.post("/api/skills/" + c.route, R"({"file_name":)" + quoted(c.file) + "}");
    EXPECT_EQ(reply.status, c.status) << c.route << " " << c.file << " " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(s.data_of(reply), c.data_or_error) << c.file;
    } else {
      EXPECT_EQ(s.error_of(reply), c.data_or_error) << c.file;
    }
  }

  // A path longer than a path may be, made of parts that are not.
  const std::string deep = [] {
    // Twenty parts of 250 bytes and 19 slashes make 5,019 bytes: each part is under 255, yet the
    // whole exceeds the 4,096 bytes Linux allows for a path.
    std::string parts(250, 'd');
    for (int i = 1; i < 20; ++i) parts += "/" + std::string(250, 'd');
    return parts;
  }();
  const Reply too_deep = s.post("/api/skills/builtin-skill", R"({"file_name":)" + quoted(deep) + "}");
  EXPECT_EQ(too_deep.status, 400);
  EXPECT_TRUE(s.error_of(too_deep).starts_with("File name too long: the path has ")) << too_deep.body;
  // The log shows the first 128 characters of the name and its full size. The two entries come
  // from the 3,000-byte names sent to the skill and the rule route; the 256-byte one begins with
  // mermaid/ and does not match.
  EXPECT_EQ(log.count("refused a built-in resource name that is too long file_name=" + std::string(128, 'n') +
                      "... bytes=3000"),
            2)
      << log.text();

  // The empty, climbing and unknown names are dropped without an error, and the two that remain
  // come in order of name. mermaid exists as a user skill and as a built-in one, and here the
  // built-in folder is the source, whereas in the skill list the user's copy wins.
  const Json resolved =
      s.data_of(s.post("/api/skills/materialize-for-agent",
                       R"({"conversation_id":"c1","enabled_skills":["mermaid","","../x","nope","cron"]})"));
  EXPECT_EQ(resolved["skills"].size(), 2u);
  EXPECT_EQ(resolved["skills"][0]["name"], "cron");
  EXPECT_EQ(resolved["skills"][1]["source_path"], (s.paths.builtin_skills_dir / "mermaid").string());
  // Leaving out enabled_skills means none, while the conversation id is required: two spaces count
  // as empty, and a slash is refused.
  EXPECT_EQ(s.data_of(s.post("/api/skills/materialize-for-agent", R"({"conversation_id":"c1"})")),
            Json::parse(R"({"skills":[]})"));
  EXPECT_EQ(s.error_of(s.post("/api/skills/materialize-for-agent", R"({"conversation_id":"  "})")),
            "conversationId must not be empty");
  EXPECT_EQ(s.error_of(s.post("/api/skills/materialize-for-agent", R"({"conversation_id":"a/b"})")),
            "Path traversal detected: a/b");
}

TEST(SkillRoutes, AssistantFilesWithoutThePortUseTheDataFolder) {
  ServedSkills s;
  // A rule that was not written yet reads as empty text, not as an error.
  EXPECT_EQ(s.data_of(s.post("/api/skills/assistant-rule/read", R"({"assistant_id":"writer"})")), "");
  EXPECT_EQ(
      s.data_of(s.post("/api/skills/assistant-rule/write", R"({"assistant_id":"writer","content":"plain"})")),
      true);
  EXPECT_EQ(s.data_of(s.post("/api/skills/assistant-rule/write",
                             R"({"assistant_id":"writer","content":"fr","locale":"fr"})")),
            true);
  // No en-US text was written, so the one written without a locale is the fallback; fr has its
  // own, and a null locale is the same as leaving it out.
  EXPECT_EQ(
      s.data_of(s.post("/api/skills/assistant-rule/read", R"({"assistant_id":"writer","locale":"en-US"})")),
      "plain");
  EXPECT_EQ(
      s.data_of(s.post("/api/skills/assistant-rule/read", R"({"assistant_id":"writer","locale":"fr"})")),
      "fr");
  EXPECT_EQ(
      s.data_of(s.post("/api/skills/assistant-rule/read", R"({"assistant_id":"writer","locale":null})")),
      "plain");
  for (const char* body : {R"({"assistant_id":"../x"})", R"({"assistant_id":"w","locale":"a/b"})"}) {
    EXPECT_EQ(s.post("/api/skills/assistant-rule/read", body).status, 400) << body;
  }
  // These names resemble the assistant's files without being them: backup is not a locale, and
  // writerx merely begins with writer. The delete has to remove the plain, fr and zh-CN files and
  // leave these three.
  for (const char* keep : {"writer.backup.md", "writerx.md", "other.md"}) {
    write_text_file(s.paths.assistant_rules_dir / keep, "keep");
  }
  write_text_file(s.paths.assistant_rules_dir / "writer.zh-CN.md", "zh");
  EXPECT_EQ(s.data_of(s.send("DELETE", "/api/skills/assistant-rule/writer")), true);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(s.paths.assistant_rules_dir))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"writer.backup.md", "writerx.md", "other.md"}));
  // The value tells whether something was removed, so the second delete, with nothing left, gives
  // false and still succeeds.
  EXPECT_EQ(s.data_of(s.send("DELETE", "/api/skills/assistant-rule/writer")), false);
  EXPECT_EQ(s.data_of(s.send("DELETE", "/api/skills/assistant-skill/writer")), false);
}

TEST(SkillRoutes, AssistantFilesGoThroughThePortWhenThereIsOne) {
  auto port = std::make_shared<FakeDispatcher>();
  ServedSkills s(port);
  EXPECT_EQ(s.data_of(s.post("/api/skills/assistant-rule/read", R"({"assistant_id":"a","locale":"fr"})")),
            "rule of a");
  EXPECT_EQ(s.post("/api/skills/assistant-rule/read", R"({"assistant_id":"builtin"})").status, 403);
  const Reply refused =
      s.post("/api/skills/assistant-rule/write", R"({"assistant_id":"builtin","content":"x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(s.error_of(refused), "Cannot write rule for built-in assistant");
  EXPECT_EQ(s.data_of(s.post("/api/skills/assistant-skill/write", R"({"assistant_id":"a","content":"x"})")),
            true);
  EXPECT_EQ(s.data_of(s.send("DELETE", "/api/skills/assistant-rule/a")), true);
  EXPECT_EQ(s.send("DELETE", "/api/skills/assistant-skill/a").status, 404);
  // Two reads, two writes and two deletes reached the port, the refused ones included. The folders
  // checked below would exist had a route also written to disk by itself.
  EXPECT_EQ(port->calls.size(), 6u);
  EXPECT_FALSE(fs::exists(s.paths.assistant_rules_dir));
  EXPECT_FALSE(fs::exists(s.paths.assistant_skills_dir));
}

TEST(SkillRoutes, ExternalFoldersAreKeptInTheirListFile) {
  ServedSkills s;
  route_skill(s.home / ".claude" / "skills" / "one", "one");
  route_skill(s.home / ".claude" / "skills" / "two", "two");
  // The home holds three different states: .claude with two skills, .agents without a skills
  // folder, and .gemini where skills is a plain file.
  fs::create_directories(s.home / ".agents");
  write_text_file(s.home / ".gemini" / "skills", "a plain file");

  EXPECT_EQ(s.data_of(s.send("GET", "/api/skills/external-paths")), Json::array());
  EXPECT_FALSE(fs::exists(s.paths.data_dir / "custom-skill-paths.json"));
  EXPECT_EQ(s.post("/api/skills/external-paths", R"({"name":"A","path":"/p"})").body, R"({"success":true})");
  EXPECT_EQ(read_text_file(s.paths.data_dir / "custom-skill-paths.json"),
            "[\n  {\n    \"name\": \"A\",\n    \"path\": \"/p\"\n  }\n]");
  // The list is keyed by path: adding /p again replaces the name A with B, while the name A with
  // another path is a separate entry. With F, whose path is a plain file, that makes three.
  s.post("/api/skills/external-paths", R"({"name":"B","path":"/p"})");
  s.post("/api/skills/external-paths",
         R"({"name":"A","path":")" + (s.tmp.path / "custom").string() + R"("})");
  write_text_file(s.tmp.path / "file", "x");
  s.post("/api/skills/external-paths", R"({"name":"F","path":")" + (s.tmp.path / "file").string() + R"("})");
  const Json listed = s.data_of(s.send("GET", "/api/skills/external-paths"));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], Json::parse(R"({"name":"B","path":"/p"})"));

  const Json detected = s.data_of(s.send("GET", "/api/skills/detect-paths"));
  ASSERT_EQ(detected.size(), 3u);
  // Gemini is reported here although its skills entry is a file; the external list below leaves it
  // out.
  EXPECT_EQ(detected[1]["name"], "Gemini Skills");

  const Json external = s.data_of(s.send("GET", "/api/skills/detect-external"));
  std::vector<std::string> sources;
  for (const auto& e : external)
    sources.push_back(e["source"].get<std::string>() + "=" + std::to_string(e["skill_count"].get<int>()));
  // A folder that does not exist is listed with a count of 0, like custom, which this test does
  // not create. The two plain files, Gemini's and F, are absent.
  EXPECT_EQ(sources, (std::vector<std::string>{"claude=2", "agents=0", "custom-/p=0",
                                               "custom-" + (s.tmp.path / "custom").string() + "=0"}));

  // A restart reads the list back; removing an unknown path writes nothing.
  auto reloaded = s.runtime.block_on(ExternalPathsManager::create(s.paths.data_dir));
  EXPECT_EQ(reloaded->get_custom_external_paths().size(), 3u);
  EXPECT_EQ(s.send("DELETE", "/api/skills/external-paths", R"({"path":"/nowhere"})").body,
            R"({"success":true})");
  EXPECT_EQ(s.send("DELETE", "/api/skills/external-paths", R"({"name":"x"})").status, 400);
}

TEST(ExternalPathsFile, UnreadableListsStartEmptyAndAreReplacedOnTheNextSave) {
  common::testing::TempDir tmp{"mirbex-external-paths"};
  common::async::Runtime runtime{1};
  // An entry may be an object, where further keys are ignored, or a pair of name and path in that
  // order. An object without a path leaves the list empty, as do an object at the top and text
  // that is not JSON; creating the manager succeeds in each case.
  struct Case {
    std::string text;
    std::size_t entries;
  } cases[] = {{"[]", 0},
               {R"([{"path":"/x","name":"n","extra":1}])", 1},
               {R"([["n","/x"]])", 1},
               {R"([{"name":"n"}])", 0},
               {"{}", 0},
               {"not json", 0}};
  for (const auto& c : cases) {
    write_text_file(tmp.path / "custom-skill-paths.json", c.text);
    auto manager = runtime.block_on(ExternalPathsManager::create(tmp.path));
    EXPECT_EQ(manager->get_custom_external_paths().size(), c.entries) << c.text;
  }
  // The file still holds the invalid text of the last case, so the add must replace it whole.
  auto manager = runtime.block_on(ExternalPathsManager::create(tmp.path));
  ASSERT_TRUE(runtime.block_on(manager->add_custom_external_path("N", "/new")).has_value());
  EXPECT_EQ(read_text_file(tmp.path / "custom-skill-paths.json"),
            "[\n  {\n    \"name\": \"N\",\n    \"path\": \"/new\"\n  }\n]");
}

// ---- the market ----

// A zip of `entries` (Python source of (name, text) pairs) as bytes.
std::string zip_bytes(const fs::path& dir, const std::string& entries) {
  // Script and archive have fixed names, so a second call in the same folder overwrites them; the
  // bytes are read back before returning.
  const fs::path script = dir / "make_zip.py";
  const fs::path out = dir / "market.zip";
  write_text_file(script,
                  "import zipfile, sys\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "    for name, data in " +
                      entries +
                      ":\n"
                      "        z.writestr(name, data)\n");
  const std::string line = std::string(MIRBEX_PYTHON3) + " '" + script.string() + "' '" + out.string() + "'";
  if (std::system(line.c_str()) != 0) return {};
  return read_text_file(out);
}

// The length is the body's byte count, so an archive containing zero bytes goes out whole. The
// close header tells the client not to reuse the connection for its next request.
std::string http_reply(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\ncontent-length: {}\r\nconnection: close\r\n\r\n", status,
                     body.size()) +
         body;
}

TEST(SkillsMarket, EnableFetchesFromTheFirstBranchThatAnswersAndDisableRemovesOnlyItsSkills) {
  common::testing::TempDir work{"mirbex-market-zip"};
  // The entries lie under one top folder, as in the archive a hosting service makes of a branch,
  // and the skill names do not include it.
  const std::string archive =
      zip_bytes(work.path,
                "[('mirbex-skills-master/alpha/SKILL.md', '---\\nname: alpha\\ndescription: a\\n---'),"
                " ('mirbex-skills-master/beta/SKILL.md', '---\\nname: beta\\ndescription: b\\n---')]");
  ASSERT_FALSE(archive.empty());
  http::testing::ScriptedServer host(
      [&archive](const http::testing::RecordedRequest& req, http::testing::ScriptedConnection& conn) {
        // Any other target gets a 404, so a branch tried under a different name fails and the
        // client has to go on to master. The address handed over below ends in a slash, and the
        // target compared here has just one at the join.
        if (req.target == "/org/mirbex-skills/archive/refs/heads/master.zip") {
          conn.send(http_reply(200, archive));
        } else {
          conn.send(http_reply(404, "not here"));
        }
      });
  ServedSkills s(nullptr, host.url("/org/mirbex-skills/"));
  route_skill(s.paths.user_skills_dir / "own", "own");

  EXPECT_EQ(s.post("/api/skills/market/enable", "").body, R"({"success":true})");
  EXPECT_TRUE(fs::exists(s.paths.user_skills_dir / "alpha" / "SKILL.md"));
  // This file is what disable works from: the names in it are removed, while own is not listed and
  // stays.
  EXPECT_EQ(read_text_file(s.paths.data_dir / ".mirbex-market-skills.json"), R"(["alpha","beta"])");
  EXPECT_FALSE(fs::exists(s.paths.user_skills_dir / ".market-tmp"));
  const auto entries = s.external->get_custom_external_paths();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "mirbex-skills");
  // Enabling twice keeps one entry.
  EXPECT_EQ(s.post("/api/skills/market/enable", "").status, 200);
  EXPECT_EQ(s.external->get_custom_external_paths().size(), 1u);

  EXPECT_EQ(s.post("/api/skills/market/disable", "").body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(s.paths.user_skills_dir / "alpha"));
  EXPECT_FALSE(fs::exists(s.paths.user_skills_dir / "beta"));
  EXPECT_TRUE(fs::exists(s.paths.user_skills_dir / "own" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(s.paths.data_dir / ".mirbex-market-skills.json"));
  EXPECT_TRUE(s.external->get_custom_external_paths().empty());
}

TEST(SkillsMarket, ANamesListFromOutsideNeverReachesBeyondTheUserSkills) {
  ServedSkills s;
  write_text_file(s.tmp.path / "data" / "precious.txt", "mine");
  route_skill(s.paths.user_skills_dir / "listed", "listed");
  // Joined to the skills folder, .. would name its parent and the empty string the folder itself;
  // a/b is no single name. listed is the one entry to be acted on, and the request succeeds
  // despite the others.
  write_text_file(s.paths.data_dir / ".mirbex-market-skills.json",
                  R"(["..","../precious.txt","","listed","a/b"])");
  EXPECT_EQ(s.post("/api/skills/market/disable", "").body, R"({"success":true})");
  EXPECT_EQ(read_text_file(s.tmp.path / "data" / "precious.txt"), "mine");
  EXPECT_TRUE(fs::exists(s.paths.user_skills_dir));
  EXPECT_FALSE(fs::exists(s.paths.user_skills_dir / "listed"));

  // Content that is no list of names does not fail the request, and the file is still cleared
  // away.
  for (const char* text : {"{}", "not json"}) {
    write_text_file(s.paths.data_dir / ".mirbex-market-skills.json", text);
    EXPECT_EQ(s.post("/api/skills/market/disable", "").status, 200);
    EXPECT_FALSE(fs::exists(s.paths.data_dir / ".mirbex-market-skills.json"));
  }
}

TEST(SkillsMarket, FailedHugeSlowAndHostileDownloadsAreRefused) {
  common::testing::TempDir work{"mirbex-market-bad"};
  // x/SKILL.md is an ordinary skill, so the refusal is due to the second entry alone.
  const std::string hostile = zip_bytes(
      work.path, "[('x/SKILL.md', '---\\nname: x\\ndescription: d\\n---'), ('x/../../../evil', 'boom')]");
  // Set by the test and read in the host's handler, so it is atomic; changing it between requests
  // lets one server play four different hosts.
  std::atomic<int> mode{0};
  http::testing::ScriptedServer host(
      [&](const http::testing::RecordedRequest&, http::testing::ScriptedConnection& conn) {
        switch (mode.load()) {
          case 0:
            conn.send(http_reply(404, "no"));
            break;
          case 1:  // larger than the cap
            conn.send(http_reply(200, std::string(4096, 'z')));
            break;
          case 2:  // never finishes: held until the client gives up
            conn.send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nPK");
            conn.wait_peer_closed(std::chrono::minutes(5));
            break;
          default:
            conn.send(http_reply(200, hostile));
        }
      });
  MarketLimits limits;
  // 1,024 bytes is below the 4,096 sent in mode 1, while the hostile archive has to stay under the
  // cap to reach the check of its entries. The 500 ms limits apply to the other modes too.
  limits.max_archive_bytes = 1024;
  limits.total_timeout = std::chrono::milliseconds(500);
  limits.idle_timeout = std::chrono::milliseconds(500);
  ServedSkills s(nullptr, host.url("/org/repo"), limits);

  const Reply both = s.post("/api/skills/market/enable", "");
  EXPECT_EQ(both.status, 400);
  EXPECT_TRUE(s.error_of(both).starts_with("Invalid skill path: skills market download failed from " +
                                           host.url("/org/repo") + ": master: "))
      << s.error_of(both);
  EXPECT_FALSE(fs::exists(s.paths.user_skills_dir / ".market-tmp"));
  // The list entry is there although the download failed, so it does not depend on the archive's
  // arrival.
  EXPECT_EQ(s.external->get_custom_external_paths().size(), 1u);

  mode = 1;
  EXPECT_TRUE(s.error_of(s.post("/api/skills/market/enable", "")).find("read body failed") !=
              std::string::npos);
  mode = 2;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.post("/api/skills/market/enable", "").status, 400);
  // The host holds the download for minutes: ending well within them (wide
  // enough for a loaded machine) shows the client's own limits cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  mode = 3;
  const Reply evil = s.post("/api/skills/market/enable", "");
  EXPECT_EQ(evil.status, 400);
  // The traversal error comes through as it is, without the download prefix that the 404 answer
  // gave above.
  EXPECT_EQ(s.error_of(evil), "Path traversal detected: x/../../../evil");
  EXPECT_FALSE(fs::exists(s.tmp.path / "evil"));
  EXPECT_FALSE(fs::exists(s.paths.data_dir / "evil"));
  // No enable succeeded in this test, so there must be no list of names for a later disable to act
  // on.
  EXPECT_FALSE(fs::exists(s.paths.data_dir / ".mirbex-market-skills.json"));
}

}  // namespace
