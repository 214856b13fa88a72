// Contribution resolution over real extension folders: what each kind
// becomes, what is dropped (and logged) and what never leaves the folder.

#include "mirbex/extension/resolvers.hpp"

#include <gtest/gtest.h>

#include "ext_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/extension/contribution_records.hpp"
#include "mirbex/extension/manifest.hpp"

namespace mirbex::extension {
namespace {

using common::testing::LogCapture;
using common::testing::TempDir;

// Builds the resolver's input without a manifest file on disk: the JSON text is parsed directly
// and folder is the base its relative paths refer to. The folder need not exist, so a test creates
// just the files its declarations depend on. The state takes its name from the parsed manifest,
// which keeps the enabled flag tied to the same extension.
LoadedExtension loaded(const std::filesystem::path& folder, std::string_view manifest_json,
                       bool enabled = true) {
  auto manifest = parse_manifest_inner(manifest_json, folder);
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a manifest that parsed.
  EXPECT_TRUE(manifest.has_value()) << manifest.error().display();
  LoadedExtension out;
  // A failed EXPECT does not return, so this line still runs after a parse error. The fallback to
  // an empty manifest avoids dereferencing a result that holds no value.
  out.manifest = manifest ? *manifest : ExtensionManifest{};
  out.directory = folder.string();
  out.state.name = out.manifest.name;
  out.state.enabled = enabled;
  return out;
}

// Reduces a list of resolved contributions to its identifiers, in list order, so that one
// comparison checks what was kept, what was dropped and the order.
template <class T>
std::vector<std::string> ids_of(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    // The branch is chosen at compile time per element type: types with an id member use it,
    // others such as skills use name. With a plain if, both branches would have to compile for
    // each type and a type lacking either member would fail to build.
    if constexpr (requires { item.id; }) {
      out.push_back(item.id);
    } else {
      out.push_back(item.name);
    }
  }
  return out;
}

// Every path an extension names that leads out of its folder (a parent
// segment, an absolute path, a link pointing out) drops that contribution;
// its neighbours inside the folder stay.
TEST(ContributionResolution, PathsLeavingTheExtensionFolderDropTheirContribution) {
  TempDir tmp;
  // The folder sits two levels below the temporary root, so "../../outside/evil.css" climbs from
  // ext/demo to a file that really exists. A theme naming it is therefore dropped because of where
  // the path leads, not because nothing is there.
  const auto folder = tmp.path / "ext" / "demo";
  const auto outside = tmp.path / "outside";
  testing::write_text_file(outside / "evil.css", "body{}");
  testing::write_text_file(outside / "secret.txt", "secret");
  std::filesystem::create_directories(outside / "skill");
  testing::write_text_file(folder / "good.css", "a{color:red}");
  testing::write_text_file(folder / "ctx.md", "context text");
  std::filesystem::create_directories(folder / "skills" / "inside");
  std::filesystem::create_directories(folder / "web");
  // These links have ordinary names inside the folder, so their text alone gives nothing away; it
  // takes following them to see that the target is outside.
  std::filesystem::create_symlink(outside / "evil.css", folder / "link.css");
  std::filesystem::create_symlink(outside / "skill", folder / "skills" / "linked");
  // Here the directory itself is the link. The manifest names "out/x" through it and outside/x is
  // never created, so the escape has to be noticed even when the last part of the path does not
  // exist.
  std::filesystem::create_symlink(outside, folder / "out");
  std::filesystem::create_symlink(outside / "secret.txt", folder / "ctx-link.md");
  // The raw string is closed and reopened twice to splice in the absolute paths of the temporary
  // directory, which are known only at run time. Each group mixes one entry that must stay with
  // entries that must go, so a resolver that dropped whole groups would fail too.
  const std::string manifest = R"({"name":"demo","version":"1.0.0","contributes":{
    "themes":[{"id":"good","name":"G","css_file":"good.css"},
              {"id":"parent","name":"P","css_file":"../../outside/evil.css"},
              {"id":"absolute","name":"A","css_file":")" +
                               (outside / "evil.css").string() + R"("},
              {"id":"link","name":"L","css_file":"link.css"},
              {"id":"system","name":"S","css_file":"/etc/passwd"}],
    "skills":[{"name":"inside","path":"skills/inside"},{"name":"linked","path":"skills/linked"},
              {"name":"parent","path":"../../outside/skill"},{"name":"absolute","path":")" +
                               (outside / "skill").string() + R"("}],
    "webui":[{"id":"web","directory":"web","routes":[{"path":"/demo/app","method":"GET","handler":"h"}]},
             {"id":"parent","directory":"../..","routes":[]},
             {"id":"through-link","directory":"out/x","routes":[]}],
    "channel_plugins":[{"id":"inside","name":"I","entry_point":"main.js"},
                       {"id":"absolute","name":"A","entry_point":"/bin/sh"},
                       {"id":"parent","name":"P","entry_point":"../../outside/secret.txt"}],
    "agents":[{"id":"ctx","name":"C","context":"@file:ctx.md"},
              {"id":"ctx-link","name":"L","context":"@file:ctx-link.md"},
              {"id":"ctx-parent","name":"P","context":"@file:../../outside/secret.txt"}]
  }})";
  // The capture has to exist before the resolver runs, because the warnings counted below are
  // written during that call.
  LogCapture logs("mirbex_extension::resolvers", spdlog::level::debug);
  const auto c = resolve_extension_contributions(loaded(folder, manifest));
  EXPECT_EQ(ids_of(c.themes), std::vector<std::string>{"good"});
  // The theme carries the text of its CSS file, not the path. at() throws on an empty list, so a
  // wrongly dropped theme shows up as a test failure instead of a read past the end.
  EXPECT_EQ(c.themes.at(0).css, "a{color:red}");
  EXPECT_EQ(ids_of(c.skills), std::vector<std::string>{"inside"});
  EXPECT_EQ(c.skills.at(0).path, (folder / "skills/inside").string());
  EXPECT_EQ(ids_of(c.webui), std::vector<std::string>{"web"});
  EXPECT_EQ(c.webui.at(0).directory, (folder / "web").string());
  EXPECT_EQ(ids_of(c.channel_plugins), std::vector<std::string>{"inside"});
  // main.js was never written, yet the plugin stays: an entry point is checked for its location
  // and made absolute, but a missing file does not drop it at this stage.
  EXPECT_EQ(c.channel_plugins.at(0).entry_point, (folder / "main.js").string());
  EXPECT_EQ(ids_of(c.agents), std::vector<std::string>{"ctx"});
  // The "@file:" reference has been replaced by the contents of ctx.md.
  EXPECT_EQ(c.agents.at(0).context, "context text");
  // Four of the five themes are refused: parent, absolute, link and system. Each dropped entry has
  // its own warning, so the counts below can be checked against the manifest in the same way.
  EXPECT_EQ(logs.count("Failed to resolve theme: Path traversal detected"), 4) << logs.text();
  // The three are linked, parent and absolute. Skills use a different message from the other
  // kinds, with the extension as a field.
  EXPECT_EQ(logs.count("Failed to resolve skill path extension=demo"), 3);
  EXPECT_EQ(logs.count("Failed to resolve WebUI: Path traversal detected"), 2);
  // The path is reported as written in the manifest, without the "@file:" prefix and without being
  // resolved.
  EXPECT_EQ(logs.count("Failed to resolve agent: Path traversal detected: ../../outside/secret.txt"), 1);
  EXPECT_EQ(logs.count("Failed to resolve agent: Path traversal detected: ctx-link.md"), 1);
  EXPECT_EQ(logs.count("Failed to resolve channel plugin: Path traversal detected"), 2);
}

TEST(ContributionResolution, UnresolvableDeclarationsAreDroppedWithTheirWarnings) {
  TempDir tmp;
  const auto folder = tmp.path / "demo";
  testing::write_text_file(folder / "prompt.md", "be brief");
  // Each entry fails for a reason of its own, such as an empty file reference, a missing file or a
  // route outside the namespace, next to entries whose flaw costs less than the whole
  // contribution.
  const std::string manifest = R"({"name":"demo","version":"1.0.0","contributes":{
    "assistants":[{"id":"a1","name":"A","system_prompt":"@file:"},
                  {"id":"a2","name":"B","system_prompt":"plain","icon":"../x.png"},
                  {"id":"a3","name":"C","system_prompt":"@file:prompt.md","icon":"icons/a.png"}],
    "themes":[{"id":"t","name":"T","css_file":"missing.css"}],
    "skills":[{"name":"nopath"},{"name":"missing","path":"nowhere"}],
    "webui":[{"id":"ns","directory":"w","routes":[{"path":"/demo/ok","method":"GET","handler":"h"},
                                                 {"path":"/other/app","method":"GET","handler":"h"}]},
             {"id":"empty","directory":"w"}],
    "mcp_servers":[{"id":"m","name":""}]
  }})";
  LogCapture logs("mirbex_extension::resolvers", spdlog::level::debug);
  const auto c = resolve_extension_contributions(loaded(folder, manifest));
  // a1 is lost because its prompt cannot be read. a2 stays although its icon climbs out of the
  // folder: a bad icon costs the icon, a bad prompt costs the assistant.
  EXPECT_EQ(ids_of(c.assistants), (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(c.assistants.at(0).system_prompt, "plain");
  EXPECT_EQ(c.assistants.at(0).icon, std::nullopt);
  EXPECT_EQ(c.assistants.at(1).system_prompt, "be brief");
  // Icons become asset URLs built from the extension name and the relative path. icons/a.png does
  // not exist here, so building the URL does not depend on the file being present.
  EXPECT_EQ(c.assistants.at(1).icon, "/api/extensions/demo/assets/icons/a.png");
  EXPECT_TRUE(c.themes.empty());
  EXPECT_TRUE(c.skills.empty());
  // One route outside "/demo/" drops the whole "ns" entry, including its valid "/demo/ok" route.
  // "empty" stays although the directory w does not exist and no routes are given.
  EXPECT_EQ(ids_of(c.webui), std::vector<std::string>{"empty"});
  // An empty name is only warned about at this point; the server itself is still in the result.
  EXPECT_EQ(c.mcp_servers.size(), 1u);
  EXPECT_EQ(logs.count("Failed to resolve assistant: File reference not found: @file: with empty path"), 1)
      << logs.text();
  EXPECT_EQ(
      logs.count("Failed to resolve theme: Theme CSS file not found: " + (folder / "missing.css").string()),
      1);
  // Both skills count: one declares no path at all, the other names a folder that is not there.
  EXPECT_EQ(logs.count("Failed to resolve skill path"), 2);
  EXPECT_EQ(logs.count("Failed to resolve WebUI: WebUI route '/other/app' must be under '/demo/' namespace"),
            1);
  EXPECT_EQ(logs.count("MCP server has empty id or name extension=demo server_id=m"), 1);
  // The WebUI without routes is written with an empty list.
  EXPECT_EQ(common::json::to_text(common::record::write_json(c.webui.at(0))),
            R"({"directory":")" + (folder / "w").string() +
                R"(","extension_name":"demo","id":"empty","routes":[]})");
}

// Calls resolve_webui directly with the extension name "api". The route "/api/x" then lies within
// the extension's own "/api/" namespace, so the namespace rule accepts it and the reserved prefix
// is what must refuse it.
TEST(ContributionResolution, ReservedWebuiPrefixesApplyToExtensionsNamedLikeThem) {
  TempDir tmp;
  const ExtWebui webui{"w", "d", {{"/api/x", "GET", "h"}}};
  auto resolved = resolve_webui(webui, "api", tmp.path);
  // ASSERT is needed here because the next line reads error(), which requires that no value is
  // held.
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().display(), "WebUI route '/api/x' uses reserved prefix '/api/'");
}

TEST(ContributionResolution, MergingKeepsExtensionOrderSkipsDisabledAndSortsTabs) {
  TempDir tmp;
  common::testing::ScopedEnv env;
  // Makes sure the variable is unset for this test whatever the surrounding environment defines,
  // since the expected value of K depends on it.
  env.set("MIRBEX_TEST_UNSET_VAR", std::nullopt);
  // None of the three folders is created: adapters, tabs and model providers resolve here from the
  // manifest alone. Both adapters are called "same" in their own extensions to show what a shared
  // id does in the merge.
  const auto a = loaded(tmp.path / "a", R"({"name":"a","version":"1.0.0","contributes":{
      "acp_adapters":[{"id":"same","name":"A","env":{"K":"${MIRBEX_TEST_UNSET_VAR}","L":"x-${}"}}],
      "settings_tabs":[{"id":"t1","name":"b","url":"p.html"},{"id":"t2","name":"a","url":"./pages//i.html"}],
      "model_providers":[{"id":"mp","name":"M"}]}})");
  const auto b = loaded(tmp.path / "b", R"({"name":"b","version":"1.0.0","contributes":{
      "acp_adapters":[{"id":"same","name":"B"}],
      "settings_tabs":[{"id":"t3","name":"z","url":"https://x.example/p","order":5},
                       {"id":"bad","name":"c","url":"../p.html"},
                       {"id":"noicon","name":"d","url":"p.html","icon":"a\\b.png","order":200}]}})");
  // If the disabled extension were not skipped, its tab with order 1 would come first in the
  // sorted list and its model provider "x" would join the merged ones.
  const auto off = loaded(tmp.path / "c", R"({"name":"c","version":"1.0.0","contributes":{
      "settings_tabs":[{"id":"t","name":"a","url":"p.html","order":1}],"model_providers":[{"id":"x","name":"X"}]}})",
                          false);
  LogCapture logs("mirbex_extension::resolvers", spdlog::level::debug);
  const auto merged = resolve_all_contributions({a, off, b});
  // Equal ids from different extensions are both kept, in the order the extensions were passed in;
  // extension_name tells them apart.
  ASSERT_EQ(merged.acp_adapters.size(), 2u);
  EXPECT_EQ(merged.acp_adapters[0].extension_name, "a");
  EXPECT_EQ(merged.acp_adapters[1].extension_name, "b");
  // A reference to an unset variable becomes an empty string, while "${}" names no variable and is
  // left as it stands.
  EXPECT_EQ(merged.acp_adapters[0].env.at("K"), "");
  EXPECT_EQ(merged.acp_adapters[0].env.at("L"), "x-${}");
  // Tabs sort by order, then by name. t3 has 5, t1 and t2 take the default 100, noicon has 200;
  // within the tie, t2 is named "a" and so precedes t1, named "b". Ids gain the extension as a
  // prefix, so t3 of b becomes ext-b-t3.
  EXPECT_EQ(ids_of(merged.settings_tabs),
            (std::vector<std::string>{"ext-b-t3", "ext-a-t2", "ext-a-t1", "ext-b-noicon"}));
  EXPECT_EQ(merged.settings_tabs[0].url, "https://x.example/p");
  // "./pages//i.html" is normalised on the way: the "." segment and the doubled slash are gone
  // from the URL.
  EXPECT_EQ(merged.settings_tabs[1].url, "/api/extensions/a/assets/pages/i.html");
  // After JSON unescaping the icon is a\b.png, and the backslash makes it an invalid asset path.
  // As with assistants, just the icon is lost; a tab whose url is invalid is dropped entirely.
  EXPECT_EQ(merged.settings_tabs[3].icon, std::nullopt);
  EXPECT_EQ(ids_of(merged.model_providers), std::vector<std::string>{"mp"});
  EXPECT_EQ(logs.count("Skipping settings tab with invalid asset path extension=b tab_id=bad"), 1)
      << logs.text();
  EXPECT_EQ(logs.count("Dropping settings tab icon with invalid asset path extension=b tab_id=noicon"), 1);
  // A tab without icon is written without the key.
  EXPECT_EQ(
      common::json::to_text(common::record::write_json(merged.settings_tabs[1])),
      R"({"extensionName":"a","id":"ext-a-t2","label":"a","order":100,"url":"/api/extensions/a/assets/pages/i.html"})");
}

TEST(ContributionRecords, AcpAndMcpSecretsAreMaskedForBrowserCallersOnly) {
  ResolvedAcpAdapter adapter;
  adapter.extension_name = "demo";
  adapter.id = "agent";
  adapter.name = "Agent";
  adapter.cli_command = "agent-cli";
  adapter.env = {{"API_KEY", "sk-0123456789"}, {"SHORT", "abc"}};
  // The same adapter is written once per kind of caller, so any difference between the two records
  // comes from the masking.
  const Json local = acp_adapter_record(adapter, auth::CallerKind::Local);
  const Json browser = acp_adapter_record(adapter, auth::CallerKind::Client);
  EXPECT_EQ(local["env"], Json::parse(R"({"API_KEY":"sk-0123456789","SHORT":"abc"})"));
  // A masked value keeps its last four characters, so "sk-0123456789" becomes "***6789". A value
  // as short as "abc" shows nothing of itself, since its ending would give it away. The keys stay
  // readable.
  EXPECT_EQ(browser["env"], Json::parse(R"({"API_KEY":"***6789","SHORT":"***"})"));
  EXPECT_EQ(browser["defaultCliPath"], "agent-cli");
  // The adapter sets no connection type, streaming flag or authentication flag. The record fills
  // the first two with defaults and writes the third as null.
  EXPECT_EQ(browser["connectionType"], "cli");
  EXPECT_EQ(browser["supportsStreaming"], false);
  EXPECT_EQ(browser["authRequired"], nullptr);
  // Keys come out in byte order.
  EXPECT_EQ(common::json::to_text(browser).substr(0, 30), R"({"_extensionName":"demo","_sou)");

  ResolvedMcpServer server;
  server.extension_name = "demo";
  server.id = "declared";
  server.name = "files";
  // The configuration holds secrets in two places, an environment value and a command-line
  // argument after "--token"; both have to stay away from browsers.
  server.config = Json::parse(R"({"enabled":"false","transport":{"type":"stdio","command":"npx",
      "args":["server","--token","sk-live-998877"],"env":{"TOKEN":"0123456789ab"}}})");
  const Json shown_local = mcp_server_record(server, auth::CallerKind::Local, 42);
  // The id is made from the extension and the server's name, not from its declared id: "demo" and
  // "files" give ext-demo-files.
  EXPECT_EQ(shown_local["id"], "ext-demo-files");
  EXPECT_EQ(shown_local["enabled"], true);  // a string "false" is no boolean
  EXPECT_EQ(shown_local["created_at"], 42);
  EXPECT_EQ(shown_local["transport"]["env"]["TOKEN"], "0123456789ab");
  // original_json is a string containing a second copy of the configuration, so masking the
  // transport alone would still leak the token through it.
  EXPECT_NE(shown_local["original_json"].get<std::string>().find("0123456789ab"), std::string::npos);
  const Json shown_browser = mcp_server_record(server, auth::CallerKind::Client, 42);
  EXPECT_EQ(shown_browser["transport"]["env"]["TOKEN"], "***89ab");
  // Searching the serialised record covers every copy of the secrets at once, including the
  // arguments and the JSON nested as a string.
  const std::string text = common::json::to_text(shown_browser);
  EXPECT_EQ(text.find("0123456789ab"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-live-998877"), std::string::npos) << text;
  // A real boolean is honoured, in contrast to the string above.
  server.config["enabled"] = false;
  EXPECT_EQ(mcp_server_record(server, auth::CallerKind::Client, 42)["enabled"], false);

  Json transport = Json::parse(R"({"type":"http","url":"https://h.example/mcp","headers":{"A":"secret-value"},
                                   "env":{"B":"x"}})");
  // Text that does not parse cannot be masked value by value, so a browser gets none of it. The
  // transport is passed in and changed in place; in this case headers and env are removed rather
  // than masked.
  EXPECT_EQ(mcp_server_shown_to(auth::CallerKind::Client, transport, "not json {"), std::nullopt);
  EXPECT_FALSE(transport.contains("headers"));
  EXPECT_FALSE(transport.contains("env"));
  Json untouched = Json::parse(R"({"headers":{"A":"secret-value"}})");
  // For a local caller the same unparsable text is returned unchanged and the transport keeps its
  // headers.
  EXPECT_EQ(mcp_server_shown_to(auth::CallerKind::Local, untouched, "not json {"), "not json {");
  EXPECT_EQ(untouched["headers"]["A"], "secret-value");
}

TEST(Translations, OnlyListedLocalesOfEnabledExtensionsFromValidFiles) {
  TempDir tmp;
  const auto one = tmp.path / "one";
  const auto two = tmp.path / "two";
  // The two names differ only in case, so on a case-sensitive file system "EN" has a file of its
  // own. Asking for "EN" must still give nothing, because the locale list decides and not the
  // presence of a file.
  testing::write_text_file(one / "i18n" / "en.json", R"({"hello":"Hello","bye":"Bye"})");
  testing::write_text_file(one / "i18n" / "EN.json", R"({"hello":"HELLO"})");
  // A number where a string is expected makes the whole file invalid.
  testing::write_text_file(two / "lang" / "en.json", R"({"hello":1})");
  testing::write_text_file(tmp.path / "escape.json", R"({"stolen":"yes"})");
  // This manifest names no directory and its files are found in i18n; the next one sets "lang"
  // instead.
  const auto a =
      loaded(one, R"({"name":"one","version":"1.0.0","i18n":{"locales":["en","fr","../escape"]}})");
  const auto b =
      loaded(two, R"({"name":"two","version":"1.0.0","i18n":{"locales":["en"],"directory":"lang"}})");
  // This entry shares the folder and valid file of the first extension, so the disabled flag is
  // the one thing that keeps it out of the result.
  const auto off = loaded(one, R"({"name":"off","version":"1.0.0","i18n":{"locales":["en"]}})", false);
  const auto none = loaded(two, R"({"name":"none","version":"1.0.0"})");
  struct Case {
    std::string locale;
    ExtensionTranslations expected;
    int invalid_logs;
  };
  const Case cases[] = {
      {"en", {{"one", {{"bye", "Bye"}, {"hello", "Hello"}}}}, 1},
      {"EN", {}, 0},  // listed as "en" only
      {"fr", {}, 0},  // listed, no file
      {"de", {}, 0},
      {"../escape", {}, 0},  // listed, but its file lies outside the folder
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the counts apart; one shared by the loop would carry the
    // warning of "en" into the later cases.
    LogCapture logs("mirbex_extension::resolvers", spdlog::level::debug);
    // In the "en" case the broken file of "two" costs just that extension its entry, and "one" is
    // still returned. An extension with nothing to offer is absent from the map rather than
    // present with an empty value.
    EXPECT_EQ(resolve_i18n_for_all({a, b, off, none}, c.locale), c.expected) << c.locale;
    EXPECT_EQ(
        logs.count("Failed to load i18n data: Contribution resolution failed for 'two': Invalid i18n JSON "
                   "for locale 'en'"),
        c.invalid_logs)
        << c.locale << logs.text();
  }
}

}  // namespace
}  // namespace mirbex::extension
