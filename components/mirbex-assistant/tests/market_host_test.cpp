// The marketplace against a loopback HTTPS stand-in of its static host, over
// the real routes: refresh, status, entries, inspection, install, update,
// reinstall, revocation with held conversations, keep, acknowledge,
// uninstall, restarts in between; a hostile host; an update cut short;
// races; bad input.

#include "market_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>

#include "assistant_fixture.hpp"
#include "mirbex/assistant/market_fetch.hpp"
#include "mirbex/assistant/market_remote.hpp"
#include "mirbex/assistant/market_routes.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/package/assistant.hpp"
#include "mirbex/package/catalog.hpp"

using namespace mirbex::assistant;
using namespace assistant_testing;
using namespace market_testing;
namespace pt = mirbex::package::testing;
namespace pk = mirbex::package;

namespace {

// Builds one test package. The check is an EXPECT because ASSERT cannot be used in a function that
// returns a value: an empty package marks the test failed and is still returned. The rule text is
// written per locale, so "first" ends up on disk as "first (en-US)\n" and "first (zh-CN)\n".
std::string package_bytes(const std::string& id, const std::string& version, const std::string& rule,
                          std::vector<std::string> locales = {"en-US", "zh-CN"},
                          std::optional<mirbex::package::Avatar> avatar = std::nullopt) {
  auto bytes = assistant_package(id, version, rule, std::move(locales), std::move(avatar));
  EXPECT_FALSE(bytes.empty()) << id << " " << version;
  return bytes;
}

class Market : public AssistantTest {
 protected:
  void SetUp() override {
    // Outside a private run nothing below is set up: there is no host, service or server. A test
    // body must therefore begin with MARKET_HOST_TEST(), which skips or reruns the test and
    // returns before any of them is touched.
    if (!in_private_network()) return;  // the test body reruns itself
    AssistantTest::SetUp();
    host.emplace(dir.path / "ca");
    // The host's certificate comes from its own test authority. The variable is set before
    // restart() makes the HttpClient, so that the client can verify the host.
    env.set("SSL_CERT_FILE", host->ca().ca_file().string());
    // A proxy set in the caller's environment would otherwise take the requests meant for the
    // loopback host.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      env.set(name, std::nullopt);
    restart();
  }

  // A new service and runtime over the same database and work folder.
  void restart() {
    // An ASSERT in here leaves restart() but not the test that called it; the test is marked
    // failed and goes on. The trust root comes from the fixture's one signer, so a catalog stored
    // before the restart still verifies after it.
    auto config = MarketConfig::load(config_text(signer.trust_root()), "mirbex", "1.0.0");
    ASSERT_TRUE(config) << config.error();
    // Taken from the fixture on each call: a test that wants a shorter wait sets the member first
    // and then calls restart() again.
    config->read_timeout = read_timeout;
    runtime =
        std::make_shared<MarketRuntime>(std::make_shared<mirbex::db::SqliteMarketInstallRepository>(*db),
                                        std::move(*config), std::make_shared<mirbex::http::HttpClient>());
    // start() takes no arguments, so the runtime has to be in its member before the call. A test's
    // adjust_deps has to be set before it for the same reason.
    market_runtime = runtime;
    start();
    // On the first call, from SetUp, there is no server yet. Later the old one has ended before
    // the new one takes its place.
    if (server) rt.block_on(server->shutdown());
    auto router = std::make_shared<mirbex::http::Router>();
    assistant_routes(router->group(AssistantRouterState{service}));
    market_routes(router->group(AssistantRouterState{service}));
    router->layer(mirbex::http::error_envelope_layer());
    // Port 0 lets the system choose a free port. It can differ after each restart, so it is read
    // back below, and requests must use the current value of `port`.
    auto bound = mirbex::http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }

  // Publishes a catalog with the given assistants (id, version, package
  // bytes); their packages are served at "/p/<id>-<version>.zip".
  void publish(std::int64_t sequence,
               const std::vector<std::tuple<std::string, std::string, std::string>>& items,
               pk::JsonArray revoked = {}, std::int64_t expires_in = 86400) {
    // A negative `expires_in` gives a catalog whose validity is already over when it is fetched.
    // The call below is qualified because this method's own name hides the free function.
    std::vector<Listed> listed;
    for (const auto& [id, version, bytes] : items) listed.push_back({id, version, bytes});
    market_testing::publish(*host, signer, sequence, listed, std::move(revoked), expires_in);
  }

  // Goes through the route, which refuses a second refresh by hand within 30 s. That limit does
  // not outlive a restart(). Tests that refresh more often within one run call
  // service->refresh_market_catalog(false), which is not held back by it.
  Reply refresh() { return request("POST", "/api/market/catalog/refresh"); }
  Reply install(const std::string& id, const std::string& version, const std::string& bytes) {
    // Sends no package, just the version and digest the caller expects; the service gets the bytes
    // itself from the host or its shelf. The digest is computed from `bytes`, so passing another
    // build of the same version asks for something the catalog does not list.
    return request("POST", "/api/market/installs/assistant/" + id,
                   R"({"expected_version":")" + version + R"(","expected_sha256":")" +
                       mirbex::package::sha256_hex(bytes) + R"("})");
  }
  std::string reason_of(const Reply& reply) {
    // Both keys are looked for before they are read. A reply without a reason gives an empty
    // string, so the comparison in the test fails with a readable difference.
    const auto json = body_of(reply);
    return json.contains("details") && json["details"].contains("reason")
               ? json["details"]["reason"].get<std::string>()
               : std::string();
  }
  // The marketplace item "writer" is installed under the key "store-writer", which also begins its
  // rule file's name. A missing file gives nullopt, which keeps it apart from a file that is there
  // but empty.
  std::optional<std::string> rule_text(const std::string& locale) {
    const auto path = rules() / ("store-writer." + locale + ".md");
    if (!std::filesystem::exists(path)) return std::nullopt;
    return assistant_testing::read_file(path);
  }
  // A conversation started with the assistant of `key`.
  void conversation(const std::string& id, const std::string& key) {
    // The snapshot row refers to the definition by its id, so the assistant must be installed
    // before this is called. The rows are written straight into the tables, with no agent or chat
    // involved; the snapshot's assistant_key is what ties the conversation to the install.
    const auto definition =
        text("SELECT definition_id FROM assistant_definitions WHERE assistant_key = ?", key);
    ASSERT_TRUE(definition);
    exec(
        "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
        "VALUES (?, 'system_default_user', 'c', 'acp', 1, 1)",
        id);
    exec(
        "INSERT INTO conversation_assistant_snapshots (conversation_id, assistant_definition_id, "
        "assistant_key, "
        "assistant_source, assistant_name, agent_backend, default_model_mode, default_permission_mode, "
        "default_skills_mode, default_mcps_mode, created_at, updated_at) "
        "VALUES (?, ?, ?, 'user', 'n', 'gemini', 'auto', 'auto', 'auto', 'auto', 1, 1)",
        id, *definition, key);
  }
  bool enabled(const std::string& id) {
    // Expects the assistant to exist. After an uninstall the route answers 404, and there would be
    // no state to read.
    auto reply = request("GET", "/api/assistants/" + id);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return body_of(reply)["data"]["state"]["enabled"].get<bool>();
  }

  // Empty until SetUp runs in a private network, so that constructing the fixture elsewhere does
  // not bring up a host.
  std::optional<MarketHost> host;
  mirbex::common::testing::ScopedEnv env;
  // One key holder for the whole test: catalogs published after a restart must match the trust
  // root given to the new configuration.
  Signer signer;
  // Kept beside the service for what the tests read from it directly: the number of full checks
  // and the last refresh's reason. restart() replaces it, so a count must not be compared across
  // one.
  std::shared_ptr<MarketRuntime> runtime;
  // How long a download waits for the host's next bytes.
  std::chrono::milliseconds read_timeout = MarketFetcher::kReadTimeout;
};

// One install followed through its whole life. Each publish() raises the sequence (40, 41, 42,
// 43), since a lower one would be refused as a rollback, and the restarts show that the state
// comes from the database and the files, not from memory.
TEST_F(Market, InstallUpdateRevokeKeepAndUninstallAcrossRestarts) {
  MARKET_HOST_TEST();
  EXPECT_EQ(body_of(request("GET", "/api/market/catalog"))["data"]["status"], "missing");
  const auto v1 = package_bytes("writer", "1.0.0", "first");
  publish(40, {{"writer", "1.0.0", v1}});

  auto refreshed = refresh();
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  auto catalog = body_of(refreshed)["data"]["catalog"];
  EXPECT_EQ(catalog["status"], "ok");
  EXPECT_EQ(catalog["sequence"], 40);
  EXPECT_EQ(catalog["entries"], 1);
  EXPECT_TRUE(catalog["last_refresh"]["ok"].get<bool>());
  // A second refresh by hand within 30 s is refused and changes nothing.
  EXPECT_EQ(reason_of(refresh()), "refresh_too_soon");
  // Still one request after two refreshes: the second was refused before it reached the host.
  EXPECT_EQ(host->requests_for(kCatalogPath), 1u);

  // The status is answered from the remembered verdict.
  const auto checks = runtime->full_checks();
  EXPECT_EQ(body_of(request("GET", "/api/market/catalog"))["data"]["status"], "ok");
  EXPECT_EQ(body_of(request("GET", "/api/market/catalog"))["data"]["status"], "ok");
  // Two status requests, one full check: the second request reuses the verdict of the first.
  EXPECT_EQ(runtime->full_checks(), checks + 1);

  auto entries = body_of(request("GET", "/api/market/catalog/entries"))["data"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "install");

  auto inspected = request("POST", "/api/market/installs/assistant/writer/inspect", "{}");
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  EXPECT_EQ(body_of(inspected)["data"]["conflict"], "none");
  // The field is left out, not sent as null, when the item is not installed.
  EXPECT_FALSE(body_of(inspected)["data"].contains("installed_version"));

  auto installed = install("writer", "1.0.0", v1);
  // A first install answers 201; the update and the reinstall further down answer 200.
  ASSERT_EQ(installed.status, 201) << installed.body;
  EXPECT_EQ(body_of(installed)["data"]["outcome"], "installed");
  EXPECT_EQ(body_of(installed)["data"]["record"]["status"], "active");
  EXPECT_EQ(rule_text("en-US"), "first (en-US)\n");
  // The inspected package was taken from the shelf.
  EXPECT_EQ(host->requests_for("/p/writer-1.0.0.zip"), 1u);
  auto installs = body_of(request("GET", "/api/market/installs"))["data"];
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_TRUE(installs[0]["listed"].get<bool>());

  // A restart; a newer version with one locale less.
  restart();
  // Version 1.1.0 drops zh-CN, so the update has to delete the rule file that 1.0.0 left for it,
  // not just overwrite en-US.
  const auto v2 = package_bytes("writer", "1.1.0", "second", {"en-US"});
  publish(41, {{"writer", "1.1.0", v2}});
  // The route accepts this at once although less than 30 s have passed, because the restart made a
  // new runtime.
  ASSERT_EQ(refresh().status, 200);
  EXPECT_EQ(body_of(request("GET", "/api/market/catalog/entries"))["data"][0]["action"], "update");
  auto updated = install("writer", "1.1.0", v2);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(body_of(updated)["data"]["outcome"], "updated");
  EXPECT_EQ(rule_text("en-US"), "second (en-US)\n");
  EXPECT_EQ(rule_text("zh-CN"), std::nullopt);
  auto reinstalled = install("writer", "1.1.0", v2);
  ASSERT_EQ(reinstalled.status, 200) << reinstalled.body;
  EXPECT_EQ(body_of(reinstalled)["data"]["outcome"], "reinstalled");

  // A conversation with it; a restart; a catalog that revokes the version.
  conversation("conv-1", "store-writer");
  restart();
  // The catalog both lists 1.1.0 and revokes it. The revocation wins: the installed copy is
  // switched off, and the listing does not allow it to be installed again.
  publish(42, {{"writer", "1.1.0", v2}}, {pt::revocation_json("writer", "1.1.0")});
  auto revoking = refresh();
  ASSERT_EQ(revoking.status, 200) << revoking.body;
  // The refresh itself applies the revocation and reports what it changed, so no further request
  // is needed before the assistant is off and its conversation held.
  auto newly = body_of(revoking)["data"]["newly_revoked"];
  ASSERT_EQ(newly.size(), 1u);
  EXPECT_EQ(newly[0]["status"], "revoked");
  EXPECT_EQ(body_of(revoking)["data"]["catalog"]["attention"], 1);
  EXPECT_FALSE(enabled("store-writer"));
  auto holds = body_of(request("GET", "/api/market/holds"))["data"];
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0]["conversation_id"], "conv-1");
  EXPECT_EQ(holds[0]["reason"], "unsafe");
  // The revoked version cannot be installed again.
  EXPECT_EQ(reason_of(install("writer", "1.1.0", v2)), "revoked");

  // After a restart the assistant stays off; the user keeps it and acknowledges the hold.
  restart();
  // The switched-off state was stored; without that, loading the assistant again would have turned
  // it back on.
  EXPECT_FALSE(enabled("store-writer"));
  auto kept = request("POST", "/api/market/installs/assistant/writer/keep", R"({"confirm":true})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(body_of(kept)["data"]["status"], "revoked_kept");
  // Keeping twice is accepted and changes nothing more, unlike acknowledging twice: the first
  // acknowledgement removes the hold, so the second finds none and answers 404.
  EXPECT_EQ(request("POST", "/api/market/installs/assistant/writer/keep", R"({"confirm":true})").status, 200);
  // A revoked install that the user chose to keep no longer counts as needing attention.
  EXPECT_EQ(body_of(request("GET", "/api/market/catalog"))["data"]["attention"], 0);
  EXPECT_EQ(request("POST", "/api/market/holds/conv-1/acknowledge", R"({"confirm":true})").status, 200);
  auto again = request("POST", "/api/market/holds/conv-1/acknowledge", R"({"confirm":true})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(body_of(again)["error"], "conversation is not held");

  // A newer version of a revoked (kept) install replaces it and switches it on again.
  const auto v3 = package_bytes("writer", "1.2.0", "third");
  // 1.1.0 stays revoked while 1.2.0 is listed. The revocation names one version, so it must not
  // block the newer one.
  publish(43, {{"writer", "1.2.0", v3}}, {pt::revocation_json("writer", "1.1.0")});
  ASSERT_TRUE(run(service->refresh_market_catalog(false)));
  auto renewed = install("writer", "1.2.0", v3);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(body_of(renewed)["data"]["record"]["status"], "active");
  // The new version must not inherit the old one's revocation; the record drops the field
  // altogether.
  EXPECT_FALSE(body_of(renewed)["data"]["record"].contains("revocation"));
  EXPECT_TRUE(enabled("store-writer"));

  auto removed = request("DELETE", "/api/market/installs/assistant/writer");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // Uninstalling removes the rule file, the install record and the assistant. A second DELETE
  // therefore finds no record and answers 404.
  EXPECT_EQ(rule_text("en-US"), std::nullopt);
  EXPECT_EQ(body_of(request("GET", "/api/market/installs"))["data"].size(), 0u);
  EXPECT_EQ(request("GET", "/api/assistants/store-writer").status, 404);
  auto twice = request("DELETE", "/api/market/installs/assistant/writer");
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(body_of(twice)["error"], "marketplace install not found");
}

// Bad answers from the host, each of which must end in its own code with no catalog state stored.
// Transport faults are reported as MarketUnreachable; a body that was downloaded in full but fails
// the check is CatalogRejected.
TEST_F(Market, AHostileHostIsRefusedWithItsCodeAndNothingIsStored) {
  MARKET_HOST_TEST();
  const std::string hop = "/hop";
  // Links the catalog path to /hop1, /hop1 to /hop2 and so on. chain(2) sets the catalog path to
  // redirect to /hop1 and /hop1 to redirect to /hop2; the caller must then give /hop2 an answer.
  const auto chain = [&](int redirects) {
    for (int i = 0; i < redirects; ++i)
      host->set(i == 0 ? std::string(kCatalogPath) : hop + std::to_string(i),
                redirect_to(hop + std::to_string(i + 1)));
  };
  // 8 MiB, that is 8388608 bytes. The cases send one byte more, once with the length announced and
  // once without, so the limit has to hold both for the header and for the bytes counted as they
  // arrive.
  const std::size_t cap = 8 * 1024 * 1024;
  // The answers are set by functions, not in advance, because the cases share the host and the
  // catalog path: each arrange() replaces the previous answer and has to run just before its own
  // refresh.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string code;
  } cases[] = {
      {"six redirects",
       [&] {
         // The sixth redirect leads from /hop5 to /hop6, which has a body. The refusal is thus
         // about the number of hops, not about a missing page.
         chain(6);
         host->set_body(hop + "6", "{}");
       },
       "redirect_refused"},
      {"to another host", [&] { host->set(kCatalogPath, redirect_to("https://localhost/c.json")); },
       "redirect_refused"},
      {"to plain http", [&] { host->set(kCatalogPath, redirect_to("http://127.0.0.1/c.json")); },
       "redirect_refused"},
      {"to another port", [&] { host->set(kCatalogPath, redirect_to("https://127.0.0.1:8443/c.json")); },
       "redirect_refused"},
      {"bad Location bytes", [&] { host->set(kCatalogPath, redirect_to("/a\x01z")); }, "http_status"},
      {"redirect without Location", [&] { host->set(kCatalogPath, status_only(302)); }, "http_status"},
      {"404", [&] { host->set(kCatalogPath, status_only(404)); }, "http_status"},
      {"204", [&] { host->set(kCatalogPath, status_only(204)); }, "http_status"},
      {"one byte over the cap, announced",
       [&] { host->set(kCatalogPath, ok_body(std::string(cap + 1, ' '))); }, "too_large"},
      {"one byte over the cap, unannounced",
       [&] { host->set(kCatalogPath, ok_body(std::string(cap + 1, ' '), false)); }, "too_large"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto refreshed = run(service->refresh_market_catalog(false));
    // An ASSERT, as error() below may be read only when the refresh failed.
    ASSERT_FALSE(refreshed) << c.name;
    EXPECT_EQ(refreshed.error().kind(), AssistantError::Kind::MarketUnreachable) << c.name;
    EXPECT_EQ(refreshed.error().message(), c.code) << c.name;
    // The runtime must remember the same code the caller got, since it keeps the outcome of the
    // last refresh.
    EXPECT_EQ(runtime->last_refresh()->reason, c.code) << c.name;
  }
  // Nothing was asked of the other host, the other port or plain http.
  EXPECT_EQ(count("SELECT count(*) FROM market_catalog_state"), 0);

  // Five redirects end well; exactly the cap is accepted for the check.
  chain(5);
  // Replaces the redirect that chain(6) left on /hop5, so the chain now ends there. The body is
  // exactly 8388608 spaces: it passes the size limit and then fails as an envelope, which shows
  // that the download itself was accepted.
  host->set_body(hop + "5", std::string(cap, ' '));
  auto at_cap = run(service->refresh_market_catalog(false));
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error().kind(), AssistantError::Kind::CatalogRejected);
  EXPECT_EQ(at_cap.error().message(), "envelope_malformed");
}

// Catalog 41 is stored first and each rejected one must leave it in place. That also keeps the
// cases independent, since each is compared with 41 and not with the case before it.
TEST_F(Market, OlderReusedAndExpiredCatalogsAreRejected) {
  MARKET_HOST_TEST();
  const auto v1 = package_bytes("writer", "1.0.0", "first");
  publish(41, {{"writer", "1.0.0", v1}});
  ASSERT_TRUE(run(service->refresh_market_catalog(false)));
  const auto stored = text("SELECT payload_sha256 FROM market_catalog_state");
  // Same id and version as `v1` but another rule, so a catalog listing it has a different payload.
  // Published again as 41 it is a reused sequence and not a repeat of the same catalog.
  const auto other = package_bytes("writer", "1.0.0", "other");
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string code;
  } cases[] = {
      {"older",
       [&] {
         publish(40, {{"writer", "1.0.0", v1}});
       },
       "catalog_rollback"},
      {"sequence reused",
       [&] {
         publish(41, {{"writer", "1.0.0", other}});
       },
       "catalog_sequence_reused"},
      {"expired",
       [&] {
         // 42 is above the stored 41, so the sequence is in order and the expiry is the reason for
         // the refusal.
         publish(42, {{"writer", "1.0.0", v1}}, {}, -10);
       },
       "catalog_expired"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // A new capture for each case, so that a line logged by an earlier case cannot satisfy this
    // one.
    mirbex::common::testing::LogCapture log("mirbex_assistant::service::market");
    auto refreshed = run(service->refresh_market_catalog(false));
    ASSERT_FALSE(refreshed) << c.name;
    EXPECT_EQ(refreshed.error().kind(), AssistantError::Kind::CatalogRejected) << c.name;
    EXPECT_EQ(refreshed.error().message(), c.code) << c.name;
    EXPECT_TRUE(log.contains("marketplace catalog rejected")) << c.name;
    // The stored digest is compared, not just the sequence: in the reused case both catalogs carry
    // 41, and the number alone would not show an overwrite.
    EXPECT_EQ(text("SELECT payload_sha256 FROM market_catalog_state"), stored) << c.name;
  }
  EXPECT_EQ(body_of(request("GET", "/api/market/catalog"))["data"]["sequence"], 41);
}

TEST_F(Market, AStalledCatalogDownloadTimesOut) {
  MARKET_HOST_TEST();
  // The download's wait for the next bytes is shortened; the host stalls
  // until the end of the test.
  read_timeout = std::chrono::milliseconds(300);
  // The configuration takes read_timeout when it is loaded, so the shorter wait needs a new
  // runtime.
  restart();
  std::promise<void> release;
  // Shared because the handler captures it by copy, which a plain future does not allow.
  auto released = release.get_future().share();
  // Announces 100 bytes, sends three and then falls silent with the connection open. The client
  // cannot take this for the end of the body, so the 300 ms wait for more has to end the download.
  // The handler's own 40 s limit keeps it from waiting forever.
  host->set(kCatalogPath, [released](mirbex::http::testing::ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nabc");
    released.wait_for(std::chrono::seconds(40));
  });
  auto refreshed = run(service->refresh_market_catalog(false));
  // Before the checks, so that the host's handler is let go whether or not they hold.
  release.set_value();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "timeout");
  EXPECT_EQ(count("SELECT count(*) FROM market_catalog_state"), 0);
}

TEST_F(Market, AnUpdateCutShortLeavesTheOldContentAndAWarning) {
  MARKET_HOST_TEST();
  const auto v1 = package_bytes("writer", "1.0.0", "first");
  publish(40, {{"writer", "1.0.0", v1}});
  ASSERT_EQ(refresh().status, 200);
  ASSERT_EQ(install("writer", "1.0.0", v1).status, 201);
  // What a process killed in the middle of an update leaves: the record
  // flagged and staged files of the new version.
  exec("UPDATE market_installs SET pending_update = 1");
  // There is no journal.json beside the half-written file, so the next start has nothing to undo
  // from: it clears the folder and leaves the record marked for a reinstall.
  assistant_testing::write_file(work() / "market-staging" / "update_x" / "rule.en-US.md", "half new");
  // Opened before restart(), because the warning is logged while the service starts.
  mirbex::common::testing::LogCapture log("mirbex_assistant::service::market");
  restart();
  EXPECT_FALSE(std::filesystem::exists(work() / "market-staging"));
  EXPECT_TRUE(
      log.contains("a marketplace install or update was interrupted; the assistant needs a reinstall"));
  EXPECT_EQ(rule_text("en-US"), "first (en-US)\n");
  auto installs = body_of(request("GET", "/api/market/installs"))["data"];
  EXPECT_TRUE(installs[0]["needs_reinstall"].get<bool>());
  EXPECT_EQ(body_of(request("GET", "/api/market/catalog/entries"))["data"][0]["action"], "reinstall");
  // A reinstall clears the flag.
  ASSERT_EQ(install("writer", "1.0.0", v1).status, 200);
  EXPECT_FALSE(body_of(request("GET", "/api/market/installs"))["data"][0]["needs_reinstall"].get<bool>());
}

// The assistants' rows, each creation held (once its row is written) while
// `hold` is armed, until it is released.
class HeldCreations final : public mirbex::db::IAssistantRepository {
 public:
  // Stands in front of the real repository and passes each call on to it; create() alone does
  // more.
  explicit HeldCreations(std::shared_ptr<const mirbex::db::IAssistantRepository> inner) : inner_(std::move(inner)) {}
  mirbex::db::DbAwaitable<std::vector<mirbex::db::AssistantRow>> list() const override { return inner_->list(); }
  mirbex::db::DbAwaitable<std::vector<std::string>> list_ids() const override { return inner_->list_ids(); }
  mirbex::db::DbAwaitable<std::optional<mirbex::db::AssistantRow>> get(std::string id) const override {
    return inner_->get(std::move(id));
  }
  mirbex::db::DbAwaitable<mirbex::db::AssistantRow> create(mirbex::db::CreateAssistantParams params) const override {
    // The row is written before the pause, so a test that sees `held` knows the assistant is
    // already in the table. With no event in `hold` the call goes straight through.
    auto created = co_await inner_->create(std::move(params));
    if (hold) {
      // Set before the wait: afterwards it would tell the test about the pause once it was over.
      held = true;
      co_await hold->wait();
    }
    co_return created;
  }
  mirbex::db::DbAwaitable<std::optional<mirbex::db::AssistantRow>> update(
      std::string id, mirbex::db::UpdateAssistantParams changes) const override {
    return inner_->update(std::move(id), std::move(changes));
  }
  mirbex::db::DbAwaitable<bool> remove(std::string id) const override { return inner_->remove(std::move(id)); }
  mirbex::db::DbAwaitable<mirbex::db::AssistantRow> upsert(mirbex::db::CreateAssistantParams params) const override {
    return inner_->upsert(std::move(params));
  }

  // Set by the test before it starts the install, and read by create() when the row has been
  // written. Setting the event lets the creation go on.
  std::shared_ptr<mirbex::common::async::Event> hold;
  // Atomic because the test's thread polls it while the coroutine runs on the runtime's threads;
  // mutable because create() is const.
  mutable std::atomic<bool> held{false};

 private:
  std::shared_ptr<const mirbex::db::IAssistantRepository> inner_;
};

// An install whose caller is stopped between its record and its last step
// (its assistant row written, the record still flagged) ends whole: the
// record unflagged, the assistant there, nothing to reinstall.
TEST_F(Market, AnInstallWhoseCallerStopsMidwayEndsWhole) {
  MARKET_HOST_TEST();
  std::shared_ptr<HeldCreations> held;
  // Wraps the repository the service would have used, and keeps a pointer to the wrapper so that
  // the test can arm it. It takes effect with the restart() below.
  adjust_deps = [&held](AssistantServiceDeps& deps) {
    held = std::make_shared<HeldCreations>(deps.legacy_assistants);
    deps.legacy_assistants = held;
  };
  restart();
  const auto v1 = package_bytes("writer", "1.0.0", "first");
  publish(40, {{"writer", "1.0.0", v1}});
  ASSERT_EQ(refresh().status, 200);
  // Armed after the refresh and just before the install, so that the install's creation is the one
  // held.
  held->hold = std::make_shared<mirbex::common::async::Event>();
  // A cancellation signal may not be emitted while the coroutine it belongs to runs on another
  // thread. Install and emit share this strand, which keeps them from overlapping.
  auto strand = boost::asio::make_strand(rt.executor());
  boost::asio::cancellation_signal cancel;
  // The package is handed over as bytes, so this install does not depend on a download from the
  // host.
  auto installing = service->install_market_bytes("writer", "1.0.0", mirbex::package::sha256_hex(v1),
                                                  std::nullopt, v1);
  auto installed = boost::asio::co_spawn(strand, std::move(installing),
                                         boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Cancelling earlier could stop the install before it has written anything, which is not the
  // case meant here.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&held] { return held->held.load(); }));
  // Waits until the signal has been emitted. Only then is the creation released, so the install
  // goes on with its caller already cancelled.
  boost::asio::post(strand, boost::asio::use_future([&cancel] {
                      cancel.emit(boost::asio::cancellation_type::terminal);
                    })).wait();
  EXPECT_EQ(count("SELECT pending_update FROM market_installs"), 1);  // held midway
  boost::asio::post(strand, boost::asio::use_future([&held] { held->hold->set(); })).wait();
  // Both endings are allowed: the caller may still get the result or may see operation_aborted.
  // What has to hold is the state checked afterwards, with the flag cleared and the files and the
  // assistant in place.
  try {
    auto result = installed.get();
    EXPECT_TRUE(result) << result.error().to_string();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_EQ(count("SELECT pending_update FROM market_installs"), 0);
  EXPECT_EQ(rule_text("en-US"), "first (en-US)\n");
  auto installs = body_of(request("GET", "/api/market/installs"))["data"];
  ASSERT_EQ(installs.size(), 1U);
  EXPECT_FALSE(installs[0]["needs_reinstall"].get<bool>());
  EXPECT_EQ(request("GET", "/api/assistants/store-writer").status, 200);
}

TEST_F(Market, AFailedUpdateIsUndoneAndTheStagingFolderNeverLeadsOut) {
  MARKET_HOST_TEST();
  const auto v1 = package_bytes("writer", "1.0.0", "first");
  publish(40, {{"writer", "1.0.0", v1}});
  ASSERT_EQ(refresh().status, 200);
  ASSERT_EQ(install("writer", "1.0.0", v1).status, 201);

  // The new version's avatar cannot be moved into place: a folder holds its name.
  const auto v2 = package_bytes("writer", "1.1.0", "second", {"en-US", "ja-JP"},
                                mirbex::package::Avatar{png_of(256, 256), false});
  // Writing "keep" makes store-writer.png a folder. A file cannot be renamed onto a folder, so the
  // update fails at its avatar.
  assistant_testing::write_file(avatars() / "store-writer.png" / "keep", "x");
  publish(41, {{"writer", "1.1.0", v2}});
  ASSERT_TRUE(run(service->refresh_market_catalog(false)));
  mirbex::common::testing::LogCapture log("mirbex_assistant::service::market");
  auto failed = install("writer", "1.1.0", v2);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(rule_text("en-US"), "first (en-US)\n");
  EXPECT_EQ(rule_text("zh-CN"), "first (zh-CN)\n");
  EXPECT_EQ(rule_text("ja-JP"), std::nullopt);
  // The update failed but its undo did not, hence no such line, and the record needs no reinstall.
  EXPECT_FALSE(log.contains("could not be undone"));
  auto record = body_of(request("GET", "/api/market/installs"))["data"][0];
  EXPECT_EQ(record["version"], "1.0.0");
  EXPECT_FALSE(record["needs_reinstall"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(work() / "market-staging"));

  // A link in the staging folder to a folder outside: the start-up pass
  // removes the link, never what it points to.
  const auto outside = dir.path / "outside";
  assistant_testing::write_file(outside / "precious.txt", "keep me");
  std::filesystem::create_directories(work() / "market-staging");
  // Named like an update's own folder, so the start-up pass comes across it as it would a
  // leftover. Following the link while deleting would take precious.txt with it.
  std::filesystem::create_directory_symlink(outside, work() / "market-staging" / "update_link");
  restart();
  EXPECT_FALSE(std::filesystem::exists(work() / "market-staging"));
  EXPECT_EQ(assistant_testing::read_file(outside / "precious.txt"), "keep me");
}

// An update's work touches its own staging folder only: the journal of
// another (kept for the next start) stays through an update that goes
// through and one that fails. An update whose undo fails keeps its journal
// and its flag, and the next start puts the old version back from it.
TEST_F(Market, AnUpdateKeepsOtherJournalsAndOneWhoseUndoFailsIsUndoneByTheNextStart) {
  MARKET_HOST_TEST();
  const auto v1 = package_bytes("writer", "1.0.0", "first");
  publish(40, {{"writer", "1.0.0", v1}});
  ASSERT_EQ(refresh().status, 200);
  ASSERT_EQ(install("writer", "1.0.0", v1).status, 201);
  // Laid out like the folder of an earlier update: a journal for an item that has no install
  // record here.
  const auto other = work() / "market-staging" / "update_0";
  assistant_testing::write_file(other / "journal.json",
                                R"({"assistant_id":"store-other","item_id":"other"})");

  const auto v2 = package_bytes("writer", "1.1.0", "second");
  publish(41, {{"writer", "1.1.0", v2}});
  ASSERT_TRUE(run(service->refresh_market_catalog(false)));
  ASSERT_EQ(install("writer", "1.1.0", v2).status, 200);
  EXPECT_EQ(rule_text("en-US"), "second (en-US)\n");
  EXPECT_TRUE(std::filesystem::exists(other / "journal.json"));

  // The next update fails at its avatar (a folder holds its name), and so
  // does its undo (the old row cannot be written back).
  const auto v3 = package_bytes("writer", "1.2.0", "third", {"en-US", "ja-JP"},
                                mirbex::package::Avatar{png_of(256, 256), false});
  assistant_testing::write_file(avatars() / "store-writer.png" / "keep", "x");
  publish(42, {{"writer", "1.2.0", v3}});
  ASSERT_TRUE(run(service->refresh_market_catalog(false)));
  // Fires when a row of `assistants` is about to be named "Writer 1.1.0", which is what writing
  // the old row back does. The step to the new version passes, as its name differs, so the update
  // gets as far as the avatar and then its undo fails.
  exec(
      "CREATE TRIGGER refuse_back BEFORE UPDATE ON assistants WHEN NEW.name = 'Writer 1.1.0' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  {
    // The block ends this capture before another one is opened for the restart.
    mirbex::common::testing::LogCapture log("mirbex_assistant::service::market");
    EXPECT_EQ(install("writer", "1.2.0", v3).status, 500);
    EXPECT_TRUE(log.contains("a failed marketplace update could not be undone"));
  }
  EXPECT_TRUE(std::filesystem::exists(other / "journal.json"));
  // Counts the folders that still hold a journal: update_0 and the one of the failed update, two
  // in all. The journal is what the next start undoes from, so it must outlive a failed undo.
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(work() / "market-staging"))
    kept += std::filesystem::exists(entry.path() / "journal.json") ? 1 : 0;
  EXPECT_EQ(kept, 2U);
  EXPECT_TRUE(body_of(request("GET", "/api/market/installs"))["data"][0]["needs_reinstall"].get<bool>());

  // With the trigger still there, the undo at the next start would fail on the same row.
  exec("DROP TRIGGER refuse_back");
  mirbex::common::testing::LogCapture log("mirbex_assistant::service::market");
  restart();
  EXPECT_TRUE(log.contains("a marketplace update cut short by the end of the process was undone"));
  EXPECT_EQ(rule_text("en-US"), "second (en-US)\n");
  EXPECT_EQ(rule_text("ja-JP"), std::nullopt);
  const auto record = body_of(request("GET", "/api/market/installs"))["data"][0];
  EXPECT_EQ(record["version"], "1.1.0");
  // The undo is complete, so the flag is cleared without a reinstall. In the earlier test, with no
  // journal, it stayed set.
  EXPECT_FALSE(record["needs_reinstall"].get<bool>());
  EXPECT_EQ(body_of(request("GET", "/api/assistants/store-writer"))["data"]["profile"]["name"],
            "Writer 1.1.0");
  // The other journal was spent (its install is gone): the staging folder is empty and gone.
  EXPECT_FALSE(std::filesystem::exists(work() / "market-staging"));
}

TEST_F(Market, RacesOfInstallsRefreshesAndDeletes) {
  MARKET_HOST_TEST();
  const auto v1 = package_bytes("writer", "1.0.0", "first");
  publish(40, {{"writer", "1.0.0", v1}});
  ASSERT_EQ(refresh().status, 200);
  // Two installs of one item: one installs, the other reinstalls after it.
  auto a = std::async(std::launch::async, [&] { return install("writer", "1.0.0", v1); });
  // Runs on its own thread, as do the other install and the refresh, so the three requests can
  // overlap.
  auto b = std::async(std::launch::async, [&] { return install("writer", "1.0.0", v1); });
  // A refresh of the same catalog while they run.
  auto r = std::async(std::launch::async, [&] { return run(service->refresh_market_catalog(false)); });
  const auto ra = a.get();
  const auto rb = b.get();
  EXPECT_TRUE(r.get());
  // Which of the two comes first is open, so the statuses are compared as a set: one 201 for the
  // install and one 200 for the reinstall, in either order. Two 201s would mean that both had
  // found the item absent.
  std::multiset<int> statuses{ra.status, rb.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 201})) << ra.body << rb.body;
  EXPECT_EQ(count("SELECT count(*) FROM market_installs"), 1);
  // A delete while marketplace work runs on the id is refused.
  {
    // The returned object marks the id as busy for as long as it lives. It ends with the block,
    // after which the same DELETE goes through.
    const auto work = service->begin_market_work("store-writer");
    auto refused = request("DELETE", "/api/assistants/store-writer");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(reason_of(refused), "install_in_progress");
  }
  EXPECT_EQ(request("DELETE", "/api/assistants/store-writer").status, 200);
  // Deleting through the assistants' route must take the install record along, or the marketplace
  // would go on listing an assistant that is gone.
  EXPECT_EQ(count("SELECT count(*) FROM market_installs"), 0);
}

TEST_F(Market, PackageDownloadsAreLimitedAndChecked) {
  MARKET_HOST_TEST();
  // Eleven assistants, a package too large to fetch, and one whose bytes are not its digest's.
  std::vector<std::tuple<std::string, std::string, std::string>> items;
  for (int i = 0; i < 11; ++i) {
    const std::string id = "item-" + std::to_string(i);
    items.emplace_back(id, "1.0.0", package_bytes(id, "1.0.0", "rule"));
  }
  // The rule alone is 3 MiB. The refusal comes from the size in the catalog, before any request,
  // so this item does not use up one of the minute's downloads.
  const auto big = package_bytes("big", "1.0.0", std::string(3 * 1024 * 1024, 'x'));
  items.emplace_back("big", "1.0.0", big);
  items.emplace_back("forged", "1.0.0", package_bytes("forged", "1.0.0", "abcd"));
  publish(40, items);
  // Must follow publish(), which serves the listed bytes at this path. The two rules have the same
  // length, so the package differs from the listed one in content, and the digest has to catch it.
  host->set_body("/p/forged-1.0.0.zip", package_bytes("forged", "1.0.0", "abce"));
  ASSERT_EQ(refresh().status, 200);
  const auto inspect = [&](const std::string& id) {
    return request("POST", "/api/market/installs/assistant/" + id + "/inspect", "{}");
  };

  EXPECT_EQ(reason_of(inspect("big")), "archive_too_large");
  EXPECT_EQ(host->requests_for("/p/big-1.0.0.zip"), 0u);
  EXPECT_EQ(reason_of(inspect("forged")), "package_digest_mismatch");
  // Items 0 to 8 make nine downloads; with the forged one that is ten, the limit for the minute.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(inspect("item-" + std::to_string(i)).status, 200) << i;
  // Ten downloads began in this minute (the forged one counts): the eleventh waits.
  EXPECT_EQ(reason_of(inspect("item-9")), "fetch_too_soon");
  // A package still on the shelf (it keeps the last two) needs no download,
  // and an install right after an inspection takes it from there.
  EXPECT_EQ(inspect("item-8").status, 200);
  // The shelf holds the last two packages, item-7 and item-8. Item-0 was pushed out, would need an
  // eleventh download and is refused.
  EXPECT_EQ(reason_of(inspect("item-0")), "fetch_too_soon");
  // Index 8 is item-8, because "big" and "forged" were appended after the numbered items.
  const auto& bytes = std::get<2>(items[8]);
  EXPECT_EQ(install("item-8", "1.0.0", bytes).status, 201);
  // Two inspections and one install, yet one request: the later two took the package from the
  // shelf.
  EXPECT_EQ(host->requests_for("/p/item-8-1.0.0.zip"), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM market_installs"), 1);
}

TEST_F(Market, TheTimedRefreshStopsAtOnce) {
  MARKET_HOST_TEST();
  mirbex::common::async::TaskGroup tasks(rt.executor(), "assistant");
  auto task = spawn_market_refresh(service, tasks);
  ASSERT_TRUE(task);
  EXPECT_EQ(tasks.running(), 1u);
  // Cancelled right after it was started. The 60 s below are an upper bound for a slow machine;
  // the join returns as soon as the task has ended.
  task->cancel();
  const auto ended = run(task->join_for(std::chrono::seconds(60)));
  EXPECT_TRUE(ended);
  // Zero requests: the task does not contact the host at once when it starts, and being cancelled
  // does not set off a last refresh.
  EXPECT_EQ(host->request_count(), 0u);
  // The owner's group stops a second one with its shutdown.
  auto second = spawn_market_refresh(service, tasks);
  ASSERT_TRUE(second);
  // An empty result means that no task was left running when the shutdown ended.
  EXPECT_TRUE(run(tasks.shutdown(std::chrono::seconds(60))).empty());
  EXPECT_EQ(second->outcome(), mirbex::common::async::TaskOutcome::Cancelled);
  EXPECT_EQ(host->request_count(), 0u);
}

TEST_F(Market, BadRequestsAreRefusedAndWriteNothing) {
  MARKET_HOST_TEST();
  const auto v1 = package_bytes("writer", "1.0.0", "first");
  publish(40, {{"writer", "1.0.0", v1}});
  ASSERT_EQ(refresh().status, 200);
  // The digest is the right one, so the cases that send it are refused for their id or version
  // alone.
  const std::string digest = mirbex::package::sha256_hex(v1);
  // Each request has one fault. The oversized body is 5000 spaces before "{}", which is valid JSON
  // and fails on size alone; the upper-case digest has the right length and hex digits; "con" fits
  // the pattern of an id but is a reserved device name on Windows. An empty `error` or `reason`
  // means that it is not compared.
  const struct {
    const char* name;
    RequestBuilder request;
    int status;
    std::string error;   // the error text, when checked
    std::string reason;  // details.reason, when checked
  } cases[] = {
      {"oversized body",
       RequestBuilder("POST", "/api/market/catalog/reset-state").json(std::string(5000, ' ') + "{}"), 413,
       "Request body is too large.", ""},
      {"not JSON", RequestBuilder("POST", "/api/market/catalog/reset-state").body("confirm"), 415,
       "Unsupported media type.", ""},
      {"missing confirmation", RequestBuilder("POST", "/api/market/catalog/reset-state").json("{}"), 400,
       "Invalid JSON request body.", ""},
      {"confirm as text",
       RequestBuilder("POST", "/api/market/installs/assistant/writer/keep").json(R"({"confirm":"true"})"),
       400, "Invalid JSON request body.", ""},
      {"confirm false",
       RequestBuilder("POST", "/api/market/holds/c1/acknowledge").json(R"({"confirm":false})"), 400,
       "'confirm' must be true", ""},
      {"no digest",
       RequestBuilder("POST", "/api/market/installs/assistant/writer")
           .json(R"({"expected_version":"1.0.0"})"),
       400, "Invalid JSON request body.", ""},
      {"upper-case digest",
       RequestBuilder("POST", "/api/market/installs/assistant/writer")
           .json(R"({"expected_version":"1.0.0","expected_sha256":")" + std::string(64, 'A') + R"("})"),
       400, "Invalid expected version or digest", ""},
      {"malformed item id",
       RequestBuilder("POST", "/api/market/installs/assistant/Writer_1")
           .json(R"({"expected_version":"1.0.0","expected_sha256":")" + digest + R"("})"),
       400, "Invalid marketplace item id", ""},
      {"device name", RequestBuilder("POST", "/api/market/installs/assistant/con/inspect").json("{}"), 400,
       "Invalid marketplace item id", ""},
      {"unknown item",
       RequestBuilder("POST", "/api/market/installs/assistant/reader")
           .json(R"({"expected_version":"1.0.0","expected_sha256":")" + digest + R"("})"),
       409, "", "entry_not_found"},
      {"another version",
       RequestBuilder("POST", "/api/market/installs/assistant/writer")
           .json(R"({"expected_version":"1.0.1","expected_sha256":")" + digest + R"("})"),
       409, "", "entry_changed"},
      {"keep what is not installed",
       RequestBuilder("POST", "/api/market/installs/assistant/writer/keep").json(R"({"confirm":true})"), 404,
       "marketplace install not found", ""},
      {"kind in capitals", RequestBuilder("GET", "/api/market/catalog/entries?kind=Skill"), 400,
       "kind must be 'assistant' or 'skill'", ""},
      {"reset a valid state",
       RequestBuilder("POST", "/api/market/catalog/reset-state").json(R"({"confirm":true})"), 409, "",
       "state_not_invalid"},
  };
  for (const auto& c : cases) {
    auto reply = c.request.send(port);
    // An EXPECT, so that one wrong answer does not hide the results of the cases after it.
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body_of(reply)["error"], c.error) << c.name;
    }
    if (!c.reason.empty()) {
      EXPECT_EQ(reason_of(reply), c.reason) << c.name;
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM market_installs"), 0);
  // None of the refusals may come after a download: the host was not asked for the package once.
  EXPECT_EQ(host->requests_for("/p/writer-1.0.0.zip"), 0u);
  // The one row is the catalog stored by the refresh above; the refused reset has not removed it.
  EXPECT_EQ(count("SELECT count(*) FROM market_catalog_state"), 1);
}

}  // namespace
