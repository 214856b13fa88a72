// The road of a packaged build: prepare-managed-resources writes the bundle
// (Node.js from the bundled runtime, Python from a loopback mirror with the
// test's own digests, both bridge tools by `npm ci` of the kept lockfiles
// against a loopback registry of the locked tarballs), then the real server
// starts in bundled mode on that bundle alone, inside a network namespace
// that has only the loopback: a conversation with the built-in Claude entry
// takes its bridge tool from the bundle, runs it on the bundle's Node.js
// and streams its answer from the loopback stand-in for its model service.
// Skipped with a reason when the Node.js fixture, a locked tarball in the
// npm cache or the namespace is missing.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bundle_mirrors.hpp"
#include "conversation_e2e.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "standin_llm.hpp"

namespace bundled_server_tests {

using namespace mirbex::app::testing::e2e;
using namespace mirbex::app::testing::bundle_mirrors;
using mirbex::Json;
namespace common = mirbex::common;
namespace py = mirbex::runtime::python_runtime;
namespace mr = mirbex::runtime::managed_resources;
namespace acp = mirbex::runtime::acp_tool_runtime;

// The npm registry of both kept lockfiles; why it cannot be served here,
// if it cannot.
std::optional<std::string> serve_lockfiles(Mirrors& mirrors) {
  for (const char* tool : {"claude-agent-acp", "codex-acp"}) {
    if (const auto missing = mirrors.add_lockfile(kept_lockfile(MIRBEX_SOURCE_DIR, tool), npm_cacache()))
      return "the npm cache " + npm_cacache().string() + " lacks the locked " + *missing +
             " (scripts/install_acp_agents.sh fills it)";
  }
  return std::nullopt;
}

// Small Python files of the test's own on the mirror, with their digests.
void serve_python(Mirrors& mirrors, const fs::path& src) {
  auto& sources = mirrors.python;
  write_file(src / "runtime" / "python" / "bin" / "python3", "#!/bin/sh\n", fs::perms(0755));
  write_file(src / "runtime" / "python" / "lib" / "python3.12" / "os.py", "#");
  write_file(src / "sdist" / "PyYAML-6.0.3" / "lib" / "yaml" / "__init__.py", "# yaml");
  sources.platform_key = "linux-x64";
  sources.runtime = py::platform_spec("linux-x64");
  const std::string runtime = pack(src / "runtime", false);
  sources.runtime->sha256 = common::sha256_hex(runtime);
  mirrors.files["/m/releases/download/20260901/" + sources.runtime->archive_name()] = runtime;
  auto serve = [&](const std::string& name, const std::string& version, const std::string& path,
                   const std::string& body) {
    mirrors.files[path] = body;
    return py::WheelSpec{name, version, mirrors.server.url(path), common::sha256_hex(body)};
  };
  sources.pyyaml = serve("pyyaml", "6.0.3", "/files/pyyaml-6.0.3.tar.gz", pack(src / "sdist", false));
  for (const std::string name : {"pypdf", "reportlab", "charset_normalizer", "pillow"}) {
    write_file(src / name / (name + "-1.0.dist-info") / "METADATA", name);
    write_file(src / name / name / "__init__.py", "");
    auto wheel = serve(name, "1.0", "/files/" + name + ".whl", pack(src / name, true));
    if (name == "pillow") {
      sources.platform_wheel = wheel;
    } else {
      sources.wheels.push_back(wheel);
    }
  }
}

TEST(BundledServer, StartsOnWhatPrepareManagedResourcesWroteAndRunsTheBuiltInClaudeFromIt) {
  if (!common::testing::in_private_network()) {
    if (!common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR))
      GTEST_SKIP() << common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR);
    Mirrors probe;
    if (const auto why = serve_lockfiles(probe)) GTEST_SKIP() << *why;
    if (!common::testing::private_network_available())
      GTEST_SKIP() << "needs a user and network namespace of its own (unshare -rn, ip)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_EQ(
        common::testing::rerun_in_private_network(std::string(info->test_suite_name()) + "." + info->name()),
        0)
        << "the run in the private network";
    return;
  }
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp{"mirbex-bundled-server"};
  const fs::path bundle = tmp.path / "out" / "resources";

  // The bundle, as packaging makes it.
  {
    Mirrors mirrors;
    ASSERT_EQ(serve_lockfiles(mirrors), std::nullopt);
    serve_python(mirrors, tmp.path / "src");
    common::testing::ScopedEnv env;
    env.set("XDG_CACHE_HOME", (tmp.path / "prepare-cache").string());
    env.set("HOME", (tmp.path / "prepare-home").string());
    env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", MIRBEX_NODE_FIXTURE_DIR);
    env.set("MIRBEX_PYTHON_MIRROR_BASE", mirrors.server.url("/m/"));
    env.set("npm_config_registry", mirrors.server.url("/"));
    mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
    std::string out;
    std::string err;
    mirbex::app::BundleOutput output{[&](std::string_view t) { out += t; },
                                     [&](std::string_view t) { err += t; }};
    auto done = common::testing::run_to_end(mirbex::app::run_prepare_managed_resources(
        mirbex::app::PrepareManagedResourcesArgs{bundle}, mirrors.python, output));
    mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download);
    ASSERT_TRUE(done.has_value()) << done.error().stderr_line() << "\n" << err;
    ASSERT_EQ(*done, 0);
    for (const auto tool : acp::kManagedAcpTools)
      EXPECT_NE(out.find(std::string("  ") + std::string(acp::tool_id(tool)) + " -> " +
                         acp::bundle_tool_root(bundle, tool, acp::platform_spec()).string() + "\n"),
                std::string::npos)
          << out;
  }

  // The server on the bundle alone: a home, caches and a data folder of its
  // own; the Claude CLI the entry asks for is the one its bridge tool brings.
  mirbex::ai_agent::testing::StandinLlm llm{(tmp.path / "unused").string()};
  const fs::path bin = tmp.path / "bin";
  fs::create_directories(bin);
  fs::create_directories(tmp.path / "home");
  const auto claude_root =
      acp::bundle_tool_root(bundle, acp::ManagedAcpTool::ClaudeAcp, acp::platform_spec());
  fs::create_symlink(
      acp::platform_binary_path(acp::ManagedAcpTool::ClaudeAcp, claude_root, acp::platform_spec()),
      bin / "claude");
  const char* path = std::getenv("PATH");
  CoreServer server{
      tmp.path / "server",
      {"HOME=" + (tmp.path / "home").string(), "XDG_CACHE_HOME=" + (tmp.path / "server-cache").string(),
       "MIRBEX_BUNDLED_MANAGED_RESOURCES=" + bundle.string(),
       "PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"), "SHELL=/bin/sh",
       "npm_config_registry", "ANTHROPIC_BASE_URL=" + llm.base_url(), "ANTHROPIC_API_KEY=standin-key",
       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
       // The namespace maps the test's user to root, where the
       // CLI runs only when told it is in a sandbox.
       "IS_SANDBOX=1", "CLAUDE_CODE_MAX_RETRIES=0"},
      {"--managed-resources-mode", "bundled"}};
  ASSERT_NO_FATAL_FAILURE(server.start());
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());
  const auto id = server.create_conversation(
      Json{{"type", "acp"}, {"name", "bundled"}, {"extra", {{"backend", "claude"}}}}.dump());
  ASSERT_FALSE(id.empty());
  const auto sent = server.send_message(id, Json{{"content", "[[stream]] say hello"}}.dump());
  ASSERT_EQ(sent.status, 202) << sent.body;
  auto done = events.wait_for("turn.completed", id, 180s);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  EXPECT_NE(streamed_text(events, id).find("hello from the stand-in"), std::string::npos)
      << streamed_text(events, id);
  const auto log = mirbex::app::testing::backend_log_text(server.data() / "logs");
  EXPECT_NE(log.find("managed ACP tool activated from local resources"), std::string::npos);
  server.stop();
}

}  // namespace bundled_server_tests
