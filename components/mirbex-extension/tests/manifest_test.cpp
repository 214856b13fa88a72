#include "mirbex/extension/manifest.hpp"

#include <gtest/gtest.h>

#include "ext_fixture.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::extension {
namespace {

using common::testing::TempDir;

std::string manifest_error(std::string_view text) {
  auto read = parse_manifest_inner(text, std::nullopt);
  return read ? std::string("ok") : read.error().display();
}

TEST(Manifest, FaultyManifestsAndTheirTexts) {
  struct Row {
    const char* manifest;
    const char* text;
  };
  const Row rows[] = {
      {R"({"version":"1.0.0"})", "missing field `name`"},
      {R"({"name":"","version":"1.0.0"})", "Manifest validation failed: extension name must not be empty"},
      {R"({"name":"Tolv-x","version":"1.0.0"})", "Extension name 'Tolv-x' uses reserved prefix 'tolv-'"},
      {R"({"name":"SYSTEM-tools","version":"1.0.0"})",
       "Extension name 'SYSTEM-tools' uses reserved prefix 'system-'"},
      {R"({"name":"Mirbex-x","version":"1.0.0"})",
       "Extension name 'Mirbex-x' uses reserved prefix 'mirbex-'"},
      {R"({"name":"my-internal-x","version":"1.0.0"})", "ok"},
      {R"({"name":"demo","version":""})", "Manifest validation failed: extension version must not be empty"},
      {R"({"name":"demo","version":"1.0.0-beta.1+build.5"})", "ok"},
      {R"({"name":"demo","version":"x","contributes":{"agents":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"agents":[{"id":"a","name":5,"icon":7}]}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"agents":[{"name":"n"}]}})", "missing field `id`"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"assistants":[{"id":"a","name":"n","enabledSkills":[],"enabled_skills":[]}]}})",
       "duplicate field `enabled_skills`"},
      {R"({"name":"demo","version":"1.0.0","engine":{"mirbex":"^1","zaredo":"^1"}})",
       "duplicate field `mirbex`"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"settingsTabs":[{"id":"t","name":"T","entryPoint":"p","order":-1}]}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"settings_tabs":[{"id":"t","label":"T","url":"p","order":1.5}]}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"settings_tabs":[{"id":"t","label":"T"}]}})",
       "missing field `url`"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"settings_tabs":[{"id":"t","label":"T","url":"u","position":{"relativeTo":"a","relative_to":"b","placement":"before"}}]}})",
       "duplicate field `relativeTo`"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"themes":[["t1","Dark"]]}})",
       "invalid length 3, expected struct ExtTheme with 5 elements"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"settings_tabs":[["t","T"]]}})",
       "invalid length 3, expected struct ExtSettingsTab with 6 elements"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"settings_tabs":[["t"]]}})",
       "invalid length 1, expected struct ExtSettingsTab with 6 elements"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"model_providers":[["p"]]}})",
       "invalid length 1, expected struct ExtModelProvider with 6 elements"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"model_providers":[[1,2,3,4,5,6,7]]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"model_providers":[["p","P",null,null,null,[],0]]}})",
       "invalid length 7, expected fewer elements in array"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"mcp_servers":[["fs"]]}})",
       "invalid type: sequence, expected struct ExtMcpServer"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"mcpServers":[{"name":3}]}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"acp_adapters":[{"id":"a","name":"A","env":{"K":1}}]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"acp_adapters":[{"id":"a","name":"A","authRequired":"yes"}]}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"webui":{"directory":"d","routes":[]}}})",
       "invalid type: map, expected a sequence"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"webui":[{"id":"w","directory":"d","routes":null}]}})",
       "invalid type: null, expected a sequence"},
      {R"({"name":"demo","version":"1.0.0","contributes":{"webui":[{"id":"w","directory":"d","routes":[{"path":"/demo/x","handler":"h"}]}]}})",
       "missing field `method`"},
      {R"({"name":"demo","version":"1.0.0","i18n":{"directory":"lang"}})", "missing field `locales`"},
      {R"({"name":"demo","version":"1.0.0","permissions":{"network":5}})",
       "data did not match any variant of untagged enum NetworkPermission"},
      {R"({"name":"demo","version":"1.0.0","permissions":{"network":{"allowedDomains":["a"]}}})",
       "data did not match any variant of untagged enum NetworkPermission"},
      {R"({"name":"demo","version":"1.0.0","permissions":{"filesystem":{"full":null,"workspace":null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"demo","version":"1.0.0","permissions":{"filesystem":3}})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"name":"demo","version":"1.0.0","dependencies":null})", "invalid type: null, expected a map"},
      {R"(["demo","1.0.0",null,null,null,null,null,null,null,null,{},null,null,null,null,null,null])",
       "invalid length 17, expected fewer elements in array"},
      {R"(["demo"])", "invalid length 1, expected struct ExtensionManifest with 16 elements"},
  };
  for (const auto& row : rows) EXPECT_EQ(manifest_error(row.manifest), row.text) << row.manifest;

  // Version faults carry the parser's reason after the fixed text.
  for (const char* version : {"1.0", "v1.0.0"}) {
    const std::string text = manifest_error(std::string(R"({"name":"demo","version":")") + version + "\"}");
    EXPECT_TRUE(text.starts_with(std::string("Invalid version '") + version + "': ")) << text;
  }
  // Syntax errors name their place; a byte-order mark is one.
  EXPECT_NE(manifest_error("{\"name\":").find("line 1"), std::string::npos);
  EXPECT_NE(manifest_error("\xEF\xBB\xBF{\"name\":\"demo\",\"version\":\"1.0.0\"}"), "ok");
}

TEST(Manifest, CamelCaseAndSnakeCaseReadAlike) {
  const char* camel = R"({
    "name": "demo", "version": "1.0.0", "displayName": "Demo", "display_name": "Kept",
    "apiVersion": "1.0.0", "entryPoint": "main.js",
    "engine": {"zaredo": ">=0.1.0"},
    "i18n": {"localesDir": "lang", "defaultLocale": "en"},
    "lifecycle": {"onInstall": "hooks/install.sh", "onActivate": "hooks/activate.sh"},
    "permissions": {"network": {"allowedDomains": ["a.example"], "reasoning": "sync"}, "filesystem": {"workspace": null}},
    "contributes": {
      "acpAdapters": [{"id": "a", "name": "A", "cliCommand": "agent", "icon": "a.png", "yoloMode": [1, "x"]}],
      "mcpServers": [{"name": "fs", "command": "npx", "args": ["-y"], "description": null}],
      "assistants": [{"id": "as", "name": "As", "avatar": "i.png", "systemPrompt": "hi", "contextFile": "ctx.md", "presetAgentType": "claude"}],
      "agents": [{"id": "ag", "name": "Ag", "presetAgentType": "codex", "context": "c", "contextFile": "dropped.md"}],
      "skills": [{"name": "deploy", "file": "skills/deploy"}],
      "themes": [{"id": "t", "name": "T", "file": "dark.css", "cover": "c.png"}],
      "channelPlugins": [{"type": "slack", "name": "S", "entryPoint": "s.js", "credentialFields": [{"key": "token"}, 3]}],
      "settingsTabs": [{"id": "g", "name": "General", "entryPoint": "tab.html", "position": {"anchor": "general", "placement": "after"}}],
      "modelProviders": [{"id": "p", "name": "P", "baseUrl": "https://x", "platform": "openai"}],
      "webui": {"apiRoutes": [{"path": "/demo/api", "entryPoint": "run.js"}],
                "staticAssets": [{"urlPrefix": "/ext/foo/", "directory": "dist"}, 5, {"directory": "pub"}]}
    }})";
  auto m = parse_manifest_inner(camel, std::nullopt);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->display_name, "Kept");
  EXPECT_EQ(m->api_version, "1.0.0");
  EXPECT_EQ(m->entry_point, "main.js");
  EXPECT_EQ(m->engine->mirbex, ">=0.1.0");
  EXPECT_EQ(m->i18n->locales, std::vector<std::string>{"en"});
  EXPECT_EQ(m->i18n->directory, "lang");
  EXPECT_EQ(m->lifecycle->on_install, "hooks/install.sh");
  EXPECT_EQ(m->lifecycle->on_activate, "hooks/activate.sh");
  EXPECT_EQ(std::get<ScopedNetwork>(m->permissions->network->value).allowed_domains,
            std::vector<std::string>{"a.example"});
  EXPECT_EQ(m->permissions->filesystem, FilesystemScope::Workspace);
  const auto& c = *m->contributes;
  EXPECT_EQ(c.acp_adapters.at(0).cli_command, "agent");
  EXPECT_EQ(c.acp_adapters.at(0).avatar, "a.png");
  EXPECT_EQ(common::json::to_text(*c.acp_adapters.at(0).yolo_mode), R"([1,"x"])");
  EXPECT_EQ(c.mcp_servers.at(0).id, "fs");
  EXPECT_EQ(c.mcp_servers.at(0).description, std::nullopt);
  EXPECT_EQ(common::json::to_text(c.mcp_servers.at(0).config), R"({"args":["-y"],"command":"npx"})");
  EXPECT_EQ(c.assistants.at(0).icon, "i.png");
  EXPECT_EQ(c.assistants.at(0).system_prompt, "hi");
  EXPECT_EQ(c.assistants.at(0).context, "@file:ctx.md");
  EXPECT_EQ(c.assistants.at(0).preset_agent_type, "claude");
  EXPECT_EQ(c.agents.at(0).agent_type, "codex");
  EXPECT_EQ(c.agents.at(0).context, "c");
  EXPECT_EQ(c.skills.at(0).path, "skills/deploy");
  EXPECT_EQ(c.themes.at(0).css_file, "dark.css");
  EXPECT_EQ(c.themes.at(0).cover_image, "c.png");
  EXPECT_EQ(c.channel_plugins.at(0).id, "slack");
  EXPECT_EQ(c.channel_plugins.at(0).entry_point, "s.js");
  EXPECT_EQ(c.channel_plugins.at(0).credential_fields.size(), 2u);
  EXPECT_EQ(c.settings_tabs.at(0).label, "General");
  EXPECT_EQ(c.settings_tabs.at(0).url, "tab.html");
  EXPECT_EQ(c.settings_tabs.at(0).position->relative_to, "general");
  EXPECT_EQ(c.settings_tabs.at(0).order, 100u);
  EXPECT_EQ(c.model_providers.at(0).base_url, "https://x");
  EXPECT_EQ(c.model_providers.at(0).protocol, "openai");
  ASSERT_EQ(c.webui.size(), 3u);
  EXPECT_EQ(c.webui[0].id, "legacy-webui-routes");
  EXPECT_EQ(c.webui[0].directory, ".");
  ASSERT_EQ(c.webui[0].routes.size(), 1u);
  EXPECT_EQ(c.webui[0].routes[0].handler, "run.js");
  EXPECT_EQ(c.webui[0].routes[0].method, "GET");
  EXPECT_EQ(c.webui[1].id, "ext-foo");
  EXPECT_EQ(c.webui[1].directory, "dist");
  EXPECT_EQ(c.webui[2].id, "legacy-webui-assets-2");
  EXPECT_EQ(c.webui[2].directory, "pub");

  const char* snake = R"({"name":"demo","version":"1.0.0","display_name":"Kept","api_version":"1.0.0",
    "engine":{"mirbex":">=0.1.0"},"i18n":{"locales":["en"],"directory":"lang"},
    "contributes":{"acp_adapters":[{"id":"a","name":"A","cli_command":"agent","avatar":"a.png"}],
                   "channel_plugins":[{"id":"slack","type":"kept","name":"S"}]}})";
  auto s = parse_manifest_inner(snake, std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->display_name, m->display_name);
  EXPECT_EQ(s->engine->mirbex, m->engine->mirbex);
  EXPECT_EQ(s->i18n->locales, m->i18n->locales);
  EXPECT_EQ(s->contributes->acp_adapters.at(0).cli_command, "agent");
  EXPECT_EQ(s->contributes->channel_plugins.at(0).id, "slack");
}

TEST(Manifest, PositionalRecords) {
  auto m = parse_manifest_inner(
      R"({"name":"demo","version":"1.0.0","contributes":[[["a","A"]],[],[],[],[["deploy"]]]})", std::nullopt);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->contributes->acp_adapters.at(0).id, "a");
  EXPECT_EQ(m->contributes->skills.at(0).name, "deploy");
  EXPECT_TRUE(m->contributes->themes.empty());
  // A positional manifest gets no key normalisation.
  auto whole = parse_manifest_inner(R"(["demo","1.0.0","Demo"])", std::nullopt);
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  EXPECT_EQ(whole->display_name, "Demo");
}

TEST(Manifest, FileReferencesStayInsideTheFolder) {
  TempDir tmp;
  const auto ext = tmp.path / "ext";
  testing::write_text_file(
      ext / "contrib.json",
      R"({"settingsTabs":[{"id":"g","name":"$file:sub/label.txt","entryPoint":"t.html"}]})");
  testing::write_text_file(ext / "sub/label.txt", "General\r\n\n\n");
  testing::write_text_file(ext / "desc.md", "Shared\n");
  testing::write_text_file(tmp.path / "outside.txt", "x");
  std::filesystem::create_symlink(tmp.path / "outside.txt", ext / "link.txt");
  const std::string base = R"({"name":"demo","version":"1.0.0",)";

  auto ok = parse_manifest_inner(
      base +
          R"("contributes":"$file:contrib.json","description":"$file:$file: desc.md ","author":"$file:desc.md"})",
      ext);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->contributes->settings_tabs.at(0).label, "General\r");
  EXPECT_EQ(ok->description, "Shared");
  EXPECT_EQ(ok->author, "Shared");

  // Without a folder the values stay text.
  auto plain = parse_manifest_inner(base + R"("description":"$file:desc.md"})", std::nullopt);
  EXPECT_EQ(plain->description, "$file:desc.md");

  testing::write_text_file(ext / "a.json", R"({"x":"$file:b.json"})");
  testing::write_text_file(ext / "b.json", R"("$file:a.json")");
  testing::write_text_file(ext / "bad.json", "{'x':1}");
  struct Row {
    std::string member;
    ExtensionError::Kind kind;
    std::string display;
  };
  const Row rows[] = {
      {R"("description":"$file:../outside.txt")", ExtensionError::Kind::PathTraversal,
       "Path traversal detected: ../outside.txt"},
      {R"("description":"$file:)" + (tmp.path / "outside.txt").string() + "\"",
       ExtensionError::Kind::PathTraversal,
       "Path traversal detected: " + (tmp.path / "outside.txt").string()},
      {R"("description":"$file:link.txt")", ExtensionError::Kind::PathTraversal,
       "Path traversal detected: link.txt"},
      {R"("description":"$file: missing.md ")", ExtensionError::Kind::FileRefNotFound,
       "File reference not found: missing.md"},
      {R"("description":"$file:a.json")", ExtensionError::Kind::ManifestValidation,
       "Manifest validation failed: circular $file reference detected: a.json"},
      {R"("description":"$file:")", ExtensionError::Kind::Io, "Is a directory"},
      {R"("description":"$file:bad.json")", ExtensionError::Kind::Json, ""},
  };
  for (const auto& row : rows) {
    auto read = parse_manifest_inner(base + row.member + "}", ext);
    ASSERT_FALSE(read.has_value()) << row.member;
    EXPECT_EQ(read.error().kind(), row.kind) << row.member;
    if (!row.display.empty()) {
      EXPECT_EQ(read.error().display(), row.display) << row.member;
    }
  }
}

TEST(Manifest, ManifestFileNames) {
  TempDir tmp;
  EXPECT_EQ(resolve_manifest_path(tmp.path), tmp.path / "mirbex-extension.json");
  testing::write_text_file(tmp.path / "tolv-extension.json", "{}");
  EXPECT_EQ(resolve_manifest_path(tmp.path), tmp.path / "tolv-extension.json");
  testing::write_text_file(tmp.path / "mirbex-extension.json", "{}");
  EXPECT_EQ(resolve_manifest_path(tmp.path), tmp.path / "mirbex-extension.json");
}

TEST(ResolvedRecords, WrittenWithKeysInByteOrder) {
  ResolvedSettingsTab tab{"notes",
                          "ext-notes-general",
                          "General",
                          std::nullopt,
                          "/api/extensions/notes/assets/t.html",
                          std::nullopt,
                          100};
  EXPECT_EQ(
      common::json::to_text(common::record::write_json(tab)),
      R"({"extensionName":"notes","id":"ext-notes-general","label":"General","order":100,"url":"/api/extensions/notes/assets/t.html"})");
  tab.position = SettingsTabPosition{"general", "after"};
  EXPECT_EQ(common::json::to_text(common::record::write_json(tab).at("position")),
            R"({"placement":"after","relativeTo":"general"})");
  // A WebUI without routes is written with an empty list.
  WebuiContribution webui{"notes", "w", "/e/notes/dist", {}};
  EXPECT_EQ(common::json::to_text(common::record::write_json(webui)),
            R"({"directory":"/e/notes/dist","extension_name":"notes","id":"w","routes":[]})");
  webui.routes.push_back({"/notes/x", "GET", "h.js"});
  EXPECT_EQ(common::json::to_text(common::record::write_json(webui).at("routes")),
            R"([{"handler":"h.js","method":"GET","path":"/notes/x"}])");
}

}  // namespace
}  // namespace mirbex::extension
