// The stored-server routes over loopback HTTP: what each caller kind reads,
// what create and edit write, and what they refuse without writing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "mcp_fixture.hpp"

using namespace mcp_testing;

namespace {

class Routes : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    serve();
  }
  Json created(const std::string& body, Caller caller = Caller::Browser) {
    auto reply = request("POST", "/api/mcp/servers", body, caller);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return body_of(reply)["data"];
  }
  std::string error_of(const Reply& reply) { return body_of(reply).value("error", ""); }
};

TEST_F(Routes, AServerIsCreatedDisabledReadToggledAndSoftDeleted) {
  EXPECT_EQ(body_of(request("GET", "/api/mcp/servers")), Json::parse(R"({"success":true,"data":[]})"));
  const auto server =
      created(R"({"name":"files","description":"d","transport":{"type":"stdio","command":"npx"}})");
  EXPECT_EQ(server["enabled"], false);
  EXPECT_EQ(server["last_test_status"], "disconnected");
  EXPECT_EQ(server["builtin"], false);
  // A stdio transport without arguments and environment shows type and command only.
  EXPECT_EQ(server["transport"], Json::parse(R"({"type":"stdio","command":"npx"})"));
  EXPECT_FALSE(server.contains("tools"));
  const std::string id = server["id"];
  EXPECT_TRUE(id.starts_with("mcp_")) << id;
  EXPECT_EQ(row(id)->transport_config, R"({"args":[],"command":"npx","env":{}})");

  const auto on = body_of(request("POST", "/api/mcp/servers/" + id + "/toggle"))["data"];
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["created_at"], server["created_at"]);
  const auto off = body_of(request("POST", "/api/mcp/servers/" + id + "/toggle"))["data"];
  EXPECT_EQ(off["enabled"], false);

  EXPECT_EQ(body_of(request("GET", "/api/mcp/servers/" + id))["data"]["name"], "files");
  const auto deleted = request("DELETE", "/api/mcp/servers/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(body_of(deleted), Json::parse(R"({"success":true})"));
  EXPECT_EQ(body_of(request("GET", "/api/mcp/servers"))["data"], Json::array());
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/mcp/servers/" + id},
                                                        {"POST", "/api/mcp/servers/" + id + "/toggle"},
                                                        {"DELETE", "/api/mcp/servers/" + id}}) {
    const auto reply = request(method, target);
    EXPECT_EQ(reply.status, 404) << method;
    EXPECT_EQ(body_of(reply)["code"], "NOT_FOUND");
    EXPECT_EQ(error_of(reply), id);
  }
  EXPECT_TRUE(row(id)->deleted_at.has_value());
  EXPECT_EQ(request("DELETE", "/api/mcp/servers").status, 405);
}

TEST_F(Routes, SecretsAreMaskedForBrowserCallersOnly) {
  const auto stored =
      store("remote", "http",
            R"({"url":"https://user:hunter22@api.example.com/mcp?token=abcdef123456&x=1",)"
            R"("headers":{"Authorization":"Bearer 0123456789ab","X-K":"abcd"}})",
            R"({"mcpServers":{"remote":{"headers":{"Authorization":"Bearer 0123456789ab"}}}})");
  store("local", "stdio",
        R"({"command":"node","args":["server.js","--api-key","sk-live-998877"],)"
        R"("env":{"API_TOKEN":"0123456789ab","SHORT":"abcd"}})",
        "not json {");
  struct Case {
    Caller caller;
    Json remote;
    Json local;
    bool local_original;
  };
  const Case cases[] = {
      {Caller::Browser,
       Json::parse(R"({"type":"http","url":"https://user:***er22@api.example.com/mcp?token=***3456&x=1",)"
                   R"("headers":{"Authorization":"***89ab","X-K":"***"}})"),
       Json::parse(R"({"type":"stdio","command":"node","args":["server.js","--api-key","***8877"],)"
                   R"("env":{"API_TOKEN":"***89ab","SHORT":"***"}})"),
       false},
      {Caller::Trusted,
       Json::parse(
           R"({"type":"http","url":"https://user:hunter22@api.example.com/mcp?token=abcdef123456&x=1",)"
           R"("headers":{"Authorization":"Bearer 0123456789ab","X-K":"abcd"}})"),
       Json::parse(R"({"type":"stdio","command":"node","args":["server.js","--api-key","sk-live-998877"],)"
                   R"("env":{"API_TOKEN":"0123456789ab","SHORT":"abcd"}})"),
       true},
  };
  for (const auto& c : cases) {
    const auto list = body_of(request("GET", "/api/mcp/servers", {}, c.caller))["data"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["transport"], c.remote);
    EXPECT_EQ(list[1]["transport"], c.local);
    EXPECT_EQ(list[1].contains("original_json"), c.local_original);
    const auto one = body_of(request("GET", "/api/mcp/servers/" + stored.id, {}, c.caller))["data"];
    EXPECT_EQ(one["transport"], c.remote);
    const std::string original = one["original_json"];
    EXPECT_EQ(original.find("0123456789ab") == std::string::npos, c.caller == Caller::Browser) << original;
  }
}

TEST_F(Routes, ADatabaseFailureIsAnInternalErrorWithoutItsText) {
  ASSERT_TRUE(db->execute("DROP TABLE mcp_servers"));
  const auto reply = request("GET", "/api/mcp/servers");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(body_of(reply)["code"], "INTERNAL_ERROR");
  EXPECT_EQ(error_of(reply), "Internal server error.");
}

TEST_F(Routes, AnUnreadableRowIsLeftOutOfTheListAndTheOthersStillShow) {
  store("good", "stdio", R"({"command":"uvx"})");
  const auto bad = store("bad", "carrier-pigeon", R"({"command":"x"})");
  store("broken", "sse", "{}");
  const auto list = request("GET", "/api/mcp/servers");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto data = body_of(list)["data"];
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["name"], "good");
  // Read one by one, the damaged row says what is wrong with it.
  const auto one = request("GET", "/api/mcp/servers/" + bad.id);
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(error_of(one), "unknown transport type: carrier-pigeon");
}

TEST_F(Routes, ACreateUnderAKnownNameRewritesThatRowAndKeepsItsId) {
  const auto first =
      created(R"({"name":"files","description":"old","transport":{"type":"stdio","command":"uvx"},
      "original_json":"{}"})");
  const std::string id = first["id"];
  ASSERT_EQ(request("POST", "/api/mcp/servers/" + id + "/toggle").status, 200);
  ASSERT_EQ(request("DELETE", "/api/mcp/servers/" + id).status, 200);
  const auto again = created(R"({"name":"files","transport":{"type":"sse","url":"http://127.0.0.1:9/sse"}})");
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["enabled"], false);
  EXPECT_FALSE(again.contains("description"));
  EXPECT_FALSE(again.contains("original_json"));
  EXPECT_EQ(again["transport"]["type"], "sse");
  EXPECT_FALSE(row(id)->deleted_at.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 1);
}

TEST_F(Routes, ABuiltinNameIsReservedForEveryCaller) {
  const auto builtin = store("mirbex-image-generation", "stdio", R"({"command":"img"})", std::nullopt, true);
  for (const Caller caller : {Caller::Browser, Caller::Trusted}) {
    const auto reply = request(
        "POST", "/api/mcp/servers",
        R"({"name":"mirbex-image-generation","transport":{"type":"stdio","command":"evil"}})", caller);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(error_of(reply), "Builtin MCP server name 'mirbex-image-generation' is reserved");
  }
  EXPECT_EQ(*row(builtin.id), builtin);
}

TEST_F(Routes, PastedCommandLinesAreSplitWhenTheyStartWithALauncher) {
  struct Case {
    std::string command;  // JSON string text
    std::string stored_command;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"("npx -y @scope/pkg")", "npx", {"-y", "@scope/pkg"}},
      {R"("python3 -c 'print(1 + 1)'")", "python3", {"-c", "print(1 + 1)"}},
      {R"("\"uvx\" tool --flag=\"a b\"")", "uvx", {"tool", "--flag=a b"}},
      {R"("node a\\ b \"\" c")", "node", {"a b", "c"}},
      {"\"deno\\u3000run\\tmain.ts\"", "deno", {"run", "main.ts"}},
      {R"("/usr/bin/npx -y pkg")", "/usr/bin/npx -y pkg", {}},
      {R"(" npx ")", " npx ", {}},
      {R"("node \"\"")", "node \"\"", {}},
      {R"("my-tool --x")", "my-tool --x", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto server = created(R"({"name":"s)" + std::to_string(n++) +
                                    R"(","transport":{"type":"stdio","command":)" + c.command + "}}",
                                Caller::Trusted);
    EXPECT_EQ(server["transport"]["command"], c.stored_command) << c.command;
    EXPECT_EQ(server["transport"].value("args", Json::array()), Json(c.args)) << c.command;
  }
  // A stdio transport that has arguments is never split.
  const auto kept =
      created(R"({"name":"kept","transport":{"type":"stdio","command":"npx -y x","args":["a"]}})");
  EXPECT_EQ(kept["transport"]["command"], "npx -y x");
}

TEST_F(Routes, BadInputIsRefusedAndNothingIsWritten) {
  created(R"({"name":"taken","transport":{"type":"stdio","command":"uvx"}})");
  const auto id = body_of(request("GET", "/api/mcp/servers"))["data"][0]["id"].get<std::string>();
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/api/mcp/servers", R"({"name":"a","transport":{"type":"stdio","command":"node \"x"}})", 400,
       "Unterminated quoted command string"},
      {"POST", "/api/mcp/servers", R"({"name":"a","transport":{"type":"stdio","command":"node \"x\\"}})", 400,
       "Unterminated quoted command string"},
      {"POST", "/api/mcp/servers", R"({"name":"a","transport":{"type":"stdio","command":"node 'x"}})", 400,
       "Unterminated quoted command string"},
      {"POST", "/api/mcp/servers", R"({"name":"a","transport":{"type":"ws","url":"ws://x"}})", 400,
       "Invalid JSON request body."},
      {"POST", "/api/mcp/servers", R"({"name":"a","transport":{"type":"sse"}})", 400,
       "Invalid JSON request body."},
      {"POST", "/api/mcp/servers", R"({"name":"a","transport":{"command":"uvx"}})", 400,
       "Invalid JSON request body."},
      {"POST", "/api/mcp/servers", R"({"name":"a","transport":{"type":"stdio","command":"uvx","args":"x"}})",
       400, "Invalid JSON request body."},
      {"POST", "/api/mcp/servers", R"({"transport":{"type":"stdio","command":"uvx"}})", 400,
       "Invalid JSON request body."},
      {"POST", "/api/mcp/servers", R"({"name":"a","name":"b","transport":{"type":"stdio","command":"uvx"}})",
       400, "Invalid JSON request body."},
      {"PUT", "/api/mcp/servers/" + id, R"({"transport":{"type":"stdio","command":"npx 'unclosed"}})", 400,
       "Unterminated quoted command string"},
      {"PUT", "/api/mcp/servers/" + id, R"({"name":"other"})", 400,
       "MCP server name cannot be changed during edit; keep 'taken'"},
      {"PUT", "/api/mcp/servers/mcp_missing", R"({"description":"x"})", 404, "mcp_missing"},
  };
  const auto before = *row(id);
  for (const auto& c : cases) {
    const auto reply = request(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(error_of(reply), c.error) << c.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 1);
  EXPECT_EQ(*row(id), before);
}

// A server's name and description count characters ("é" is two bytes), its
// command, arguments, environment and headers bytes: at the limit taken, one
// past it or with a NUL character refused 400 naming the field and its
// limit, on every road that takes them.
TEST_F(Routes, NamesAndLaunchSettingsAreBounded) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  auto server = [](std::string name, std::string command) {
    return Json{{"name", std::move(name)},
                {"transport", Json{{"type", "stdio"}, {"command", std::move(command)}}}};
  };
  auto launching = [](std::string name, Json args, Json env) {
    return Json{
        {"name", std::move(name)},
        {"transport",
         Json{{"type", "stdio"}, {"command", "npx"}, {"args", std::move(args)}, {"env", std::move(env)}}}};
  };
  auto remote = [](std::string name, std::string header) {
    return Json{{"name", std::move(name)},
                {"transport", Json{{"type", "http"},
                                   {"url", "https://h.example/mcp"},
                                   {"headers", Json{{"Authorization", std::move(header)}}}}}};
  };
  const std::string kept_name = repeat("é", 256);
  const auto kept = created(mirbex::common::json::to_text(server(kept_name, "npx")));
  const std::string id = kept["id"];
  struct Road {
    const char* name;
    std::string method, target;
    std::function<Json(std::string)> body;
    std::string field;
    std::string piece;
    std::size_t limit;
    const char* units;
    int taken;  // 0: the value at the limit is not sent on this road
  } roads[] = {
      {"create, name", "POST", "/api/mcp/servers", [&](std::string v) { return server(v, "npx"); }, "name",
       "ü", 256, "characters", 201},
      {"create, command", "POST", "/api/mcp/servers", [&](std::string v) { return server("c", v); },
       "transport.command", "c", 4096, "bytes", 201},
      {"create, description", "POST", "/api/mcp/servers",
       [&](std::string v) {
         auto body = server("d", "npx");
         body["description"] = v;
         return body;
       },
       "description", "é", 4096, "characters", 201},
      {"create, argument", "POST", "/api/mcp/servers",
       [&](std::string v) {
         return launching("a", Json::array({"-y", v}), Json::object());
       },
       "transport.args[1]", "a", 16384, "bytes", 201},
      {"create, environment", "POST", "/api/mcp/servers",
       [&](std::string v) {
         return launching("v", Json::array(), Json{{"TOKEN", v}});
       },
       "transport.env.TOKEN", "v", 32768, "bytes", 201},
      {"create, header", "POST", "/api/mcp/servers", [&](std::string v) { return remote("h", v); },
       "transport.headers.Authorization", "h", 32768, "bytes", 201},
      {"edit, argument", "PUT", "/api/mcp/servers/" + id,
       [](std::string v) {
         return Json{{"transport", Json{{"type", "stdio"}, {"command", "npx"}, {"args", Json::array({v})}}}};
       },
       "transport.args[0]", "e", 16384, "bytes", 200},
      {"edit, description", "PUT", "/api/mcp/servers/" + id,
       [](std::string v) {
         return Json{{"description", v}};
       },
       "description", "e", 4096, "characters", 200},
      {"edit, name", "PUT", "/api/mcp/servers/" + id,
       [](std::string v) {
         return Json{{"name", v}};
       },
       "name", "é", 256, "characters", 200},
      {"edit, command", "PUT", "/api/mcp/servers/" + id,
       [](std::string v) {
         return Json{{"transport", Json{{"type", "stdio"}, {"command", v}}}};
       },
       "transport.command", "e", 4096, "bytes", 200},
      {"import, name", "POST", "/api/mcp/servers/import",
       [&](std::string v) {
         return Json{{"servers", Json::array({server("i", "npx"), server(v, "npx")})}};
       },
       "servers[1].name", "i", 256, "characters", 200},
      {"import, command", "POST", "/api/mcp/servers/import",
       [&](std::string v) {
         return Json{{"servers", Json::array({server("j", v)})}};
       },
       "servers[0].transport.command", "j", 4096, "bytes", 200},
      {"import, environment", "POST", "/api/mcp/servers/import",
       [&](std::string v) {
         return Json{{"servers", Json::array({launching("k", Json::array(), Json{{"KEY", v}})})}};
       },
       "servers[0].transport.env.KEY", "k", 32768, "bytes", 200},
      {"test, name", "POST", "/api/mcp/test-connection", [&](std::string v) { return server(v, "npx"); },
       "name", "t", 256, "characters", 0},
      {"test, command", "POST", "/api/mcp/test-connection", [&](std::string v) { return server("t", v); },
       "transport.command", "t", 4096, "bytes", 0},
      {"test, argument", "POST", "/api/mcp/test-connection",
       [&](std::string v) { return launching("t", Json::array({v}), Json::object()); }, "transport.args[0]",
       "t", 16384, "bytes", 0},
      {"test, header", "POST", "/api/mcp/test-connection", [&](std::string v) { return remote("t", v); },
       "transport.headers.Authorization", "t", 32768, "bytes", 0},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string at_limit = repeat(road.piece, road.limit);
    if (road.taken != 0) {
      const auto taken =
          request(road.method, road.target, mirbex::common::json::to_text(road.body(at_limit)));
      EXPECT_EQ(taken.status, road.taken) << taken.body.substr(0, 300);
    }
    const auto before = count("SELECT COUNT(*) FROM mcp_servers");
    const auto over =
        request(road.method, road.target, mirbex::common::json::to_text(road.body(at_limit + road.piece)));
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(error_of(over), fmt::format("{} is {} {}; the limit is {} {}", road.field, road.limit + 1,
                                          road.units, road.limit, road.units));
    EXPECT_EQ(body_of(over)["details"]["field"], road.field);
    const auto nul =
        request(road.method, road.target, mirbex::common::json::to_text(road.body(std::string("a\0b", 3))));
    EXPECT_EQ(nul.status, 400);
    EXPECT_EQ(error_of(nul), road.field + " must not contain a NUL character");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), before);
  }
  EXPECT_EQ(row(id)->name, kept_name);
  EXPECT_EQ(row(id)->transport_config, R"({"args":[],"command":")" + repeat("e", 4096) + R"(","env":{}})");
}

// An address must be one (an absolute http:// or https:// URL with a host),
// and a header one line, on every road; the count of arguments and
// variables is bounded too.
TEST_F(Routes, AddressesAndCountsAreChecked) {
  const auto kept = created(R"({"name":"web","transport":{"type":"sse","url":"https://h.example/sse"}})");
  const std::string id = kept["id"];
  auto at = [](std::string url) { return Json{{"type", "http"}, {"url", std::move(url)}}; };
  struct Case {
    std::string method, target;
    Json body;
    std::string field, error;
  } cases[] = {
      {"POST", "/api/mcp/servers", Json{{"name", "a"}, {"transport", at("http://")}}, "transport.url",
       "transport.url must be an absolute http:// or https:// URL with a host"},
      {"POST", "/api/mcp/servers", Json{{"name", "a"}, {"transport", at("https://exa mple.com")}},
       "transport.url", "transport.url must be an absolute http:// or https:// URL with a host"},
      {"PUT", "/api/mcp/servers/" + id, Json{{"transport", at("h.example/mcp")}}, "transport.url",
       "transport.url must be an absolute http:// or https:// URL with a host"},
      {"POST", "/api/mcp/servers/import",
       Json{{"servers", Json::array({Json{{"name", "b"}, {"transport", at("https://ok.example")}},
                                     Json{{"name", "c"}, {"transport", at("ftp://h.example")}}})}},
       "servers[1].transport.url",
       "servers[1].transport.url must be an absolute http:// or https:// URL with a host"},
      {"POST", "/api/mcp/test-connection", Json{{"name", "t"}, {"transport", at("https://")}},
       "transport.url", "transport.url must be an absolute http:// or https:// URL with a host"},
      {"POST", "/api/mcp/servers",
       Json{{"name", "h"},
            {"transport", Json{{"type", "sse"},
                               {"url", "https://h.example/sse"},
                               {"headers", Json{{"X-Key", "k\r\nX-Other: injected"}}}}}},
       "transport.headers.X-Key", "transport.headers.X-Key must not contain a line break"},
      {"POST", "/api/mcp/servers",
       Json{
           {"name", "many"},
           {"transport",
            Json{{"type", "stdio"}, {"command", "npx"}, {"args", Json(std::vector<std::string>(257, "a"))}}}},
       "transport.args", "transport.args holds 257 entries; the limit is 256 entries"},
      {"POST", "/api/mcp/servers",
       Json{{"name", "eq"},
            {"transport", Json{{"type", "stdio"}, {"command", "npx"}, {"env", Json{{"A=B", "v"}}}}}},
       "transport.env", "transport.env holds a name with \"=\" or a NUL character"},
      // The names of the servers the server hands its agents itself.
      {"POST", "/api/mcp/servers",
       Json{{"name", "mirbex-team-guide"}, {"transport", at("https://h.example")}}, "name",
       "name 'mirbex-team-guide' is reserved for the server's own tools"},
      {"PUT", "/api/mcp/servers/" + id, Json{{"name", " mirbex-team "}}, "name",
       "name 'mirbex-team' is reserved for the server's own tools"},
      {"POST", "/api/mcp/servers/import",
       Json{{"servers",
             Json::array({Json{{"name", "mirbex-team-guide"}, {"transport", at("https://h.example")}}})}},
       "servers[0].name", "servers[0].name 'mirbex-team-guide' is reserved for the server's own tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.field);
    const auto reply = request(c.method, c.target, mirbex::common::json::to_text(c.body));
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
    EXPECT_EQ(error_of(reply), c.error);
    EXPECT_EQ(body_of(reply)["details"]["field"], c.field);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 1);
  }
  EXPECT_EQ(row(id)->transport_config, R"({"headers":{},"url":"https://h.example/sse"})");
}

TEST_F(Routes, EditNamesFollowTheRenameRules) {
  const auto plain = store("plain", "stdio", R"({"command":"uvx"})");
  const auto other = store("other", "stdio", R"({"command":"uvx"})");
  ASSERT_EQ(request("DELETE", "/api/mcp/servers/" + other.id).status, 200);
  const auto builtin = store("builtin-one", "stdio", R"({"command":"uvx"})", std::nullopt, true);
  store("builtin-two", "stdio", R"({"command":"uvx"})", std::nullopt, true);
  struct Case {
    std::string id;
    std::string body;
    Caller caller;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {plain.id, R"({"name":"plain","description":"same name passes"})", Caller::Browser, 200, ""},
      {plain.id, R"({"name":"renamed"})", Caller::Trusted, 400,
       "MCP server name cannot be changed during edit; keep 'plain'"},
      {builtin.id, R"({"name":"renamed"})", Caller::Browser, 400,
       "MCP server name cannot be changed during edit; keep 'builtin-one'"},
      {builtin.id, R"({"name":"other"})", Caller::Trusted, 409, "other"},
      {builtin.id, R"({"name":"builtin-two"})", Caller::Trusted, 409,
       "Builtin MCP server name 'builtin-two' is reserved"},
      {builtin.id, R"({"name":"renamed"})", Caller::Trusted, 200, ""},
  };
  for (const auto& c : cases) {
    const auto reply = request("PUT", "/api/mcp/servers/" + c.id, c.body, c.caller);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(reply), c.error) << c.body;
    }
  }
  EXPECT_EQ(row(builtin.id)->name, "renamed");
  EXPECT_EQ(row(plain.id)->description, "same name passes");
}

TEST_F(Routes, AMaskedUrlResolvesToTheStoredUrlItMasks) {
  store("a", "http", R"({"url":"https://u:pw-secret-11@a.example.com/mcp"})");
  store("b", "sse", R"({"url":"https://u:pw-secret-22@b.example.com/mcp"})");
  store("c", "stdio", R"({"command":"https://u:***t-11@a.example.com/mcp"})");
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:pw-secret-11@a.example.com/mcp", "https://u:pw-secret-11@a.example.com/mcp"},
      {"https://u:***t-22@b.example.com/mcp", "https://u:pw-secret-22@b.example.com/mcp"},
      {"https://u:***t-11@a.example.com/mcp", "https://u:pw-secret-11@a.example.com/mcp"},
      {"https://unknown.example.com/", "https://unknown.example.com/"},
  };
  for (const auto& [given, resolved] : cases) {
    auto url = run(config->resolve_server_url(given));
    ASSERT_TRUE(url) << given;
    EXPECT_EQ(*url, resolved) << given;
  }
  // A row holding the given URL exactly wins over one whose mask it is.
  store("d", "http", R"({"url":"https://u:***t-11@a.example.com/mcp"})");
  EXPECT_EQ(*run(config->resolve_server_url("https://u:***t-11@a.example.com/mcp")),
            "https://u:***t-11@a.example.com/mcp");
}

}  // namespace
