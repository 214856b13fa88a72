#include <gtest/gtest.h>

#include "mirbex/common/case_convert.hpp"
#include "mirbex/common/constants.hpp"
#include "mirbex/common/paths.hpp"
#include "mirbex/common/remote_id.hpp"
#include "mirbex/common/temp_workspace.hpp"
#include "mirbex/common/url_log.hpp"

using namespace mirbex::common;
using mirbex::Json;

namespace {

TEST(CaseConvert, CamelToSnake) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"userId", "user_id"},
      {"HTTPServer", "http_server"},
      {"getHTTPResponseCode", "get_http_response_code"},
      {"XMLHttpRequest", "xml_http_request"},
      {"v2Api", "v2_api"},
      {"a1B", "a1_b"},
      {"ID", "id"},
      {"ABc", "a_bc"},
      {"userIDs", "user_i_ds"},
      {"fooBAR", "foo_bar"},
      {"foo_Bar", "foo_bar"},
      {"Foo", "foo"},
      {"camelCase2D", "camel_case2_d"},
      {"already_snake", "already_snake"},
      {"\xc3\x89"
       "coleName",
       "\xc3\x89"
       "cole_name"},
      {"caf\xc3\xa9Name", "caf\xc3\xa9name"},  // é is no ASCII lower-case letter: no "_"
      {"", ""},
      {"__a__B", "__a__b"},
      {" X-Y ", " x-y "},
  };
  for (const auto& c : cases) EXPECT_EQ(camel_to_snake(c.in), c.out) << c.in;
}

TEST(CaseConvert, NormalizeKeys) {
  Json v = Json::parse(R"({"toolCallId":7,"rawInput":{"filePath":"aB"},"items":[{"lineNo":1},{"lineNo":2}],
                           "_meta":{"someKey":{"deepKey":1}},"note":"camelCaseValue"})");
  normalize_keys_to_snake_case(v);
  EXPECT_EQ(
      json::to_text(v),
      R"({"_meta":{"someKey":{"deepKey":1}},"items":[{"line_no":1},{"line_no":2}],"note":"camelCaseValue",)"
      R"("raw_input":{"file_path":"aB"},"tool_call_id":7})");

  Json arr = Json::parse(R"([{"aB":1},"xY",[{"cD":{"eF":null}}]])");
  normalize_keys_to_snake_case(arr);
  EXPECT_EQ(json::to_text(arr), R"([{"a_b":1},"xY",[{"c_d":{"e_f":null}}]])");

  // Colliding keys: the key later in byte order wins.
  Json clash = Json::parse(R"({"fooBar":1,"foo_bar":2})");
  normalize_keys_to_snake_case(clash);
  EXPECT_EQ(json::to_text(clash), R"({"foo_bar":2})");
  Json clash2 = Json::parse(R"({"FooBar":1,"fooBar":2})");
  normalize_keys_to_snake_case(clash2);
  EXPECT_EQ(json::to_text(clash2), R"({"foo_bar":2})");

  Json scalar = "someText";
  normalize_keys_to_snake_case(scalar);
  EXPECT_EQ(scalar, "someText");
}

TEST(UrlLog, Table) {
  struct Case {
    const char* url;
    const char* out;
  };
  const Case cases[] = {
      {"https://user:pa55@api.example.com:8443/v1/chat?key=sk-1#frag", "https://api.example.com:8443"},
      {"https://user:pa55@api.example.com:443/v1/chat?key=sk-1#frag", "https://api.example.com"},
      {"http://[::1]:3000/mcp", "http://[::1]:3000"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]"},
      {"HTTPS://API.Example.COM/path", "https://api.example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"wss://relay.example.com:443/ws", "wss://relay.example.com"},
      {"ws://127.0.0.1:08080", "ws://127.0.0.1:8080"},
      {"http://example.com:/x", "http://example.com"},
      {"  https://example.com/ \n", "https://example.com"},
      {"redis://User@Cache.Local:6379/0", "redis://Cache.Local:6379"},
      {"file:///etc/passwd", "<unparseable url>"},
      {"not a url", "<unparseable url>"},
      {"", "<unparseable url>"},
      {"mailto:someone@example.com", "<unparseable url>"},
      {"/relative/path", "<unparseable url>"},
      {"http://example.com:70000/", "<unparseable url>"},
      {"http:///nohost", "<unparseable url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_log(c.url), c.out) << c.url;
}

TEST(RemoteId, KeptOrHashed) {
  const std::string ok120(120, 'a');
  EXPECT_TRUE(is_remote_id(ok120));
  EXPECT_EQ(remote_safe_id(ok120), ok120);
  EXPECT_EQ(remote_safe_id("conv-1_A~!"), "conv-1_A~!");
  for (const std::string& bad :
       {std::string(121, 'a'), std::string("has space"), std::string(""), std::string("caf\xc3\xa9"),
        std::string("tab\there"), std::string("del\x7f")}) {
    EXPECT_FALSE(is_remote_id(bad)) << bad;
    const auto safe = remote_safe_id(bad);
    EXPECT_EQ(safe.size(), 45u) << safe;
    EXPECT_TRUE(safe.starts_with("x-"));
    EXPECT_EQ(safe.find_first_of("+/="), std::string::npos) << safe;
    EXPECT_TRUE(is_remote_id(safe));
    EXPECT_EQ(remote_safe_id(bad), safe) << "deterministic";
  }
  // SHA-256 of the empty string, URL-safe Base64 without padding.
  EXPECT_EQ(remote_safe_id(""), "x-47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(TempWorkspace, Names) {
  using V = std::vector<std::string>;
  EXPECT_EQ(temp_workspace_names(AgentType::Mirbex, std::nullopt, "1a2b3c4d"),
            (V{"mirbex-temp-1a2b3c4d", "tolvrs-temp-1a2b3c4d"}));
  EXPECT_EQ(temp_workspace_names(AgentType::Acp, std::nullopt, "1a2b3c4d"), (V{"acp-temp-1a2b3c4d"}));
  EXPECT_EQ(temp_workspace_names(AgentType::Acp, "", "1a2b3c4d"), (V{"acp-temp-1a2b3c4d"}));
  EXPECT_EQ(temp_workspace_name(AgentType::Acp, "claude", "x1"), "claude-temp-x1");
  EXPECT_EQ(temp_workspace_name(AgentType::Acp, "Claude Code", "x1"), "Claude Code-temp-x1");
  // The backend only counts for ACP agents.
  EXPECT_EQ(temp_workspace_name(AgentType::Gemini, "claude", "x1"), "gemini-temp-x1");
  struct Case {
    AgentType type;
    const char* label;
  };
  for (const auto c :
       {Case{AgentType::OpenclawGateway, "openclaw-gateway"}, Case{AgentType::Nanobot, "nanobot"},
        Case{AgentType::Remote, "remote"}, Case{AgentType::Mirbex, "mirbex"},
        Case{AgentType::Gemini, "gemini"}, Case{AgentType::Codex, "codex"}}) {
    EXPECT_EQ(temp_workspace_label(c.type, std::nullopt), c.label);
  }
  // A backend name that would not stay one folder-name segment.
  for (const std::string_view bad :
       {std::string_view("../../etc"), std::string_view("a/b"), std::string_view("a\\b"),
        std::string_view("."), std::string_view(".."), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(temp_workspace_label(AgentType::Acp, bad), "acp") << bad;
  }
}

TEST(Paths, RemoteSkillLinks) {
  EXPECT_EQ(remote_skill_links_root("/data"),
            std::filesystem::path("/data/conversations/.remote-skill-links"));
  EXPECT_EQ(remote_skill_link_dir("/data", "conv-1"),
            std::filesystem::path("/data/conversations/.remote-skill-links/conv-1"));
  // An identifier that is not one segment never yields a folder outside the root.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("../x"),
        std::string_view("/etc"), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(remote_skill_link_dir("/data", bad), std::nullopt) << bad;
  }
}

TEST(Constants, TeamCapability) {
  const std::optional<Json> none;
  const std::optional<Json> mcp_caps = Json::parse(R"({"mcpCapabilities":{}})");
  const std::optional<Json> mcp_false = Json::parse(R"({"mcp":false})");
  const std::optional<Json> snake = Json::parse(R"({"mcp_capabilities":null})");
  const std::optional<Json> other = Json::parse(R"({"loadSession":true})");
  const std::optional<Json> array = Json::parse(R"(["mcp"])");
  struct Case {
    const char* backend;
    const std::optional<Json>* caps;
    bool capable;
  };
  const Case cases[] = {
      {"claude", &none, true},
      {"codex", &none, true},
      {"codebuddy", &none, true},
      {"gemini", &none, true},
      {"mirbex", &none, true},
      {"Claude", &none, false},
      {"opencode", &mcp_caps, true},
      {"opencode", &mcp_false, true},
      {"opencode", &snake, true},
      {"opencode", &other, false},
      {"opencode", &array, false},
      {"opencode", &none, false},
      {"", &none, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_team_capable(c.backend, *c.caps), c.capable) << c.backend;
  EXPECT_FALSE(has_mcp_capability(Json(nullptr)));
}

}  // namespace
