// The managed Node.js runtime: failure kinds and texts, version queries
// against scripted programs, the install folder's layout, the bundled copy,
// unpacking hostile archives, the install lock, launch commands and the
// doctor rows.

#include "mirbex/runtime/node/node_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "mirbex/common/testing/cancel.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/runtime/acp_tool/types.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/node/test_seams.hpp"
#include "mirbex/runtime/platform.hpp"
#include "node_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using node_test::kFolder;
namespace nr = mirbex::runtime::node_runtime;
namespace managed = mirbex::runtime::node_runtime::managed;
namespace mr = mirbex::runtime::managed_resources;
using mirbex::common::testing::run_to_end;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;
using node_test::FakeNode;
using nr::RuntimeFailureKind;
using nr::RuntimeStatusPhase;

// Collects the progress records a call sends. The reporter captures this, so a Recorder has to
// stay where it was built; the mutex member sees to that by making the type neither copyable nor
// movable. Calls take the address of reporter, so the Recorder must outlive the work it is handed
// to.
struct Recorder {
  std::mutex mutex;
  std::vector<nr::NodeRuntimeProgress> seen;
  nr::NodeRuntimeProgressReporter reporter = [this](nr::NodeRuntimeProgress p) {
    std::lock_guard hold(mutex);
    seen.push_back(std::move(p));
  };
  // Copies the phases out under the lock, so it can be polled while the recorded work is still
  // running, as the install lock test does. Reading seen directly is for after the work has ended.
  std::vector<RuntimeStatusPhase> phases() {
    std::lock_guard hold(mutex);
    std::vector<RuntimeStatusPhase> out;
    for (const auto& p : seen) out.push_back(p.phase);
    return out;
  }
};

// Bundled mode for the length of a test.
struct BundledMode {
  // The mode is set through a free function and so outlives this object. The destructor sets
  // Download, not whatever was in force before, so Download is the resting mode the other tests
  // start from, and two of these must not be nested.
  BundledMode() { mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled); }
  ~BundledMode() { mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download); }
};

TEST(NodeFailures, KindsComeFromTheMessagesOwnWordsInTheirOrder) {
  using nr::NodeRuntimeError;
  using nr::quoted;
  // An empty status is a check of its own: the optionals are compared as they are, so a case
  // without a status fails if the classifier finds one.
  struct Case {
    NodeRuntimeError error;
    RuntimeFailureKind kind;
    std::optional<std::uint16_t> status;
  };
  // Text given to plain counts in full as the message's own words. Parts passed through quoted()
  // are marked as foreign, which is what lets the later cases put misleading words into paths
  // without changing the kind.
  const auto plain = NodeRuntimeError::plain;
  // The number must follow "http " directly and fit 16 bits. 70000 is above 65535, so no status is
  // read. Two spaces before 404 also leave no status, and the word "download" then decides. Digits
  // end at the first other character, so "404abc" gives 404, and "00404" gives 404 too. In "http
  // abc then http 404" the first "http " settles it and the second is not tried. Order matters as
  // well: a failed bundle validation wrapping a missing executable stays BundledResourceInvalid.
  const Case cases[] = {
      {managed::timeout_error("download archive", "https://m/x", std::chrono::seconds(30)),
       RuntimeFailureKind::Timeout,
       {}},
      {managed::request_error("download archive", "https://m/x", {.status = 404}),
       RuntimeFailureKind::HttpStatus, 404},
      {plain("x returned HTTP 70000 for y"), RuntimeFailureKind::Unknown, {}},
      {plain("http abc then http 404"), RuntimeFailureKind::Unknown, {}},
      {plain("http  404 download"), RuntimeFailureKind::DownloadFailed, {}},
      {plain("http 404abc"), RuntimeFailureKind::HttpStatus, 404},
      {plain("http 00404"), RuntimeFailureKind::HttpStatus, 404},
      {plain("http 0"), RuntimeFailureKind::HttpStatus, 0},
      {nr::node_error("bundled Node runtime missing under {}", quoted(fs::path("/b/node"))),
       RuntimeFailureKind::BundledResourceMissing,
       {}},
      {plain("bundled managed resources root unavailable"), RuntimeFailureKind::BundledResourceMissing, {}},
      {nr::node_error("bundled Node runtime failed validation under {}: {}", quoted(fs::path("/b")),
                      nr::node_error("managed node executable missing: {}", quoted(fs::path("/i/bin/node")))),
       RuntimeFailureKind::BundledResourceInvalid,
       {}},
      {plain("unsupported archive extension: tgz"), RuntimeFailureKind::UnsupportedPlatform, {}},
      {plain("extract tar.gz failed: truncated"), RuntimeFailureKind::DownloadFailed, {}},
      {plain("managed node runtime download failed for every source"),
       RuntimeFailureKind::DownloadFailed,
       {}},
      {nr::node_error("managed node archive checksum mismatch for {}: expected {}, got {}",
                      quoted(fs::path("/r/node/x.download")), quoted(std::string(64, 'a')),
                      quoted(std::string(64, 'b'))),
       RuntimeFailureKind::ChecksumMismatch,
       {}},
      {plain("validation of nothing"), RuntimeFailureKind::Unknown, {}},
      {plain(""), RuntimeFailureKind::Unknown, {}},
      {managed::request_error("download archive", "https://m/x", {.connect = true, .text = "refused"}),
       RuntimeFailureKind::DownloadFailed,
       {}},
      {managed::request_error("read archive body", "https://m/x", {.text = "reset"}),
       RuntimeFailureKind::Unknown,
       {}},
      // The download client's own text counts: it says what went wrong.
      {managed::request_error("read archive body", "https://m/x", {.text = "Operation timed out"}),
       RuntimeFailureKind::Timeout,
       {}},
      {managed::request_error("read archive body", "https://m/x", {.text = "HTTP 503"}),
       RuntimeFailureKind::HttpStatus, 503},
      {managed::request_error("download archive", "https://m/x", {.connect = true, .text = "timed out"}),
       RuntimeFailureKind::Timeout,
       {}},
      // What a message quotes never decides its kind: a folder called
      // Downloads, an address naming a download, a timed-out host or a
      // status.
      {nr::node_error("managed node runtime directory missing: {}",
                      quoted(fs::path("/home/u/Downloads/node"))),
       RuntimeFailureKind::Unknown,
       {}},
      {managed::request_error("read archive body", "https://timed out.example/download/http 502",
                              {.text = "reset"}),
       RuntimeFailureKind::Unknown,
       {}},
      {nr::node_error("managed node executable missing: {}", quoted(fs::path("/tmp/unsupported/bin/node"))),
       RuntimeFailureKind::ValidationFailed,
       {}},
  };
  for (const auto& c : cases) {
    const auto got = managed::classify_error(c.error);
    EXPECT_EQ(got.kind, c.kind) << c.error.message;
    EXPECT_EQ(got.status_code, c.status) << c.error.message;
  }
}

// Whose failure it is: the publisher's (no answer, a status, a body that
// does not match its digest) or this machine's.
TEST(NodeFailures, APublisherFailureIsToldFromThisMachinesOwn) {
  // All texts go in as plain messages, so the answer rests on the wording alone. A change to a
  // text made by timeout_error or request_error can therefore turn a publisher's failure into a
  // local one without any compile error. A full disk, a damaged archive and a version query that
  // timed out count as this machine's.
  const std::pair<const char*, bool> cases[] = {
      {"download archive returned HTTP 503 for https://m/a", true},
      {"download archive failed for https://m/a: the publisher did not answer (nothing received for 20 s)",
       true},
      {"download archive connect failed for https://m/a: Connection refused", true},
      {"checksum mismatch for node-v24.tar.gz: expected aa, got bb", true},
      {"download failed: no space left on the device holding /d (writing x)", false},
      {"extract tar.gz failed: truncated", false},
      {"/r/bin/node --version timed out after 10s", false},
      {"unsupported platform for managed node runtime: plan9", false},
      // A transfer the network or the publisher cut or refused.
      {"read archive body failed for https://m/a: transfer closed with 1000 bytes remaining to read", true},
      {"download archive connect failed for https://m/a: SSL certificate problem: self signed certificate "
       "in certificate chain",
       true},
  };
  for (const auto& [text, publisher] : cases)
    EXPECT_EQ(managed::is_publisher_failure(nr::NodeRuntimeError::plain(text)), publisher) << text;
  // The tool installer has its own predicate because its failures come wrapped around npm's
  // output. The four texts share the same start and the same exit code, so npm's error code inside
  // them has to decide: a certificate or connection code points to the publisher, ENOSPC and
  // EACCES to this machine.
  const std::pair<const char*, bool> tool_cases[] = {
      {"install managed ACP local artifact failed with exit code Some(1): npm http fetch GET "
       "https://registry.example/zod attempt 1 failed with SELF_SIGNED_CERT_IN_CHAIN",
       true},
      {"install managed ACP local artifact failed with exit code Some(1): npm error code ECONNRESET", true},
      {"install managed ACP local artifact failed with exit code Some(1): npm error code ENOSPC: no space "
       "left on device",
       false},
      {"install managed ACP local artifact failed with exit code Some(1): npm error code EACCES", false},
  };
  for (const auto& [text, publisher] : tool_cases)
    EXPECT_EQ(mirbex::runtime::acp_tool_runtime::is_publisher_failure(
                  mirbex::runtime::acp_tool_runtime::ManagedAcpToolError::plain(text)),
              publisher)
        << text;
}

TEST(NodeFailures, TextsAndReportsOfTheFailureHelpers) {
  // The limit is printed in whole seconds, cut and not rounded: 30900 ms reads as 30s.
  EXPECT_EQ(
      managed::timeout_error("read archive body", "https://m/a", std::chrono::milliseconds(30900)).message,
      "read archive body timed out after 30s for https://m/a");
  // How long was waited is the limit that ended the request.
  EXPECT_EQ(managed::request_error("download archive", "https://m/a",
                                   {.timed_out = true, .waited = std::chrono::seconds(600)})
                .message,
            "download archive timed out after 600s for https://m/a");
  // A publisher that never answered (no connection, no handshake or no byte
  // within its limit) is said to be so, with that limit.
  const auto silent =
      managed::request_error("download archive", "https://m/a",
                             {.timed_out = true, .silent = true, .waited = std::chrono::seconds(20)});
  // Both timed_out and silent are set here and silent wins: the text says nothing of a timeout,
  // and the limit moves into the bracket. The two predicates below must still recognise it.
  EXPECT_EQ(
      silent.message,
      "download archive failed for https://m/a: the publisher did not answer (nothing received for 20 s)");
  EXPECT_TRUE(managed::is_silent_publisher(silent));
  EXPECT_TRUE(managed::is_publisher_failure(silent));
  EXPECT_EQ(managed::request_error("download archive", "https://m/a", {.status = 404}).message,
            "download archive returned HTTP 404 for https://m/a");
  // The connect flag adds the word "connect" to the text; without it, as in the next check, the
  // same kind of failure reads just "failed for".
  EXPECT_EQ(managed::request_error("download archive", "https://m/a", {.connect = true, .text = "no route"})
                .message,
            "download archive connect failed for https://m/a: no route");
  EXPECT_EQ(managed::request_error("read archive body", "https://m/a", {.text = "reset"}).message,
            "read archive body failed for https://m/a: reset");

  // combined_retry_error does two jobs: it returns the joined failure and sends one Failed record
  // with the same text. The first failure stays in front, so the original cause is not lost behind
  // the retry's.
  Recorder rec;
  auto joined = managed::combined_retry_error(
      nr::node_error("managed node executable missing: {}", nr::quoted(fs::path("/x"))),
      nr::NodeRuntimeError::plain("node version 20.0.0 is below required major 22"), &rec.reporter);
  EXPECT_EQ(
      joined.message,
      "managed node executable missing: /x; retry failed: node version 20.0.0 is below required major 22");
  // ASSERT and not EXPECT, as the lines below index into seen and would read past its end if no
  // record had come.
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].failure_kind, RuntimeFailureKind::Unknown);
  EXPECT_EQ(rec.seen[0].phase, RuntimeStatusPhase::Failed);
  EXPECT_EQ(rec.seen[0].message, joined.message);

  // install_error hands back the failure it reported, so a caller can report and return in one
  // step. The kind and the status in the record are worked out from the failure's message.
  auto reported = managed::install_error(
      managed::request_error("download archive", "https://m/a", {.status = 503}), &rec.reporter);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[1].status_code, 503);
  EXPECT_EQ(rec.seen[1].failure_kind, RuntimeFailureKind::HttpStatus);
  // The same failure goes in again, its text still naming HTTP 503. validation_error sets the kind
  // itself and leaves the status out, so the record must not pick either up from the text.
  managed::validation_error(reported, &rec.reporter);
  EXPECT_EQ(rec.seen[2].failure_kind, RuntimeFailureKind::ValidationFailed);
  EXPECT_FALSE(rec.seen[2].status_code.has_value());
  managed::install_error(reported, nullptr);  // no reporter: nothing to see
  EXPECT_EQ(rec.seen.size(), 3u);
}

TEST(NodeVersions, OutputIsReadAsStrictSemver) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  };
  // Space around the output and leading small v's are dropped, even two of them, but a capital V
  // is not. What is left must be a full version: three numbers, no leading zero as in 01.2.3,
  // nothing after it but a pre-release or build part, which is kept. A notice line before the
  // number makes the whole output invalid; no search for a version inside it takes place.
  const Case cases[] = {{"v24.11.0\n", "24.11.0"},
                        {"vv24.11.0", "24.11.0"},
                        {"  11.6.1  ", "11.6.1"},
                        {"22.0.0-rc.1", "22.0.0-rc.1"},
                        {"1.2.3+build.5", "1.2.3+build.5"},
                        {"V24.11.0", {}},
                        {"24.11", {}},
                        {"24.11.0 (LTS)", {}},
                        {"notice\n11.6.1", {}},
                        {"01.2.3", {}},
                        {"", {}}};
  for (const auto& c : cases) {
    // The tool's name goes into the failure text and has no part in the parsing, which is why one
    // name serves for node and npm outputs alike.
    auto parsed = nr::parse_version_output(c.output, "npm");
    if (c.version) {
      ASSERT_TRUE(parsed.has_value()) << c.output << ": " << parsed.error().message;
      EXPECT_EQ(parsed->to_string(), *c.version);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.output;
      EXPECT_TRUE(parsed.error().message.starts_with("npm returned non-semver version output '"))
          << parsed.error().message;
    }
  }
}

TEST(NodeLayout, AnInstallFolderIsPreparedAndItsProgramsChosen) {
  TempDir tmp;
  // A root that does not exist is refused and not created, so asking about a missing install
  // leaves no empty folder behind that could later be taken for one.
  const fs::path root = tmp.path / kFolder;
  auto missing = managed::runtime_from_root(root, nr::NodeRuntimeSource::Managed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "managed node runtime directory missing: " + root.string());
  EXPECT_FALSE(fs::exists(root));

  fs::create_directories(root);
  // Even this failing call leaves the tools and cache folders behind: they are made although the
  // node program turns out to be missing. Code that must not write to the folder cannot use
  // runtime_from_root to look at it.
  auto empty = managed::runtime_from_root(root, nr::NodeRuntimeSource::Managed);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "managed node executable missing: " + (root / "bin" / "node").string());
  EXPECT_TRUE(fs::is_directory(root / "tools" / "global" / "bin"));
  EXPECT_TRUE(fs::is_directory(root / "cache"));

  // npm through its script (bin/npm a dangling link), npx as a program.
  node_test::write_file(root / "bin" / "node", "#!/bin/sh\n", fs::perms(0755));
  // With the script present, npm is started as node plus the script's path, so the dangling
  // bin/npm does no harm. No script is written for npx, so there the program in bin is used
  // directly.
  node_test::write_file(root / "lib/node_modules/npm/bin/npm-cli.js", "");
  fs::create_symlink("nowhere", root / "bin" / "npm");
  node_test::write_file(root / "bin" / "npx", "#!/bin/sh\n", fs::perms(0755));
  // The file already holds a setting. npm is pointed at this file through npm_config_userconfig,
  // so it has to be emptied when the folder is prepared, or the old registry would still take
  // effect.
  node_test::write_file(root / "blank_user_npmrc", "registry=http://evil\n");
  ScopedEnv env;
  // A fixed PATH makes the expected value below exact, whatever the machine running the test has
  // set.
  env.set("PATH", "/usr/bin:/bin");
  auto rt = managed::runtime_from_root(root, nr::NodeRuntimeSource::Bundled);
  ASSERT_TRUE(rt) << rt.error().message;
  EXPECT_EQ(rt->npm_program, root / "bin" / "node");
  EXPECT_EQ(rt->npm_args, std::vector<std::string>{(root / "lib/node_modules/npm/bin/npm-cli.js").string()});
  EXPECT_EQ(rt->npx_program, root / "bin" / "npx");
  EXPECT_EQ(node_test::read_file(root / "blank_user_npmrc"), "");
  // Compared as a vector, so the order of the pairs counts too. Within PATH the install's own bin
  // comes first, then the globally installed tools, then the inherited value; that way a node
  // elsewhere on the machine cannot be picked up ahead of the managed one.
  const std::vector<std::pair<std::string, std::string>> env_want = {
      {"PATH", (root / "bin").string() + ":" + (root / "tools/global/bin").string() + ":/usr/bin:/bin"},
      {"npm_config_cache", (root / "cache").string()},
      {"npm_config_userconfig", (root / "blank_user_npmrc").string()},
      {"npm_config_globalconfig", (root / "blank_global_npmrc").string()},
      {"npm_config_prefix", (root / "tools" / "global").string()}};
  EXPECT_EQ(rt->env, env_want);
  // A plain node command gets no extra environment, while npm gets all five pairs from the
  // runtime.
  const auto node_cmd = nr::tool_command(nr::NodeTool::Node, *rt);
  EXPECT_TRUE(node_cmd.env.empty());
  EXPECT_EQ(nr::tool_command(nr::NodeTool::Npm, *rt).env, env_want);

  // The folder is otherwise complete, so its name alone is at fault. A colon separates PATH
  // entries: "a:b/bin" would be read as "a" and "b/bin", so building the PATH has to fail instead
  // of producing one that points elsewhere.
  const fs::path colon = tmp.path / "a:b";
  node_test::make_fake_node(colon);
  auto bad_path = managed::runtime_from_root(colon, nr::NodeRuntimeSource::Managed);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message, "failed to build PATH: path segment contains separator `:`");
}

TEST(NodeValidation, ScriptedProgramsPassOrFailWithTheirTexts) {
  // Shortens the wait for the script that sleeps 1000 seconds. The failure text shows whole
  // seconds, so 1500 ms appears as "1s" in the expected message.
  nr::test_seams::set_version_query_limit(std::chrono::milliseconds(1500));
  struct Case {
    const char* what;
    FakeNode fake;
    std::string error;  // the text's start; empty for success
    bool reported;      // a "failed" record with validation_failed
  };
  // A missing npx entry fails without a Failed record, so there the opening record stands alone.
  // The failures met while asking the programs for their versions do send one. In "kills its
  // reaper" the script kills its parent process and then sleeps; that must come back as a failure
  // of its own, not as a hang. In the last case node answers properly and npm's extra line is what
  // fails.
  const Case cases[] = {
      {"good", {}, "", false},
      {"version 20", {.node = "v20.11.1"}, "node version 20.11.1 is below required major 22", true},
      {"no npx", {.with_npx = false}, "managed npx entrypoint missing under ", false},
      {"never exits", {.node_body = "exec sleep 1000"}, "node --version timed out after 1s", true},
      {"exit 1", {.node_body = "exit 1"}, "node exited with exit status: 1", true},
      {"kills its reaper",
       {.node_body = "kill -9 $PPID; exec sleep 1000"},
       "node ended when its reaper was killed",
       true},
      {"npm notice",
       {.npm = "notice\n11.6.1"},
       "npm returned non-semver version output 'notice\n11.6.1'",
       true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = tmp.path / kFolder;
    node_test::make_fake_node(root, c.fake);
    Recorder rec;
    auto got = run_to_end(managed::validate_managed_runtime(root, &rec.reporter));
    ASSERT_FALSE(rec.seen.empty()) << c.what;
    // The opening record comes before anything is checked, so it is expected for the failing cases
    // as well as the good one.
    EXPECT_EQ(rec.seen[0].message, "validating managed Node runtime under " + root.string()) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(got->version.to_string(), "24.11.0");
      EXPECT_EQ(got->source, nr::NodeRuntimeSource::Managed);
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.what << ": " << got.error().message;
    // Pins the exact number of records: the opening one, plus one Failed record where the case
    // says so. A failure reported twice would be caught here.
    ASSERT_EQ(rec.seen.size(), c.reported ? 2u : 1u) << c.what;
    if (c.reported) {
      EXPECT_EQ(rec.seen[1].phase, RuntimeStatusPhase::Failed);
      EXPECT_EQ(rec.seen[1].failure_kind, RuntimeFailureKind::ValidationFailed);
    }
  }
  // The limit is held outside the test, so it is taken back for the tests that run after this one
  // in the same process.
  nr::test_seams::set_version_query_limit(std::nullopt);
}

// A program that cannot be started is named in the failure, with the
// system's words: "No such file or directory" alone says nothing of what
// was tried.
TEST(NodeValidation, AProgramThatCannotStartIsNamed) {
  TempDir tmp;
  const fs::path root = tmp.path / kFolder;
  // Truncating the existing file changes its contents and leaves its mode alone. The temporary
  // stream is closed at the end of its statement, before the program is started; Linux refuses to
  // execute a file that is still open for writing.
  node_test::make_fake_node(root, {});
  { std::ofstream(root / "bin" / "node", std::ios::trunc) << "#!/nonexistent/interpreter\n"; }
  auto got = run_to_end(managed::validate_managed_runtime(root, nullptr));
  ASSERT_FALSE(got);
  // The script itself exists. The system answers "No such file or directory" because the
  // interpreter named in its first line does not, and this is why the text must name what was
  // tried.
  EXPECT_EQ(got.error().message,
            "node failed to start (" + (root / "bin" / "node").string() + "): No such file or directory");
}

// A runtime folder and a bundle folder for one test, bundled mode on.
struct BundleSetup {
  // The order of the members matters at the end of a test: they are destroyed in reverse, so the
  // mode is set back first and the folder the environment points to is deleted last.
  TempDir tmp;
  ScopedEnv env;
  BundledMode mode;
  // Spells out where the runtime lands below XDG_CACHE_HOME, which the constructor sets to the
  // same cache folder. If that layout changes, this path has to change with it.
  fs::path node_root() const { return tmp.path / "cache" / "mirbex" / "runtime" / "node"; }
  fs::path install_dir() const { return node_root() / kFolder; }
  BundleSetup(const std::optional<fs::path>& bundle) {
    env.set("XDG_CACHE_HOME", (tmp.path / "cache").string());
    env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES",
            bundle ? std::optional<std::string>(bundle->string()) : std::nullopt);
  }
};

TEST(NodeBundled, ActivationCopiesValidatesAndNamesTheBundledSource) {
  TempDir bundle;
  // A bundle mirrors the runtime root: the install folder sits under "node" inside the bundle's
  // root, with the same name it will have once copied.
  node_test::make_fake_node(bundle.path / "node" / kFolder);
  BundleSetup setup(bundle.path);
  Recorder rec;
  auto got = run_to_end(managed::install_and_validate_with_reporter(&rec.reporter));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->source, nr::NodeRuntimeSource::Bundled);
  EXPECT_EQ(got->root, setup.install_dir());
  EXPECT_TRUE(fs::exists(setup.install_dir() / "bin" / "node"));
  // The exact list also shows that a free lock adds no WaitingForLock record, and that no download
  // takes place.
  EXPECT_EQ(rec.phases(), (std::vector{RuntimeStatusPhase::Extracting, RuntimeStatusPhase::Validating,
                                       RuntimeStatusPhase::Ready}));
  EXPECT_EQ(rec.seen.back().message, "bundled Node runtime 24.11.0 is ready");
  // The lock file lies beside the install folder, not in it, so removing or replacing the install
  // does not take the lock away from another process waiting on it.
  EXPECT_TRUE(fs::exists(setup.node_root() / "node-runtime-install.lock"));

  // The copy is now an ordinary managed install: reused, bundle untouched.
  fs::remove_all(bundle.path / "node");
  Recorder again;
  auto reused = run_to_end(managed::install_and_validate_with_reporter(&again.reporter));
  ASSERT_TRUE(reused) << reused.error().message;
  EXPECT_EQ(reused->source, nr::NodeRuntimeSource::Managed);
  // Reuse through this function is silent. The entry, ensure_node_runtime_with_reporter, differs:
  // on a hit it reports Validating and Ready, as a later test expects.
  EXPECT_TRUE(again.seen.empty());
}

TEST(NodeBundled, FailuresAreFinalAndKeepTheBundle) {
  struct Case {
    const char* what;
    bool make_bundle;
    FakeNode fake;
    std::string error_start;
    RuntimeFailureKind kind;
    bool install_dir_after;
  };
  // The first case has a bundle root with nothing in it, the second a complete runtime that is too
  // old. They fail at different points, before the copy and after it, and must leave the same
  // state behind.
  const Case cases[] = {
      {"missing",
       false,
       {},
       "bundled Node runtime missing under ",
       RuntimeFailureKind::BundledResourceMissing,
       false},
      {"version 20",
       true,
       {.node = "v20.1.0"},
       "bundled Node runtime failed validation under ",
       RuntimeFailureKind::BundledResourceInvalid,
       false},
  };
  for (const auto& c : cases) {
    TempDir bundle;
    if (c.make_bundle) node_test::make_fake_node(bundle.path / "node" / kFolder, c.fake);
    BundleSetup setup(bundle.path);
    Recorder rec;
    auto got = run_to_end(managed::install_and_validate_with_reporter(&rec.reporter));
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().message.starts_with(c.error_start)) << got.error().message;
    ASSERT_FALSE(rec.seen.empty());
    // The bundle's failure is the last record, so nothing follows it, such as an attempt to
    // download instead.
    EXPECT_EQ(rec.seen.back().failure_kind, c.kind) << c.what;
    // A copy that failed validation must be gone. Left in place, the next call would find a folder
    // where it expects a finished install.
    EXPECT_EQ(fs::exists(setup.install_dir()), c.install_dir_after) << c.what;
    if (c.make_bundle) {
      EXPECT_TRUE(fs::exists(bundle.path / "node" / kFolder / "bin" / "node")) << c.what;
    }
  }
}

TEST(NodeBundled, AFailedValidationNeverRemovesABundleThatIsTheInstallFolder) {
  // The bundle root and the runtime folder are one folder: the candidate is
  // the install folder itself.
  TempDir tmp;
  ScopedEnv env;
  BundledMode mode;
  env.set("XDG_CACHE_HOME", (tmp.path / "cache").string());
  // Install folder and bundled runtime both work out to runtime_root/node/kFolder, as the bundle
  // variable is set to the runtime root itself.
  const fs::path runtime_root = tmp.path / "cache" / "mirbex" / "runtime";
  env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", runtime_root.string());
  node_test::make_fake_node(runtime_root / "node" / kFolder, {.node = "v20.0.0"});
  auto got = run_to_end(managed::install_and_validate_with_reporter(nullptr));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("bundled Node runtime failed validation under "))
      << got.error().message;
  // The clean-up that the previous test asks for would here delete the bundle, with nothing left
  // to copy from. The code has to notice that source and destination are the same folder.
  EXPECT_TRUE(fs::exists(runtime_root / "node" / kFolder / "bin" / "node"));
}

// The entry: concurrent first calls install once, a hit validates again
// and says so, a vanished install is noticed and installed again.
TEST(NodeEntry, ConcurrentCallsInstallOnceAndHitsValidateAgain) {
  TempDir bundle;
  node_test::make_fake_node(bundle.path / "node" / kFolder);
  BundleSetup setup(bundle.path);
  Recorder rec;
  boost::asio::io_context io;
  int ok = 0;
  // All ten calls run on the one thread that calls io.run(), so they overlap just where they
  // suspend. This also means the plain int ok needs no lock.
  for (int i = 0; i < 10; ++i) {
    // A call counts when it neither threw nor returned a failure. Both have to be checked, as
    // co_spawn hands over an exception and the expected result separately.
    auto record = [&ok](std::exception_ptr error,
                        std::expected<nr::ResolvedNodeRuntime, nr::NodeRuntimeError> result) {
      ok += !error && result.has_value() ? 1 : 0;
    };
    boost::asio::co_spawn(io, nr::ensure_node_runtime_with_reporter(&rec.reporter), record);
  }
  io.run();  // returns once all ten have ended
  EXPECT_EQ(ok, 10);
  const auto count = [&](const std::string& start) {
    std::lock_guard hold(rec.mutex);
    return std::count_if(rec.seen.begin(), rec.seen.end(),
                         [&](const auto& p) { return p.message && p.message->starts_with(start); });
  };
  // One call activates the bundle and nine wait, so the ready messages must add up to ten: one
  // naming the bundle and nine naming the managed runtime.
  EXPECT_EQ(count("activating bundled Node runtime from "), 1);
  EXPECT_EQ(count("bundled Node runtime 24.11.0 is ready"), 1);
  // The nine that waited found the cached runtime, validated it again and
  // report it as managed.
  EXPECT_EQ(count("managed Node runtime 24.11.0 is ready"), 9);

  Recorder hit;
  auto again = run_to_end(nr::ensure_node_runtime_with_reporter(&hit.reporter));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source, nr::NodeRuntimeSource::Managed);
  EXPECT_EQ(hit.phases(), (std::vector{RuntimeStatusPhase::Validating, RuntimeStatusPhase::Ready}));

  // The process still remembers the runtime while its folder is gone. Source Bundled below proves
  // that a fresh activation took place and that the remembered result was not returned.
  fs::remove_all(setup.install_dir());
  Recorder after;
  auto reinstalled = run_to_end(nr::ensure_node_runtime_with_reporter(&after.reporter));
  ASSERT_TRUE(reinstalled) << reinstalled.error().message;
  EXPECT_EQ(reinstalled->source, nr::NodeRuntimeSource::Bundled);
  EXPECT_TRUE(fs::exists(setup.install_dir() / "bin" / "node"));
}

TEST(NodeArchive, UnpackingKeepsEverythingInsideTheDestination) {
  TempDir tmp;
  const fs::path dest = tmp.path / "dest";
  const fs::path outside = tmp.path / "outside";
  fs::create_directories(outside);
  // An entry is a name, its contents, a mode, a symbolic link's target and a hard link's target.
  // The two targets are read differently: "../lib/npm-cli.js" starts from the link's own folder,
  // top/bin, and so stays in top, while "top/ok.txt" starts from the top of the archive.
  const std::string tar = node_test::make_archive({
      {"top/ok.txt", "ok"},
      {"top/suid", "x", 04755},
      {"top/bin/npm", "", 0777, "../lib/npm-cli.js"},
      {"top/hard", "", 0644, "", "top/ok.txt"},
  });
  node_test::write_file(tmp.path / "a.tar.gz", tar);
  auto ok = managed::extract_tar_gz(tmp.path / "a.tar.gz", dest);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(node_test::read_file(dest / "top" / "ok.txt"), "ok");
  // No set-id bit, and the owner's bits alone (the data folder is private).
  EXPECT_EQ(fs::status(dest / "top" / "suid").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dest / "top" / "ok.txt").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dest / "top").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0700));
  // The link is kept as written. The archive holds no top/lib/npm-cli.js, so a link may point at
  // nothing, provided the place it names lies inside the destination.
  EXPECT_EQ(fs::read_symlink(dest / "top" / "bin" / "npm"), "../lib/npm-cli.js");
  EXPECT_EQ(node_test::read_file(dest / "top" / "hard"), "ok");

  // An entry or a link that leaves the destination fails the unpacking,
  // named, and nothing is written outside.
  struct Refused {
    std::vector<node_test::ArchiveEntry> entries;
    std::string named;
  };
  // Links are judged by where they lead. From top/lib, "../../../../victim" needs two steps to
  // reach the destination, and the other two leave it. The last case needs the links already
  // unpacked: read as text, top/lib/../up/.. is just top, but top/up leads to the destination
  // itself, so the final ".." steps out of it. The over-long name is cut to 200 characters in the
  // message: "top/" and 196 of the 256 letters.
  const Refused refused_entries[] = {
      {{{"../escaped.txt", "no"}}, "archive entry outside the target: ../escaped.txt"},
      // Refused as on the Python road: never stripped to a name inside.
      {{{"/absolute.txt", "abs"}}, "archive entry outside the target: /absolute.txt"},
      {{{"top/" + std::string(256, 'n'), "x"}},
       "archive entry name longer than the system allows (255 bytes a part, 4096 in all): top/" +
           std::string(196, 'n') + "..."},
      {{{"top/hard", "", 0644, "", "/top/first.txt"}},
       "archive link outside the target: top/hard -> /top/first.txt"},
      {{{"top/../../escaped2.txt", "no"}}, "archive entry outside the target: top/../../escaped2.txt"},
      {{{"top/link", "", 0777, outside.string()}},
       "archive link outside the target: top/link -> " + outside.string()},
      {{{"top/lib/link", "", 0777, "../../../../victim"}},
       "archive link outside the target: top/lib/link -> ../../../../victim"},
      {{{"top/hard", "", 0644, "", "../../outside/victim"}},
       "archive link outside the target: top/hard -> ../../outside/victim"},
      // Each inside alone, out together: top/up is the destination itself.
      {{{"top/up", "", 0777, ".."}, {"top/lib/x", "", 0777, "../up/.."}},
       "archive link outside the target: top/lib/x -> ../up/.."},
  };
  for (const auto& r : refused_entries) {
    SCOPED_TRACE(r.named);
    // One folder serves every case, so it is emptied first; otherwise a file from an earlier case
    // could make a check below pass or fail wrongly.
    const fs::path into = tmp.path / "refused";
    fs::remove_all(into);
    // A good entry goes first, so the refusal comes in the middle of unpacking. It also gives
    // "/top/first.txt" a real file to match if its leading slash were dropped.
    std::vector<node_test::ArchiveEntry> entries{{"top/first.txt", "1"}};
    entries.insert(entries.end(), r.entries.begin(), r.entries.end());
    node_test::write_file(tmp.path / "r.tar.gz", node_test::make_archive(entries));
    auto got = managed::extract_tar_gz(tmp.path / "r.tar.gz", into);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "extract tar.gz failed: " + r.named);
    // These are the places the names would reach: "../escaped.txt" and "top/../../escaped2.txt"
    // both lead from the refused folder to the temporary folder above it.
    EXPECT_FALSE(fs::exists(tmp.path / "escaped.txt"));
    EXPECT_FALSE(fs::exists(tmp.path / "escaped2.txt"));
    EXPECT_FALSE(fs::exists(outside / "victim"));
    EXPECT_FALSE(fs::exists(into / "absolute.txt"));
  }

  // Writing through a link that leaves the destination fails the unpacking.
  const std::string through =
      node_test::make_archive({{"top/out", "", 0777, outside.string()}, {"top/out/evil", "x"}});
  node_test::write_file(tmp.path / "b.tar.gz", through);
  auto refused = managed::extract_tar_gz(tmp.path / "b.tar.gz", tmp.path / "dest2");
  ASSERT_FALSE(refused);
  // The start of the text is enough here, as either the link or the file written through it may be
  // the entry that gets refused. What counts is that nothing appears in the outside folder.
  EXPECT_TRUE(refused.error().message.starts_with("extract tar.gz failed: ")) << refused.error().message;
  EXPECT_FALSE(fs::exists(outside / "evil"));

  node_test::write_file(tmp.path / "c.tar.gz", "not gzip at all");
  EXPECT_FALSE(managed::extract_tar_gz(tmp.path / "c.tar.gz", tmp.path / "dest3"));

  // The last argument makes the archive a zip. Unlike the tar road, a link entry in a zip is
  // unpacked as an ordinary file holding the target's text, which the checks at the end confirm.
  const std::string zip =
      node_test::make_archive({{"z/run", "#!", 0755}, {"z/link", "", 0777, "target-text"}}, true);
  node_test::write_file(tmp.path / "d.zip", zip);
  auto unzipped = managed::extract_zip(tmp.path / "d.zip", tmp.path / "dz");
  ASSERT_TRUE(unzipped) << unzipped.error().message;
  // Below ez the name z/../../x comes out as x in the temporary folder, one level too high. The
  // zip road puts its own words in front of the same refusal.
  node_test::write_file(tmp.path / "e.zip",
                        node_test::make_archive({{"z/a", "1"}, {"z/../../x", "no"}}, true));
  auto climbing = managed::extract_zip(tmp.path / "e.zip", tmp.path / "ez");
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().message, "read zip entry failed: archive entry outside the target: z/../../x");
  EXPECT_FALSE(fs::exists(tmp.path / "x"));
  EXPECT_EQ(fs::status(tmp.path / "dz" / "z" / "run").permissions(), fs::perms(0700));
  EXPECT_FALSE(fs::is_symlink(tmp.path / "dz" / "z" / "link"));
  EXPECT_EQ(node_test::read_file(tmp.path / "dz" / "z" / "link"), "target-text");
}

TEST(NodeArchive, ChecksumIgnoresHexCaseOnlyAndQuotesBothDigests) {
  TempDir tmp;
  const fs::path file = tmp.path / "f.download";
  node_test::write_file(file, "payload");
  const std::string digest = mirbex::runtime::sha256_hex("payload");
  std::string upper = digest;
  // toupper is undefined for negative values, which a plain char may hold, so the character is
  // made unsigned first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(managed::verify_archive_checksum(file, digest));
  EXPECT_TRUE(managed::verify_archive_checksum(file, upper));
  // Apart from letter case the digest must match exactly. A leading space is not trimmed and 63
  // characters are not accepted as a prefix; the message repeats the expected value just as it was
  // given.
  for (const std::string& wrong : {std::string(64, '0'), " " + digest, digest.substr(1)}) {
    auto bad = managed::verify_archive_checksum(file, wrong);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "managed node archive checksum mismatch for " + file.string() +
                                       ": expected " + wrong + ", got " + digest);
  }
  auto gone = managed::verify_archive_checksum(tmp.path / "none", digest);
  ASSERT_FALSE(gone);
  // A file that cannot be read gives the system's own text and not a mismatch, so it is not
  // mistaken for a damaged download. The text is asked for at run time as its wording belongs to
  // the C library.
  EXPECT_EQ(gone.error().message, std::error_code(ENOENT, std::system_category()).message());
}

TEST(NodeSources, MirrorThenOfficialAndTheDownloadFile) {
  ScopedEnv env;
  const auto spec = managed::platform_spec();
  EXPECT_EQ(spec.platform, "linux-x64");
  EXPECT_EQ(spec.directory_name(), kFolder);
  EXPECT_EQ(managed::archive_download_path("/r", spec), fs::path("/r/node-v24.11.0-linux-x64.download"));
  struct Case {
    std::optional<std::string> mirror;
    std::optional<std::string> first;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  https://m.example/base//\t", "https://m.example/base/dist/v24.11.0/" + kFolder + ".tar.gz"},
      {"http://m.example", std::nullopt},
      {"HTTPS://m.example", std::nullopt},
      {"   ", std::nullopt}};
  for (const auto& c : cases) {
    env.set("MIRBEX_NODE_MIRROR_BASE", c.mirror);
    const auto sources = managed::download_sources(spec);
    ASSERT_EQ(sources.size(), c.first ? 2u : 1u);
    if (c.first) {
      EXPECT_EQ(sources[0].url, *c.first);
      EXPECT_EQ(sources[0].label, "mirror");
    }
    // The official address is last in every case, so a mirror is tried ahead of it and does not
    // replace it.
    EXPECT_EQ(sources.back().url, "https://nodejs.org/dist/v24.11.0/" + kFolder + ".tar.gz");
    EXPECT_EQ(sources.back().label, "nodejs.org");
    // Sources carry a digest exactly when the platform's spec has one, so this holds for builds
    // with and without a pinned digest.
    for (const auto& s : sources) EXPECT_EQ(s.sha256.has_value(), !spec.sha256.empty());
  }
  // Megabytes are cut, not rounded: one byte short of 12 MB reads as 11MB, so the message does not
  // claim a full download too early. A total of 0 stands for an unknown size and drops the second
  // figure.
  EXPECT_EQ(managed::download_progress_message("u", 12 * 1048576 - 1, 12 * 1048576),
            "downloading managed Node runtime from u (11MB / 12MB)");
  EXPECT_EQ(managed::download_progress_message("u", 5 * 1048576, 0),
            "downloading managed Node runtime from u (5MB)");
}

TEST(NodeSources, ThePublishersListAndWhatItGivesAFile) {
  ScopedEnv env;
  struct Base {
    std::optional<std::string> value;
    std::string list;
  };
  const Base bases[] = {
      {std::nullopt, "https://nodejs.org/dist/v24.11.0/SHASUMS256.txt"},
      {" https://dist.example/node// ", "https://dist.example/node/dist/v24.11.0/SHASUMS256.txt"},
      {"http://dist.example", "https://nodejs.org/dist/v24.11.0/SHASUMS256.txt"},
      {"https://", "https://nodejs.org/dist/v24.11.0/SHASUMS256.txt"},
  };
  for (const auto& b : bases) {
    env.set("MIRBEX_NODE_DIST_BASE", b.value);
    EXPECT_EQ(managed::checksum_list_url(), b.list) << b.value.value_or("<unset>");
    EXPECT_TRUE(managed::checksum_list_url().starts_with("https://"));
  }
  env.set("MIRBEX_NODE_DIST_BASE", std::nullopt);

  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string file = kFolder + ".tar.gz";
  struct Case {
    const char* what;
    std::string list;
    std::optional<std::string> digest;
  };
  // A line counts when it has 64 hexadecimal digits and exactly the wanted name; a longer name or
  // a folder in front makes it another file. The digest comes back in small letters. Two lines for
  // the same file may agree, but if they differ there is no digest at all: picking either would
  // mean guessing which one is right.
  const Case cases[] = {
      {"two spaces", a + "  " + file + "\n", a},
      {"binary mark, CRLF, no last line end", b + " *" + file + "\r", b},
      {"upper case", std::string(64, 'A') + "  " + file + "\n", a},
      {"among others", b + "  node-v24.11.0-darwin-x64.tar.gz\n" + a + "  " + file + "\n", a},
      {"only another file", a + "  " + kFolder + ".tar.xz\n", std::nullopt},
      {"a longer name", a + "  " + file + ".asc\n", std::nullopt},
      {"a folder before the name", a + "  win-x64/" + file + "\n", std::nullopt},
      {"a short digest", std::string(63, 'a') + "  " + file + "\n", std::nullopt},
      {"not hexadecimal", std::string(64, 'g') + "  " + file + "\n", std::nullopt},
      {"twice, agreeing", a + "  " + file + "\n" + a + "  " + file + "\n", a},
      {"twice, disagreeing", a + "  " + file + "\n" + b + "  " + file + "\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(managed::listed_digest(c.list, file), c.digest) << c.what;
}

// The doctor calls the managed Node.js supported only while a download can
// be checked: against the build's pin, or the publisher's list over https.
TEST(NodeSources, SupportedOnlyWhileADownloadCanBeChecked) {
  const auto spec = managed::platform_spec();
  EXPECT_TRUE(managed::download_checkable(spec));
  // A base over plain http cannot vouch for the publisher's list, so from here the pin alone
  // decides. The spec was taken before this call and still holds the build's own values.
  nr::test_seams::set_official_base("http://127.0.0.1:9");
  EXPECT_EQ(managed::download_checkable(spec), !spec.sha256.empty());
  // Runs in a build without a pin, where nothing is left to check a download against.
  if (spec.sha256.empty()) {
    EXPECT_FALSE(managed::probe_support().supported);
    EXPECT_EQ(managed::probe_support().message,
              "managed node runtime not available: no checksum to verify the download against (linux-x64)");
  }
  // With a pin set, the doctor calls the runtime supported even though the base is still plain
  // http: the digest no longer has to come over the network.
  nr::test_seams::set_pinned_digest(std::string(64, 'c'));
  EXPECT_TRUE(managed::probe_support().supported);
  // Both overrides are held outside the test and must be taken back. The check after them shows
  // that the defaults are in force again.
  nr::test_seams::set_pinned_digest(std::nullopt);
  nr::test_seams::set_official_base(std::nullopt);
  EXPECT_TRUE(managed::probe_support().supported);
}

TEST(NodeInstallLock, WaitingHoldsNoThreadAndEndsOnCancellation) {
  TempDir tmp;
  const fs::path lock = tmp.path / "node" / "node-runtime-install.lock";
  fs::create_directories(lock.parent_path());
  // flock ties the lock to the open file, not to the process. Opening the path separately here
  // therefore blocks the code under test just as another process would, without starting one.
  const int other = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);  // another process's install
  Recorder rec;
  // The wait runs on the test's one io_context thread: were it blocked in
  // flock, the cancellation below could never be delivered.
  auto work = [](fs::path path, Recorder* r) -> boost::asio::awaitable<int> {
    // Path and recorder are parameters and not captures: parameters are kept in the coroutine's
    // own frame, while captures would live in the lambda object. A result of 1 or 2 would mean
    // that the wait ended by itself, which the test does not expect.
    auto guard = co_await managed::InstallLockGuard::acquire(path, &r->reporter);
    co_return guard ? 1 : 2;
  };
  // The cancellation is sent once a phase has been recorded. The only record expected is the one
  // about waiting, so the call is known to be in its wait by then.
  auto run = mirbex::common::testing::run_cancelled_when<int>(work(lock, &rec),
                                                              [&] { return !rec.phases().empty(); });
  EXPECT_TRUE(run.ended_cancelled());
  // One record for the whole wait, however often the lock is tried in the meantime.
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].message, "waiting for another process to finish preparing managed Node");
  EXPECT_EQ(rec.seen[0].phase, RuntimeStatusPhase::WaitingForLock);
  ::close(other);
  // Once free, the lock is taken without a report.
  Recorder quiet;
  // Closing the descriptor above released the lock, so this attempt succeeds at once and has
  // nothing to report.
  auto take = [](fs::path path, Recorder* r) -> boost::asio::awaitable<bool> {
    co_return (co_await managed::InstallLockGuard::acquire(path, &r->reporter)).has_value();
  };
  EXPECT_TRUE(run_to_end(take(lock, &quiet)));
  EXPECT_TRUE(quiet.seen.empty());
}

TEST(NodeCommands, ProbesClassifyWithoutTouchingAnything) {
  struct Case {
    std::string command;
    nr::RuntimeCommandProbe probe;
  };
  // After trimming, just the exact small-letter names node, npm and npx select a managed tool; NPX
  // and node.exe are looked up in PATH. A slash or a backslash anywhere makes it an explicit path,
  // on Linux too. The no-break space counts as space, so that command comes out as an empty name.
  const Case cases[] = {
      {" \tnpx\n", nr::NodeToolCommand{"npx", nr::NodeTool::Npx}},
      {"node", nr::NodeToolCommand{"node", nr::NodeTool::Node}},
      {"npm", nr::NodeToolCommand{"npm", nr::NodeTool::Npm}},
      {"NPX", nr::PathLookup{"NPX"}},
      {"node.exe", nr::PathLookup{"node.exe"}},
      {"nodejs", nr::PathLookup{"nodejs"}},
      {"\u00a0", nr::PathLookup{""}},
      {"/usr/local/bin/node", nr::ExplicitPath{"/usr/local/bin/node"}},
      {"./node", nr::ExplicitPath{"./node"}},
      {"tools\\npx.cmd", nr::ExplicitPath{"tools\\npx.cmd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nr::probe_runtime_command(c.command), c.probe) << c.command;
  EXPECT_EQ(managed::probe_support().message, "managed node runtime supported (linux-x64)");
  EXPECT_TRUE(managed::probe_support().supported);
}

TEST(NodeCommands, PathsAndNamesResolveWithoutTheRuntime) {
  TempDir tmp;
  // The link exists but its target does not, which tells a check that follows links from one that
  // just finds the name.
  fs::create_symlink(tmp.path / "missing", tmp.path / "dangling");
  struct Case {
    std::string command;
    std::optional<std::string> program;
    std::string error;
  };
  // An explicit path has to exist and is returned unchanged; the temporary folder passes too, so
  // being a file is not asked for. The texts differ by road: "in PATH" appears for bare names, the
  // empty one included, and not for explicit paths.
  const Case cases[] = {
      {"/bin/sh", "/bin/sh", ""},
      {tmp.path.string(), tmp.path.string(), ""},
      {(tmp.path / "dangling").string(), {}, "command '" + (tmp.path / "dangling").string() + "' not found"},
      {"tools\\npx.cmd", {}, "command 'tools\\npx.cmd' not found"},
      {"", {}, "command '' not found in PATH"},
      {"no-such-tool-here", {}, "command 'no-such-tool-here' not found in PATH"},
  };
  for (const auto& c : cases) {
    auto got = run_to_end(nr::ensure_runtime_command(c.command));
    if (c.program) {
      ASSERT_TRUE(got) << c.command << ": " << got.error().message;
      EXPECT_EQ(got->program, *c.program);
      // Programs found outside the managed runtime get no extra arguments or environment, unlike
      // npm and npx from the install folder.
      EXPECT_TRUE(got->args.empty() && got->env.empty());
    } else {
      ASSERT_FALSE(got) << c.command;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(NodeDoctor, RowsShowTheBundleOrTheManagedDownload) {
  TempDir bundle;
  ScopedEnv env;
  env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", bundle.path.string());
  const fs::path folder = bundle.path / "node" / kFolder;
  node_test::make_fake_node(folder);
  // A second runtime in the bundle, of another version. It must not show up in the rows, as the
  // folder is chosen by its exact name.
  node_test::make_fake_node(bundle.path / "node" / "node-v22.0.0-linux-x64");
  const std::string support = "managed node runtime supported (linux-x64)";
  const std::vector<nr::DoctorRow> managed_rows = {
      {"node", "managed", support}, {"npm", "managed", support}, {"npx", "managed", support}};
  EXPECT_EQ(nr::doctor_snapshot(), managed_rows);  // download mode never looks at the bundle
  // Declared in the middle of the test on purpose: the snapshot above runs in download mode and
  // those below in bundled mode, until the test ends.
  BundledMode mode;
  EXPECT_EQ(nr::doctor_snapshot(),
            (std::vector<nr::DoctorRow>{{"node", "bundled", (folder / "bin/node").string()},
                                        {"npm", "bundled", (folder / "bin/npm").string()},
                                        {"npx", "bundled", (folder / "bin/npx").string()}}));
  // One program that leads nowhere is enough to drop the bundle: all three rows go back to the
  // managed download, so the rows do not mix two sources.
  fs::remove(folder / "bin" / "npm");
  fs::create_symlink("missing", folder / "bin" / "npm");
  EXPECT_EQ(nr::doctor_snapshot(), managed_rows);
  // runtime_from_root would have made this cache folder. Its absence shows that the doctor looks
  // at the bundle without preparing it.
  EXPECT_FALSE(fs::exists(folder / "cache"));  // nothing written
}

// Once the managed runtime is installed under the runtime root, the rows
// name its programs, which are what "node", "npm" and "npx" run; before,
// they say what a first use would download.
TEST(NodeDoctor, RowsNameTheInstalledManagedRuntime) {
  TempDir tmp;
  ScopedEnv env;
  env.set("XDG_CACHE_HOME", (tmp.path / "cache").string());
  // The root is asked for after XDG_CACHE_HOME is set, so it lies in the temporary folder and not
  // in the user's own cache.
  const auto root = mirbex::runtime::cache::node_runtime_root();
  ASSERT_TRUE(root.has_value());
  const std::string support = "managed node runtime supported (linux-x64)";
  EXPECT_EQ(nr::doctor_snapshot(),
            (std::vector<nr::DoctorRow>{
                {"node", "managed", support}, {"npm", "managed", support}, {"npx", "managed", support}}));
  const fs::path folder = *root / kFolder;
  // The install is put in place behind the doctor's back. The next snapshot must look at the disk
  // again and not repeat the answer it gave a moment ago.
  node_test::make_fake_node(folder);
  EXPECT_EQ(nr::doctor_snapshot(),
            (std::vector<nr::DoctorRow>{{"node", "managed", (folder / "bin/node").string()},
                                        {"npm", "managed", (folder / "bin/npm").string()},
                                        {"npx", "managed", (folder / "bin/npx").string()}}));
}

}  // namespace
