// Remote control's management routes in the server: behind the management
// key only (no session, no CSRF check), their own body limit, and the
// workspaces phones may use guarded against the user's home folder and the
// server's own folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/request_builder.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::Json;
using mirbex::app::AdminToken;
using mirbex::app::AppConfig;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

// Servers are started with this key and `send` puts it on its requests; the refused keys below are
// cut from it, so they stay near misses if it changes.
const std::string kKey = "tunnel-admin-key-0123456789-abcdefghijklm";

// The code appears both as the error and as the code. Tests compare the whole body with this text,
// so an additional field or another order of fields fails them too.
std::string refused(const std::string& code) {
  return R"({"success":false,"error":")" + code + R"(","code":")" + code + R"("})";
}

// A home folder of its own (HOME points at it, the XDG variables unset) and
// a work folder apart from the data folder.
class TunnelModuleTest : public ::testing::Test {
 protected:
  // The in-process server shares this process's environment, so HOME and the XDG variables have to
  // be in place before `start` is called.
  TunnelModuleTest() {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      env.set(name, std::nullopt);
    env.set("HOME", home.native());
    // The hidden folders really exist, so that refusing them is the guard's work: a missing folder
    // would be answered with "workspace_not_directory" instead.
    for (const auto& folder : {home / "code" / "app", home / ".ssh", home / ".config" / "x", home / ".cache"})
      fs::create_directories(folder);
    std::ofstream(home / "notes.txt") << "text";
  }

  // Without a key the server runs with no management key configured. The work folder is placed
  // beside the data folder, not in it, since everything under the data folder is refused and
  // "work/projects" has to be accepted.
  std::unique_ptr<InProcessServer> start(bool with_key = true, bool block_conversations = false) {
    return std::make_unique<InProcessServer>([&](AppConfig& config) {
      if (with_key) config.tunnel_admin_token = AdminToken::create(kKey);
      config.work_dir = config.data_dir.parent_path() / "work";
      if (block_conversations) {
        fs::create_directories(config.work_dir);
        // A plain file takes the name of the conversations folder, so the server can neither
        // create nor open a folder there.
        std::ofstream(config.work_dir / "conversations") << "not a folder";
      }
    });
  }
  // Adds the management key and nothing else. A test of another key, or of none, must send its
  // builder directly.
  static Reply send(const InProcessServer& server, RequestBuilder builder) {
    return builder.header("x-mirbex-tunnel-admin", kKey).send(server.port());
  }
  // The body is built as Json so that any character in the path is escaped properly.
  static Reply offer(const InProcessServer& server, const std::string& path) {
    Json body = Json::object();
    body["path"] = path;
    return send(server, std::move(RequestBuilder::post("/api/tunnel/workspaces").json(body.dump())));
  }

  mirbex::common::testing::ScopedEnv env;
  mirbex::common::testing::TempDir home_root{"mirbex-tunnel-home"};
  // One level below the temporary folder, so that the home's parent can be offered too and links
  // can be placed outside the home. It is computed from `home_root`, which must stay declared
  // before it.
  const fs::path home = home_root.path / "ann";
};

TEST_F(TunnelModuleTest, TheRoutesAnswerTheManagementKeyAlone) {
  auto server = start();
  // No session and no CSRF token: the key is enough, for reads and writes.
  const auto listed = send(*server, RequestBuilder::get("/api/tunnel/workspaces"));
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body, R"({"success":true,"data":{"items":[],"available":true}})");
  const auto added = offer(*server, (home / "code" / "app").native());
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = Json::parse(added.body)["data"]["id"];
  // The id is not known beforehand, so it is taken from the answer and put into the expected text.
  // The path is under HOME and is shown from "~": "<home>/code/app" becomes "~/code/app".
  EXPECT_EQ(added.body, R"({"success":true,"data":{"id":")" + id +
                            R"(","name":"app","path_display":"~/code/app","valid":true}})");

  struct Case {
    std::string name;
    std::vector<std::string> values;
  };
  // Sending the right key twice is refused like a wrong one. The others differ by one character:
  // the last one replaced, one added, or the first one cut off.
  const std::vector<Case> refusals = {
      {"missing", {}},
      {"twice", {kKey, kKey}},
      {"wrong", {kKey.substr(0, kKey.size() - 1) + "X"}},
      {"padded", {kKey + "-"}},
      {"short", {kKey.substr(1)}},
  };
  for (const auto& c : refusals) {
    for (auto builder : {RequestBuilder::get("/api/tunnel/workspaces"),
                         RequestBuilder::del("/api/tunnel/workspaces/" + id)}) {
      // Not sent through `send`, which would add the right key to each case.
      for (const auto& value : c.values) builder.header("x-mirbex-tunnel-admin", value);
      const auto reply = builder.send(server->port());
      EXPECT_EQ(reply.status, 401) << c.name;
      EXPECT_EQ(reply.body, refused("tunnel_admin_required")) << c.name;
    }
  }
  // Blanks around a header value are not part of it (the HTTP parser drops
  // them): the key padded with blanks is the key.
  EXPECT_EQ(RequestBuilder::get("/api/tunnel/workspaces")
                .header("x-mirbex-tunnel-admin", "  " + kKey + " \t")
                .send(server->port())
                .status,
            200);
  // The refused deletes above named this same id; that it can still be removed shows that none of
  // them took effect.
  EXPECT_EQ(send(*server, RequestBuilder::del("/api/tunnel/workspaces/" + id)).body,
            R"({"success":true,"data":{"removed":true}})");
}

TEST_F(TunnelModuleTest, BodiesOverTheLimitOrOfAnotherShapeAreRefused) {
  auto server = start();
  std::string body = R"({"path":")" + (home / "code" / "app").native() + R"("})";
  // Blanks after the object are valid JSON, so only the size changes: 4097 bytes is one too many,
  // and after `pop_back` 4096 bytes are accepted. The path must leave the text shorter than 4097,
  // or the unsigned subtraction wraps around.
  body.append(4097 - body.size(), ' ');
  EXPECT_EQ(send(*server, std::move(RequestBuilder::post("/api/tunnel/workspaces").json(body))).status, 413);
  body.pop_back();
  EXPECT_EQ(send(*server, std::move(RequestBuilder::post("/api/tunnel/workspaces").json(body))).status, 200);
  // Each body and its refusal: one whose fault is in a field names it.
  const auto in_field = [](const std::string& expected) {
    return R"({"success":false,"error":"invalid_request","code":"invalid_request","details":{"expected":")" +
           expected + R"(","field":"path"}})";
  };
  // A wrong type or a missing "path" names the field; an extra field or text after the object is
  // refused without details. Names are case-sensitive, so "Path" leaves "path" missing, and that
  // is the fault reported.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":"/tmp","extra":true})", refused("invalid_request")},
      {R"({"path":["/tmp"]})", in_field("a string")},
      {R"({"path":1})", in_field("a string")},
      {R"({"Path":"/tmp"})", in_field("a value: the field is required")},
      {R"({"path":"/tmp"}])", refused("invalid_request")},
  };
  for (const auto& [text, expected] : cases) {
    const auto reply = send(*server, std::move(RequestBuilder::post("/api/tunnel/workspaces").json(text)));
    EXPECT_EQ(reply.status, 400) << text;
    EXPECT_EQ(reply.body, expected) << text;
  }
}

TEST_F(TunnelModuleTest, OfferedPathsAreGuarded) {
  auto server = start();
  const fs::path data = server->data_dir();
  // Must be the same folder that `start` derives from the data folder.
  const fs::path work = data.parent_path() / "work";
  fs::create_directories(work / "projects");
  fs::create_directories(data / "inside");
  // The links lie outside the home, data and work folders, so a link is refused for what it points
  // to and not for where it is.
  const fs::path links = home_root.path / "links";
  fs::create_directories(links);
  fs::create_directory_symlink(home, links / "home");
  fs::create_directory_symlink(data, links / "data");
  fs::create_directory_symlink(work, links / "work");
  fs::create_directory_symlink(home / ".ssh", links / "ssh");
  fs::create_directory_symlink(home / "code" / "app", links / "app");

  struct Case {
    std::string path;
    std::string code;  // empty: accepted
  };
  // Not an absolute path of at most 3072 bytes: refused naming the field.
  for (const std::string& path : {std::string("code/app"), "/" + std::string(3072, 'p')}) {
    // The first path is relative. The second is a slash and 3072 letters, 3073 bytes in all, one
    // over the limit.
    const auto reply = offer(*server, path);
    EXPECT_EQ(reply.status, 400) << path.substr(0, 120);
    EXPECT_EQ(reply.body,
              R"({"success":false,"error":"invalid_request","code":"invalid_request",)"
              R"("details":{"expected":"an absolute path of at most 3072 bytes","field":"path"}})")
        << path.substr(0, 120);
  }
  // Guarding works in both directions: a folder inside the data folder is refused, and so is a
  // parent that contains a guarded one, up to "/". The work folder differs, as "projects" below it
  // is accepted. The two accepted cases stand last in the order in which the list is checked
  // further down.
  const std::vector<Case> cases = {
      {(home / "notes.txt").native(), "workspace_not_directory"},
      {(home / "missing").native(), "workspace_not_directory"},
      {home.native(), "workspace_unselectable"},
      {home.parent_path().native(), "workspace_unselectable"},
      {data.native(), "workspace_unselectable"},
      {(data / "inside").native(), "workspace_unselectable"},
      {data.parent_path().native(), "workspace_unselectable"},
      {work.native(), "workspace_unselectable"},
      {(work / "conversations").native(), "workspace_unselectable"},
      {(home / ".ssh").native(), "workspace_unselectable"},
      {(home / ".config" / "x").native(), "workspace_unselectable"},
      {(links / "home").native(), "workspace_unselectable"},
      {(links / "data").native(), "workspace_unselectable"},
      {(links / "work").native(), "workspace_unselectable"},
      {(links / "ssh").native(), "workspace_unselectable"},
      {"/", "workspace_unselectable"},
      {(work / "projects").native(), ""},
      {(home / "code" / "app").native(), ""},
  };
  for (const auto& c : cases) {
    const auto reply = offer(*server, c.path);
    if (c.code.empty()) {
      EXPECT_EQ(reply.status, 200) << c.path << ": " << reply.body;
    } else {
      EXPECT_EQ(reply.body, refused(c.code)) << c.path.substr(0, 120);
    }
  }
  // A link to a listed directory is that directory.
  const auto again = offer(*server, (links / "app").native());
  const auto listed = Json::parse(send(*server, RequestBuilder::get("/api/tunnel/workspaces")).body);
  // Still two entries after the third accepted offer: the link was resolved to "app" and gave back
  // the existing id. The size is asserted first because the lines below index into the items.
  ASSERT_EQ(listed["data"]["items"].size(), 2u);
  EXPECT_EQ(Json::parse(again.body)["data"]["id"], listed["data"]["items"][1]["id"]);
  // This folder is outside the home, so its path is shown in full, without "~".
  EXPECT_EQ(listed["data"]["items"][0]["path_display"], (work / "projects").native());
}

// The list lives in the database: a restart over the same data folder finds it.
TEST_F(TunnelModuleTest, TheListOutlastsARestart) {
  // Declared before both servers, so the data folder outlives the first one and is there for the
  // second.
  mirbex::common::testing::TempDir folder{"mirbex-tunnel-restart"};
  auto start_over = [&] {
    return std::make_unique<InProcessServer>([&](AppConfig& config) {
      config.tunnel_admin_token = AdminToken::create(kKey);
      config.data_dir = folder.path / "data";
      config.work_dir = folder.path / "work";
    });
  };
  auto first = start_over();
  const auto added = offer(*first, (home / "code" / "app").native());
  ASSERT_EQ(added.status, 200) << added.body;
  const auto before = send(*first, RequestBuilder::get("/api/tunnel/workspaces")).body;
  // The first server is gone before the second opens the same data folder; the two never run over
  // it together.
  first.reset();
  auto second = start_over();
  EXPECT_EQ(send(*second, RequestBuilder::get("/api/tunnel/workspaces")).body, before);
  // Two empty lists would be equal as well, so the added id must really be in the one compared.
  EXPECT_NE(before.find(Json::parse(added.body)["data"]["id"].get<std::string>()), std::string::npos);
}

TEST_F(TunnelModuleTest, WithoutAKeyNothingIsAdmitted) {
  auto server = start(false);
  // The request carries a key that other servers here accept; with none configured it is refused
  // just as a wrong one is.
  const auto reply = send(*server, RequestBuilder::get("/api/tunnel/workspaces"));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, refused("tunnel_admin_required"));
  EXPECT_EQ(offer(*server, (home / "code" / "app").native()).status, 401);
}

TEST_F(TunnelModuleTest, WithoutGuardsTheWorkspacesAreWithheld) {
  auto server = start(true, true);
  // The key is accepted, otherwise the code would be "tunnel_admin_required". Reading is withheld
  // as well as adding, so the desktop does not mistake this state for an empty list.
  EXPECT_EQ(send(*server, RequestBuilder::get("/api/tunnel/workspaces")).body, refused("unavailable"));
  const auto add = offer(*server, (home / "code" / "app").native());
  EXPECT_EQ(add.status, 503);
  EXPECT_EQ(add.body, refused("unavailable"));
}

}  // namespace
