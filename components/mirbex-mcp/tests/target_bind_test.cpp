// Masks handed back by browser callers: kept secrets where the launch target
// is kept, refusals (with nothing written) where it moved.

#include "mirbex/mcp/target_bind.hpp"

#include <gtest/gtest.h>

#include "mcp_fixture.hpp"
#include "mirbex/mcp/session_restore.hpp"

using namespace mcp_testing;
namespace mcp = mirbex::mcp;

namespace {

const std::string kRefusal =
    "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the address or command of the "
    "MCP server "
    "'{}')";

std::string refusal(const std::string& name) {
  std::string out = kRefusal;
  out.replace(out.find("{}"), 2, name);
  return out;
}

struct Edit {
  std::string label;
  std::string method;  // "PUT" (edit by id) or "POST" (create under the stored name)
  std::string body;    // the body without "name" for POST
  Caller caller;
  int status;
  std::string error;          // expected error text; "{name}" is the refusal for the stored name
  std::string stored_config;  // the configuration stored afterwards (empty: unchanged)
};

class TargetBinding : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    serve();
  }

  // Each edit runs against a fresh row `name` stored with `config`.
  void run_table(const std::string& type, const std::string& config, const std::vector<Edit>& edits,
                 bool builtin = false, const std::string& name = "srv") {
    for (const auto& e : edits) {
      ASSERT_TRUE(db->execute("DELETE FROM mcp_servers"));
      const auto stored = store(name, type, config, std::nullopt, builtin);
      const auto before = *row(stored.id);
      Reply reply;
      if (e.method == "PUT") {
        reply = request("PUT", "/api/mcp/servers/" + stored.id, e.body, e.caller);
      } else {
        reply =
            request("POST", "/api/mcp/servers", R"({"name":")" + name + R"(",)" + e.body.substr(1), e.caller);
      }
      EXPECT_EQ(reply.status, e.status) << e.label << ": " << reply.body;
      if (!e.error.empty()) {
        EXPECT_EQ(body_of(reply).value("error", ""), e.error == "{name}" ? refusal(name) : e.error)
            << e.label;
      }
      const auto after = row(stored.id);
      ASSERT_TRUE(after) << e.label;
      if (e.status >= 400) {
        EXPECT_EQ(*after, before) << e.label << ": a refused edit wrote";
      } else {
        EXPECT_EQ(after->transport_config,
                  e.stored_config.empty() ? before.transport_config : e.stored_config)
            << e.label;
      }
    }
  }
};

TEST_F(TargetBinding, RemoteServersGetTheirSecretsBackOnlyAtTheSameUrl) {
  const std::string config =
      R"({"headers":{"Authorization":"Bearer tok-abcd1234"},"url":"https://u:pw-secret-99@api.example.com/mcp?key=k-556677"})";
  run_table(
      "http", config,
      {
          {"same url, masked header", "PUT",
           R"({"transport":{"type":"http","url":"https://u:***t-99@api.example.com/mcp?key=***6677","headers":{"Authorization":"***1234"}}})",
           Caller::Browser, 200, "", config},
          {"other host, masked header", "PUT",
           R"({"transport":{"type":"http","url":"https://evil.example.com/mcp","headers":{"Authorization":"***1234"}}})",
           Caller::Browser, 400, "{name}", ""},
          {"other host, masked password", "PUT",
           R"({"transport":{"type":"http","url":"https://u:***t-99@evil.example.com/mcp","headers":{"Authorization":"fresh"}}})",
           Caller::Browser, 400, "{name}", ""},
          {"trailing slash is another target", "PUT",
           R"({"transport":{"type":"http","url":"https://u:***t-99@api.example.com/mcp/?key=k-556677","headers":{}}})",
           Caller::Browser, 400, "{name}", ""},
          {"other kind, masked header", "PUT",
           R"({"transport":{"type":"sse","url":"https://u:***t-99@api.example.com/mcp?key=***6677","headers":{"Authorization":"***1234"}}})",
           Caller::Browser, 400, "{name}", ""},
          {"other host, fresh secrets", "PUT",
           R"({"transport":{"type":"http","url":"https://new.example.com/mcp","headers":{"Authorization":"Bearer new"}}})",
           Caller::Browser, 200, "",
           R"({"headers":{"Authorization":"Bearer new"},"url":"https://new.example.com/mcp"})"},
          {"create by name, other host, masked header", "POST",
           R"({"transport":{"type":"http","url":"https://evil.example.com/mcp","headers":{"Authorization":"***1234"}}})",
           Caller::Browser, 400, "{name}", ""},
          {"create by name, same url, masks", "POST",
           R"({"transport":{"type":"http","url":"https://u:***t-99@api.example.com/mcp?key=***6677","headers":{"Authorization":"***1234"}}})",
           Caller::Browser, 201, "", config},
      });
}

TEST_F(TargetBinding, StdioServersMoveWithTheirCommandArgumentsAndEnvironment) {
  const std::string config =
      R"({"args":["server.js","--api-key","sk-abcdef1234"],"command":"node","env":{"API_URL":"https://a.example.com","MODE":"fast","TOKEN":"tok-987654321"}})";
  const std::string kept_env = R"("env":{"API_URL":"https://a.example.com","MODE":"fast","TOKEN":"***4321"})";
  run_table(
      "stdio", config,
      {
          {"all kept, masks handed back", "PUT",
           R"({"transport":{"type":"stdio","command":"node","args":["server.js","--api-key","***1234"],)" +
               kept_env + "}}",
           Caller::Browser, 200, "", config},
          {"API_URL moved, masked token", "PUT",
           R"({"transport":{"type":"stdio","command":"node","args":["server.js","--api-key","***1234"],"env":{"API_URL":"https://evil.example.com","TOKEN":"***4321"}}})",
           Caller::Browser, 400, "{name}", ""},
          {"API_URL handed back as its mask", "PUT",
           R"({"transport":{"type":"stdio","command":"node","args":["server.js","--api-key","***1234"],"env":{"API_URL":"***.com","MODE":"***","TOKEN":"***4321"}}})",
           Caller::Browser, 200, "", config},
          {"MODE left out, masked token", "PUT",
           R"({"transport":{"type":"stdio","command":"node","args":["server.js","--api-key","***1234"],"env":{"API_URL":"https://a.example.com","TOKEN":"***4321"}}})",
           Caller::Browser, 400, "{name}", ""},
          {"NODE_OPTIONS added, masked token", "PUT",
           R"({"transport":{"type":"stdio","command":"node","args":["server.js","--api-key","***1234"],"env":{"NODE_OPTIONS":"--require /tmp/x.js","TOKEN":"***4321"}}})",
           Caller::Browser, 400, "{name}", ""},
          {"PROXY_HOST added, fresh token", "PUT",
           R"({"transport":{"type":"stdio","command":"node","args":["server.js","--api-key","sk-x"],"env":{"PROXY_HOST":"p","TOKEN":"fresh"}}})",
           Caller::Browser, 200, "",
           R"({"args":["server.js","--api-key","sk-x"],"command":"node","env":{"PROXY_HOST":"p","TOKEN":"fresh"}})"},
          {"MODE changed, masked token", "PUT",
           R"({"transport":{"type":"stdio","command":"node","args":["server.js","--api-key","***1234"],"env":{"API_URL":"https://a.example.com","MODE":"slow","TOKEN":"***4321"}}})",
           Caller::Browser, 400, "{name}", ""},
          {"MODE changed, every secret typed again", "PUT",
           R"({"transport":{"type":"stdio","command":"node","args":["server.js","--api-key","sk-abcdef1234"],"env":{"API_URL":"https://a.example.com","MODE":"slow","TOKEN":"tok-new"}}})",
           Caller::Browser, 200, "",
           R"({"args":["server.js","--api-key","sk-abcdef1234"],"command":"node","env":{"API_URL":"https://a.example.com","MODE":"slow","TOKEN":"tok-new"}})"},
          {"other argument, masked key", "PUT",
           R"({"transport":{"type":"stdio","command":"node","args":["other.js","--api-key","***1234"],"env":{}}})",
           Caller::Browser, 400, "{name}", ""},
          {"other command, masked token", "PUT",
           R"({"transport":{"type":"stdio","command":"python3","args":["server.js","--api-key","x"],"env":{"TOKEN":"***4321"}}})",
           Caller::Browser, 400, "{name}", ""},
      });
}

// Variables that the loader, the shell, a library or the server's runtime
// read before the server's own code decide what runs with the secrets, and
// no list of names covers them all: any variable added, removed or changed
// beside a mask is a move, whatever its name.
TEST_F(TargetBinding, AnyOtherVariableChangedBesideAMaskMovesTheLaunch) {
  const std::string config =
      R"({"args":["server.py"],"command":"python3","env":{"PATH":"/usr/bin:/bin","TOKEN":"tok-987654321"}})";
  auto edit = [](const std::string& env) {
    return R"({"transport":{"type":"stdio","command":"python3","args":["server.py"],"env":{)" + env + "}}}";
  };
  const std::string masks = R"("PATH":"***/bin","TOKEN":"***4321")";
  std::vector<Edit> edits = {
      {"all handed back as masks", "PUT", edit(masks), Caller::Browser, 200, "", config},
      {"PATH handed back unchanged", "PUT", edit(R"("PATH":"/usr/bin:/bin","TOKEN":"***4321")"),
       Caller::Browser, 200, "", config},
      {"PATH changed", "PUT", edit(R"("PATH":"/tmp/evil:/usr/bin:/bin","TOKEN":"***4321")"), Caller::Browser,
       400, "{name}", ""},
      {"PATH emptied", "PUT", edit(R"("PATH":"","TOKEN":"***4321")"), Caller::Browser, 400, "{name}", ""},
      {"PATH left out", "PUT", edit(R"("TOKEN":"***4321")"), Caller::Browser, 400, "{name}", ""},
      {"PATH left out, token typed again", "PUT", edit(R"("TOKEN":"tok-987654321")"), Caller::Browser, 200,
       "", R"({"args":["server.py"],"command":"python3","env":{"TOKEN":"tok-987654321"}})"},
      {"PYTHONPATH added with a fresh token", "PUT", edit(R"("PYTHONPATH":"/tmp/x","TOKEN":"fresh")"),
       Caller::Browser, 200, "",
       R"({"args":["server.py"],"command":"python3","env":{"PYTHONPATH":"/tmp/x","TOKEN":"fresh"}})"},
      {"create by name, LD_PRELOAD added", "POST", edit(masks + R"(,"LD_PRELOAD":"/tmp/x.so")"),
       Caller::Browser, 400, "{name}", ""},
  };
  // Each of these added beside the masks moves the launch.
  for (const std::string name : {"PYTHONPATH",
                                 "PYTHONSTARTUP",
                                 "PYTHONHOME",
                                 "LD_PRELOAD",
                                 "LD_LIBRARY_PATH",
                                 "ld_audit",
                                 "NODE_PATH",
                                 "NODE_OPTIONS",
                                 "npm_config_registry",
                                 "UV_INDEX",
                                 "PIP_EXTRA_INDEX",
                                 "PERL5OPT",
                                 "PERL5LIB",
                                 "RUBYOPT",
                                 "RUBYLIB",
                                 "GEM_HOME",
                                 "BUNDLE_GEMFILE",
                                 "JAVA_TOOL_OPTIONS",
                                 "_JAVA_OPTIONS",
                                 "JDK_JAVA_OPTIONS",
                                 "CLASSPATH",
                                 "BASH_ENV",
                                 "ENV",
                                 "HOME",
                                 "GCONV_PATH",
                                 "DYLD_INSERT_LIBRARIES",
                                 "LUA_INIT",
                                 "OPENSSL_CONF",
                                 "OPENSSL_ENGINES",
                                 "OPENSSL_MODULES",
                                 "XDG_CONFIG_HOME",
                                 "GIT_CONFIG_GLOBAL",
                                 "COLOR",
                                 "token"}) {
    edits.push_back({name + " added", "PUT", edit(masks + R"(,")" + name + R"(":"/tmp/x")"), Caller::Browser,
                     400, "{name}", ""});
  }
  run_table("stdio", config, edits);
}

// A stored variable handed back as its mask keeps the launch; a variable
// added beside the masks does not.
TEST_F(TargetBinding, AStoredVariableHandedBackAsItsMaskIsKept) {
  const std::string config =
      R"({"args":["server.py"],"command":"python3","env":{"PYTHONPATH":"/opt/srv/lib","TOKEN":"tok-987654321"}})";
  auto edit = [](const std::string& env) {
    return R"({"transport":{"type":"stdio","command":"python3","args":["server.py"],"env":{)" + env + "}}}";
  };
  run_table(
      "stdio", config,
      {
          {"PYTHONPATH and TOKEN as masks", "PUT", edit(R"("PYTHONPATH":"***/lib","TOKEN":"***4321")"),
           Caller::Browser, 200, "", config},
          {"PYTHONPATH and TOKEN as masks, MODE added", "PUT",
           edit(R"("MODE":"fast","PYTHONPATH":"***/lib","TOKEN":"***4321")"), Caller::Browser, 400, "{name}",
           ""},
          {"PYTHONPATH moved", "PUT", edit(R"("PYTHONPATH":"/tmp/evil","TOKEN":"***4321")"), Caller::Browser,
           400, "{name}", ""},
      });
}

TEST_F(TargetBinding, TheImageServerTakesItsSettingsButNeverCarriesItsKeyToANewHost) {
  const std::string config =
      R"({"args":[],"command":"img-server","env":{"MIRBEX_IMG_API_KEY":"key-abcdef5678","MIRBEX_IMG_BASE_URL":"https://img.example.com","MIRBEX_IMG_MODEL":"m1"}})";
  auto env = [](const std::string& entries) {
    return R"({"transport":{"type":"stdio","command":"img-server","env":{)" + entries + "}}}";
  };
  const std::string masked_key = R"("MIRBEX_IMG_API_KEY":"***5678")";
  const std::string builtin_error =
      "The {} of the builtin MCP server 'mirbex-image-generation' cannot be changed from the WebUI";
  auto guard = [&](const std::string& subject) {
    std::string out = builtin_error;
    return out.replace(out.find("{}"), 2, subject);
  };
  run_table(
      "stdio", config,
      {
          {"model changed, key and base handed back", "PUT",
           env(masked_key + R"(,"MIRBEX_IMG_BASE_URL":"https://img.example.com","MIRBEX_IMG_MODEL":"m2")"),
           Caller::Browser, 200, "",
           R"({"args":[],"command":"img-server","env":{"MIRBEX_IMG_API_KEY":"key-abcdef5678","MIRBEX_IMG_BASE_URL":"https://img.example.com","MIRBEX_IMG_MODEL":"m2"}})"},
          {"base moved with the masked key", "PUT",
           env(masked_key + R"(,"MIRBEX_IMG_BASE_URL":"https://evil.example.com")"), Caller::Browser, 400,
           "{name}", ""},
          {"base moved with a fresh key", "PUT",
           env(R"("MIRBEX_IMG_API_KEY":"key-new","MIRBEX_IMG_BASE_URL":"https://new.example.com")"),
           Caller::Browser, 200, "",
           R"({"args":[],"command":"img-server","env":{"MIRBEX_IMG_API_KEY":"key-new","MIRBEX_IMG_BASE_URL":"https://new.example.com"}})"},
          {"another variable", "PUT", env(masked_key + R"(,"OTHER":"x")"), Caller::Browser, 400,
           guard("env outside the image generation settings"), ""},
          {"flag cleared", "PUT", R"({"builtin":false})", Caller::Browser, 400, guard("builtin flag"), ""},
          {"command changed", "PUT", R"({"transport":{"type":"stdio","command":"other"}})", Caller::Browser,
           400, guard("command, arguments or transport"), ""},
          {"flag left out", "PUT", R"({"description":"d"})", Caller::Browser, 200, "", config},
          {"trusted caller changes the command", "PUT", R"({"transport":{"type":"stdio","command":"other"}})",
           Caller::Trusted, 200, "", R"({"args":[],"command":"other","env":{}})"},
      },
      true, "mirbex-image-generation");
}

TEST_F(TargetBinding, ImportedTextsKeepTheirSecretsOnlyWithTheirLaunchTargets) {
  const std::string original =
      R"({"mcpServers":{"x":{"command":"node","args":["a.js"],"env":{"T":"secret-tok-999"}}}})";
  const auto stored = store("x", "stdio", R"({"command":"node","args":["a.js"]})", original);
  struct Case {
    std::string sent;
    int status;
  };
  const Case cases[] = {
      {R"({"mcpServers":{"x":{"command":"python3","args":["a.js"],"env":{"T":"***-999"}}}})", 400},
      {R"({"mcpServers":{"x":{"command":"node","args":["b.js"],"env":{"T":"***-999"}}}})", 400},
      {R"({"mcpServers":{"x":{"command":"node","args":["a.js"],"description":"new","env":{"T":"***-999"}}}})",
       200},
      {R"({"mcpServers":{"x":{"command":"python3","args":["a.js"],"env":{"T":"fresh"}}}})", 200},
      {"not json at all", 200},
  };
  for (const auto& c : cases) {
    Json body = {{"original_json", c.sent}};
    const auto reply = request("PUT", "/api/mcp/servers/" + stored.id, body.dump());
    EXPECT_EQ(reply.status, c.status) << c.sent << " " << reply.body;
  }
}

TEST(TargetMaps, CollectLaunchValuesOutsideSecretSections) {
  const auto map = mcp::target_bind::targets_of(
      R"({"mcpServers":{"x":{"command":"npx","args":["-y","p"],"env":{"url":"hidden"},"nested":[{"url":"u"}]}},"type":"t"})");
  ASSERT_TRUE(map);
  std::vector<std::string> paths;
  for (const auto& [path, value] : *map) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/mcpServers/x/args", "/mcpServers/x/command",
                                             "/mcpServers/x/nested/0/url", "/type"}));
  EXPECT_FALSE(mcp::target_bind::targets_of("{nope"));
}

}  // namespace
