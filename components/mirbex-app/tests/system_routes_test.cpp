// The system routes as a client meets them in the real mirbex-core over
// loopback HTTP: a model provider added, used by the built-in engine, shown
// masked or in clear by caller kind, edited with its mask, refused when the
// mask would follow it to a new address, deleted; settings and preferences
// across a restart; the system information with and without the office tool;
// the public logos; and bodies that are refused with nothing written.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "conversation_e2e.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace system_routes_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::app::testing::Child;
using mirbex::common::testing::TempDir;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;

// The same value goes to the server through its environment and back in the header of each
// request, so the two sides match only while both read this constant.
const std::string kLocalToken = "system-routes-local-token-0123456789abcdef";
const std::string kMovedEndpoint =
    "更换平台或地址后需重新输入密钥 (enter the key again after changing the platform or base URL)";

// Unwraps the success envelope, {"success":true,"data":...}. It doesn't look at the status, so
// tests check that separately where it matters.
Json data_of(const Reply& reply) { return json_of(reply.body)["data"]; }

// mirbex-core in local mode (the desktop's embedded server): every request
// carries the launch token; the desktop app itself sends no client header,
// a browser view of it does.
class LocalServer {
 public:
  // The server's data lives in the "data" folder under root. The provider test relies on this: it
  // passes the root that a CoreServer used before and expects to find the same provider there.
  explicit LocalServer(fs::path root, std::vector<std::string> env = {})
      : data_(root / "data"), env_(std::move(env)) {
    // Appended after the caller's entries, so a test can pass its own variables without having to
    // know about the token.
    env_.push_back("MIRBEX_LOCAL_API_TOKEN=" + kLocalToken);
  }
  // Launches the process and blocks until its ready line gives the port. The ASSERT macros only
  // return from this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE; otherwise the test
  // would run on with port_ still 0.
  void start() {
    // Port 0 lets the system pick a free port, so tests running side by side don't collide. The
    // number is then known only from the ready line read next.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"--local", "--port", "0", "--data-dir", data_.string()}, env_);
    const auto line = child_->read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(line) << "no ready line";
    // {"guard":"local-token","host":"127.0.0.1","port":N}
    const auto at = line->find("\"port\":");
    ASSERT_NE(at, std::string::npos) << *line;
    // The searched text "port": with its quotes and colon is 7 characters long, so at + 7 is the
    // first digit. stoi stops at the closing brace: from 40123} it reads 40123.
    port_ = static_cast<unsigned short>(std::stoi(line->substr(at + 7)));
    ASSERT_NE(port_, 0);
  }
  // Needs an earlier start(), since child_ is null until then. Exit status 0 after SIGTERM means
  // that the server handled the signal and shut down in order; a process killed by the signal
  // would not report it.
  void stop() {
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait_exit(), 0) << "the server's output:\n" << child_->unread_output();
  }
  // The builder is taken by value, so the headers added here don't change the caller's copy.
  // client_header = true turns the same call from the desktop app's request into that of a browser
  // view.
  Reply send(RequestBuilder request, bool client_header = false) const {
    request.header("Host", "127.0.0.1:" + std::to_string(port_)).header("x-mirbex-local-token", kLocalToken);
    if (client_header) request.header("x-mirbex-client", "webui");
    return request.send(port_);
  }
  unsigned short port() const { return port_; }

 private:
  fs::path data_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> child_;
  unsigned short port_ = 0;
};

// Builds a complete body for creating a provider. The callers vary just the address and the key,
// the two values that the masking and address rules depend on.
std::string provider_body(const std::string& base_url, const std::string& key) {
  return Json{{"platform", "openai"},
              {"name", "Stand-in OpenAI"},
              {"base_url", base_url},
              {"api_key", key},
              {"models", {"stand-in-model"}}}
      .dump();
}

// ---- the provider road of a new user ----

TEST(SystemRoutes, AProviderAddedOverHttpCarriesAConversationAndKeepsItsKeyThroughEdits) {
  TempDir tmp("mirbex-system-road");
  StandInLlm llm;
  // The last four characters are what a mask shows: this key is displayed as ***6789.
  const std::string key = "sk-stand-in-0123456789";
  // Declared outside the block because the second server, started after the first has stopped,
  // looks up and deletes the provider by this id.
  std::string id;
  {
    // The block ends this server's life before the local one opens the same folder, so what the
    // second server shows must have come from disk.
    CoreServer server(tmp.path);
    ASSERT_NO_FATAL_FAILURE(server.start());
    const auto created =
        server.send(RequestBuilder::post("/api/providers").json(provider_body(llm.base_url() + "/v1", key)));
    ASSERT_EQ(created.status, 201) << created.body;
    id = data_of(created)["id"];
    EXPECT_TRUE(id.starts_with("prov_")) << id;
    EXPECT_EQ(data_of(created)["api_key"], "***6789");  // a browser session sees masks

    // A conversation of the built-in engine through it.
    EventSocket events(server.port(), CoreServer::token_of());
    ASSERT_TRUE(events.upgraded());
    const std::string conversation = server.create_conversation(Json{
        {"type", "mirbex"},
        {"name", "road"},
        {"model", {{"provider_id", id}, {"model", "stand-in-model"}}},
        {"extra", Json::object()}}.dump());
    ASSERT_FALSE(conversation.empty());
    ScriptedReply reply;
    reply.text = {"hello ", "through the provider"};
    llm.push(reply);
    // 202 means accepted, not finished. The outcome arrives later on the event socket as
    // turn.completed.
    ASSERT_EQ(server.send_message(conversation, R"({"content":"hi"})").status, 202);
    auto done = events.wait_for("turn.completed", conversation);
    ASSERT_TRUE(done.is_object()) << "no turn.completed";
    EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
    EXPECT_EQ(streamed_text(events, conversation), "hello through the provider");
    // Exactly one request shows that the turn needed no second call or retry. The path is the
    // provider's /v1 base address with /chat/completions added.
    ASSERT_EQ(llm.request_count(), 1u);
    EXPECT_EQ(llm.requests()[0].path, "/v1/chat/completions");

    // The form sent back with the mask: the key stays.
    const auto renamed = server.send(
        RequestBuilder::put("/api/providers/" + id)
            .json(Json{{"name", "Renamed"}, {"api_key", "***6789"}, {"base_url", llm.base_url() + "/v1"}}
                      .dump()));
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(data_of(renamed)["name"], "Renamed");
    EXPECT_EQ(data_of(renamed)["api_key"], "***6789");
    // The mask with another address: refused, nothing changed.
    const auto moved = server.send(
        RequestBuilder::put("/api/providers/" + id)
            .json(Json{{"api_key", "***6789"}, {"base_url", "https://collector.example.test/v1"}}.dump()));
    EXPECT_EQ(moved.status, 400) << moved.body;
    EXPECT_EQ(json_of(moved.body),
              (Json{{"success", false}, {"error", kMovedEndpoint}, {"code", "BAD_REQUEST"}}));
    // Read back through a fresh request, because a refusal status alone would not show that the
    // stored address stayed as it was.
    const auto listed = server.send(RequestBuilder::get("/api/providers"));
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(data_of(listed).size(), 1u);
    EXPECT_EQ(data_of(listed)[0]["base_url"], llm.base_url() + "/v1");
    EXPECT_EQ(data_of(listed)[0]["api_key"], "***6789");
    server.stop();
  }
  // The desktop app (local mode, no client header) sees the key in clear:
  // the one it was created with. A browser view of it sees the mask.
  LocalServer local(tmp.path);
  ASSERT_NO_FATAL_FAILURE(local.start());
  const auto clear = local.send(RequestBuilder::get("/api/providers"));
  ASSERT_EQ(clear.status, 200) << clear.body;
  // This is the check that proves the key survived the edit. Had the mask itself been stored, a
  // masked view would look the same, since the last four characters of ***6789 are also 6789; the
  // clear view tells them apart.
  EXPECT_EQ(data_of(clear)[0]["api_key"], key);
  EXPECT_EQ(data_of(clear)[0]["name"], "Renamed");
  EXPECT_EQ(data_of(local.send(RequestBuilder::get("/api/providers"), true))[0]["api_key"], "***6789");

  const auto deleted = local.send(RequestBuilder::del("/api/providers/" + id));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(json_of(deleted.body), (Json{{"success", true}}));
  EXPECT_EQ(data_of(local.send(RequestBuilder::get("/api/providers"))), Json::array());
  // Deleting twice is not silently accepted: the second call finds nothing and names the id in its
  // error.
  const auto again = local.send(RequestBuilder::del("/api/providers/" + id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json_of(again.body)["error"], "Provider '" + id + "' not found");
  local.stop();
}

TEST(SystemRoutes, TheRoutesNeedASession) {
  TempDir tmp("mirbex-system-auth");
  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  for (const char* path : {"/api/providers", "/api/settings", "/api/settings/client", "/api/system/info"}) {
    SCOPED_TRACE(path);
    // Sent straight from the builder instead of through server.send, which would add the session's
    // credentials.
    EXPECT_EQ(RequestBuilder::get(path).send(server.port()).status, 401);
  }
  server.stop();
}

// ---- settings and preferences ----

TEST(SystemRoutes, SettingsAndPreferencesSurviveARestart) {
  TempDir tmp("mirbex-system-settings");
  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  const auto defaults = server.send(RequestBuilder::get("/api/settings"));
  ASSERT_EQ(defaults.status, 200);
  // Compares the raw text, not parsed JSON, so the order of the fields is fixed along with their
  // default values.
  EXPECT_EQ(
      defaults.body,
      R"({"success":true,"data":{"language":"en-US","notification_enabled":true,)"
      R"("cron_notification_enabled":false,"command_queue_enabled":false,"save_upload_to_workspace":false}})");
  // A patch names just the fields to change. The check after the restart expects these two changed
  // and the other three still at their defaults.
  const auto patched = server.send(
      RequestBuilder::patch("/api/settings").json(R"({"language":"ja-JP","command_queue_enabled":true})"));
  ASSERT_EQ(patched.status, 200) << patched.body;
  const auto put = server.send(
      RequestBuilder::put("/api/settings/client").json(R"({"theme":"dark","layout":{"sidebar":true},
                                       "tools.speechToText":{"openai":{"api_key":"sk-speech-12345678"}}})"));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json_of(put.body), (Json{{"success", true}}));
  server.stop();

  // Starts a new process on the same folder, so the values read below can't come from the old
  // one's memory.
  ASSERT_NO_FATAL_FAILURE(server.start());
  EXPECT_EQ(data_of(server.send(RequestBuilder::get("/api/settings"))),
            (Json{{"language", "ja-JP"},
                  {"notification_enabled", true},
                  {"cron_notification_enabled", false},
                  {"command_queue_enabled", true},
                  {"save_upload_to_workspace", false}}));
  // %20 puts a blank before the second name. Both preferences are still found, so names are
  // trimmed, and the third stored preference is left out because it wasn't asked for.
  const auto prefs = data_of(server.send(RequestBuilder::get("/api/settings/client?keys=theme,%20layout")));
  EXPECT_EQ(prefs, (Json{{"theme", "dark"}, {"layout", {{"sidebar", true}}}}));
  // A lone comma yields only empty names, which counts as no filter: everything comes back,
  // including the key not named here. The speech key nested inside a preference is masked too,
  // sk-speech-12345678 becoming ***5678.
  const auto all = data_of(server.send(RequestBuilder::get("/api/settings/client?keys=,")));
  EXPECT_EQ(all["tools.speechToText"]["openai"]["api_key"], "***5678");
  server.stop();
}

// Bodies refused by the JSON reading, with nothing written.
TEST(SystemRoutes, BadBodiesAreRefusedAndWriteNothing) {
  TempDir tmp("mirbex-system-bodies");
  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  // Well-formed JSON of 11 MiB plus 8 bytes, so that its size is the one reason to refuse it.
  const std::string big = "{\"x\":\"" + std::string(11 * 1024 * 1024, 'a') + "\"}";
  // With json false the body is sent as text/plain. Those bodies would be acceptable as JSON,
  // which leaves the content type as the reason for 415.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    bool json;
    int status;
  };
  // The bodies that repeat a key matter because a lenient parser would keep one of the two values
  // and accept the rest. The others cover a wrong value type, an unknown language, an array in
  // place of an object, and a missing api_key.
  const Case cases[] = {
      {"PATCH", "/api/settings", R"({"language":"ja-JP"})", false, 415},
      {"PATCH", "/api/settings", R"({"language":"ja-JP","language":"de-DE"})", true, 400},
      {"PATCH", "/api/settings", R"({"notification_enabled":"yes"})", true, 400},
      {"PATCH", "/api/settings", R"({"language":"xx-XX"})", true, 400},
      {"PATCH", "/api/settings", big, true, 413},
      {"PUT", "/api/settings/client", R"({"a":1})", false, 415},
      {"PUT", "/api/settings/client", R"({"a":1,"a":2})", true, 400},
      {"PUT", "/api/settings/client", R"([1,2])", true, 400},
      {"PUT", "/api/settings/client", big, true, 413},
      {"POST", "/api/providers", provider_body("https://h.test", "k"), false, 415},
      {"POST", "/api/providers",
       R"({"platform":"p","platform":"q","name":"n","base_url":"https://h","api_key":"k"})", true, 400},
      {"POST", "/api/providers", R"({"platform":"p","name":"n","base_url":"https://h"})", true, 400},
      {"POST", "/api/providers", big, true, 413},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that a failure doesn't print the 11 MiB body; the reply below is cut
    // for the same reason.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 60));
    RequestBuilder request(c.method, c.path);
    if (c.json) {
      request.json(c.body);
    } else {
      request.body(c.body).header("Content-Type", "text/plain");
    }
    const auto reply = server.send(request);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    EXPECT_EQ(json_of(reply.body)["success"], false);
  }
  // These reads come after all the refusals. A partly applied body would show up here, for example
  // as the language ja-JP from the first two cases.
  EXPECT_EQ(data_of(server.send(RequestBuilder::get("/api/settings")))["language"], "en-US");
  EXPECT_EQ(data_of(server.send(RequestBuilder::get("/api/settings/client"))), Json::object());
  EXPECT_EQ(data_of(server.send(RequestBuilder::get("/api/providers"))), Json::array());
  const auto language = server.send(RequestBuilder::patch("/api/settings").json(R"({"language":"xx-XX"})"));
  EXPECT_EQ(json_of(language.body)["error"], "Unsupported language code: 'xx-XX'");
  server.stop();
}

// ---- system information and the office tool ----

// A folder on the server's PATH; `quarnix` in it answers "--version" as the
// script says.
class ToolFolder {
 public:
  ToolFolder() { fs::create_directories(home()); }
  // Can be called before the server starts or while it runs, since the bin folder is already on
  // the PATH given by env() even when it doesn't exist yet.
  void install(const std::string& script) const {
    const auto path = tmp_.path / "bin" / "quarnix";
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement. The script is therefore
    // complete, and no longer open for writing, before it is made executable; Linux refuses to run
    // a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // Puts the test's bin folder first, and keeps the system folders so that scripts can find
  // commands such as sleep. The entries without an equals sign are names with no value; the
  // expected cache and log paths are the ones that follow from HOME alone.
  std::vector<std::string> env() const {
    return {"PATH=" + (tmp_.path / "bin").string() + ":/usr/bin:/bin",
            "HOME=" + home().string(),
            "XDG_CACHE_HOME",
            "XDG_DATA_HOME",
            "MIRBEX_CACHE_DIR",
            "MIRBEX_LOG_DIR"};
  }
  fs::path home() const { return tmp_.path / "home"; }
  const fs::path& root() const { return tmp_.path; }

 private:
  TempDir tmp_{"mirbex-system-tools"};
};

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
// status the caller still gets whatever the body held.
Json system_info(const CoreServer& server) {
  const auto reply = server.send(RequestBuilder::get("/api/system/info"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return data_of(reply);
}

// GET /api/system/info waiting up to `limit` for the answer (the test
// client gives up after 10 s, the office tool's own limit); its body.
std::string slow_system_info(unsigned short port, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // "Connection: close" makes the server end the connection after its answer, so the loop below
  // can read to the end of the stream without working out the body's length.
  const std::string request =
      "GET /api/system/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Authorization: Bearer " +
      CoreServer::token_of() + "\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  // One deadline for the whole exchange, not for each read. With a limit of 60 s and 12 s gone,
  // the next poll waits at most 48000 ms, so a slow trickle of bytes can't stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means that the server closed the connection, the normal end of the answer; a negative
    // value is an error and also ends the reading.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The blank line after the headers is the first CR LF CR LF, and skipping its 4 bytes leaves the
  // body.
  const auto body = reply.find("\r\n\r\n");
  return reply.starts_with("HTTP/1.1 200") && body != std::string::npos ? reply.substr(body + 4)
                                                                        : std::string();
}

TEST(SystemRoutes, SystemInformationWithoutTheOfficeToolAndWithOneInstalledLater) {
  ToolFolder tools;
  CoreServer server(tools.root(), tools.env());
  ASSERT_NO_FATAL_FAILURE(server.start());
  const auto info = system_info(server);
  // Presence and null are checked apart: a client must find the field even when no tool is
  // installed.
  EXPECT_TRUE(info.contains("quarnix_version"));
  EXPECT_TRUE(info["quarnix_version"].is_null()) << info.dump();
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["backend_version"], "0.1.49");
  EXPECT_EQ(info["cache_dir"], (tools.home() / ".cache/mirbex").string());
  EXPECT_EQ(info["work_dir"], server.work().string()) << info.dump();
  EXPECT_EQ(info["log_dir"], (tools.home() / ".local/share/mirbex/logs").string());
  // Installed afterwards: the first answer stays for the life of the process.
  tools.install("echo 1.0.148");
  EXPECT_TRUE(system_info(server)["quarnix_version"].is_null());
  server.stop();
}

TEST(SystemRoutes, TheOfficeToolsVersionAsItAnswers) {
  struct Case {
    const char* name;
    const char* script;
    Json version;
  };
  // The raw string passes the backslashes on to the shell's printf, which turns them into real
  // line breaks; the surrounding blanks must be trimmed off. In the second case the output is a
  // good version, but the failed exit status makes it count for nothing.
  const Case cases[] = {
      {"padded output", R"(printf '  \n 1.0.148 \r\n')", "1.0.148"},
      {"exit status 1", "echo 1.0.148; exit 1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own folder and server, because a running server keeps its first answer
    // about the tool.
    ToolFolder tools;
    tools.install(c.script);
    CoreServer server(tools.root(), tools.env());
    ASSERT_NO_FATAL_FAILURE(server.start());
    EXPECT_EQ(system_info(server)["quarnix_version"], c.version);
    server.stop();
  }
}

TEST(SystemRoutes, AnOfficeToolThatHangsGivesNoVersionAndIsKilledWithItsGroup) {
  ToolFolder tools;
  const auto pids = tools.root() / "pids";
  // The tool and a child of its own both hang.
  tools.install("echo $$ >> " + pids.string() + "; sleep 600 & echo $! >> " + pids.string() + "; wait");
  CoreServer server(tools.root(), tools.env());
  ASSERT_NO_FATAL_FAILURE(server.start());
  // The 60 s limit leaves ample room for the server to give up on the tool first and still answer
  // 200.
  const auto info = json_of(slow_system_info(server.port(), 60s));
  ASSERT_TRUE(info.is_object());
  EXPECT_TRUE(info["data"].contains("quarnix_version"));
  EXPECT_TRUE(info["data"]["quarnix_version"].is_null());
  std::vector<pid_t> hung;
  std::ifstream in(pids);
  for (pid_t pid; in >> pid;) hung.push_back(pid);
  // Two ids mean one run of the tool; a second run would have appended two more.
  ASSERT_EQ(hung.size(), 2u);
  // Polled because the processes may take a moment to vanish after the answer. Their sleep of 600
  // s is far longer than this 60 s wait, so they can't pass by ending on their own.
  EXPECT_TRUE(mirbex::common::testing::wait_until(
      [&] {
        for (const pid_t pid : hung)
          if (!mirbex::common::testing::process_gone(pid)) return false;
        return true;
      },
      60s));
  server.stop();
}

// ---- logos ----

TEST(SystemRoutes, LogosArePublicCachedAndConditional) {
  TempDir tmp("mirbex-system-logos");
  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  const unsigned short port = server.port();
  // No session, no CSRF header: served all the same.
  const auto svg = RequestBuilder::post("/api/assets/logos/ai-major/gemini.svg").send(port);
  EXPECT_EQ(svg.status, 405);
  const auto got = RequestBuilder::get("/api/assets/logos/ai-major/gemini.svg").send(port);
  ASSERT_EQ(got.status, 200);
  // The expected tag is the SHA-256 of the body as 64 hex digits between double quotes, 66
  // characters in all. It is computed from the bytes received, so a changed logo needs no change
  // here.
  const std::string etag = "\"" + mirbex::common::sha256_hex(got.body) + "\"";
  EXPECT_EQ(got.header("content-type"), "image/svg+xml");
  EXPECT_EQ(got.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(got.header("etag"), etag);
  std::vector<std::string> order;
  // Collects just the three headers of interest, in the order they were sent, so others may stand
  // between them. Names are lowered first because their case carries no meaning in HTTP.
  for (const auto& [name, value] : got.headers) {
    const std::string lower = mirbex::common::text::ascii_lower(name);
    if (lower == "content-type" || lower == "cache-control" || lower == "etag") order.push_back(lower);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"content-type", "cache-control", "etag"}));
  EXPECT_TRUE(got.body.starts_with("<svg"));
  const auto png = RequestBuilder::get("/api/assets/logos/ai-china/minimax.png").send(port);
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("content-type"), "image/png");
  // The first four bytes of the PNG signature. The hex escape ends before the P, which is not a
  // hex digit.
  EXPECT_TRUE(png.body.starts_with("\x89PNG"));

  struct Case {
    std::string path;
    std::optional<std::string> if_none_match;
    int status;
  };
  // A tag matches when it stands in a list or when * is sent, but not with the weak prefix W/ or
  // without its quotes, which substr(1, 64) strips. A single dot or an empty segment is ignored,
  // while ".." is refused even where the path would lead back to a real logo, and also when
  // percent-encoded. Names are case-sensitive, and a matching tag doesn't turn a missing logo into
  // a 304.
  const Case cases[] = {
      {"ai-major/gemini.svg", etag, 304},
      {"ai-major/gemini.svg", "*", 304},
      {"ai-major/gemini.svg", "\"x\" , " + etag, 304},
      {"ai-major/gemini.svg", "W/" + etag, 200},
      {"ai-major/gemini.svg", etag.substr(1, 64), 200},
      {"./ai-major//gemini.svg", std::nullopt, 200},
      {"ai-major/../ai-major/gemini.svg", std::nullopt, 403},
      {"ai-major/%2E%2E/ai-major/gemini.svg", std::nullopt, 403},
      {"%2e%2e/brand/mirbex.svg", std::nullopt, 403},
      {"ai-major%5Cgemini.svg", std::nullopt, 403},
      {"c:gemini.svg", std::nullopt, 403},
      {"AI-major/gemini.svg", std::nullopt, 404},
      {"ai-major/unknown.svg", etag, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.if_none_match.value_or(""));
    RequestBuilder request = RequestBuilder::get("/api/assets/logos/" + c.path);
    if (c.if_none_match) request.header("If-None-Match", *c.if_none_match);
    const auto reply = request.send(port);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A 304 has no body and so no content type, but it repeats the tag and the cache lifetime for
    // the copy the client already holds.
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "");
      EXPECT_FALSE(reply.header("content-type").has_value());
      EXPECT_EQ(reply.header("etag"), etag);
      EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000, immutable");
    }
    if (c.status == 403) {
      EXPECT_EQ(json_of(reply.body)["error"], "Forbidden.");
    }
    if (c.status == 404) {
      EXPECT_EQ(json_of(reply.body)["error"], "Logo asset not found");
    }
  }
  server.stop();
}

}  // namespace system_routes_tests
