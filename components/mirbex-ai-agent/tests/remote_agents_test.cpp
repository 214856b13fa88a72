// Remote agents over loopback HTTP: sealed and masked secrets, device keys,
// the hand-back rule of updates, and the WebSocket connection test and
// handshake against a loopback WebSocket server (plain, and TLS with a CA
// made for the test), a closed port and a server that never upgrades.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>

#include "agent_routes_support.hpp"
#include "mirbex/ai_agent/services/ws_probe.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::testing;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;
using http::testing::ScriptedServer;

// Drives the remote-agent routes over HTTP and compares what a client is shown with what the
// stored row holds, then calls websocket_connect directly. The fixture's helpers send a request,
// unwrap the reply's data and read the row back, so most checks pair a reply with a row. Tests
// that need peers start them and set remote_limits before serve(), then point an agent or a
// connection test at them. On the server side, hold_session keeps each accepted socket open by
// reading and dropping texts until receive_text yields nothing, so a session lasts until its peer
// ends it.
boost::asio::awaitable<void> hold_session(http::WebSocketSession& session) {
  for (;;) {
    auto text = co_await session.receive_text();
    if (!text) co_return;
  }
}

// A WebSocket server on 127.0.0.1 ("/ws"), on the house HTTP server.
class LoopbackWsServer {
 public:
  // Port 0 lets the system pick a free port, so callers must ask port() for the real one. A failed
  // bind throws, which ends the test here instead of as a confusing connect error later.
  explicit LoopbackWsServer(common::async::Runtime& rt) : rt_(rt) {
    auto router = std::make_shared<http::Router>();
    router->websocket("/ws", hold_session);
    auto bound = http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error(bound.error().message());
    server_ = std::move(*bound);
    server_->start(router);
  }
  // shutdown() is a coroutine, so it is run to its end on the runtime while server_ still exists.
  ~LoopbackWsServer() { rt_.block_on(server_->shutdown()); }
  unsigned short port() const { return server_->local_endpoint().port(); }

 private:
  // Borrowed, not owned: the runtime must outlive this object, because the destructor still runs
  // work on it.
  common::async::Runtime& rt_;
  std::unique_ptr<http::Server> server_;
};

// SSL_CERT_FILE pointed at a test CA while in scope.
class TrustedCa {
 public:
  // The variable belongs to the whole process, so the trust reaches every TLS client in it that
  // reads the variable. Keep the scope as small as the requests that need it.
  explicit TrustedCa(const http::testing::TestCa& ca) { ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1); }
  ~TrustedCa() { ::unsetenv("SSL_CERT_FILE"); }
};

class RemoteAgents : public AgentRoutesTest {
 protected:
  Json data(const Reply& reply) { return json_of(reply)["data"]; }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. A failed create is
  // reported and the test goes on with whatever data the reply had.
  Json created(const std::string& body) {
    const auto reply = send(RequestBuilder::post("/api/remote-agents").json(body));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return data(reply);
  }
  // Two layers: the outer result says whether the query worked, the inner optional whether the row
  // exists. Just the first is checked here, so callers that dereference the result rely on the row
  // being there.
  std::optional<db::RemoteAgentRow> row(const std::string& id) {
    auto found = run(remotes->find_by_id(id));
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  // The body is sent as given, which lets a test tell an absent field from one set to null.
  Reply update(const std::string& id, const std::string& body) {
    return send(RequestBuilder::put("/api/remote-agents/" + id).json(body));
  }
};

// Only the openclaw agent gets a device identity; the zeroclaw and acp agents created below have
// none. The token is sealed at rest, masked when one agent is fetched and left out of the list.
TEST_F(RemoteAgents, RecordsKeepTheirSecretsSealedAndShowThemMasked) {
  serve();
  const auto claw = created(
      R"({"name":"Claw","protocol":"openclaw","url":"wss://claw.example/ws","auth_type":"bearer","auth_token":"tok-abcdefgh","avatar":"a"})");
  const std::string id = claw["id"];
  EXPECT_TRUE(id.starts_with("ra_")) << id;
  // The mask is three stars and the last four characters: "tok-abcdefgh" becomes "***efgh".
  EXPECT_EQ(claw["auth_token"], "***efgh");
  EXPECT_EQ(claw["status"], "unknown");
  // Fields without a value are left out of the reply, not sent as null.
  EXPECT_FALSE(claw.contains("last_connected_at"));
  EXPECT_FALSE(claw.contains("credential_unreadable"));
  EXPECT_FALSE(claw.contains("device_private_key"));
  EXPECT_FALSE(claw.contains("device_token"));
  EXPECT_TRUE(std::string(claw["device_id"]).starts_with("dev_"));
  const std::string public_key = claw["device_public_key"];
  // 32 key bytes make 11 base64 groups of 4 characters, padding included, hence 44.
  EXPECT_EQ(public_key.size(), 44u);
  EXPECT_EQ(common::base64::decode(public_key)->size(), 32u);
  // At rest: bare sealed text, no "enc:v1:" prefix, opened with the data key.
  const auto stored = row(id);
  // Stops the test here, since the lines below dereference these optionals.
  ASSERT_TRUE(stored && stored->auth_token && stored->device_private_key);
  EXPECT_FALSE(stored->auth_token->starts_with("enc:v1:"));
  EXPECT_EQ(common::decrypt_string(*stored->auth_token, key), "tok-abcdefgh");
  // The public key is sealed at rest too, although replies show it in full.
  EXPECT_EQ(common::decrypt_string(*stored->device_public_key, key), public_key);
  EXPECT_EQ(common::base64::decode(*common::decrypt_string(*stored->device_private_key, key))->size(), 32u);

  struct Case {
    std::string protocol;
    std::string token_json;
    // nullopt means the reply must have no auth_token at all, which differs from a bare "***".
    std::optional<std::string> shown;
  };
  // An empty token still counts as a token and shows "***", while null means there is none. "abcd"
  // also shows a bare "***", because its last four characters would be the whole token.
  const Case cases[] = {{"zeroclaw", R"("")", "***"},
                        {"acp", R"("abcd")", "***"},
                        {"acp", R"(null)", std::nullopt},
                        {"zeroclaw", R"("abcdefgh")", "***efgh"}};
  for (const auto& c : cases) {
    // token_json is spliced in as raw JSON, so each case brings its own quotes and null can be
    // sent as null.
    const auto agent = created(R"({"name":"n","protocol":")" + c.protocol +
                               R"(","url":"ws://h/","auth_type":"none","auth_token":)" + c.token_json + "}");
    EXPECT_FALSE(agent.contains("device_id")) << c.protocol;
    EXPECT_FALSE(agent.contains("device_public_key")) << c.protocol;
    // The field is looked up before it is read, because a token that is absent cannot be converted
    // to a string.
    EXPECT_EQ(agent.contains("auth_token") ? std::optional<std::string>(agent["auth_token"]) : std::nullopt,
              c.shown)
        << c.token_json;
  }
  const auto list = data(send(RequestBuilder::get("/api/remote-agents")));
  // The openclaw agent plus the four cases above.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["id"], id);  // oldest first
  // The list leaves out even the mask and the device id; fetching the agent by id shows the mask.
  EXPECT_FALSE(list[0].contains("auth_token"));
  EXPECT_FALSE(list[0].contains("device_id"));
  EXPECT_EQ(data(send(RequestBuilder::get("/api/remote-agents/" + id)))["auth_token"], "***efgh");
}

TEST_F(RemoteAgents, BadCreateRequestsAreRefusedBeforeAnythingIsStored) {
  serve();
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"   ","protocol":"acp","url":"http://bad","auth_type":"none"})", "name must not be empty"},
      {R"({"name":"n","protocol":"acp","url":"   ","auth_type":"none"})", "url must not be empty"},
      {R"({"name":"n","protocol":"acp","url":" ws://h","auth_type":"none"})",
       "URL must use ws:// or wss:// protocol"},
      {R"({"name":"n","protocol":"acp","url":"WS://h","auth_type":"none"})",
       "URL must use ws:// or wss:// protocol"},
      {R"({"name":"n","protocol":"acp","url":"https://h","auth_type":"none"})",
       "URL must use ws:// or wss:// protocol"},
      {R"({"name":"n","protocol":"telnet","url":"ws://h","auth_type":"none"})", "Invalid JSON request body."},
      {R"({"name":"n","protocol":"acp","url":"ws://h"})", "Invalid JSON request body."},
      {R"({"name":"n","protocol":"acp","url":"ws://h","auth_type":"none","allow_insecure":"yes"})",
       "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    const auto reply = send(RequestBuilder::post("/api/remote-agents").json(c.body));
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(error_of(reply), c.error) << c.body;
  }
  // Checked once after the loop, so a row left by any of the cases would show.
  EXPECT_EQ(count("remote_agents"), 0);
}

// A remote agent's name, description, token and address are bounded on
// create, update and the connection test: refused 400 naming the field,
// nothing stored.
TEST_F(RemoteAgents, NamesTokensAndAddressesAreBoundedOnEveryRoad) {
  serve();
  // This row is the target of the refused updates and the single row that may remain at the end.
  const std::string id =
      created(R"({"name":"kept","protocol":"acp","url":"ws://h.example","auth_type":"none"})")["id"];
  // The length is given because a constructor reading a plain C string would stop at the NUL and
  // yield just "t".
  const std::string nul("t\0k", 3);
  struct Case {
    // Laid over a valid create body for the create request and sent alone as the update, so one
    // entry tests both roads.
    Json fields;
    std::string field, error;
    std::string update_error;  // empty: as on create
  } cases[] = {
      {{{"name", std::string(10'000, 'n')}}, "name", "name is 10000 characters; the limit is 256 characters"},
      {{{"description", std::string("d\0", 2)}},
       "description",
       "description must not contain a NUL character"},
      {{{"auth_token", nul}}, "auth_token", "auth_token must not contain a NUL character"},
      {{{"url", "ws://"}},
       "url",
       "url must be an absolute ws:// or wss:// URL with a host",
       "url must be an absolute URL with a host"},
      {{{"url", "wss://exa mple.com"}},
       "url",
       "url must be an absolute ws:// or wss:// URL with a host",
       "url must be an absolute URL with a host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Json create{{"name", "n"}, {"protocol", "acp"}, {"url", "ws://h.example"}, {"auth_type", "bearer"}};
    // Inside this loop key is the JSON field name and hides the fixture's data key of the same
    // name.
    for (const auto& [key, value] : c.fields.items()) create[key] = value;
    const auto made = send(RequestBuilder::post("/api/remote-agents").json(common::json::to_text(create)));
    // Only the start of the body is printed, to keep a failure readable.
    EXPECT_EQ(made.status, 400) << made.body.substr(0, 200);
    EXPECT_EQ(error_of(made), c.error);
    EXPECT_EQ(json_of(made)["details"]["field"], c.field);
    const auto changed = update(id, common::json::to_text(c.fields));
    EXPECT_EQ(changed.status, 400) << changed.body.substr(0, 200);
    EXPECT_EQ(error_of(changed), c.update_error.empty() ? c.error : c.update_error);
    EXPECT_EQ(json_of(changed)["details"]["field"], c.field);
  }
  const auto test =
      send(RequestBuilder::post("/api/remote-agents/test-connection")
               .json(common::json::to_text(Json{{"url", "ws://h.example"}, {"auth_token", nul}})));
  EXPECT_EQ(test.status, 400);
  EXPECT_EQ(json_of(test)["details"]["field"], "auth_token");
  EXPECT_EQ(count("remote_agents"), 1);
  EXPECT_EQ(row(id)->name, "kept");
}

TEST_F(RemoteAgents, UpdatesKeepAHandedBackTokenOnlyForTheSameAddress) {
  serve();
  const auto agent = created(
      R"({"name":"Claw","protocol":"zeroclaw","url":"ws://one/","auth_type":"bearer","auth_token":"tok-abcdefgh","avatar":"a","description":"d"})");
  const std::string id = agent["id"];
  // Reads and opens the row afresh on each call. A token that does not open becomes
  // "<unreadable>", so the comparison fails with a clear text.
  const auto token = [&] {
    return common::decrypt_string(*row(id)->auth_token, key).value_or("<unreadable>");
  };
  // The current mask, an empty string, bare stars and blanks all mean "unchanged" while the
  // address stays the same.
  for (const std::string handed_back : {R"("***efgh")", R"("")", R"("***")", R"("  ")"}) {
    const auto reply = update(id, R"({"auth_token":)" + handed_back + "}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(token(), "tok-abcdefgh") << handed_back;
  }
  // A mask handed back with a new address: refused, nothing changes.
  const auto moved = update(id, R"({"url":"ws://elsewhere/","auth_token":"***efgh"})");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(error_of(moved),
            "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the command, arguments "
            "or address "
            "of the agent 'Claw')");
  EXPECT_EQ(row(id)->url, "ws://one/");
  // A new token with the new address is fine; so is a plain-HTTP address.
  ASSERT_EQ(update(id, R"({"url":"ws://two/","auth_token":"tok-new-98765"})").status, 200);
  EXPECT_EQ(token(), "tok-new-98765");
  const auto before = row(id);
  // An empty update is valid and keeps the fields. The time check allows equality, since both
  // writes may fall on the same clock tick.
  const auto same = data(update(id, "{}"));
  EXPECT_EQ(same["name"], "Claw");
  EXPECT_EQ(same["avatar"], "a");
  EXPECT_GE(row(id)->updated_at, before->updated_at);
  // null clears the avatar and the token, but for the name it means "leave as is", so "Claw"
  // stays. The description is not sent and is kept. With the token cleared in the same request,
  // the address may change without a new one.
  const auto cleared =
      data(update(id, R"({"avatar":null,"name":null,"auth_token":null,"url":"http://plain"})"));
  EXPECT_FALSE(cleared.contains("avatar"));
  EXPECT_FALSE(cleared.contains("auth_token"));
  EXPECT_EQ(cleared["name"], "Claw");
  EXPECT_EQ(cleared["description"], "d");
  EXPECT_EQ(cleared["url"], "http://plain");
  const auto missing = update("ra_nope", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Remote agent 'ra_nope' not found");
  EXPECT_EQ(update(id, R"({"protocol":"telnet"})").status, 400);
}

TEST_F(RemoteAgents, UnreadableStoredValuesAreShownAsUnreadableAndNeverAsText) {
  serve();
  const auto agent = created(
      R"({"name":"n","protocol":"openclaw","url":"ws://h/","auth_type":"bearer","auth_token":"tok-abcdefgh"})");
  const std::string id = agent["id"];
  // Written straight into the table, because the routes would seal the token and refuse the
  // protocol.
  store.exec(
      "UPDATE remote_agents SET auth_token = 'written-in-clear', protocol = 'weird', status = 'odd' WHERE id "
      "= '" +
      id + "'");
  const auto one = data(send(RequestBuilder::get("/api/remote-agents/" + id)));
  // With no readable token there is no tail to show. Masking the stored text itself would give
  // "***lear" and reveal part of it.
  EXPECT_EQ(one["auth_token"], "***");
  EXPECT_EQ(one["credential_unreadable"], true);
  // Stored names that are not known fall back on reading: the protocol to acp, the status to
  // unknown.
  EXPECT_EQ(one["protocol"], "acp");
  EXPECT_EQ(one["status"], "unknown");
  const auto list = data(send(RequestBuilder::get("/api/remote-agents")));
  EXPECT_EQ(list[0]["credential_unreadable"], true);
  // The agent was created as openclaw, but the handshake goes by the protocol as now read, which
  // is acp.
  const auto refused = send(RequestBuilder::post("/api/remote-agents/" + id + "/handshake"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), "Handshake is only supported for OpenClaw protocol");
  // The clear text is not a mask of anything: an update that sends it seals it.
  ASSERT_EQ(update(id, R"({"auth_token":"***text"})").status, 200);
  EXPECT_EQ(common::decrypt_string(*row(id)->auth_token, key), "***text");
  EXPECT_EQ(send(RequestBuilder::del("/api/remote-agents/" + id)).body, R"({"success":true})");
  // Deleting twice is not silent: the second call finds no row and says so.
  const auto again = send(RequestBuilder::del("/api/remote-agents/" + id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(send(RequestBuilder::get("/api/remote-agents/" + id)).status, 404);
}

TEST_F(RemoteAgents, TheConnectionTestOpensAWebSocketWithinItsLimit) {
  LoopbackWsServer ws(rt);
  common::testing::TempDir certs{"mirbex-remote-ca"};
  http::testing::TestCa ca(certs.path);
  // Fronts the plain server's port with TLS, so the ws and wss addresses lead to the same
  // endpoint.
  http::testing::TlsFront tls(ca, ws.port());
  // Raised in the server's handler while the test polls it, hence atomic. It is declared before
  // never_upgrades, which captures it by reference, so that it outlives the handler.
  std::atomic<int> dropped{0};
  ScriptedServer never_upgrades([&](const RecordedRequest&, ScriptedConnection& conn) {
    // Holds the request unanswered; the client must drop the connection.
    if (conn.wait_peer_closed(std::chrono::seconds(60))) ++dropped;
  });
  ScriptedServer refuses([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  });
  // Set before serve(). At 2 seconds against the handler's 60, a connection seen closing was
  // closed by the client's limit, not by the peer giving up.
  remote_limits.test = std::chrono::seconds(2);
  serve();
  const auto test = [&](const std::string& url) {
    return send(RequestBuilder::post("/api/remote-agents/test-connection")
                    .json(Json{{"url", url}, {"auth_type", "bearer"}, {"auth_token", "ignored"}}.dump()));
  };
  const std::string plain = "ws://127.0.0.1:" + std::to_string(ws.port()) + "/ws";
  const std::string secure = "wss://127.0.0.1:" + std::to_string(tls.port()) + "/ws";
  const auto ok = test(plain);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"success":true})");
  // The test CA is not trusted yet: the TLS handshake fails.
  EXPECT_EQ(test(secure).status, 502);
  {
    // Trust is added after the server started and after one failed attempt, and the next attempt
    // succeeds, so the CA file is looked up anew and not fixed at startup.
    TrustedCa trusted(ca);
    const auto secured = test(secure);
    EXPECT_EQ(secured.status, 200) << secured.body;
    // The certificate names 127.0.0.1, not localhost.
    EXPECT_EQ(test("wss://localhost:" + std::to_string(tls.port()) + "/ws").status, 502);
  }
  const auto closed = test("ws://127.0.0.1:" + std::to_string(http::testing::closed_port()) + "/");
  EXPECT_EQ(closed.status, 502);
  EXPECT_EQ(error_of(closed), "Upstream service unavailable.");
  EXPECT_EQ(test(refuses.url("/ws").replace(0, 4, "ws")).status, 502);
  // The peer never upgrades: the attempt ends at its limit, with 504.
  const auto hung = test(never_upgrades.url("/ws").replace(0, 4, "ws"));
  // 504 sets a spent time limit apart from the 502 of a refused or failed connection.
  EXPECT_EQ(hung.status, 504);
  EXPECT_EQ(error_of(hung), "Request timed out.");
  // Abandoned at the limit: the attempt's connection is closed, not left
  // waiting on a thread.
  EXPECT_TRUE(common::testing::wait_until([&] { return dropped.load() != 0; }));
  // Exactly one dropped connection: the attempt was not repeated after its limit.
  EXPECT_EQ(dropped.load(), 1);
  EXPECT_EQ(test("http://127.0.0.1/").status, 400);
}

TEST_F(RemoteAgents, TheHandshakeRecordsItsOutcomeInTheStatus) {
  LoopbackWsServer ws(rt);
  ScriptedServer never_upgrades([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  // Has its own limit, apart from the connection test's, and is also set before serve().
  remote_limits.handshake = std::chrono::seconds(1);
  serve();
  const auto agent = created(R"({"name":"Claw","protocol":"openclaw","url":"ws://127.0.0.1:)" +
                             std::to_string(http::testing::closed_port()) + R"(/","auth_type":"none"})");
  const std::string id = agent["id"];
  const auto handshake = [&] {
    return send(RequestBuilder::post("/api/remote-agents/" + id + "/handshake"));
  };
  EXPECT_EQ(handshake().status, 502);
  EXPECT_EQ(row(id)->status, "error");
  // A failed attempt records the status but no connection time.
  EXPECT_EQ(row(id)->last_connected_at, std::nullopt);

  ASSERT_EQ(update(id, R"({"url":"ws://127.0.0.1:)" + std::to_string(ws.port()) + R"(/ws"})").status, 200);
  const auto ok = handshake();
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(data(ok), Json::parse(R"({"status":"ok"})"));
  // Kept as a snapshot, to compare with the row after the next failure.
  const auto connected = row(id);
  EXPECT_EQ(connected->status, "connected");
  // Without a real time here, the later comparison could pass on two empty values.
  ASSERT_TRUE(connected->last_connected_at);

  ASSERT_EQ(update(id, Json{{"url", never_upgrades.url("/ws").replace(0, 4, "ws")}}.dump()).status, 200);
  EXPECT_EQ(handshake().status, 504);
  EXPECT_EQ(row(id)->status, "error");
  // A later failure overwrites the status but leaves the time of the last success.
  EXPECT_EQ(row(id)->last_connected_at, connected->last_connected_at);

  ASSERT_EQ(update(id, R"({"url":"http://127.0.0.1/"})").status, 200);
  const auto plain = handshake();
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(error_of(plain), "URL must use ws:// or wss:// protocol");
  EXPECT_EQ(row(id)->status, "error");
  EXPECT_EQ(send(RequestBuilder::post("/api/remote-agents/ra_nope/handshake")).status, 404);
}

TEST(WebSocketConnect, AReplyThatIsNotAnUpgradeOrTooLongIsAFailure) {
  common::async::Runtime rt{1};
  // Status 101 alone is not enough: the accept value must be derived from the random key the
  // client sent, which a fixed reply cannot match. The handler then holds the connection open, so
  // the failure comes from that check and not from an early close.
  ScriptedServer wrong_accept([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  // The blank line that ends a head is not sent. Each filler line is 1012 bytes, about 101 KB in
  // all, and the loop stops early once the client has hung up.
  ScriptedServer endless([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 101 Switching Protocols\r\n");
    const std::string header = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    for (int i = 0; i < 100; ++i)
      if (!conn.send(header)) return;
  });
  struct Case {
    std::string url;
    std::string error;
  };
  // The last two fail on the address itself: an IPv6 bracket left open, and a port above 65535.
  const Case cases[] = {
      {wrong_accept.url("/").replace(0, 4, "ws"), "the server's Sec-WebSocket-Accept does not match"},
      {endless.url("/").replace(0, 4, "ws"), "the server's reply head is too large"},
      {"ws://[::1", "invalid WebSocket URL"},
      {"ws://h:99999/", "invalid WebSocket URL"},
  };
  for (const auto& c : cases) {
    auto result = rt.block_on(websocket_connect(c.url));
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error(), c.error) << c.url;
  }
}

}  // namespace
