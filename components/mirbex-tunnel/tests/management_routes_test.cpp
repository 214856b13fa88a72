// The management routes on a loopback server over a real database and real
// folders: the management key, body reading, the refusal table and reply
// shapes, the workspace routes, and operations that run to their end when
// their client goes away.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "mirbex/http/typed_route.hpp"
#include "mirbex/tunnel/routes.hpp"
#include "tunnel_db.hpp"
#include "workspace_paths.hpp"

namespace mirbex::tunnel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::testing::Reply;
using http::testing::RequestBuilder;

// The last byte is "j", which the "last byte differs" case below swaps for "k". The cases that cut
// or replace bytes count on the key being longer than seven bytes.
const std::string kKey = "management-key-0123456789-abcdefghij";

// The operation a test route runs to its end: it waits for `release`.
struct HeldOperation {
  // Both flags are atomic because a runtime thread sets them while the test thread polls them.
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  common::async::Notify release;
};

// The pointer is taken by value, so the coroutine frame shares ownership and the operation's state
// outlives the request that began it. `started` is set before the wait and `finished` after it,
// which lets a test place itself between the two. The 7 is the value that later shows up as
// `"data":7`.
asio::awaitable<std::expected<int, TunnelError>> held(std::shared_ptr<HeldOperation> op) {
  op->started = true;
  co_await op->release.notified();
  op->finished = true;
  co_return 7;
}

// The `co_return` is never reached, but it makes this function a coroutine. Without it the throw
// would happen at the call itself, before there was an awaitable to hand to `to_the_end`.
asio::awaitable<std::expected<int, TunnelError>> failing() {
  throw std::runtime_error("the operation failed");
  co_return 0;
}

// State of the two test routes. `tunnel` brings the executor and write gate that the fixture's
// `state` also refers to, and `op` is the fixture's own object, so a test can watch and release
// what a handler has started.
struct TestOpState {
  TunnelRouterState tunnel;
  std::shared_ptr<HeldOperation> op;
};

// The operation is handed to `to_the_end` with the state's executor and write gate instead of
// being awaited directly. That way its life does not hang on this handler's coroutine, which may
// end early when the connection does.
asio::awaitable<http::Result<http::Response>> run_held(TestOpState state, http::RouteContext&) {
  std::expected<int, TunnelError> result = 0;
  result = co_await common::async::to_the_end(state.tunnel.executor, state.tunnel.writes, held(state.op));
  // A `TunnelError` would be answered through the same refusal mapping that the RefusalTable test
  // checks. `held` itself returns a value, so the tests here take the success path.
  if (!result) co_return refusal_reply(refusal_of(std::move(result.error())));
  co_return success_reply(*result);
}

asio::awaitable<http::Result<http::Response>> run_failing(TestOpState state, http::RouteContext&) {
  std::expected<int, TunnelError> result = 0;
  // The exception is not a `TunnelError`, so it does not land in `result`. It leaves through this
  // `co_await`, skips both replies below, and reaches the client as the router's 500.
  result = co_await common::async::to_the_end(state.tunnel.executor, state.tunnel.writes, failing());
  if (!result) co_return refusal_reply(refusal_of(std::move(result.error())));
  co_return success_reply(*result);
}

// Each test gets its own folder tree, database, runtime and listening server, and talks to the
// server over a real socket. A test that needs another setup calls `serve` again, which replaces
// the server, the cell and the write gate but keeps the database, the folders and `op`.
class ManagementRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { serve(AdminToken::create(kKey)); }
  void TearDown() override {
    // The server is ended while the runtime and the state its handlers use still exist. The check
    // is needed because gtest calls TearDown even when SetUp failed before a server was stored.
    if (server) rt.block_on(server->shutdown());
  }

  // (Re)starts the server with `key`, and the allow-list when `with_list`.
  void serve(std::optional<AdminToken> key, bool with_list = true) {
    // The old server is shut down before `cell` and `state` are replaced below, so the two setups
    // do not serve side by side.
    if (server) rt.block_on(server->shutdown());
    // The cell exists even when no list is put in it. An empty cell is how the WithoutAnAllowList
    // test gets its "unavailable" replies.
    cell = std::make_shared<WorkspaceCell>();
    if (with_list) cell->set(std::make_shared<WorkspaceAllowList>(db.repo(), tree.guards()));
    // `key` is moved from here, so the code after this line has to read `state.admin_token`
    // instead. The write gate is new as well, so its holder counts start afresh with each server.
    state =
        TunnelRouterState{std::move(key), cell, std::make_shared<common::async::WriteGate>(), rt.executor()};
    auto router = std::make_shared<http::Router>();
    tunnel_routes(router->group(state), state);
    // The test routes form a group of their own because their handlers take `TestOpState`. The
    // body limit and key check are therefore set on this group explicitly, which is why a request
    // to them must carry the management key.
    router->group(TestOpState{state, op})
        .post("/api/tunnel/test/held", run_held)
        .post("/api/tunnel/test/failing", run_failing)
        .body_limit(kManagementBodyLimit)
        .layer(admin_only(state.admin_token));
    router->layer(http::error_envelope_layer());
    // Port 0 lets the system choose a free port, so test processes running at the same time do not
    // collide. The real number is known only after the bind and is read back into `port` below.
    auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    // A failed ASSERT returns from `serve` alone. In SetUp gtest then skips the test body, but a
    // test that called `serve` itself would carry on after the failure.
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }

  // Adds the correct key to whatever request it is given. Tests about a missing or wrong key must
  // therefore build and send their request themselves, or they would end up with an extra header.
  Reply send(RequestBuilder builder) const {
    return builder.header("x-mirbex-tunnel-admin", kKey).send(port);
  }
  Reply offer(const std::string& path) const {
    // The path goes through the JSON writer, so characters that need escaping are handled. Tests
    // that need a malformed body write the text by hand instead.
    Json body = Json::object();
    body["path"] = path;
    return send(std::move(RequestBuilder::post("/api/tunnel/workspaces").json(body.dump())));
  }
  // `error` and `code` hold the same text, so refused("unavailable") gives
  // {"success":false,"error":"unavailable","code":"unavailable"}. Callers compare whole bodies, so
  // the order of the keys is checked too.
  static std::string refused(std::string_view code) {
    return R"({"success":false,"error":")" + std::string(code) + R"(","code":")" + std::string(code) +
           R"("})";
  }
  // The refusal with the field at fault and what it should hold.
  static std::string refused_field(std::string_view code, std::string_view field, std::string_view expected) {
    // Inside `details`, "expected" comes before "field". The arguments are in the other order, so
    // keep that in mind when adding a case.
    return R"({"success":false,"error":")" + std::string(code) + R"(","code":")" + std::string(code) +
           R"(","details":{"expected":")" + std::string(expected) + R"(","field":")" + std::string(field) +
           R"("}})";
  }

  // Members are destroyed in reverse order, so the runtime, declared first, goes last. The server,
  // the state, the gate and the database are gone before their executor is; keep `rt` at the top.
  common::async::Runtime rt{2};
  testing::WorkspaceTree tree;
  testing::TunnelDb db;
  std::shared_ptr<WorkspaceCell> cell;
  // Made once per test and not by `serve`, so a test holds the same object as the handler. A test
  // that runs the operation twice has to reset the flags itself.
  std::shared_ptr<HeldOperation> op = std::make_shared<HeldOperation>();
  TunnelRouterState state;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

TEST_F(ManagementRoutesTest, TheManagementKeyIsOneExactVisibleHeader) {
  struct Case {
    std::string name;
    // Each entry is sent as a header line of its own under the same name. An empty list sends no
    // header, while a list with one empty string sends the header with no value.
    std::vector<std::string> values;
    int status;
  };
  // Several cases keep the key's length so that a length check alone could not refuse them. In "a
  // byte above 127", bytes 5 and 6 are replaced by the two bytes c3 a9, leaving the total
  // unchanged. Sending the right key twice is refused as well: the header must occur exactly once.
  const std::vector<Case> cases = {
      {"missing", {}, 401},
      {"twice", {kKey, kKey}, 401},
      {"last byte differs", {kKey.substr(0, kKey.size() - 1) + "k"}, 401},
      {"one byte short", {kKey.substr(0, kKey.size() - 1)}, 401},
      {"padded with more text", {kKey + "x"}, 401},
      {"a byte 127 (refused by the HTTP parser)", {kKey + "\x7f"}, 400},
      {"a byte above 127", {kKey.substr(0, 5) + "\xc3\xa9" + kKey.substr(7)}, 401},
      {"empty", {""}, 401},
      {"exact", {kKey}, 200},
  };
  for (const auto& c : cases) {
    RequestBuilder builder = RequestBuilder::get("/api/tunnel/workspaces");
    // The headers are added here and sent directly, since the fixture's `send` would add a correct
    // key to each case.
    for (const auto& value : c.values) builder.header("x-mirbex-tunnel-admin", value);
    const auto reply = builder.send(port);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // This also covers the 400 raised by the parser, whose body has another code but must still
    // have the common failure shape.
    if (c.status != 200) {
      EXPECT_NE(reply.body.find("\"success\":false"), std::string::npos) << c.name;
    }
    if (c.status == 401) {
      // The 401 cases share one exact body, so a client cannot tell from the reply whether its key
      // was absent, repeated or wrong.
      EXPECT_EQ(reply.body, refused("tunnel_admin_required")) << c.name;
    }
  }
  // Bodies are not looked at before the key: a body over the limit without the key is 401.
  const auto big = RequestBuilder::post("/api/tunnel/workspaces").json(std::string(5000, ' ')).send(port);
  // 5000 blanks are over the 4096-byte limit, so a 413 here would mean the body was measured
  // before the key was checked.
  EXPECT_EQ(big.status, 401);
  // Paths that match no route never reach the check.
  EXPECT_EQ(RequestBuilder::get("/api/tunnel/nothing-here").send(port).status, 404);
}

// The check itself, on values as they would reach it (the HTTP parser
// drops blanks around a header value before any layer sees it).
TEST_F(ManagementRoutesTest, PaddedOrControlledValuesAreRefused) {
  const auto key = AdminToken::create(kKey);
  // Fills the header collection directly, without a parser in between. The name is in mixed case
  // here and in lower case in the requests above; both are admitted, so the lookup ignores case.
  auto with = [](std::initializer_list<std::string> values) {
    http::Headers headers;
    for (const auto& value : values) headers.add("X-Mirbex-Tunnel-Admin", value);
    return headers;
  };
  EXPECT_TRUE(admitted(key, with({kKey})));
  EXPECT_FALSE(admitted(key, with({kKey + " "})));
  EXPECT_FALSE(admitted(key, with({" " + kKey})));
  EXPECT_FALSE(admitted(key, with({kKey + "\t"})));
  // A zero byte replaces byte 4 and the length stays the same. A comparison that stopped at the
  // first zero byte would see only a four-byte prefix here.
  EXPECT_FALSE(admitted(key, with({kKey.substr(0, 4) + '\0' + kKey.substr(5)})));
  EXPECT_FALSE(admitted(key, with({kKey, kKey})));
  // With no key configured nothing can match, not even a value that would be right elsewhere. The
  // next test checks the same rule through the server.
  EXPECT_FALSE(admitted(std::nullopt, with({kKey})));
}

TEST_F(ManagementRoutesTest, WithoutAKeyEveryRouteRefuses) {
  serve(std::nullopt);
  EXPECT_EQ(send(RequestBuilder::get("/api/tunnel/workspaces")).status, 401);
  // Other tests get a 200 for this folder when the key is set, so the 401 comes from the missing
  // key and not from the path.
  EXPECT_EQ(offer(tree.outside.native()).status, 401);
  EXPECT_EQ(send(RequestBuilder::del("/api/tunnel/workspaces/w_x")).body, refused("tunnel_admin_required"));
}

TEST_F(ManagementRoutesTest, BodiesAreOneObjectOfTheRecord) {
  // A body of exactly 4096 bytes is read; one byte more is the framework's 413.
  std::string padded = R"({"path":")" + tree.outside.native() + R"("})";
  // Blanks after the object are allowed, so they can fill the body to the limit. A 30-byte path
  // gives 11 + 30 = 41 bytes of JSON and 4055 blanks. The JSON must be shorter than the limit, or
  // the unsigned subtraction would wrap.
  padded.append(kManagementBodyLimit - padded.size(), ' ');
  ASSERT_EQ(padded.size(), kManagementBodyLimit);
  EXPECT_EQ(send(std::move(RequestBuilder::post("/api/tunnel/workspaces").json(padded))).status, 200);
  const auto over = send(std::move(RequestBuilder::post("/api/tunnel/workspaces").json(padded + " ")));
  EXPECT_EQ(over.status, 413) << over.body;

  // This path was accepted just above, so the refusals below come from the form of the body and
  // not from the folder. It is pasted into the JSON unescaped and must therefore contain no quote
  // or backslash.
  const std::string path = tree.outside.native();
  // Each refused body, and the reply: a fault in a field names the field.
  const std::string plain_refusal = refused("invalid_request");
  // The replies tell a fault of the whole body from a fault of one field. Unknown keys, trailing
  // text and non-objects get the plain refusal. A repeated, missing or wrongly typed `path` is
  // named, and null counts as a wrong type, not as a missing field.
  const std::vector<std::pair<std::string, std::string>> refused_bodies = {
      {"", plain_refusal},
      {"not json", plain_refusal},
      {R"({"path":")" + path + R"("} x)", plain_refusal},
      {R"({"path":")" + path + R"(","other":1})", plain_refusal},
      {R"({"path":")" + path + R"(","path":")" + path + R"("})",
       refused_field("invalid_request", "path", "the field given once")},
      {R"({"path":7})", refused_field("invalid_request", "path", "a string")},
      {R"({"path":null})", refused_field("invalid_request", "path", "a string")},
      {R"({})", refused_field("invalid_request", "path", "a value: the field is required")},
      {R"([")" + path + R"("])", plain_refusal},
      {R"("text")", plain_refusal},
  };
  for (const auto& [text, expected] : refused_bodies) {
    const auto reply = send(std::move(RequestBuilder::post("/api/tunnel/workspaces").json(text)));
    EXPECT_EQ(reply.status, 400) << text;
    EXPECT_EQ(reply.body, expected) << text;
  }
  // Without a content type the body is read all the same.
  const auto plain =
      send(std::move(RequestBuilder::post("/api/tunnel/workspaces").body(R"({"path":")" + path + R"("}  )")));
  // The folder is already on the list from the 4096-byte request, so this also shows that offering
  // it again is no error.
  EXPECT_EQ(plain.status, 200) << plain.body;
}

TEST_F(ManagementRoutesTest, OfferedPathsTable) {
  // The three links have harmless names and point at folders that are refused when offered
  // directly. They must be refused too, so the judgement has to fall on the target and not on the
  // link's own path.
  const auto home_link = tree.link("home-link", tree.home);
  const auto work_link = tree.link("work-link", tree.work);
  const auto ssh_link = tree.link("ssh-link", tree.home / ".ssh");
  // Sized so that root, slash and tail make exactly 3072 bytes: with a 30-byte root the tail is
  // 3041, and 30 + 1 + 3041 = 3072. The root must be shorter than 3071 bytes or the subtraction
  // would wrap.
  const std::string long_tail(3072 - tree.root.native().size() - 1, 'x');
  struct Case {
    std::string path;
    int status;
    std::string code;  // empty: accepted
  };
  // Not an absolute path (or too long for one): the field is named.
  const std::string not_absolute =
      refused_field("invalid_request", "path", "an absolute path of at most 3072 bytes");
  // An empty path is treated as not absolute, with the same reply as a relative one.
  for (const std::string& path : {std::string("code/app"), std::string(""),
                                  tree.root.native() + "/" + long_tail + "x"}) {  // 3073 bytes
    const auto reply = offer(path);
    EXPECT_EQ(reply.status, 400) << path.substr(0, 200);
    EXPECT_EQ(reply.body, not_absolute) << path.substr(0, 200);
  }
  // The first entry has the greatest allowed length, so it passes the form check and fails only
  // because no such folder exists. Refusing a folder does not refuse what lies under it: `home`
  // and `work` are unselectable, while `home/code/app` and `work/projects` are accepted. `data/..`
  // shows that dots are resolved before the path is judged.
  const std::vector<Case> cases = {
      {tree.root.native() + "/" + long_tail, 400, "workspace_not_directory"},  // 3072 bytes: resolved
      {(tree.home / "code" / "readme.txt").native(), 400, "workspace_not_directory"},
      {(tree.root / "missing").native(), 400, "workspace_not_directory"},
      {tree.home.native(), 400, "workspace_unselectable"},
      {tree.home.parent_path().native(), 400, "workspace_unselectable"},
      {tree.data.native(), 400, "workspace_unselectable"},
      {(tree.data / "..").native(), 400, "workspace_unselectable"},
      {tree.work.native(), 400, "workspace_unselectable"},
      {tree.temp_root.native(), 400, "workspace_unselectable"},
      {"/", 400, "workspace_unselectable"},
      {(tree.home / ".ssh").native(), 400, "workspace_unselectable"},
      {(tree.home / ".cache").native(), 400, "workspace_unselectable"},
      {home_link.native(), 400, "workspace_unselectable"},
      {work_link.native(), 400, "workspace_unselectable"},
      {ssh_link.native(), 400, "workspace_unselectable"},
      {tree.deep_directory().native(), 400, "workspace_path_too_long"},
      {(tree.work / "projects").native(), 200, ""},
      {(tree.home / "code" / "app").native(), 200, ""},
  };
  for (const auto& c : cases) {
    const auto reply = offer(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path.substr(0, 200) << ": " << reply.body;
    // Accepted paths carry no code, and their body holds an id the test cannot know beforehand, so
    // only the status is compared.
    if (!c.code.empty()) {
      EXPECT_EQ(reply.body, refused(c.code)) << c.path.substr(0, 200);
    }
  }
  // Just the two accepted folders are stored, so a refused offer leaves no row behind.
  EXPECT_EQ(rt.block_on(db.repo()->workspace_list()).value().size(), 2u);
}

TEST_F(ManagementRoutesTest, AddListAndRemove) {
  const auto added = offer((tree.home / "code" / "app").native());
  ASSERT_EQ(added.status, 200) << added.body;
  const auto item = Json::parse(added.body);
  // The id is chosen on the server side, so it is taken from the reply and then used to build the
  // exact text expected below.
  const std::string id = item["data"]["id"];
  EXPECT_EQ(added.body, R"({"success":true,"data":{"id":")" + id +
                            R"(","name":"app","path_display":"~/code/app","valid":true}})");
  // The display form shortens the home folder to "~", and the full path must not appear in any
  // other field of the reply either.
  EXPECT_EQ(added.body.find(tree.home.native()), std::string::npos);

  // The same directory through a link is answered alike, with the same id.
  const auto again = offer(tree.link("app-link", tree.home / "code" / "app").native());
  EXPECT_EQ(again.body, added.body);

  // This folder is added and then deleted from disk. The list must keep the entry and mark it not
  // valid, rather than drop it or fail.
  ASSERT_EQ(offer(tree.outside.native()).status, 200);
  fs::remove(tree.outside);
  const auto listed = send(RequestBuilder::get("/api/tunnel/workspaces"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto list = Json::parse(listed.body);
  ASSERT_EQ(list["data"]["items"].size(), 2u);
  // Items come in the order in which they were added, and the repeated offer through the link has
  // not made a third entry.
  EXPECT_EQ(list["data"]["items"][0]["id"], id);
  EXPECT_EQ(list["data"]["items"][1]["valid"], false);
  // This folder is not under the home folder, so it is shown with its full path and no "~".
  EXPECT_EQ(list["data"]["items"][1]["path_display"], tree.outside.native());
  EXPECT_TRUE(listed.body.ends_with(R"(],"available":true}})")) << listed.body;
  EXPECT_TRUE(listed.body.starts_with(R"({"success":true,"data":{"items":[{"id":)")) << listed.body;

  EXPECT_EQ(send(RequestBuilder::del("/api/tunnel/workspaces/" + id)).body,
            R"({"success":true,"data":{"removed":true}})");
  // Removing an id that is already gone is a success with `removed` false, so a client may repeat
  // the call. The malformed id below is answered the same way and not as an invalid request.
  EXPECT_EQ(send(RequestBuilder::del("/api/tunnel/workspaces/" + id)).body,
            R"({"success":true,"data":{"removed":false}})");
  EXPECT_EQ(send(RequestBuilder::del("/api/tunnel/workspaces/not%20an%20id")).body,
            R"({"success":true,"data":{"removed":false}})");
  // A known path with another method passes the key check first.
  EXPECT_EQ(RequestBuilder::put("/api/tunnel/workspaces").send(port).status, 401);
  // With the key, the wrong method is reported as 405. Without it the client gets 401 and does not
  // learn which methods the path has.
  EXPECT_EQ(send(RequestBuilder::put("/api/tunnel/workspaces")).status, 405);
}

TEST_F(ManagementRoutesTest, WithoutAnAllowListTheRoutesAreUnavailable) {
  // The key stays valid, so requests pass the key check and the 503 can come only from the empty
  // cell.
  serve(AdminToken::create(kKey), false);
  EXPECT_EQ(send(RequestBuilder::get("/api/tunnel/workspaces")).body, refused("unavailable"));
  const auto add = offer((tree.home / "code" / "app").native());
  EXPECT_EQ(add.status, 503);
  EXPECT_EQ(add.body, refused("unavailable"));
  // The body is read first: one over the limit is still the framework's 413.
  EXPECT_EQ(
      send(std::move(RequestBuilder::post("/api/tunnel/workspaces").json(std::string(4097, ' ')))).status,
      413);
  EXPECT_EQ(send(RequestBuilder::del("/api/tunnel/workspaces/w_x")).status, 503);
}

TEST(RefusalTable, EachTunnelFailureHasItsCodeStatusAndDetails) {
  struct Case {
    TunnelError error;
    std::string_view code;
    std::uint16_t status;
    // The dumped `details` object, or nothing when the refusal must have none.
    std::optional<std::string> details;
  };
  // Some different failures share one code on purpose of the mapping: storage, randomness and a
  // missing answer are all "internal", and `push_no_room` is reported as "roster_full". The
  // relay's reason is matched exactly, so "offline" gets its own code while "Offline" falls to
  // "relay_refused". `slow_down()` has no details, but `slow_down(0)` still reports a zero wait.
  const std::vector<Case> cases = {
      {TunnelError::random_unavailable(), "internal", 500, std::nullopt},
      {TunnelError::storage(db::DbError::query("boom")), "internal", 500, std::nullopt},
      {TunnelError::key_unreadable(), "key_unreadable", 409, std::nullopt},
      {TunnelError::unavailable(Unconfigured::NoRelayHost), "no_relay_host", 409, std::nullopt},
      {TunnelError::unavailable(Unconfigured::BadRelayHost), "bad_relay_host", 409, std::nullopt},
      {TunnelError::unavailable(Unconfigured::NoAdminToken), "tunnel_admin_required", 401, std::nullopt},
      {TunnelError::not_enabled(), "not_enabled", 409, std::nullopt},
      {TunnelError::device_not_found(), "device_not_found", 404, std::nullopt},
      {TunnelError::roster_full(), "roster_full", 409, std::nullopt},
      {TunnelError::push_no_room(), "roster_full", 409, std::nullopt},
      {TunnelError::invalid_input("a pairing is being committed"), "invalid_request", 400, std::nullopt},
      {TunnelError::relay_refused("offline"), "relay_offline", 409, std::nullopt},
      {TunnelError::relay_refused("Offline"), "relay_refused", 409, std::nullopt},
      {TunnelError::relay_refused("timeout"), "relay_refused", 409, std::nullopt},
      {TunnelError::slow_down(), "rate_limited", 429, std::nullopt},
      {TunnelError::slow_down(30'000), "rate_limited", 429, R"({"retry_ms":30000})"},
      {TunnelError::slow_down(0), "rate_limited", 429, R"({"retry_ms":0})"},
      {TunnelError::no_pairing(), "no_pairing", 409, std::nullopt},
      {TunnelError::not_removable(), "device_not_removable", 409, std::nullopt},
      {TunnelError::busy(), "busy", 409, R"({"retryable":true})"},
      {TunnelError::device_known(), "device_known", 409, std::nullopt},
      {TunnelError::no_answer(), "internal", 500, std::nullopt},
      {TunnelError::internal(), "internal", 500, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto refusal = refusal_of(c.error);
    EXPECT_EQ(refusal.code, c.code) << c.error.display();
    EXPECT_EQ(refusal.status, c.status) << c.error.display();
    // An absent object is compared as nullopt and not as empty text, which keeps "no details"
    // apart from details with a zero in them.
    EXPECT_EQ(refusal.details ? std::optional<std::string>(refusal.details->dump()) : std::nullopt, c.details)
        << c.error.display();
    const auto reply = refusal_reply(refusal);
    EXPECT_EQ(reply.status, c.status);
  }
  // A day in milliseconds must be written as a plain integer in the reply, without an exponent or
  // a decimal point.
  const auto limited = refusal_reply(refusal_of(TunnelError::slow_down(86'400'000)));
  EXPECT_EQ(
      limited.body,
      R"({"success":false,"error":"rate_limited","code":"rate_limited","details":{"retry_ms":86400000}})");
  const auto busy = refusal_reply(refusal_of(TunnelError::busy()));
  EXPECT_EQ(busy.body, R"({"success":false,"error":"busy","code":"busy","details":{"retryable":true}})");
}

TEST(BodyReader, WhitespaceAroundOneObjectOnly) {
  EXPECT_TRUE(only_keys("{}   ", {}));
  EXPECT_TRUE(only_keys(" \n{\"path\":\"/a\"}\t", {"path"}));
  EXPECT_FALSE(only_keys("{} x", {}));
  EXPECT_FALSE(only_keys(R"({"path":"/a","x":1})", {"path"}));
  // An array has no keys that could be unknown, yet it is refused: the top-level value must be an
  // object.
  EXPECT_FALSE(only_keys("[]", {}));
}

// A client that goes away while its operation runs: the operation ends all
// the same, under the write gate, and its answer is simply not sent.
TEST_F(ManagementRoutesTest, AnOperationRunsToItsEndWhenItsClientGoesAway) {
  {
    // The inner scope ends the connection without reading a reply. The wait for `started` must
    // stay inside it, or the client could leave before the handler had begun the operation.
    http::testing::Connection client(port);
    client.write_raw("POST /api/tunnel/test/held HTTP/1.1\r\nHost: 127.0.0.1\r\nx-mirbex-tunnel-admin: " +
                     kKey + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(common::testing::wait_until([&] { return op->started.load(); }));
  }  // the client is gone
  // The operation is still waiting for `release`, so the single shared holder is the operation
  // itself, now without a client.
  EXPECT_EQ(state.writes->shared_holders(), 1u);
  op->release.notify_one();
  ASSERT_TRUE(common::testing::wait_until([&] { return op->finished.load(); }));
  // `finished` is set inside the coroutine, before the gate is let go. The count may therefore
  // reach zero a moment later, and it is polled instead of read once.
  ASSERT_TRUE(common::testing::wait_until([&] { return state.writes->shared_holders() == 0; }));

  // And one whose request is answered.
  op->started = false;
  // Both flags are reset before the next request is sent. A stale `started` would let the wait
  // below pass before the second run had begun.
  op->finished = false;
  // `send` blocks until the reply arrives, and the reply needs `release` from this thread, so the
  // request has to run on another one.
  auto answered =
      std::async(std::launch::async, [&] { return send(RequestBuilder::post("/api/tunnel/test/held")); });
  ASSERT_TRUE(common::testing::wait_until([&] { return op->started.load(); }));
  op->release.notify_one();
  const auto reply = answered.get();
  EXPECT_EQ(reply.body, R"({"success":true,"data":7})");

  // An operation that fails by an exception is the router's internal error.
  const auto failed = send(RequestBuilder::post("/api/tunnel/test/failing"));
  EXPECT_EQ(failed.status, 500);
  // The exception's own text does not appear in the reply; the client sees just the general
  // message.
  EXPECT_EQ(failed.body, R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})");
  // The gate is released after a failure by exception too. A holder left behind would keep a later
  // drain waiting.
  EXPECT_EQ(state.writes->shared_holders(), 0u);
}

// The wait itself cancelled (as when the server ends a request at shutdown):
// the operation goes on to its end on the state's executor, a drain of the
// gate waits for it, and the caller gets its answer once it has ended.
TEST_F(ManagementRoutesTest, ACancelledWaitLeavesTheOperationRunning) {
  // The wait and its cancel on one strand, as a connection's are: a signal
  // is emitted where the operation it cancels runs, never beside it.
  asio::cancellation_signal cancel;
  const auto strand = asio::make_strand(rt.context());
  // The slot is bound around `use_future`, so the call still gives a future while `cancel` can
  // reach the waiting coroutine.
  auto waiting = asio::co_spawn(strand, common::async::to_the_end(state.executor, state.writes, held(op)),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(common::testing::wait_until([&] { return op->started.load(); }));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The 60 seconds are only an upper bound, so a broken gate fails the test instead of hanging it.
  // Normally the drain ends as soon as the operation does.
  auto drained =
      asio::co_spawn(rt.context(), state.writes->drain_within(std::chrono::seconds(60)), asio::use_future);
  // One exclusive waiter means the drain has reached the gate and is held back by the running
  // operation. Releasing earlier could let the operation end before the drain had anything to wait
  // for.
  ASSERT_TRUE(common::testing::wait_until([&] { return state.writes->exclusive_waiters() == 1; }));
  EXPECT_FALSE(op->finished.load());
  // A zero wait only polls the future. It must not be ready yet, since the caller is answered
  // after the operation ends and not when the wait is cancelled.
  EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  op->release.notify_one();
  EXPECT_TRUE(drained.get());
  EXPECT_TRUE(op->finished.load());
  // The caller receives the operation's own result, 7, and not a cancellation error.
  const auto answer = waiting.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 7);
}

}  // namespace
}  // namespace mirbex::tunnel
