/*
 * Runs an extension registry and its HTTP server inside the test process and sends them requests
 * as a client would. A test writes its extension folders under the scan path first, then calls
 * serve(), which loads them, binds a port and stores its number; the request helpers use that
 * number, so they need serve() to have succeeded. Replies go through the JSON helpers, while
 * published events are read from the bus. Teardown stops the server before it closes the
 * registry's state store.
 */
#pragma once
// The extension and hub routes of a registry over real extension folders,
// served on a loopback port behind the authentication layer in local mode:
// a request without "x-mirbex-client" is a trusted caller, one with it a
// browser caller. Events go to a recording bus.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "ext_fixture.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/extension/hub_routes.hpp"
#include "mirbex/extension/routes.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"

namespace mirbex::extension::testing {

using http::testing::Reply;

struct ServedExtensions {
  common::testing::TempDir tmp;
  // Members are destroyed in reverse order of declaration, so the server and the registry go
  // before the runtime whose executor they were given, and the temporary folder goes last.
  common::async::Runtime runtime{2};
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::filesystem::path scan = tmp.path / "extensions";
  std::optional<ExtensionRegistry> registry;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;

  // Each step is guarded because a test may not have called serve(), or an assertion there may
  // have returned before the server was set.
  ~ServedExtensions() {
    if (server) runtime.block_on(server->shutdown());
    if (registry) runtime.block_on(settle(*registry));
  }

  static boost::asio::awaitable<void> settle(ExtensionRegistry registry) {
    auto store = registry.state_store();
    co_await store.shutdown();
  }

  // Loads the scan folder and serves both route groups.
  void serve() {
    std::filesystem::create_directories(scan);
    registry.emplace(ExtensionStateStore(tmp.path / "extension-states.json", runtime.executor(),
                                         std::chrono::milliseconds(20)),
                     bus, "0.1.0");
    auto loaded =
        runtime.block_on(registry->initialize_with_scan_paths({{scan.string(), ExtensionSource::Local}}));
    // A failed ASSERT returns from serve() alone; the test body goes on with a null server and
    // port 0 unless it checks for the failure.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    auto router = std::make_shared<http::Router>();
    auto auth = [] { return auth::auth_layer(auth::AuthState{nullptr, nullptr, true}); };
    extension_routes(router->group(ExtensionRouterState{*registry}).layer(auth()));
    HubIndexManager index(scan, *registry);
    // The installer has to be built while the index still holds its value, because the next line
    // moves the index into the router state.
    HubInstaller installer(index, *registry, bus);
    hub_routes(router->group(HubRouterState{std::move(index), std::move(installer)}).layer(auth()));
    router->layer(http::error_envelope_layer());
    auto bound = http::Server::bind(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }

  Reply get(const std::string& target, bool browser = false) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (browser) headers.emplace_back("x-mirbex-client", "webui");
    return http::testing::send_request(port, "GET", target, {}, headers);
  }
  Reply post(const std::string& target, const std::string& body,
             std::string content_type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty content type sends the body with no Content-Type header at all.
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    return http::testing::send_request(port, "POST", target, body, headers);
  }
  // The `data` of a 200 success reply.
  Json data_of(const Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = common::json::parse(reply.body);
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    if (!parsed) return Json();
    EXPECT_EQ((*parsed)["success"], true) << reply.body;
    return parsed->contains("data") ? (*parsed)["data"] : Json();
  }
  Json body_of(const Reply& reply) {
    auto parsed = common::json::parse(reply.body);
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    return parsed ? *parsed : Json();
  }
  // The events published so far, as "name {data}", and forgets them.
  std::vector<std::string> events(std::string_view only = {}) {
    std::vector<std::string> out;
    for (auto& m : bus->messages()) {
      // The filter drops other names from the result, but the clear below empties the whole bus:
      // after events a and b, events("a") returns a and loses b too.
      if (!only.empty() && m.name != only) continue;
      out.push_back(m.name + " " + common::json::to_text(m.data));
    }
    bus->clear();
    return out;
  }
};

}  // namespace mirbex::extension::testing
