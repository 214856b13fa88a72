// prepare-managed-resources in-process: the bundle's stages in order, its
// summary and detail lines, the Python work folder beside the bundle, and
// the failures that end a run. Node.js comes from a bundle of shell-script
// stand-ins, the Python files from a loopback mirror with digests of the
// test's own archives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bundle_mirrors.hpp"
#include "commands/cmd_prepare_managed_resources.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/small_disk.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/runtime/managed_resources.hpp"

namespace mirbex::app {
namespace {

namespace fs = std::filesystem;
namespace py = runtime::python_runtime;
namespace mr = runtime::managed_resources;
using common::testing::run_to_end;
using common::testing::TempDir;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;
using http::testing::ScriptedServer;

using testing::bundle_mirrors::pack;
using testing::bundle_mirrors::read_file;
using testing::bundle_mirrors::write_file;

struct Mirror {
  std::map<std::string, std::string> files;
  ScriptedServer server{[this](const RecordedRequest& req, ScriptedConnection& conn) {
    const auto it = files.find(req.target);
    const std::string body = it == files.end() ? "not here" : it->second;
    conn.send(std::string("HTTP/1.1 ") + (it == files.end() ? "404" : "200") + " X\r\ncontent-length: " +
              std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
  }};
};

struct Output {
  std::string out;
  std::string err;
  BundleOutput sink() {
    return BundleOutput{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

// A bundle root holding stand-in node, npm and npx, the runtime the stages
// take in bundled mode; a Python mirror serving an interpreter archive, the
// PyYAML source and four wheels.
struct BundleFixture {
  BundleFixture() {
    env.set("XDG_CACHE_HOME", (tmp.path / "cache").string());
    env.set("HOME", tmp.path.string());
    env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", (tmp.path / "shipped").string());
    const auto node = tmp.path / "shipped" / "node" / "node-v24.11.0-linux-x64" / "bin";
    write_file(node / "node", "#!/bin/sh\necho v24.11.0\n", fs::perms(0755));
    write_file(node / "npm", "#!/bin/sh\necho 11.6.1\n", fs::perms(0755));
    write_file(node / "npx", "#!/bin/sh\necho 11.6.1\n", fs::perms(0755));
    mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);

    const auto src = tmp.path / "src";
    write_file(src / "runtime" / "python" / "bin" / "python3", "#!/bin/sh\n", fs::perms(0755));
    write_file(src / "runtime" / "python" / "lib" / "python3.12" / "os.py", "#");
    write_file(src / "sdist" / "PyYAML-6.0.3" / "lib" / "yaml" / "__init__.py", "# yaml");
    sources.platform_key = "linux-x64";
    sources.runtime = py::platform_spec("linux-x64");
    serve(*sources.runtime, pack(src / "runtime", false));
    sources.pyyaml = serve_file("pyyaml", "6.0.3", "/files/pyyaml-6.0.3.tar.gz", pack(src / "sdist", false));
    for (const std::string name : {"pypdf", "reportlab", "charset_normalizer", "pillow"}) {
      write_file(src / name / (name + "-1.0.dist-info") / "METADATA", name);
      write_file(src / name / name / "__init__.py", "");
      auto wheel = serve_file(name, "1.0", "/files/" + name + ".whl", pack(src / name, true));
      if (name == "pillow") {
        sources.platform_wheel = wheel;
      } else {
        sources.wheels.push_back(wheel);
      }
    }
    env.set("MIRBEX_PYTHON_MIRROR_BASE", mirror.server.url("/m/"));
  }
  ~BundleFixture() { mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download); }

  void serve(py::PythonPlatformSpec& spec, const std::string& archive) {
    spec.sha256 = common::sha256_hex(archive);
    mirror.files["/m/releases/download/20260901/" + spec.archive_name()] = archive;
  }
  py::WheelSpec serve_file(std::string name, std::string version, const std::string& path,
                           const std::string& body) {
    mirror.files[path] = body;
    return py::WheelSpec{std::move(name), std::move(version), mirror.server.url(path),
                         common::sha256_hex(body)};
  }

  std::expected<int, CliBoundaryError> run(const fs::path& bundle, Output& output) {
    return run_to_end(
        run_prepare_managed_resources(PrepareManagedResourcesArgs{bundle}, sources, output.sink()));
  }

  // A run that ends in the ACP stage: no summary, the stage's detail line.
  Output run_failing_at_the_tools(const fs::path& bundle) {
    Output output;
    auto done = run(bundle, output);
    EXPECT_FALSE(done.has_value()) << output.out;
    if (!done.has_value()) {
      EXPECT_EQ(
          done.error().stderr_line(),
          "CLI_PREPARE_MANAGED_RESOURCES_FAILED subcommand=prepare-managed-resources stage=acp.prepare: "
          "failed to prepare managed resources");
    }
    EXPECT_EQ(output.out, "");
    EXPECT_TRUE(output.err.starts_with("prepare-managed-resources stage=acp.prepare detail: ")) << output.err;
    return output;
  }

  TempDir tmp{"mirbex-bundle"};
  common::testing::ScopedEnv env;
  Mirror mirror;
  PythonBundleSources sources;
};

TEST(PrepareResources, ThePythonWorkFolderIsNamedAfterTheBundle) {
  struct Case {
    fs::path bundle;
    fs::path work;
  };
  const Case cases[] = {
      {"/out/resources", "/out/resources-python-staging"},
      {"rel/res", "rel/res-python-staging"},
      {"res", "res-python-staging"},
      {"/out/..", "/out/../mr-python-staging"},
      {"/", "/mr-python-staging"},
      {"/out/\xff\xfe", "/out/mr-python-staging"},
  };
  for (const auto& c : cases) EXPECT_EQ(args_data_dir_staging(c.bundle), c.work) << c.bundle;
}

// Node.js and Python land in the bundle; the ACP stage then fails (the
// stand-in npm installs nothing): nothing claims the bundle was prepared,
// the failure's detail line is all that is printed, the tool's staging
// folder is gone and the Python work folder was removed.
TEST(PrepareResources, StagesRunInOrderAndAnAcpFailurePrintsNoSummary) {
  BundleFixture f;
  const auto bundle = f.tmp.path / "out" / "resources";
  const Output output = f.run_failing_at_the_tools(bundle);
  EXPECT_EQ(std::count(output.err.begin(), output.err.end(), '\n'), 1) << output.err;
  EXPECT_EQ(read_file(bundle / "node" / "node-v24.11.0-linux-x64" / "bin" / "node"),
            "#!/bin/sh\necho v24.11.0\n");
  EXPECT_TRUE(fs::is_regular_file(bundle / "python" / "bin" / "python3"));
  EXPECT_TRUE(fs::is_regular_file(bundle / "python" / "lib" / "python3.12" / "site-packages" / "yaml" /
                                  "__init__.py"));
  for (const char* wheel : {"pypdf", "reportlab", "charset_normalizer", "pillow"})
    EXPECT_TRUE(fs::is_directory(bundle / "python" / "lib" / "python3.12" / "site-packages" /
                                 (std::string(wheel) + "-1.0.dist-info")))
        << wheel;
  EXPECT_FALSE(fs::exists(f.tmp.path / "out" / "resources-python-staging"));
  // The tools' staging folders are gone, and their parent with them.
  EXPECT_FALSE(fs::exists(bundle / ".staging"));
  EXPECT_FALSE(fs::exists(bundle / "acp" / "codex-acp" / "2.1.1" / "linux-x64"));
}

// The real npm against a registry whose certificate it does not trust (the
// test's own CA, which Node.js was never given): the run prints no summary,
// its detail line shows npm's cause (the certificate code of the fetch that
// failed), and the log npm names is there to be read after the run, outside
// the bundle.
TEST(PrepareResources, AnNpmFailureShowsItsCauseAndKeepsTheLogItNames) {
  if (!common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR))
    GTEST_SKIP() << common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR);
  BundleFixture f;
  f.env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", MIRBEX_NODE_FIXTURE_DIR);
  ScriptedServer registry{[](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 404 X\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  }};
  http::testing::TestCa ca(f.tmp.path / "ca");
  http::testing::TlsFront front(ca, registry.port());
  f.env.set("npm_config_registry", front.base() + "/");
  f.env.set("NODE_EXTRA_CA_CERTS", std::nullopt);
  const auto bundle = f.tmp.path / "out" / "resources";
  const Output output = f.run_failing_at_the_tools(bundle);
  const std::string& err = output.err;
  // The fetch that failed comes first, with npm's code for the certificate
  // it does not trust.
  const std::string fetch =
      "detail: install managed ACP local artifact failed with exit code Some(1): npm http "
      "fetch GET " +
      front.base() + "/";
  ASSERT_NE(err.find(fetch), std::string::npos) << err;
  const auto cause = err.find(" attempt 1 failed with ");
  ASSERT_NE(cause, std::string::npos) << err;
  const auto code_at = cause + std::string_view(" attempt 1 failed with ").size();
  const std::string code = err.substr(code_at, err.find('\n', code_at) - code_at);
  const std::set<std::string> certificate_codes = {"SELF_SIGNED_CERT_IN_CHAIN", "DEPTH_ZERO_SELF_SIGNED_CERT",
                                                   "UNABLE_TO_VERIFY_LEAF_SIGNATURE",
                                                   "UNABLE_TO_GET_ISSUER_CERT_LOCALLY"};
  EXPECT_TRUE(certificate_codes.contains(code)) << code;
  // The log it names outlives the staging folder, beside the bundle.
  const std::string named = "A complete log of this run can be found in: ";
  const auto at = err.find(named);
  ASSERT_NE(at, std::string::npos) << err;
  const fs::path log =
      err.substr(at + named.size(), err.find_first_of(" \\\n\"", at + named.size()) - at - named.size());
  EXPECT_EQ(log.parent_path(), f.tmp.path / "out" / "resources-npm-logs") << err;
  EXPECT_TRUE(fs::is_regular_file(log)) << log;
  EXPECT_NE(read_file(log).find("verbose cli"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(bundle / ".staging"));
  EXPECT_FALSE(fs::exists(bundle / "acp" / "codex-acp" / "2.1.1" / "linux-x64"));
}

// A symbolic link inside the bundle, where the command writes (a folder on
// the way to a target, or a target itself), is removed as a link: the folder
// it points to keeps every file, and the run goes as it would without it.
TEST(PrepareResources, LinksInsideTheBundleAreRemovedNeverFollowed) {
  struct Case {
    const char* link;                  // below the bundle
    std::vector<const char*> victims;  // files below the folder it points to
  };
  const Case cases[] = {
      {"node", {"node-v24.11.0-linux-x64/bin/node", "keep"}},
      {"node/node-v24.11.0-linux-x64", {"bin/node", "keep"}},
      {"python", {"bin/python3", "keep"}},
      {"acp", {"codex-acp/2.1.1/linux-x64/package.json", "keep"}},
      {"acp/codex-acp/2.1.1", {"linux-x64/package.json"}},
      {".staging", {"keep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    BundleFixture f;
    const auto bundle = f.tmp.path / "out" / "resources";
    const auto victim = f.tmp.path / "victim";
    for (const char* file : c.victims) write_file(victim / file, "the user's");
    fs::create_directories((bundle / c.link).parent_path());
    fs::create_directory_symlink(victim, bundle / c.link);
    Output output;
    auto done = f.run(bundle, output);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().fields, (ReportFields{{"stage", "acp.prepare"}})) << output.err;
    for (const char* file : c.victims) EXPECT_EQ(read_file(victim / file), "the user's") << file;
    EXPECT_FALSE(fs::is_symlink(bundle / c.link));
    EXPECT_EQ(read_file(bundle / "node" / "node-v24.11.0-linux-x64" / "bin" / "node"),
              "#!/bin/sh\necho v24.11.0\n");
    EXPECT_TRUE(fs::is_regular_file(bundle / "python" / "bin" / "python3"));
    // The tools' staging folder was the run's own, and went once empty.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle / ".staging")));
  }
}

// The Python work folder beside the bundle is treated as the bundle is: a
// link in its place, in the place of its Python root, or of a package
// folder it would fill, is removed as a link; the folder it pointed to keeps
// what it held, and the bundle gets the run's own Python.
TEST(PrepareResources, LinksInThePythonWorkFolderAreRemovedNeverFollowed) {
  struct Case {
    const char* link;                                          // below the bundle's parent
    std::vector<std::pair<const char*, const char*>> victims;  // files below the folder it points to
    bool ready;  // the work folder holds a complete runtime, so the run reuses it
  };
  const Case cases[] = {
      {"resources-python-staging", {{"python/bin/python3", "the user's"}, {"keep", "the user's"}}, false},
      {"resources-python-staging/python", {{"bin/python3", "the user's"}, {"keep", "the user's"}}, false},
      {"resources-python-staging/python/lib/python3.12/site-packages/yaml",
       {{"__init__.py", "the user's"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    BundleFixture f;
    const auto bundle = f.tmp.path / "out" / "resources";
    const auto work = f.tmp.path / "out" / "resources-python-staging";
    const auto victim = f.tmp.path / "victim";
    for (const auto& [file, text] : c.victims) write_file(victim / file, text);
    if (c.ready) {
      write_file(work / "python" / "bin" / "python3", "#!/bin/sh\n", fs::perms(0755));
      write_file(work / ".python-version", f.sources.runtime->marker_text());
    }
    fs::create_directories((f.tmp.path / "out" / c.link).parent_path());
    fs::create_directory_symlink(victim, f.tmp.path / "out" / c.link);
    Output output;
    auto done = f.run(bundle, output);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().fields, (ReportFields{{"stage", "acp.prepare"}})) << output.err;
    for (const auto& [file, text] : c.victims) EXPECT_EQ(read_file(victim / file), text) << file;
    std::vector<std::string> victim_entries;
    for (const auto& entry : fs::recursive_directory_iterator(victim))
      if (entry.is_regular_file()) victim_entries.push_back(entry.path().lexically_relative(victim).string());
    EXPECT_EQ(victim_entries.size(), c.victims.size());
    EXPECT_FALSE(fs::exists(work)) << "the work folder goes once exported";
    EXPECT_TRUE(fs::is_regular_file(bundle / "python" / "bin" / "python3"));
    EXPECT_FALSE(fs::is_symlink(bundle / "python" / "lib" / "python3.12" / "site-packages" / "yaml"));
    EXPECT_EQ(read_file(bundle / "python" / "lib" / "python3.12" / "site-packages" / "yaml" / "__init__.py"),
              "# yaml");
  }
}

// Failures before the summary: each ends the run at its stage, with its
// detail line where it has one, and later stages never run.
TEST(PrepareResources, EarlyFailuresNameTheirStage) {
  struct Case {
    const char* name;
    const char* stage;
    std::string detail_part;  // empty: no detail line
  };
  const Case cases[] = {
      {"a file in the bundle's place", "output.create", ""},
      {"wrong runtime digest", "python.prepare", "Python archive checksum mismatch: expected "},
      {"missing sdist", "python.packages", "failed to download Python: "},
      {"sdist of two folders", "python.packages",
       "failed to extract Python: sdist should unpack to exactly one directory, found 2 in "},
      {"wheel digest", "python.wheels", "Python archive checksum mismatch"},
      {"unsupported platform", "python.prepare", "no bundled Python for platform `plan9-mips`"},
      {"no pillow for the key", "python.wheels", "no bundled Python for platform `linux-x64`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture f;
    auto bundle = f.tmp.path / "bundle";
    const std::string name = c.name;
    if (name == "a file in the bundle's place") {
      write_file(f.tmp.path / "file", "x");
      bundle = f.tmp.path / "file" / "bundle";
    } else if (name == "wrong runtime digest") {
      f.sources.runtime->sha256 = std::string(64, 'c');
    } else if (name == "missing sdist") {
      f.sources.pyyaml.url = f.mirror.server.url("/files/gone.tar.gz");
    } else if (name == "sdist of two folders") {
      const auto two = f.tmp.path / "two-folders";
      write_file(two / "PyYAML-6.0.3" / "lib" / "yaml" / "__init__.py", "# yaml");
      write_file(two / "PyYAML-extra" / "x", "");
      f.sources.pyyaml = f.serve_file("pyyaml", "6.0.3", "/files/two.tar.gz", pack(two, false));
    } else if (name == "wheel digest") {
      f.sources.wheels[1].sha256 = std::string(64, 'd');
    } else if (name == "unsupported platform") {
      f.sources.platform_key = "plan9-mips";
      f.sources.runtime.reset();
    } else {
      f.sources.platform_wheel.reset();
    }
    Output output;
    auto done = f.run(bundle, output);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().stderr_line(), std::string("CLI_PREPARE_MANAGED_RESOURCES_FAILED "
                                                      "subcommand=prepare-managed-resources stage=") +
                                              c.stage + ": failed to prepare managed resources");
    EXPECT_EQ(output.out, "");
    if (c.detail_part.empty()) {
      EXPECT_EQ(output.err, "");
    } else {
      EXPECT_TRUE(
          output.err.starts_with(std::string("prepare-managed-resources stage=") + c.stage + " detail: "))
          << output.err;
      EXPECT_NE(output.err.find(c.detail_part), std::string::npos) << output.err;
    }
    EXPECT_FALSE(fs::exists(bundle / "python"));
    // Nothing of the run's Python stays: no empty work folder, and a
    // package refused takes the unpacked runtime with it.
    EXPECT_FALSE(fs::exists(args_data_dir_staging(bundle)));
  }
}

// A disk that fills while Node.js is copied into the bundle fails the stage
// node.export with the system's words and leaves no half-copied Node.js in
// the bundle.
TEST(PrepareResources, AFullDiskDuringTheNodeCopyLeavesNoHalfTree) {
  BundleFixture f;
  testing::bundle_mirrors::random_files(f.tmp.path / "shipped" / "node" / "node-v24.11.0-linux-x64", "lib", 8,
                                        64 * 1024);
  const auto disk_folder = f.tmp.path / "small";
  const common::testing::SmallDisk disk(disk_folder, 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const auto bundle = disk_folder / "bundle";
  Output output;
  auto done = f.run(bundle, output);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().fields, (ReportFields{{"stage", "node.export"}}));
  EXPECT_TRUE(
      output.err.starts_with("prepare-managed-resources stage=node.export detail: No space left on device"))
      << output.err;
  EXPECT_TRUE(fs::is_directory(bundle));
  EXPECT_FALSE(fs::exists(bundle / "node" / "node-v24.11.0-linux-x64"));
  EXPECT_EQ(f.mirror.server.request_count(), 0u);
}

// Without a bundled Node.js nothing is written, and the bundle folder the
// run made goes again.
TEST(PrepareResources, ANodeRuntimeThatCannotBeHadStopsTheRun) {
  BundleFixture f;
  fs::remove_all(f.tmp.path / "shipped" / "node");
  Output output;
  const auto bundle = f.tmp.path / "bundle";
  auto done = f.run(bundle, output);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().fields, (ReportFields{{"stage", "node.prepare"}}));
  EXPECT_TRUE(output.err.starts_with("prepare-managed-resources stage=node.prepare detail: ")) << output.err;
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(f.mirror.server.request_count(), 0u);
  // A bundle folder that was there before the run stays, empty as it was.
  fs::create_directories(bundle);
  auto again = f.run(bundle, output);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(fs::is_directory(bundle));
  EXPECT_TRUE(fs::is_empty(bundle));
}

}  // namespace
}  // namespace mirbex::app
