// The extension routes over loopback HTTP with extension folders on disk:
// the lists, translations, permissions, enable and disable with their
// events, refused bodies, and assets with hostile paths.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "serve_fixture.hpp"

namespace mirbex::extension {
namespace {

using testing::ServedExtensions;
using testing::write_text_file;

// Writes an extension with one contribution of each of the nine kinds, two permissions and one
// locale. The tests call it before serve(), so that the folder is there to be found. The cover
// image, chat.js and the web directory are declared but not created; the lists show these entries
// all the same.
void make_demo(const std::filesystem::path& folder) {
  write_text_file(folder / "mirbex-extension.json", R"({"name":"demo","version":"1.2.0","displayName":"Demo",
    "permissions":{"shell":true,"storage":true},
    "i18n":{"locales":["en"]},
    "contributes":{
      "themes":[{"id":"dark","name":"Dark","css_file":"dark.css","cover_image":"covers/a.png"}],
      "agents":[{"id":"helper","name":"Helper","icon":"icon.svg"}],
      "assistants":[{"id":"writer","name":"Writer","context":"@file:ctx.md"}],
      "skills":[{"name":"deploy","path":"skills/deploy"}],
      "mcp_servers":[{"id":"fs","name":"files","transport":{"type":"stdio","command":"npx",
                      "env":{"TOKEN":"0123456789ab"}}}],
      "acp_adapters":[{"id":"agent","name":"Agent","cli_command":"agent","env":{"KEY":"sk-0123456789"}}],
      "channel_plugins":[{"id":"chat","name":"Chat","entry_point":"chat.js"}],
      "webui":[{"id":"w","directory":"web","routes":[{"path":"/demo/app","method":"GET","handler":"h"}]}],
      "settings_tabs":[{"id":"t","name":"Tab","url":"pages/tab.html"}]}})");
  // These files have to exist because their contents are read into the contributions: a theme
  // whose CSS file is missing, for example, is dropped from the list.
  write_text_file(folder / "dark.css", "body{background:#000}");
  write_text_file(folder / "ctx.md", "writer context");
  write_text_file(folder / "i18n" / "en.json", R"({"title":"Demo"})");
  write_text_file(folder / "icon.svg", "<svg/>");
  write_text_file(folder / "pages" / "tab.html", "<p>tab</p>");
  // A skill needs its folder on disk to be listed, though the folder may be empty.
  std::filesystem::create_directories(folder / "skills" / "deploy");
}

TEST(ExtensionRoutes, NothingLoadedGivesEmptyListsEverywhere) {
  ServedExtensions f;
  f.serve();
  // The empty string stands for the list of extensions itself, at the bare /api/extensions path.
  for (const char* list : {"", "/themes", "/assistants", "/acp-adapters", "/agents", "/mcp-servers",
                           "/skills", "/channel-plugins", "/settings-tabs", "/webui"}) {
    // Comparing the whole body fixes the envelope as well: an empty list is written as [], not as
    // null and not left out.
    EXPECT_EQ(f.get(std::string("/api/extensions") + list).body, R"({"success":true,"data":[]})") << list;
  }
  // Activity is an object rather than a list, so its empty form is {}.
  EXPECT_EQ(f.get("/api/extensions/agent-activity").body, R"({"success":true,"data":{}})");
}

TEST(ExtensionRoutes, ListsShowTheEnabledContributionsAndFollowEnableAndDisable) {
  ServedExtensions f;
  make_demo(f.scan / "demo");
  write_text_file(f.scan / "plain" / "mirbex-extension.json", R"({"name":"plain","version":"0.1.0"})");
  f.serve();
  // events() returns what was announced since the last call and clears it. Dropping the result
  // here removes anything from startup, so the later comparisons see just the events of their own
  // requests.
  f.events();

  // "plain" declares no display name, and the key is then missing rather than null.
  EXPECT_EQ(
      f.data_of(f.get("/api/extensions")),
      Json::parse(R"([{"name":"demo","version":"1.2.0","display_name":"Demo","enabled":true,"source":"local"},
                            {"name":"plain","version":"0.1.0","enabled":true,"source":"local"}])"));
  const Json themes = f.data_of(f.get("/api/extensions/themes"));
  ASSERT_EQ(themes.size(), 1u);
  // The id combines extension and theme id, and the shown name gets the extension in brackets, so
  // equal themes from two extensions can be told apart.
  EXPECT_EQ(themes[0]["id"], "ext-demo-dark");
  EXPECT_EQ(themes[0]["name"], "Dark (demo)");
  EXPECT_EQ(themes[0]["css"], "body{background:#000}");
  // The cover is sent as an asset URL while the CSS above is sent as text. covers/a.png does not
  // exist, so a listed URL is no promise that fetching it will succeed.
  EXPECT_EQ(themes[0]["cover"], "/api/extensions/demo/assets/covers/a.png");
  EXPECT_EQ(themes[0]["created_at"], themes[0]["updated_at"]);
  const Json agents = f.data_of(f.get("/api/extensions/agents"));
  // Unlike theme ids, an agent id gets the "ext-" prefix without the extension name: "helper"
  // becomes ext-helper, not ext-demo-helper.
  EXPECT_EQ(agents[0]["id"], "ext-helper");
  EXPECT_EQ(agents[0]["avatar"], "/api/extensions/demo/assets/icon.svg");
  // A missing context is written as an empty string, whereas the missing icon of the assistant
  // below is written as null.
  EXPECT_EQ(agents[0]["context"], "");
  EXPECT_EQ(agents[0]["_kind"], "agent");
  const Json assistants = f.data_of(f.get("/api/extensions/assistants"));
  EXPECT_EQ(assistants[0]["context"], "writer context");
  EXPECT_EQ(assistants[0]["avatar"], nullptr);
  EXPECT_EQ(assistants[0]["_kind"], "assistant");
  // The manifest gives the skill no description, so one is made from the extension name. The
  // location is the absolute path on disk.
  EXPECT_EQ(f.data_of(f.get("/api/extensions/skills")),
            Json::parse(R"([{"name":"deploy","description":"Skill from extension: demo","location":")" +
                        (f.scan / "demo" / "skills" / "deploy").string() + R"("}])"));
  EXPECT_EQ(f.data_of(f.get("/api/extensions/channel-plugins"))[0]["entryPoint"],
            (f.scan / "demo" / "chat.js").string());
  // Parsed JSON is compared here, so key order plays no part. The tab declares no order and gets
  // 100.
  EXPECT_EQ(f.data_of(f.get("/api/extensions/settings-tabs")),
            Json::parse(R"([{"extensionName":"demo","id":"ext-demo-t","label":"Tab",
                             "url":"/api/extensions/demo/assets/pages/tab.html","order":100}])"));
  EXPECT_EQ(f.data_of(f.get("/api/extensions/webui"))[0]["routes"][0]["path"], "/demo/app");
  // The locale travels in a POST body and the reply is keyed by extension name, so equal
  // translation keys of different extensions do not collide.
  EXPECT_EQ(f.data_of(f.post("/api/extensions/i18n", R"({"locale":"en"})")),
            Json::parse(R"({"demo":{"title":"Demo"}})"));

  // Secrets: whole for the trusted caller, masked for a browser.
  EXPECT_EQ(f.data_of(f.get("/api/extensions/acp-adapters"))[0]["env"]["KEY"], "sk-0123456789");
  // The second argument makes the request as a browser would; without it the helper acts as the
  // trusted local caller.
  EXPECT_EQ(f.data_of(f.get("/api/extensions/acp-adapters", true))[0]["env"]["KEY"], "***6789");
  EXPECT_EQ(f.data_of(f.get("/api/extensions/mcp-servers"))[0]["transport"]["env"]["TOKEN"], "0123456789ab");
  const auto browser_mcp = f.get("/api/extensions/mcp-servers", true);
  EXPECT_EQ(f.data_of(browser_mcp)[0]["id"], "ext-demo-files");
  // The raw body is searched because the configuration may appear in more than one field of the
  // record.
  EXPECT_EQ(browser_mcp.body.find("0123456789ab"), std::string::npos) << browser_mcp.body;

  // Disabling empties every list and is announced once; a second time is a no-op.
  EXPECT_EQ(f.post("/api/extensions/disable", R"({"name":"demo","reason":null})").body,
            R"({"success":true})");
  EXPECT_EQ(f.events(),
            std::vector<std::string>{R"(extensions.state-changed {"enabled":false,"name":"demo"})"});
  // The new reason does not make this a change: the state is already disabled, so the request
  // succeeds and nothing is announced.
  EXPECT_EQ(f.post("/api/extensions/disable", R"({"name":"demo","reason":"again"})").body,
            R"({"success":true})");
  EXPECT_TRUE(f.events().empty());
  for (const char* list : {"/themes", "/agents", "/assistants", "/acp-adapters", "/mcp-servers", "/skills",
                           "/channel-plugins", "/settings-tabs", "/webui"}) {
    // The disabled extension leaves each list as an empty array, with the request still
    // succeeding.
    EXPECT_EQ(f.data_of(f.get(std::string("/api/extensions") + list)), Json::array()) << list;
  }
  EXPECT_EQ(f.data_of(f.post("/api/extensions/i18n", R"({"locale":"en"})")), Json::object());
  // The extension itself stays listed with its flag turned off, otherwise a client could not find
  // it to enable it again.
  EXPECT_EQ(f.data_of(f.get("/api/extensions"))[0]["enabled"], false);
  EXPECT_EQ(f.post("/api/extensions/enable", R"({"name":"demo"})").body, R"({"success":true})");
  EXPECT_EQ(f.events(),
            std::vector<std::string>{R"(extensions.state-changed {"enabled":true,"name":"demo"})"});
  // The theme is back within the same running server; enabling needs no restart.
  EXPECT_EQ(f.data_of(f.get("/api/extensions/themes")).size(), 1u);
}

TEST(ExtensionRoutes, TabsAndWebuiAreWrittenWithKeysInByteOrderAndAlwaysWithRoutes) {
  ServedExtensions f;
  const auto folder = f.scan / "tabs";
  // The manifest covers both extremes: a tab with every optional field next to one with just the
  // required ones, and a WebUI without routes next to one with a route. The keys of position are
  // given in reverse byte order to show that they are sorted on output.
  write_text_file(folder / "mirbex-extension.json", R"({"name":"tabs","version":"1.0.0","contributes":{
      "settings_tabs":[{"id":"t","name":"Tab","url":"pages/tab.html","icon":"icon.svg",
                        "position":{"relativeTo":"general","placement":"after"},"order":7},
                       {"id":"plain","name":"Plain","url":"https://x.example/p"}],
      "webui":[{"id":"bare","directory":"web"},
               {"id":"w","directory":"web","routes":[{"path":"/tabs/app","method":"GET","handler":"h"}]}]}})");
  write_text_file(folder / "icon.svg", "<svg/>");
  write_text_file(folder / "pages" / "tab.html", "<p>tab</p>");
  std::filesystem::create_directories(folder / "web");
  f.serve();

  // The body is compared as text, because comparing parsed JSON would hide both key order and
  // formatting. Nested objects are sorted too, so placement comes before relativeTo. The second
  // tab has no icon or position key at all, and its default order of 100 places it after the one
  // with 7.
  EXPECT_EQ(f.get("/api/extensions/settings-tabs").body,
            R"({"success":true,"data":[)"
            R"({"extensionName":"tabs","icon":"/api/extensions/tabs/assets/icon.svg","id":"ext-tabs-t",)"
            R"("label":"Tab","order":7,"position":{"placement":"after","relativeTo":"general"},)"
            R"("url":"/api/extensions/tabs/assets/pages/tab.html"},)"
            R"({"extensionName":"tabs","id":"ext-tabs-plain","label":"Plain","order":100,)"
            R"("url":"https://x.example/p"}]})");
  // Both WebUI entries use the same directory, and "directory" sorts first among their keys, so
  // this piece opens each object.
  const std::string web = R"("directory":")" + (folder / "web").string() + R"(",)";
  // "bare" declares no routes and is still written with "routes":[], which lets a client loop over
  // the field without testing for it.
  const std::string webui = R"({"success":true,"data":[{)" + web +
                            R"("extension_name":"tabs","id":"bare","routes":[]},{)" + web +
                            R"("extension_name":"tabs","id":"w","routes":[)"
                            R"({"handler":"h","method":"GET","path":"/tabs/app"}]}]})";
  EXPECT_EQ(f.get("/api/extensions/webui").body, webui);
}

TEST(ExtensionRoutes, PermissionsAndRiskLevel) {
  ServedExtensions f;
  make_demo(f.scan / "demo");
  write_text_file(f.scan / "plain" / "mirbex-extension.json", R"({"name":"plain","version":"0.1.0"})");
  f.serve();
  const Json demo = f.data_of(f.post("/api/extensions/permissions", R"({"name":"demo"})"));
  EXPECT_EQ(demo["permissions"], Json::parse(R"({"shell":true,"storage":true})"));
  // The shell permission is what the two extensions differ in most: with shell and storage the
  // level is "dangerous", with no permissions at all it is "safe".
  EXPECT_EQ(demo["risk_level"], "dangerous");
  // The details cover seven permissions although the manifest sets two. ASSERT guards the index on
  // the next line.
  ASSERT_EQ(demo["details"].size(), 7u);
  // A permission given as plain true appears in the details with the level "full".
  EXPECT_EQ(demo["details"][2], Json::parse(R"({"permission":"shell","level":"full",
                                                 "description":"System command execution"})"));
  const auto plain = f.post("/api/extensions/permissions", R"({"name":"plain"})");
  // An extension without a permissions section reports an empty object, not null.
  EXPECT_EQ(f.data_of(plain)["permissions"], Json::object());
  EXPECT_EQ(f.data_of(plain)["risk_level"], "safe");
  // This route spells the key riskLevel, while the permissions route spells it risk_level. Both
  // are pinned here, so changing either one breaks its callers.
  EXPECT_EQ(f.post("/api/extensions/risk-level", R"({"name":"demo"})").body,
            R"({"success":true,"data":{"riskLevel":"dangerous"}})");
  EXPECT_EQ(f.post("/api/extensions/risk-level", R"({"name":"plain"})").body,
            R"({"success":true,"data":{"riskLevel":"safe"}})");
}

// Bad bodies and unknown names: the error, and nothing changed or announced.
TEST(ExtensionRoutes, RefusedRequestsChangeNothing) {
  ServedExtensions f;
  make_demo(f.scan / "demo");
  f.serve();
  // Clears the startup events, so that the check after the loop concerns the refused requests
  // alone.
  f.events();
  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
    int status;
    std::string error;
  };
  // The first body is valid and fails on its content type alone. A repeated name is refused even
  // when both values agree. Names are matched by exact case, and an empty name is well-formed
  // text, so it ends as 404 and not 400. A null locale is a bad body, unlike the null reason
  // accepted elsewhere.
  const Case cases[] = {
      {"/api/extensions/disable", R"({"name":"demo"})", "text/plain", 415, "Unsupported media type."},
      {"/api/extensions/disable", R"({"name":5})", "application/json", 400, "Invalid JSON request body."},
      {"/api/extensions/disable", R"({"reason":"x"})", "application/json", 400, "Invalid JSON request body."},
      {"/api/extensions/disable", R"({"name":"demo","name":"demo"})", "application/json", 400,
       "Invalid JSON request body."},
      {"/api/extensions/disable", R"("demo")", "application/json", 400, "Invalid JSON request body."},
      {"/api/extensions/disable", R"({"name":"Demo"})", "application/json", 404, "Extension not found: Demo"},
      {"/api/extensions/enable", R"({"name":""})", "application/json", 404, "Extension not found: "},
      {"/api/extensions/permissions", R"({"name":"nope"})", "application/json", 404,
       "Extension not found: nope"},
      {"/api/extensions/risk-level", R"({"name":"nope"})", "application/json", 404,
       "Extension not found: nope"},
      {"/api/extensions/i18n", R"({"locale":null})", "application/json", 400, "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    const auto reply = f.post(c.target, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(f.body_of(reply)["error"], c.error) << c.target << " " << c.body;
  }
  // Checked once after the loop, so an event from any of the cases would show up here.
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(f.data_of(f.get("/api/extensions"))[0]["enabled"], true);
  // The route exists for POST, so a GET is answered with 405 instead of 404.
  EXPECT_EQ(f.get("/api/extensions/enable").status, 405);
}

TEST(ExtensionAssets, ServedFromInsideTheFolderOnly) {
  ServedExtensions f;
  const auto folder = f.scan / "demo";
  make_demo(folder);
  // The upper-case ending shows that the content type is looked up without regard to case, while
  // the file name itself is kept as written.
  write_text_file(folder / "img" / "LOGO.PNG", "png-bytes");
  write_text_file(folder / "plain", "no extension");
  write_text_file(folder / "lib.cjs", "module");
  write_text_file(folder / "types.ts", "ts");
  write_text_file(f.tmp.path / "outside.txt", "secret outside");
  // This sibling's name begins with the extension's own folder name. A check that compared the
  // paths as plain text prefixes would take demo-evil for a part of demo.
  write_text_file(f.scan / "demo-evil" / "x.txt", "sibling");
  // A link is judged by where it ends: this one stays within the folder and is served, while the
  // two below lead out and are refused.
  std::filesystem::create_symlink(folder / "icon.svg", folder / "inner-link");
  std::filesystem::create_symlink(f.tmp.path / "outside.txt", folder / "out-link.txt");
  std::filesystem::create_symlink(f.tmp.path, folder / "out-dir");
  // Opening a pipe for reading in the ordinary way blocks until somebody writes to it, so a route
  // that simply opened it would hang. ASSERT stops the test if the pipe could not be made, since a
  // case below depends on it.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  f.serve();
  mirbex::common::testing::LogCapture log("mirbex_extension::routes", spdlog::level::warn);
  // The third field has two meanings, chosen by the status: the content type for 200, the error
  // text for anything else.
  struct Case {
    std::string path;  // after /api/extensions/
    int status;
    std::string content_type_or_error;
  };
  // Segments of "." are dropped, but ".." is refused even where it would lead back, as in
  // "../demo/icon.svg". The checks see the decoded path: "%2E%2E%2F" counts as "../" and "%5c" as
  // a backslash. "assets//etc/passwd" leaves an absolute path and is refused too. Endings without
  // a known type, and files with no ending, are served as application/octet-stream.
  const Case cases[] = {
      {"demo/assets/icon.svg", 200, "image/svg+xml"},
      {"demo/assets/./pages/./tab.html", 200, "text/html"},
      {"demo/assets/img/LOGO.PNG", 200, "image/png"},
      {"demo/assets/inner-link", 200, "image/svg+xml"},  // the type of the file the link names
      {"demo/assets/plain", 200, "application/octet-stream"},
      {"demo/assets/lib.cjs", 200, "application/octet-stream"},
      {"demo/assets/types.ts", 200, "video/vnd.dlna.mpeg-tts"},
      {"demo/assets/../demo/icon.svg", 403, "Forbidden."},
      {"demo/assets/%2e%2e/outside.txt", 403, "Forbidden."},
      {"demo/assets/%2E%2E%2Fdemo-evil%2Fx.txt", 403, "Forbidden."},
      {"demo/assets/pages%5ctab.html", 403, "Forbidden."},
      {"demo/assets//etc/passwd", 403, "Forbidden."},
      {"demo/assets/.", 403, "Forbidden."},
      {"demo/assets/out-link.txt", 403, "Forbidden."},
      {"demo/assets/out-dir/outside.txt", 403, "Forbidden."},
      {"demo/assets/missing.png", 404, "Extension asset not found"},
      {"demo/assets/pages", 500, "Internal server error."},
      {"demo/assets/pipe", 404, "Extension asset is not a regular file"},
      {"Demo/assets/icon.svg", 404, "Extension not found: Demo"},
  };
  for (const auto& c : cases) {
    const auto reply = f.get("/api/extensions/" + c.path);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.header("content-type"), c.content_type_or_error) << c.path;
      EXPECT_EQ(reply.header("cache-control"), "public, max-age=3600") << c.path;
    } else {
      EXPECT_EQ(f.body_of(reply)["error"], c.content_type_or_error) << c.path;
      // The two texts are the contents of the files outside the folder, so a reply that had the
      // right status but still carried their bytes would fail here.
      EXPECT_EQ(reply.body.find("secret outside"), std::string::npos);
      EXPECT_EQ(reply.body.find("sibling"), std::string::npos);
    }
  }
  // The headers were checked in the loop; this confirms that the bytes of the file arrive
  // unchanged.
  EXPECT_EQ(f.get("/api/extensions/demo/assets/icon.svg").body, "<svg/>");
  // The log gives the path with links resolved, so the expected text is built with canonical(); it
  // would otherwise differ wherever the temporary directory is itself reached through a link. The
  // count of 1 also shows that no other case in the table produced this warning for the pipe.
  EXPECT_EQ(log.count("refused an extension asset that is not a file extension=demo path=" +
                      std::filesystem::canonical(folder / "pipe").string() + " kind=fifo"),
            1)
      << log.text();
}

}  // namespace
}  // namespace mirbex::extension
