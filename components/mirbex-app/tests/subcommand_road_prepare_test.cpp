// prepare-managed-resources as packaging runs it. On the real executable,
// against a loopback mirror: the build's own pinned digests decide, so a
// file the build pins nothing for is refused before any request, and one it
// pins but the mirror serves otherwise is a checksum mismatch. Then, with the
// test's own digests, the Python root an earlier run left (and the bundle it
// exported) outlive a wrong digest, a 404, a body the mirror holds open and
// a run killed in the middle of its download; the next run replaces them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bundle_mirrors.hpp"
#include "child_process.hpp"
#include "commands/cmd_prepare_managed_resources.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/runtime/http_client.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/python_runtime.hpp"
#include "node_publisher.hpp"

namespace subcommand_road_prepare_tests {

namespace fs = std::filesystem;
namespace py = mirbex::runtime::python_runtime;
namespace mr = mirbex::runtime::managed_resources;
using mirbex::app::testing::Child;
using mirbex::app::testing::bundle_mirrors::pack;
using mirbex::app::testing::bundle_mirrors::read_file;
using mirbex::app::testing::bundle_mirrors::tools_npm;
using mirbex::app::testing::bundle_mirrors::write_file;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::ScriptedConnection;
using mirbex::http::testing::ScriptedServer;
using namespace std::chrono_literals;

constexpr const char* kChildMark = "MIRBEX_PREPARE_ROAD_CHILD";

// What an earlier release left: its marker names another build.
constexpr const char* kOldMarker = "3.12.13+20260101-x86_64-unknown-linux-gnu";

// A mirror of fixed files by path. A file may be held: its head and the
// first half of its body go out, then the rest waits until release() (or,
// with `until_peer_goes`, until the client closes the connection).
class HoldingMirror {
 public:
  std::map<std::string, std::string> files;
  std::string held_path;
  bool until_peer_goes = false;
  // A file whose request is taken and never answered.
  std::string silent_path;

  std::string url(const std::string& path = "") const { return server_.url(path); }
  std::size_t request_count() const { return server_.request_count(); }
  // Waits until the `count`th held body has stopped half-way (the count
  // of the run's own: an earlier run's hold says nothing of a later one).
  bool wait_held(int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return held_ >= count; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  ~HoldingMirror() { release(); }

 private:
  void answer(const RecordedRequest& req, ScriptedConnection& conn) {
    if (!silent_path.empty() && req.target == silent_path) {
      conn.wait_peer_closed(60s);
      return;
    }
    const auto it = files.find(req.target);
    if (it == files.end()) {
      conn.send("HTTP/1.1 404 Not Found\r\ncontent-length: 8\r\nconnection: close\r\n\r\nnot here");
      return;
    }
    const std::string& body = it->second;
    if (!conn.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                   "\r\nconnection: close\r\n\r\n"))
      return;
    if (req.target != held_path) {
      conn.send(body);
      return;
    }
    const auto half = body.size() / 2;
    if (!conn.send(std::string_view(body).substr(0, half))) return;
    {
      std::lock_guard lock(mu_);
      ++held_;
    }
    cv_.notify_all();
    if (until_peer_goes) {
      conn.wait_peer_closed(60s);
      return;
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return released_; });
    lock.unlock();
    conn.send(std::string_view(body).substr(half));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  ScriptedServer server_{[this](const RecordedRequest& req, ScriptedConnection& conn) { answer(req, conn); }};
};

// What a program prints on its standard output, run with no arguments.
std::string output_of(const fs::path& program) {
  Child child({}, {}, {}, program.string());
  std::string out = child.read_all_stdout();
  return child.wait_exit(60s) == 0 ? out : "<failed>";
}

// The shipped Node.js stand-in, a runtime archive whose interpreter says
// "new", a Python work folder and a bundle that an earlier run left (with an
// interpreter that says "old"), and the sources with the test's digests.
struct Road {
  Road() {
    const auto node = root / "shipped" / "node" / "node-v24.11.0-linux-x64" / "bin";
    write_file(node / "node", "#!/bin/sh\necho v24.11.0\n", fs::perms(0755));
    write_file(node / "npm", "#!/bin/sh\necho 11.6.1\n", fs::perms(0755));
    write_file(node / "npx", "#!/bin/sh\necho 11.6.1\n", fs::perms(0755));
    const auto src = root / "src";
    write_file(src / "runtime" / "python" / "bin" / "python3", "#!/bin/sh\necho new\n", fs::perms(0755));
    write_file(src / "runtime" / "python" / "lib" / "python3.12" / "os.py", "#");
    archive = pack(src / "runtime", false);
    write_file(src / "sdist" / "PyYAML-6.0.3" / "lib" / "yaml" / "__init__.py", "# yaml");
    sources.platform_key = "linux-x64";
    sources.runtime = py::platform_spec("linux-x64");
    sources.runtime->sha256 = mirbex::common::sha256_hex(archive);
    mirror.files[archive_path()] = archive;
    sources.pyyaml = serve("pyyaml", "/files/pyyaml-6.0.3.tar.gz", pack(src / "sdist", false));
    for (const std::string name : {"pypdf", "reportlab", "charset_normalizer", "pillow"}) {
      write_file(src / name / (name + "-1.0.dist-info") / "METADATA", name);
      write_file(src / name / name / "__init__.py", "");
      auto wheel = serve(name, "/files/" + name + ".whl", pack(src / name, true));
      if (name == "pillow") {
        sources.platform_wheel = wheel;
      } else {
        sources.wheels.push_back(wheel);
      }
    }
    // The earlier run's leftovers.
    for (const auto& python : {work / "python", bundle / "python"})
      write_file(python / "bin" / "python3", "#!/bin/sh\necho old\n", fs::perms(0755));
    write_file(work / ".python-version", std::string(kOldMarker) + "\n");
  }

  std::string archive_path() const {
    return "/m/releases/download/20260901/" + sources.runtime->archive_name();
  }
  py::WheelSpec serve(const std::string& name, const std::string& path, const std::string& body) {
    mirror.files[path] = body;
    return py::WheelSpec{name, "1.0", mirror.url(path), mirbex::common::sha256_hex(body)};
  }
  // The environment packaging runs the command in; the Python files'
  // publishers are where nothing listens unless given.
  std::vector<std::string> env(const std::string& python_publisher = "https://127.0.0.1:9") const {
    return {"HOME=" + (root / "home").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(),
            "MIRBEX_BUNDLED_MANAGED_RESOURCES=" + (root / "shipped").string(),
            "MIRBEX_PYTHON_MIRROR_BASE=" + mirror.url("/m/"),
            "MIRBEX_PYTHON_DIST_BASE=" + python_publisher,
            "MIRBEX_PYTHON_INDEX_BASE=" + python_publisher,
            "MIRBEX_PYTHON_FILES_BASE=" + python_publisher + "/files",
            "PATH=/usr/bin:/bin"};
  }

  // The leftovers of the earlier run, whole and working.
  void expect_old_root() const {
    EXPECT_EQ(output_of(work / "python" / "bin" / "python3"), "old\n");
    EXPECT_EQ(read_file(work / ".python-version"), std::string(kOldMarker) + "\n");
    EXPECT_EQ(output_of(bundle / "python" / "bin" / "python3"), "old\n");
    // (The runtime's archive streams into ".python-download", private, while
    // it comes; a killed run leaves it for the next run to replace.)
    for (const auto& entry : fs::directory_iterator(work))
      EXPECT_TRUE(entry.path().filename() == "python" || entry.path().filename() == ".python-version" ||
                  entry.path().filename() == ".python-download")
          << "left in the work folder: " << entry.path();
  }

  // One run in this process, in bundled mode with the road's environment.
  std::expected<int, mirbex::app::CliBoundaryError> run_here(std::string& out, std::string& err) {
    mirbex::common::testing::ScopedEnv scoped;
    for (const auto& entry : env()) {
      const auto eq = entry.find('=');
      scoped.set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
    mirbex::app::BundleOutput output{[&](std::string_view t) { out += t; },
                                     [&](std::string_view t) { err += t; }};
    auto done = mirbex::common::testing::run_to_end(mirbex::app::run_prepare_managed_resources(
        mirbex::app::PrepareManagedResourcesArgs{bundle}, sources, output));
    mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download);
    return done;
  }

  mirbex::common::testing::TempDir tmp{"mirbex-prepare-road"};
  fs::path root = tmp.path;
  fs::path bundle = root / "out" / "resources";
  fs::path work = root / "out" / "resources-python-staging";
  HoldingMirror mirror;
  std::string archive;
  mirbex::app::PythonBundleSources sources;
};

const std::string kReport =
    "CLI_PREPARE_MANAGED_RESOURCES_FAILED subcommand=prepare-managed-resources stage=python.prepare: failed "
    "to "
    "prepare managed resources\n";

// The real executable with the build's pinned digests: no pinned digest,
// the publisher's list is asked (here it cannot be reached) and nothing of
// the mirror; a pinned one that the mirror's file does not match, a
// checksum mismatch. Either way Node.js is already in the
// bundle, nothing of the earlier run is lost, and neither a database nor a
// log appears where it ran.
TEST(SubcommandRoadPrepare, TheRealExecutableHoldsToTheBuildsPinnedDigests) {
  Road road;
  const auto pinned = py::platform_spec("linux-x64")->sha256;
  Child child({"--managed-resources-mode", "bundled", "prepare-managed-resources", "--bundle-out",
               road.bundle.string()},
              road.env(), road.root);
  const std::string out = child.read_all_stdout();
  const std::string err = child.read_all_stderr();
  EXPECT_EQ(child.wait_exit(60s), 1) << err;
  EXPECT_EQ(out, "");
  const std::string detail =
      pinned.empty()
          ? "failed to download Python: error sending request for url (https://127.0.0.1:9/astral-sh/"
            "python-build-standalone/releases/download/20260901/SHA256SUMS): "
          : "Python archive checksum mismatch: expected " + pinned + ", got " +
                mirbex::common::sha256_hex(road.archive) + "\n";
  EXPECT_TRUE(err.starts_with("prepare-managed-resources stage=python.prepare detail: " + detail)) << err;
  EXPECT_TRUE(err.ends_with("\n" + kReport)) << err;
  EXPECT_EQ(road.mirror.request_count(), pinned.empty() ? 0u : 1u);
  EXPECT_EQ(read_file(road.bundle / "node" / "node-v24.11.0-linux-x64" / "bin" / "node"),
            "#!/bin/sh\necho v24.11.0\n");
  road.expect_old_root();
  // The runtime cache root is the default data folder's; the Node.js
  // runtime is taken there, and nothing else of a server's is made.
  EXPECT_TRUE(fs::is_regular_file(road.root / "data" / "runtime" / "node" / "node-v24.11.0-linux-x64" /
                                  "bin" / "node"));
  EXPECT_FALSE(fs::exists(road.root / "data" / "mirbex-backend.db"));
  EXPECT_FALSE(fs::exists(road.root / "data" / "logs"));
  EXPECT_FALSE(fs::exists(road.root / "data" / "data-key"));
}

using NodePublisher = mirbex::app::testing::StandInNodePublisher;

// The progress lines of long downloads ("prepare-managed-resources:
// downloading ...") taken out of `err` into `progress`.
std::string without_progress(const std::string& err, std::string* progress = nullptr) {
  std::string kept;
  for (std::size_t at = 0; at < err.size();) {
    auto end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    at = end;
    if (line.starts_with("prepare-managed-resources: downloading ")) {
      if (progress != nullptr) *progress += line;
    } else {
      kept += line;
    }
  }
  return kept;
}

// The real executable's run in mode download with Node.js from `publisher`
// (trusted through its CA) and the data folder `data`, which is to fail
// (exit 1): its standard output and error, the progress lines of its
// downloads taken out into `progress`.
std::pair<std::string, std::string> prepare_with(const Road& road, const NodePublisher& publisher,
                                                 const fs::path& data, std::vector<std::string> env,
                                                 std::string* progress = nullptr) {
  env.push_back("MIRBEX_NODE_DIST_BASE=" + publisher.front.base());
  env.push_back("SSL_CERT_FILE=" + publisher.ca.ca_file().string());
  Child child(
      {"prepare-managed-resources", "--bundle-out", road.bundle.string(), "--data-dir", data.string()}, env,
      road.root);
  std::string out = child.read_all_stdout();
  std::string err = child.read_all_stderr();
  EXPECT_EQ(child.wait_exit(120s), 1) << err;
  return {std::move(out), without_progress(err, progress)};
}

// In mode download the real executable takes Node.js from its publisher,
// checked against the publisher's own list, into the runtime folder of the
// data folder it is given after its name (as the server would take it), and
// exports it; the next stage is Python's.
TEST(SubcommandRoadPrepare, TheRealExecutableTakesNodeJsFromItsPublisherCheckedAgainstItsList) {
  Road road;
  NodePublisher publisher(road.root);
  const fs::path data = road.root / "server" / "data";
  std::string progress;
  const auto [out, err] = prepare_with(road, publisher, data, road.env(), &progress);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(err.starts_with("prepare-managed-resources stage=python.prepare detail: ")) << err;
  // The download says how far it got (the stand-in archive is far below a
  // megabyte).
  const std::string archive = publisher.front.base() + "/dist/v24.11.0/node-v24.11.0-linux-x64.tar.gz";
  EXPECT_EQ(progress, "prepare-managed-resources: downloading managed Node runtime from " + archive +
                          "\nprepare-managed-resources: downloading managed Node runtime from " + archive +
                          " (0MB / 0MB)\n");
  EXPECT_EQ(publisher.targets(), (std::vector<std::string>{"/dist/v24.11.0/SHASUMS256.txt",
                                                           "/dist/v24.11.0/node-v24.11.0-linux-x64.tar.gz"}));
  EXPECT_EQ(read_file(road.bundle / "node" / "node-v24.11.0-linux-x64" / "bin" / "node"),
            "#!/bin/sh\necho v24.11.0\n");
  EXPECT_TRUE(fs::is_regular_file(data / "runtime" / "node" / "node-v24.11.0-linux-x64" / "bin" / "node"));
  EXPECT_FALSE(fs::exists(road.root / "data"));
}

// A SIGTERM in the middle of the Node.js download stops the command with
// the signal's exit status, and the download file goes with it: nothing of
// it stays in the runtime folder.
TEST(SubcommandRoadPrepare, ASigtermInTheMiddleOfTheDownloadLeavesNoDownloadFile) {
  Road road;
  NodePublisher publisher(road.root);
  publisher.hold_archive = true;
  const fs::path data = road.root / "server" / "data";
  auto env = road.env();
  for (auto& entry : publisher.env()) env.push_back(std::move(entry));
  Child child(
      {"prepare-managed-resources", "--bundle-out", road.bundle.string(), "--data-dir", data.string()}, env,
      road.root);
  const fs::path download = data / "runtime" / "node" / "node-v24.11.0-linux-x64.download";
  const auto half = publisher.files["/dist/v24.11.0/node-v24.11.0-linux-x64.tar.gz"].size() / 2;
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(download, ec) >= half && !ec;
      },
      120s))
      << "the download never got half-way";
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(60s), 143);
  EXPECT_NE(child.read_all_stderr().find("prepare-managed-resources: stopped by SIGTERM"), std::string::npos);
  EXPECT_FALSE(fs::exists(download));
  EXPECT_FALSE(fs::exists(road.bundle / "node"));
}

// The Python builds' publisher and the package index beside Node.js's
// publisher (one loopback HTTPS site): the release's SHA256SUMS for the
// Python build (which the mirror serves), each package's release JSON
// listing its file's digest and path, and the files on the index's file
// host ("/files/packages/...").
void publish_python(NodePublisher& publisher, const Road& road) {
  const fs::path src = road.root / "index-src";
  publisher.files["/astral-sh/python-build-standalone/releases/download/20260901/SHA256SUMS"] =
      std::string(64, '1') + "  cpython-3.12.14+20260901-x86_64-apple-darwin-install_only.tar.gz\n" +
      mirbex::common::sha256_hex(road.archive) + "  " + road.sources.runtime->archive_name() + "\n";
  auto publish = [&](const std::string& project, const std::string& version, const std::string& file,
                     const std::string& body) {
    const std::string path = "/packages/ab/cd/" + std::string(60, 'e') + "/" + file;
    publisher.files["/files" + path] = body;
    publisher.files["/pypi/" + project + "/" + version + "/json"] =
        R"({"info":{"name":")" + project + R"("},"urls":[{"filename":")" + file +
        R"(","digests":{"sha256":")" + mirbex::common::sha256_hex(body) +
        R"("},"url":"https://files.pythonhosted.org)" + path + R"("}]})";
  };
  write_file(src / "sdist" / "PyYAML-6.0.3" / "lib" / "yaml" / "__init__.py", "# yaml");
  publish("pyyaml", "6.0.3", "pyyaml-6.0.3.tar.gz", pack(src / "sdist", false));
  struct Wheel {
    std::string project, package, version, file;
  };
  const Wheel wheels[] = {
      {"pypdf", "pypdf", "6.18.0", "pypdf-6.18.0-py3-none-any.whl"},
      {"reportlab", "reportlab", "5.0.1", "reportlab-5.0.1-py3-none-any.whl"},
      {"charset-normalizer", "charset_normalizer", "3.5.1", "charset_normalizer-3.5.1-py3-none-any.whl"},
      {"pillow", "pillow", "12.3.0",
       "pillow-12.3.0-cp312-cp312-manylinux_2_27_x86_64.manylinux_2_28_x86_64.whl"},
  };
  for (const auto& w : wheels) {
    write_file(src / w.package / (w.package + "-" + w.version + ".dist-info") / "METADATA", w.package);
    write_file(src / w.package / w.package / "__init__.py", "");
    publish(w.project, w.version, w.file, pack(src / w.package, true));
  }
}

// With no digest pinned by the build, the real executable takes each file
// with the digest its publisher lists: Node.js's SHASUMS256.txt, the Python
// release's SHA256SUMS (the archive itself from the mirror, whose own list is
// never asked), the package index's JSON for PyYAML and the wheels. Every
// stage runs up to the ACP tools, which the stand-in npm cannot install.
TEST(SubcommandRoadPrepare, TheRealExecutableTakesEveryFileWithTheDigestItsPublisherLists) {
  Road road;
  if (!py::platform_spec("linux-x64")->sha256.empty()) GTEST_SKIP() << "this build pins the Python digests";
  NodePublisher publisher(road.root);
  publish_python(publisher, road);
  road.mirror.files["/m/releases/download/20260901/SHA256SUMS"] =
      std::string(64, '0') + "  " + road.sources.runtime->archive_name() + "\n";
  const fs::path data = road.root / "server" / "data";
  std::string progress;
  const auto [out, err] = prepare_with(road, publisher, data, road.env(publisher.front.base()), &progress);
  EXPECT_NE(progress.find("prepare-managed-resources: downloading bundled Python (0MB / 0MB)\n"),
            std::string::npos)
      << progress;
  // The run failed at the tools: nothing claims the bundle was prepared.
  EXPECT_EQ(out, "");
  EXPECT_TRUE(err.starts_with("prepare-managed-resources stage=acp.prepare detail: ")) << err;
  EXPECT_TRUE(fs::is_regular_file(road.bundle / "node" / "node-v24.11.0-linux-x64" / "bin" / "node"));
  const std::string index_file = "/files/packages/ab/cd/" + std::string(60, 'e') + "/";
  EXPECT_EQ(publisher.targets(),
            (std::vector<std::string>{
                "/dist/v24.11.0/SHASUMS256.txt", "/dist/v24.11.0/node-v24.11.0-linux-x64.tar.gz",
                "/astral-sh/python-build-standalone/releases/download/20260901/SHA256SUMS",
                "/pypi/pyyaml/6.0.3/json", index_file + "pyyaml-6.0.3.tar.gz", "/pypi/pypdf/6.18.0/json",
                index_file + "pypdf-6.18.0-py3-none-any.whl", "/pypi/reportlab/5.0.1/json",
                index_file + "reportlab-5.0.1-py3-none-any.whl", "/pypi/charset-normalizer/3.5.1/json",
                index_file + "charset_normalizer-3.5.1-py3-none-any.whl", "/pypi/pillow/12.3.0/json",
                index_file + "pillow-12.3.0-cp312-cp312-manylinux_2_27_x86_64.manylinux_2_28_x86_64.whl"}));
  EXPECT_EQ(road.mirror.request_count(), 1u);
  EXPECT_EQ(output_of(road.bundle / "python" / "bin" / "python3"), "new\n");
  const auto site = road.bundle / "python" / "lib" / "python3.12" / "site-packages";
  EXPECT_TRUE(fs::is_regular_file(site / "yaml" / "__init__.py"));
  for (const char* marker : {"pypdf-6.18.0.dist-info", "reportlab-5.0.1.dist-info",
                             "charset_normalizer-3.5.1.dist-info", "pillow-12.3.0.dist-info"})
    EXPECT_TRUE(fs::is_directory(site / marker)) << marker;
  EXPECT_FALSE(fs::exists(road.work));
}

// Packaging run from the folder the bundle goes in, the bundle and the data
// folder named relatively: the run takes both from the folder it started
// in, writes Node.js and Python where they name, and every path it hands its
// children is absolute (npm runs in the tool's staging folder, its cache
// beside it). The failed tool leaves neither the staging folders nor the
// Python work folder behind.
TEST(SubcommandRoadPrepare, RelativeFoldersAreTakenFromWhereTheRunStarted) {
  Road road;
  if (!py::platform_spec("linux-x64")->sha256.empty()) GTEST_SKIP() << "this build pins the Python digests";
  const fs::path record = road.root / "npm-record";
  NodePublisher publisher(road.root,
                          "echo \"$0|$PWD|$npm_config_cache\" >> \"$MIRBEX_TEST_NPM_RECORD\"\n"
                          "echo 'no registry here' >&2\nexit 1\n");
  publish_python(publisher, road);
  road.mirror.files["/m/releases/download/20260901/SHA256SUMS"] =
      std::string(64, '0') + "  " + road.sources.runtime->archive_name() + "\n";
  auto env = road.env(publisher.front.base());
  for (auto& entry : publisher.env()) env.push_back(std::move(entry));
  env.push_back("MIRBEX_TEST_NPM_RECORD=" + record.string());
  const fs::path started_in = road.bundle.parent_path();
  Child child({"prepare-managed-resources", "--bundle-out", "resources", "--data-dir", "../server/data"}, env,
              started_in);
  const std::string out = child.read_all_stdout();
  const std::string err = without_progress(child.read_all_stderr());
  EXPECT_EQ(child.wait_exit(120s), 1) << err;
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::is_regular_file(road.bundle / "node" / "node-v24.11.0-linux-x64" / "bin" / "node"));
  EXPECT_TRUE(fs::is_regular_file(road.bundle / "python" / "bin" / "python3"));
  EXPECT_TRUE(
      err.starts_with("prepare-managed-resources stage=acp.prepare detail: install managed ACP local "
                      "artifact failed with exit code Some(1): no registry here"))
      << err;
  const fs::path data = started_in / ".." / "server" / "data";
  const fs::path npm = data / "runtime" / "node" / "node-v24.11.0-linux-x64" / "bin" / "npm";
  const std::string staging = (road.bundle / ".staging" / "codex-acp-2.1.1-linux-x64-").string();
  const std::string runs = read_file(record);
  int count = 0;
  for (std::size_t at = 0; at < runs.size(); ++count) {
    const auto end = runs.find('\n', at);
    const std::string line = runs.substr(at, end - at);
    at = end + 1;
    const auto first = line.find('|');
    const auto second = line.find('|', first + 1);
    EXPECT_EQ(line.substr(0, first), npm.string()) << line;
    const std::string cwd = line.substr(first + 1, second - first - 1);
    EXPECT_TRUE(cwd.starts_with(staging) && cwd.ends_with("/project")) << line;
    EXPECT_EQ(line.substr(second + 1), fs::path(cwd).parent_path() / "npm-cache") << line;
  }
  EXPECT_EQ(count, 3) << runs;  // three attempts
  EXPECT_TRUE(fs::is_regular_file(road.root / "server" / "data" / "runtime" / "node" /
                                  "node-v24.11.0-linux-x64" / "bin" / "node"));
  EXPECT_FALSE(fs::exists(started_in / "server"));
  EXPECT_FALSE(fs::exists(road.bundle / ".staging"));
  EXPECT_FALSE(fs::exists(road.work));
}

// A publisher that takes the request for the runtime's archive and never
// answers fails the download once nothing came for the silence limit (here
// 1 s instead of 30 s), with its words; the earlier root stays as it was.
TEST(SubcommandRoadPrepare, APublisherThatNeverAnswersFailsTheDownloadAfterTheSilenceLimit) {
  Road road;
  road.mirror.silent_path = road.archive_path();
  mirbex::runtime::http_client::set_silence_limit_for_tests(1000ms);
  struct Reset {
    ~Reset() { mirbex::runtime::http_client::set_silence_limit_for_tests(std::nullopt); }
  } reset;
  std::string out;
  std::string err;
  auto done = road.run_here(out, err);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().stderr_line() + "\n", kReport);
  EXPECT_EQ(err,
            "prepare-managed-resources stage=python.prepare detail: failed to download Python: error "
            "sending request for url (" +
                road.mirror.url(road.archive_path()) +
                "): the publisher did not answer (nothing received for 1 s)\n")
      << err;
  EXPECT_EQ(road.mirror.request_count(), 1u);
  road.expect_old_root();
}

// A download that fails, for whatever reason, leaves the earlier root as it
// was.
TEST(SubcommandRoadPrepare, AWrongDigestOrA404LeavesTheEarlierRootWorking) {
  for (const std::string name : {"wrong digest", "404"}) {
    SCOPED_TRACE(name);
    Road road;
    std::string expected = "failed to download Python: ";
    if (name == "wrong digest") {
      const std::string other(64, 'c');
      expected = "Python archive checksum mismatch: expected " + other + ", got " +
                 mirbex::common::sha256_hex(road.archive) + "\n";
      road.sources.runtime->sha256 = other;
    } else {
      road.mirror.files.clear();
    }
    std::string out;
    std::string err;
    auto done = road.run_here(out, err);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().stderr_line() + "\n", kReport);
    EXPECT_TRUE(err.starts_with("prepare-managed-resources stage=python.prepare detail: " + expected)) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(road.mirror.request_count(), 1u);
    road.expect_old_root();
  }
}

// A run whose download the mirror holds open is killed: the earlier root
// works while it waits and after it is gone. The next run is held as well,
// the earlier root still works meanwhile, and once the body is let through
// the new root replaces it, in the work folder and then in the bundle.
TEST(SubcommandRoadPrepare, AHeldDownloadAndAKilledRunLeaveTheEarlierRootUntilTheNextRunReplacesIt) {
  if (const char* child_root = std::getenv(kChildMark); child_root != nullptr) {
    // The run to kill, in a process of its own: the parent's environment,
    // mirror and digest; it never gets past the runtime's download.
    const fs::path bundle = fs::path(child_root) / "out" / "resources";
    mirbex::app::PythonBundleSources sources;
    sources.platform_key = "linux-x64";
    sources.runtime = py::platform_spec("linux-x64");
    sources.runtime->sha256 = std::getenv("MIRBEX_PREPARE_ROAD_DIGEST");
    mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
    mirbex::common::testing::run_to_end(mirbex::app::run_prepare_managed_resources(
        mirbex::app::PrepareManagedResourcesArgs{bundle}, sources, mirbex::app::BundleOutput::standard()));
    ADD_FAILURE() << "the run was to be killed before it ended";
    return;
  }
  Road road;
  road.mirror.held_path = road.archive_path();
  road.mirror.until_peer_goes = true;
  {
    const auto self = fs::read_symlink("/proc/self/exe");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto env = road.env();
    env.push_back(std::string(kChildMark) + "=" + road.root.string());
    env.push_back("MIRBEX_PREPARE_ROAD_DIGEST=" + road.sources.runtime->sha256);
    Child run({std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, env, {},
              self.string());
    ASSERT_TRUE(road.mirror.wait_held()) << run.read_all_stdout();
    road.expect_old_root();
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait_exit(60s), -1);
  }
  road.expect_old_root();

  // The next run, held again, then let through.
  road.mirror.until_peer_goes = false;
  std::string out;
  std::string err;
  std::expected<int, mirbex::app::CliBoundaryError> done;
  // Until it is held, the run changes this process's environment and starts
  // programs of its own: the earlier root is looked at only once it waits.
  std::thread next([&] { done = road.run_here(out, err); });
  const bool held = road.mirror.wait_held(2);
  if (held) road.expect_old_root();
  road.mirror.release();
  next.join();
  ASSERT_TRUE(held);
  // The stand-in npm installs no bridge tool: the run ends in the ACP
  // stage, with Python already exported (and no summary printed).
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().fields, (mirbex::app::ReportFields{{"stage", "acp.prepare"}})) << err;
  EXPECT_EQ(out, "");
  EXPECT_EQ(output_of(road.bundle / "python" / "bin" / "python3"), "new\n");
  EXPECT_TRUE(fs::is_directory(road.bundle / "python" / "lib" / "python3.12" / "site-packages" / "yaml"));
  EXPECT_FALSE(fs::exists(road.work));
}

// A SIGTERM while the Python archive comes stops the real executable with
// the signal's exit status and takes the Python work folder beside the
// bundle with it (the archive on its way and the earlier root it held);
// what the bundle already held stays.
TEST(SubcommandRoadPrepare, ASigtermWhileThePythonArchiveComesRemovesThePythonWorkFolder) {
  Road road;
  if (!py::platform_spec("linux-x64")->sha256.empty()) GTEST_SKIP() << "this build pins the Python digests";
  NodePublisher publisher(road.root);
  publish_python(publisher, road);
  road.mirror.files["/m/releases/download/20260901/SHA256SUMS"] =
      std::string(64, '0') + "  " + road.sources.runtime->archive_name() + "\n";
  road.mirror.held_path = road.archive_path();
  road.mirror.until_peer_goes = true;
  auto env = road.env(publisher.front.base());
  for (auto& entry : publisher.env()) env.push_back(std::move(entry));
  Child child({"prepare-managed-resources", "--bundle-out", road.bundle.string(), "--data-dir",
               (road.root / "server" / "data").string()},
              env, road.root);
  ASSERT_TRUE(road.mirror.wait_held()) << "the Python archive was never asked for";
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(60s), 143);
  EXPECT_NE(child.read_all_stderr().find("prepare-managed-resources: stopped by SIGTERM"), std::string::npos);
  EXPECT_FALSE(fs::exists(road.work));
  EXPECT_TRUE(fs::is_directory(road.bundle / "node" / "node-v24.11.0-linux-x64"));
  EXPECT_EQ(output_of(road.bundle / "python" / "bin" / "python3"), "old\n");
  EXPECT_FALSE(fs::exists(road.bundle / ".staging"));
}

// Every path below `folder`, relative to it.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out.push_back(entry.path().lexically_relative(folder).string());
  return out;
}

// A bundle stopped while npm installs the first tool. SIGTERM, SIGINT or
// SIGHUP: npm (its whole job) ends with the run, which then removes its
// staging folders and says so, with the signal's exit status; nothing
// half-made is left. Killed outright, the run leaves that tool's staging
// folder (npm's cache and a half project), which the next run into the same
// folder removes before it begins. Either way the bundle the next run
// finishes holds both tools and nothing of any staging folder.
TEST(SubcommandRoadPrepare, ABundleStoppedWhileNpmRunsLeavesNothingHalfMadeInTheFinishedBundle) {
  if (!py::platform_spec("linux-x64")->sha256.empty()) GTEST_SKIP() << "this build pins the Python digests";
  struct Case {
    int signal;
    int exit;
    const char* name;   // in the line the run says
    bool staging_left;  // by the stopped run, for the next one to remove
    bool run_again;
  };
  const Case cases[] = {{SIGTERM, 143, "SIGTERM", false, true},
                        {SIGINT, 130, "SIGINT", false, false},
                        {SIGHUP, 129, "SIGHUP", false, false},
                        {SIGKILL, -1, nullptr, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    Road road;
    const fs::path ctl = road.root / "ctl";
    fs::create_directories(ctl);
    ASSERT_EQ(::mkfifo((ctl / "release").c_str(), 0600), 0);
    write_file(ctl / "hold", "");
    const auto release_npm = [&] {
      const int fd = ::open((ctl / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    };
    NodePublisher publisher(road.root, tools_npm(ctl));
    publish_python(publisher, road);
    road.mirror.files["/m/releases/download/20260901/SHA256SUMS"] =
        std::string(64, '0') + "  " + road.sources.runtime->archive_name() + "\n";
    auto env = road.env(publisher.front.base());
    for (auto& entry : publisher.env()) env.push_back(std::move(entry));
    const std::vector<std::string> args = {"prepare-managed-resources", "--bundle-out", road.bundle.string(),
                                           "--data-dir", (road.root / "server" / "data").string()};
    std::string err;
    {
      Child stopped(args, env, road.root);
      const bool held =
          mirbex::common::testing::wait_until([&] { return fs::exists(ctl / "npm-pid"); }, 120s);
      if (!held) release_npm();
      ASSERT_TRUE(held) << "npm was never run";
      stopped.signal(c.signal);
      EXPECT_EQ(stopped.wait_exit(60s), c.exit);
      if (c.name != nullptr) err = stopped.read_all_stderr();
    }
    const pid_t npm = std::stoi(read_file(ctl / "npm-pid"));
    if (c.staging_left) {
      // npm goes with the killed run's job (else it is let go, and fails).
      EXPECT_TRUE(mirbex::common::testing::wait_until(
          [&] { return mirbex::common::testing::process_gone(npm); }, 60s));
    } else {
      // A run that stops ends its children before it exits.
      EXPECT_TRUE(mirbex::common::testing::process_gone(npm)) << "npm outlived the run";
      EXPECT_NE(err.find(std::string("prepare-managed-resources: stopped by ") + c.name +
                         " before the bundle was finished; the programs it started have ended and its "
                         "staging folders are removed\n"),
                std::string::npos)
          << err;
      EXPECT_EQ(err.find("CLI_PREPARE_MANAGED_RESOURCES_FAILED"), std::string::npos) << err;
    }
    release_npm();
    std::vector<std::string> left;
    std::error_code ec;
    for (fs::directory_iterator it(road.bundle / ".staging", ec), end; !ec && it != end; it.increment(ec))
      left.push_back(it->path().filename().string());
    if (c.staging_left) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(left[0].starts_with("codex-acp-2.1.1-linux-x64-")) << left[0];
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
      // What it had finished stays; nothing half-made does (no staging, no
      // empty folder of the tool it was preparing, no Python work folder).
      EXPECT_TRUE(fs::is_directory(road.bundle / "node" / "node-v24.11.0-linux-x64"));
      EXPECT_TRUE(fs::is_directory(road.bundle / "python"));
      EXPECT_FALSE(fs::exists(road.bundle / "acp" / "codex-acp"));
      EXPECT_FALSE(fs::exists(road.work));
      for (const auto& path : tree_of(road.bundle)) {
        EXPECT_EQ(path.find(".staging"), std::string::npos) << path;
        EXPECT_EQ(path.find("npm-cache"), std::string::npos) << path;
      }
    }
    if (!c.run_again) continue;

    fs::remove(ctl / "hold");
    Child again(args, env, road.root);
    const std::string out = again.read_all_stdout();
    const std::string next_err = again.read_all_stderr();
    ASSERT_EQ(again.wait_exit(120s), 0) << next_err;
    EXPECT_TRUE(out.starts_with("Prepared managed resources under " + road.bundle.string() + "\n")) << out;
    for (const char* tool : {"codex-acp/2.1.1", "claude-agent-acp/0.86.0"})
      EXPECT_TRUE(fs::is_regular_file(road.bundle / "acp" / tool / "linux-x64" / "manifest.json")) << tool;
    for (const auto& path : tree_of(road.bundle)) {
      EXPECT_EQ(path.find(".staging"), std::string::npos) << path;
      EXPECT_EQ(path.find("npm-cache"), std::string::npos) << path;
    }
  }
}

}  // namespace subcommand_road_prepare_tests
