// The managed ACP bridge tools against a scripted Node.js toolchain: failure
// kinds and texts, folders, the start command, the manifest and package
// descriptions, tool-root checks, the kept lockfiles, npm preparation with
// its retries and time limits, activation of a bundled copy, the install
// lock and bundle preparation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>

#include "acp_tool_support.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/cancel.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/acp_tool/test_seams.hpp"

namespace {

namespace fs = std::filesystem;
using namespace acp_test;
using acp::ManagedAcpTool;
using acp::ManagedAcpToolError;
using acp::RuntimeFailureKind;
using mirbex::Json;
using mirbex::common::testing::run_to_end;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;

// Each case hands one message to report_failure and checks the kind and HTTP status in the record
// it sends. Where several rules fit, the first decides: "fetch timed out: HTTP 404" is a time-out
// and carries no status, although a number follows the word HTTP.
TEST(AcpToolFailures, KindsComeFromTheMessagesOwnWordsInRuleOrder) {
  const auto plain = ManagedAcpToolError::plain;
  TempDir downloads("Downloads");
  // The error comes from the real check on an empty folder, not from a text written here, so the
  // last case keeps following the wording that the check uses.
  const auto binary_missing =
      acp::validate_platform_binary(ManagedAcpTool::ClaudeAcp, downloads.path, acp::platform_spec());
  ASSERT_FALSE(binary_missing);
  // An empty status means that the progress record must carry no HTTP status at all, not zero.
  struct Case {
    ManagedAcpToolError error;
    RuntimeFailureKind kind;
    std::optional<std::uint16_t> status;
  };
  // The HTTP cases mark the range of a status: 65535 is the largest value 16 bits hold and is
  // kept, while 70000 does not fit, so the message gets no status and the word "downloading" makes
  // it DownloadFailed. In "http abc, then http 500" the later number is not picked up either, and
  // the kind stays Unknown.
  const Case cases[] = {
      {plain("smoke test for managed Codex ACP package timed out after 20s"),
       RuntimeFailureKind::Timeout,
       {}},
      {plain("fetch timed out: HTTP 404"), RuntimeFailureKind::Timeout, {}},
      {plain("registry answered HTTP 404 for the package"), RuntimeFailureKind::HttpStatus, 404},
      {plain("http 65535"), RuntimeFailureKind::HttpStatus, 65535},
      {plain("http 70000 while downloading"), RuntimeFailureKind::DownloadFailed, {}},
      {plain("http abc, then http 500"), RuntimeFailureKind::Unknown, {}},
      {plain("unsupported platform"), RuntimeFailureKind::UnsupportedPlatform, {}},
      {plain("bundled managed resources root unavailable"), RuntimeFailureKind::Unknown, {}},
      {plain("bundled managed Codex ACP artifact missing under /b"),
       RuntimeFailureKind::BundledResourceMissing,
       {}},
      {plain("bundled managed Claude ACP artifact is invalid under /b: denied"),
       RuntimeFailureKind::BundledResourceInvalid,
       {}},
      {plain("bundled managed Claude ACP artifact failed validation under /b: managed ACP entrypoint "
             "missing: /x"),
       RuntimeFailureKind::BundledResourceInvalid,
       {}},
      {plain("checksum mismatch"), RuntimeFailureKind::ChecksumMismatch, {}},
      {plain("local managed ACP tool source failed validation"), RuntimeFailureKind::Unknown, {}},
      {plain("validate managed Codex ACP dependency tree failed with exit code Some(1): "),
       RuntimeFailureKind::ValidationFailed,
       {}},
      {plain("resolved managed ACP entrypoint missing: /x"), RuntimeFailureKind::ValidationFailed, {}},
      {plain("connect failed"), RuntimeFailureKind::DownloadFailed, {}},
      {plain("could not extract"), RuntimeFailureKind::DownloadFailed, {}},
      {plain(""), RuntimeFailureKind::Unknown, {}},
      // A quoted path never decides: the tool root lies below "Downloads".
      {binary_missing.error(), RuntimeFailureKind::Unknown, {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    // report_failure hands the error back unchanged, so a caller can report and return it in one
    // step. A recorder made anew for each case lets the next check insist on exactly one record
    // per call.
    const auto back = acp::report_failure(c.error, &r.reporter);
    EXPECT_EQ(back.message, c.error.message);
    // This must be an ASSERT: the next line takes the first element, which an empty list does not
    // have.
    ASSERT_EQ(r.seen.size(), 1u) << c.error.message;
    const auto& p = r.seen[0];
    EXPECT_EQ(p.phase, acp::RuntimeStatusPhase::Failed);
    EXPECT_EQ(p.failure_kind, c.kind) << c.error.message;
    EXPECT_EQ(p.http_status, c.status) << c.error.message;
    EXPECT_EQ(p.message, c.error.message);
  }
  // Without a reporter nothing is sent, and the error still comes back as it was.
  EXPECT_EQ(acp::report_failure(plain("x"), nullptr).message, "x");
  // Keeps the last case meaningful: if the message no longer quoted the folder, its Unknown kind
  // would say nothing about words found in paths.
  EXPECT_NE(binary_missing.error().message.find("/Downloads"), std::string::npos);
}

// The paths are compared as text under a cache folder "/c" that the test does not create. The
// second half takes the cache folder away and expects the same error from every function asked
// there.
TEST(AcpToolFolders, RootsStagingAndBundleLayout) {
  ScopedEnv env;
  env.set("XDG_CACHE_HOME", "/c");
  const auto spec = acp::platform_spec();
  // The expected paths and npm arguments in these tests are those of Linux; the same value is
  // later handed to npm ci as --os.
  EXPECT_EQ(spec.npm_os, "linux");
  EXPECT_EQ(*acp::tool_root(ManagedAcpTool::ClaudeAcp, spec),
            fs::path("/c/mirbex/runtime/managed-tools/acp/claude-agent-acp/0.86.0/" + kKey));
  EXPECT_EQ(*acp::tool_root(ManagedAcpTool::CodexAcp, spec),
            fs::path("/c/mirbex/runtime/managed-tools/acp/codex-acp/2.1.1/" + kKey));
  EXPECT_EQ(acp::package_json_path("/r", "@agentclientprotocol/codex-acp"),
            fs::path("/r/node_modules/@agentclientprotocol/codex-acp/package.json"));
  EXPECT_EQ(acp::bundle_tool_root("/b", ManagedAcpTool::CodexAcp, spec),
            fs::path("/b/acp/codex-acp/2.1.1/" + kKey));
  // A staging name is made of the tool's id, its version, the platform key and a number, as in
  // "codex-acp-2.1.1-<key>-17". The number differs from run to run, so only the part before it can
  // be compared exactly.
  const auto staging = acp::prepare_staging_root(ManagedAcpTool::CodexAcp, spec)->string();
  const std::string prefix = "/c/mirbex/runtime/managed-tools/acp/.staging/codex-acp-2.1.1-" + kKey + "-";
  ASSERT_TRUE(staging.starts_with(prefix)) << staging;
  // Needed beside the digit check below: searching an empty rest for a non-digit also gives npos,
  // so a name without any number would pass that check alone.
  EXPECT_GT(staging.size(), prefix.size());
  EXPECT_EQ(staging.find_first_not_of("0123456789", prefix.size()), std::string::npos);
  // A bundle's staging folder lies under the bundle itself and not under the cache folder, so
  // preparing a bundle needs nothing from the runtime folder.
  const auto bundle_staging =
      acp::bundle_prepare_staging_root(ManagedAcpTool::ClaudeAcp, spec, "/b").string();
  EXPECT_TRUE(bundle_staging.starts_with("/b/.staging/claude-agent-acp-0.86.0-" + kKey + "-"))
      << bundle_staging;
  // Supported does not mean installed: the test puts no tool under "/c", and the answer only names
  // the folder where one would go.
  const auto support = acp::probe_managed_acp_tool_supported(ManagedAcpTool::ClaudeAcp);
  EXPECT_TRUE(support.supported);
  EXPECT_EQ(support.detail,
            "managed Claude ACP artifact supported under /c/mirbex/runtime/managed-tools/acp/"
            "claude-agent-acp/0.86.0/" +
                kKey);

  // Both steps are needed, since without XDG_CACHE_HOME the usual cache folder lies below the home
  // folder. Only when neither is known is there no cache folder.
  env.set("XDG_CACHE_HOME", std::nullopt);
  env.hide_home();
  EXPECT_EQ(acp::tool_root(ManagedAcpTool::CodexAcp, spec).error().message, "runtime cache dir unavailable");
  EXPECT_EQ(acp::prepare_staging_root(ManagedAcpTool::CodexAcp, spec).error().message,
            "runtime cache dir unavailable");
  const auto none = acp::probe_managed_acp_tool_supported(ManagedAcpTool::CodexAcp);
  EXPECT_FALSE(none.supported);
  EXPECT_EQ(none.detail, "runtime cache dir unavailable");
  Recorder r;
  EXPECT_EQ(run_to_end(acp::ensure_managed_acp_tool_with_reporter(ManagedAcpTool::CodexAcp, &r.reporter))
                .error()
                .message,
            "runtime cache dir unavailable");
  // This failure comes before the first progress record and is returned without a "failed" record,
  // unlike a preparation that fails. A caller that only watches the progress would not see it.
  EXPECT_TRUE(r.seen.empty());
}

// The command's program and argument stay the same in every case; only the environment changes.
// The tool's folders go before the first PATH of the runtime's environment or, when it has none,
// before the PATH of this process.
TEST(AcpToolCommand, ToolFoldersGoInFrontOfThePath) {
  ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");
  acp::ResolvedNodeRuntime runtime;
  runtime.node = "/n/bin/node";
  struct Case {
    const char* what;
    std::vector<fs::path> entries;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // With no folders to add, no PATH entry is made up, although the process has one. Of two PATH
  // entries only the first is changed. A folder such as "/t:x" cannot be written in a list
  // separated by colons, so the environment is then left as it was.
  const Case cases[] = {
      {"no entries, no PATH", {}, {{"A", "1"}}, {{"A", "1"}}},
      {"runtime PATH",
       {"/t/.bin", "/t/x"},
       {{"A", "1"}, {"PATH", "/n/bin:/usr/bin"}, {"PATH", "/second"}},
       {{"A", "1"}, {"PATH", "/t/.bin:/t/x:/n/bin:/usr/bin"}, {"PATH", "/second"}}},
      {"process PATH", {"/t/.bin"}, {{"A", "1"}}, {{"A", "1"}, {"PATH", "/t/.bin:/usr/bin:/bin"}}},
      {"separator in a folder", {"/t:x"}, {{"PATH", "/n"}}, {{"PATH", "/n"}}},
  };
  for (const auto& c : cases) {
    // The runtime is shared by the cases and only its environment is replaced, so the program must
    // be the same "/n/bin/node" each time.
    runtime.env = c.env;
    acp::ResolvedManagedAcpTool tool;
    tool.entrypoint = "/t/node_modules/p/dist/index.js";
    tool.path_entries = c.entries;
    const auto cmd = tool.command(runtime);
    EXPECT_EQ(cmd.program, "/n/bin/node") << c.what;
    EXPECT_EQ(cmd.args, std::vector<std::string>{"/t/node_modules/p/dist/index.js"}) << c.what;
    EXPECT_EQ(cmd.env, c.expected) << c.what;
  }
}

// Two choices are made from a package's description: which script is its command, and what the
// smoke test loads. Both are worked out from the JSON alone; the test writes no package files.
TEST(AcpToolPackages, BinEntriesAndSmokeTargets) {
  const std::string codex = "@agentclientprotocol/codex-acp";
  const std::string no_bin = "package " + codex + " does not expose a usable bin entry";
  // The expected text is either the chosen script or the whole error message, so one comparison
  // covers both outcomes.
  struct BinCase {
    const char* bin;
    std::string expected;
  };
  // The full package name wins over its part after the slash, and that wins over other names: with
  // all three given, "full.js" is taken. Empty strings and values that are not strings are passed
  // over, so {"codex-acp":7,"z":"z.js"} gives "z.js". An array, a number, null or an empty string
  // offers nothing to take.
  const BinCase bins[] = {
      {R"("dist/x.js")", "dist/x.js"},
      {R"({"a":"a.js","codex-acp":"short.js"})", "short.js"},
      {R"({"a":"a.js","@agentclientprotocol/codex-acp":"full.js","codex-acp":"short.js"})", "full.js"},
      {R"({"a":"","b":"b.js"})", "b.js"},
      {R"({"codex-acp":7,"z":"z.js"})", "z.js"},
      {R"(["a.js"])", no_bin},
      {"3", no_bin},
      {"null", no_bin},
      {R"("")", no_bin},
      {R"({"a":""})", no_bin},
  };
  for (const auto& c : bins) {
    const auto got = acp::resolve_package_bin_entry(codex, Json::parse(c.bin));
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.bin;
  }

  const fs::path pkg = fs::path("/i/node_modules") / "@s" / "p";
  // The kind of target matters as much as its path: a SmokeModule is imported by Node.js, while a
  // SmokeScript only has its syntax checked and is not run.
  struct SmokeCase {
    const char* package_json;
    acp::SmokeTarget expected;
  };
  // The export's "import" is tried first, then its "default", then "main", and last the bin
  // script. An export with only "require" does not count, so the fourth case falls to "m.js" and
  // the fifth to "cli.js". When the export is the bin script itself, as in the second case, it is
  // checked as a script. A leading "./" stays in the path, and paths that differ in it do not
  // compare equal.
  const SmokeCase smokes[] = {
      {R"({"name":"@s/p","bin":"dist/cli.js","exports":{".":{"import":"./dist/lib.js"}}})",
       acp::SmokeModule{pkg / "./dist/lib.js"}},
      {R"({"name":"@s/p","bin":"dist/cli.js","exports":"./dist/cli.js"})",
       acp::SmokeScript{pkg / "dist/cli.js"}},
      {R"({"name":"@s/p","bin":{"p":"cli.js"}})", acp::SmokeScript{pkg / "cli.js"}},
      {R"({"name":"@s/p","bin":"cli.js","main":"m.js","exports":{".":{"require":"r.js"}}})",
       acp::SmokeModule{pkg / "m.js"}},
      {R"({"name":"@s/p","bin":"cli.js","exports":{".":{"require":"r.js"}}})",
       acp::SmokeScript{pkg / "cli.js"}},
      {R"({"name":"@s/p","bin":"cli.js","exports":{".":{"import":"","default":"d.js"}}})",
       acp::SmokeModule{pkg / "d.js"}},
      {R"({"name":"@s/p","main":"m.js"})", acp::SmokeModule{pkg / "m.js"}},
      {R"({"name":"@s/p","main":null,"exports":""})",
       acp::SmokeInvalid{"package @s/p does not expose a usable bin entry"}},
  };
  for (const auto& c : smokes) {
    const auto package = mirbex::common::record::read_text<acp::InstalledPackageJson>(c.package_json);
    ASSERT_TRUE(package) << c.package_json;
    EXPECT_EQ(acp::resolve_package_smoke_target("/i", *package), c.expected) << c.package_json;
  }
}

// Goes through a tool root in the order a preparation does: the manifest is built from the
// installed package's description, then the root is validated against a manifest on disk, the
// entry script and the platform binary.
TEST(AcpToolRoots, ManifestAndValidation) {
  TempDir tmp;
  const auto tool = ManagedAcpTool::CodexAcp;
  const fs::path root = tmp.path / "root";
  // Only package.json exists so far, not the script it names. That is enough to build the
  // manifest, and it lets the entry check below fail for just this reason.
  write_file(acp::package_json_path(root, acp::npm_package(tool)),
             R"({"name":"@agentclientprotocol/codex-acp","bin":{"codex-acp":"./dist/index.js"}})");
  const auto manifest = acp::build_local_artifact_manifest(tool, root);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->entrypoint, "node_modules/@agentclientprotocol/codex-acp/./dist/index.js");
  // The text is compared byte for byte: two spaces of indentation, keys in this order and no line
  // end after the last brace.
  EXPECT_EQ(acp::manifest_text(*manifest),
            "{\n  \"entrypoint\": \"node_modules/@agentclientprotocol/codex-acp/./dist/index.js\",\n"
            "  \"path_entries\": [\n    \"node_modules/.bin\"\n  ]\n}");
  EXPECT_EQ(acp::validate_bridge_entrypoint(root, *manifest).error().message,
            "resolved managed ACP entrypoint missing: " + (root / manifest->entrypoint).string());

  // A key given twice, or no name, makes package.json unreadable.
  for (const char* bad :
       {R"({"name":"a","name":"b"})", R"({"bin":"x.js"})", R"({"name":"a","bin":{"x":"1","x":"2"}})"}) {
    // Each text overwrites the same package.json, so the refusal can only come from the text of
    // this round.
    write_file(acp::package_json_path(root, acp::npm_package(tool)), bad);
    const auto refused = acp::build_local_artifact_manifest(tool, root);
    ASSERT_FALSE(refused) << bad;
    // Only the beginning is compared, because the words after the path are the parser's own and
    // differ with the mistake.
    EXPECT_TRUE(refused.error().message.starts_with(
        "parse installed package manifest failed for " +
        acp::package_json_path(root, "@agentclientprotocol/codex-acp").string() + ": "))
        << refused.error().message;
  }

  const std::string entry = "node_modules/@agentclientprotocol/codex-acp/dist/index.js";
  const auto binary = acp::platform_binary_path(tool, root, acp::platform_spec());
  // The error is the beginning of the expected message. The number of path entries is compared for
  // valid roots only.
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // none: no manifest.json
    bool binary;
    std::string error;  // empty: valid
    std::size_t path_entries;
  };
  // An unknown key such as "x" is accepted, but a key given twice is not. A path entry whose
  // folder does not exist is dropped without an error, so "nope" leaves a valid root with 0
  // entries. An empty entrypoint would lead to the root folder itself and is refused as missing.
  const Case cases[] = {
      {"valid", R"({"entrypoint":")" + entry + R"(","path_entries":["node_modules/.bin"],"x":1})", true, "",
       1},
      {"no path entries", R"({"entrypoint":")" + entry + R"("})", true, "", 0},
      {"missing path entry", R"({"entrypoint":")" + entry + R"(","path_entries":["nope"]})", true, "", 0},
      {"empty entrypoint", R"({"entrypoint":""})", true,
       "managed ACP entrypoint missing: " + (root / "").string(), 0},
      {"no binary", R"({"entrypoint":")" + entry + R"("})", false,
       "expected managed Codex ACP platform binary missing: " + binary.string(), 0},
      {"no manifest", std::nullopt, true, "No such file or directory", 0},
      {"key twice", R"({"entrypoint":"a","entrypoint":"b"})", true,
       "parse local ACP manifest failed for " + (root / "manifest.json").string() + ": ", 0},
  };
  // The script and the .bin folder stay for all cases; only the manifest and the platform binary
  // are set anew in each round.
  write_file(root / entry, "x");
  fs::create_directories(root / "node_modules" / ".bin");
  for (const auto& c : cases) {
    // Taken away before each case, or the manifest of the round before would stand in for the one
    // that "no manifest" needs to be missing. Removing a file that is not there is no error.
    fs::remove(root / "manifest.json");
    if (c.manifest) write_file(root / "manifest.json", *c.manifest);
    fs::remove(binary);
    if (c.binary) write_file(binary, "bin");
    Recorder r;
    const auto got = acp::validate_tool_root(tool, root, &r.reporter);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(got->entrypoint, root / entry) << c.what;
      EXPECT_EQ(got->path_entries.size(), c.path_entries) << c.what;
      EXPECT_EQ(got->version, "2.1.1");
      // A valid root gives exactly two records, "validating" and then "ready".
      EXPECT_EQ(r.lines(), (std::vector<std::string>{
                               "validating: validating managed Codex ACP artifact under " + root.string(),
                               "ready: managed Codex ACP artifact is ready"}));
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.what << ": " << got.error().message;
      // A refused root gives one record only. The check sends no "failed" record itself, so a
      // caller can look at a root, find it unusable and go on to prepare it without having
      // announced a failure.
      EXPECT_EQ(r.seen.size(), 1u) << c.what;
    }
  }
}

// A row has one of four outcomes here: the entry script of a valid root, the reason why a root is
// refused, the folder where a missing tool is expected, or the bundled copy in bundled mode.
TEST(AcpToolRoots, DoctorRows) {
  Toolchain t;
  const auto codex = t.root_of(ManagedAcpTool::CodexAcp);
  const auto claude = t.root_of(ManagedAcpTool::ClaudeAcp);
  make_tool_root(codex, ManagedAcpTool::CodexAcp);
  // Without its platform binary the root exists but is refused, which must read differently from a
  // tool that is not installed.
  make_tool_root(claude, ManagedAcpTool::ClaudeAcp, false);
  auto rows = acp::doctor_snapshot();
  ASSERT_EQ(rows.size(), 2u);
  // The rows come in a fixed order, Codex before Claude, and the checks below rely on these
  // positions.
  EXPECT_EQ(rows[0],
            (acp::DoctorRow{"codex-acp", "managed",
                            (codex / "node_modules/@agentclientprotocol/codex-acp/dist/index.js").string()}));
  EXPECT_EQ(rows[1].name, "claude-agent-acp");
  EXPECT_EQ(rows[1].detail,
            "expected managed Claude ACP platform binary missing: " +
                acp::platform_binary_path(ManagedAcpTool::ClaudeAcp, claude, acp::platform_spec()).string() +
                " (root: " + claude.string() + ")");
  // With the whole root gone the row changes from the reason of a refusal to "not installed",
  // still naming the folder.
  fs::remove_all(claude);
  EXPECT_EQ(acp::doctor_row(ManagedAcpTool::ClaudeAcp),
            (acp::DoctorRow{"claude-agent-acp", "managed",
                            "not installed (expected under " + claude.string() + ")"}));
  // A bundled copy is named in bundled mode only.
  const auto bundled = acp::bundle_tool_root(t.bundle, ManagedAcpTool::ClaudeAcp, acp::platform_spec());
  // The folder is empty, and in bundled mode the row names it all the same: it goes by the
  // folder's existence and does not validate the copy.
  fs::create_directories(bundled);
  EXPECT_EQ(acp::doctor_row(ManagedAcpTool::ClaudeAcp).source, "managed");
  BundledMode mode;
  EXPECT_EQ(acp::doctor_row(ManagedAcpTool::ClaudeAcp),
            (acp::DoctorRow{"claude-agent-acp", "local", bundled.string()}));
  // Asking for a row is read-only: the bundled copy was named but not activated into the runtime
  // folder.
  EXPECT_FALSE(fs::exists(claude));
}

// The lockfiles kept in the tree pin exactly the catalogue's version, give
// every package its integrity hash, name no download host, and are the ones
// the build embedded.
TEST(AcpToolLocks, KeptLockfilesPinTheCatalogueWithIntegrity) {
  for (const auto tool : acp::kManagedAcpTools) {
    const std::string id(acp::tool_id(tool));
    const auto kept = acp::locked_project(tool);
    ASSERT_TRUE(kept) << kept.error().message;
    const fs::path dir = fs::path(MIRBEX_BRIDGE_LOCKS_DIR) / id;
    EXPECT_EQ(kept->package_json, read_file(dir / "package.json")) << id;
    EXPECT_EQ(kept->package_lock, read_file(dir / "package-lock.json")) << id;
    // The version is exact, "2.1.1" and not a range such as "^2.1.1", so npm has no newer version
    // to choose.
    const Json dependency = {{std::string(acp::npm_package(tool)), std::string(acp::pinned_version(tool))}};
    EXPECT_EQ(Json::parse(kept->package_json),
              (Json{{"name", "mirbex-managed-acp-dev"}, {"private", true}, {"dependencies", dependency}}))
        << id;
    const Json lock = Json::parse(kept->package_lock);
    EXPECT_EQ(lock["lockfileVersion"], 3) << id;
    // The entry with the empty path stands for the project itself. Its dependencies must agree
    // with package.json, since npm ci refuses a lockfile that does not match.
    EXPECT_EQ(lock["packages"][""]["dependencies"], dependency) << id;
    EXPECT_EQ(lock["packages"]["node_modules/" + std::string(acp::npm_package(tool))]["version"],
              std::string(acp::pinned_version(tool)))
        << id;
    std::size_t packages = 0;
    for (const auto& [path, entry] : lock["packages"].items()) {
      // The project's own entry is not a downloaded package and has no hash, so it is neither
      // checked nor counted.
      if (path.empty()) continue;
      ++packages;
      ASSERT_TRUE(entry.contains("integrity")) << id << " " << path;
      EXPECT_TRUE(entry["integrity"].get<std::string>().starts_with("sha512-")) << id << " " << path;
      // With no "resolved" address in the lockfile, npm asks whichever registry it is configured
      // to use, and the hash decides whether the answer is accepted.
      EXPECT_FALSE(entry.contains("resolved")) << id << " " << path;
    }
    // More than the tool alone must have been counted; otherwise the checks on the entries would
    // have passed over a lockfile that lists no dependencies.
    EXPECT_GT(packages, 1u) << id;
  }
}

// --- preparation with the scripted toolchain

struct PrepareFixture : ::testing::Test {
  // Points the cache folder and the bundle at a temporary folder of this one test, with scripts in
  // the place of node, npm and npx.
  Toolchain t;
  // The scripted Node.js lies in the bundle, so bundled mode is what lets the runtime be found;
  // DownloadModeIgnoresTheBundle shows the failure without it.
  BundledMode mode;
  void SetUp() override {
    // The limits belong to the whole process and not to a test, so each test starts from the
    // built-in ones.
    acp::test_seams::set_npm_install_limit(std::nullopt);
    acp::test_seams::set_smoke_limit(std::nullopt);
  }
  void TearDown() override {
    // Runs after a failed ASSERT as well, so a limit of a second or so set by one test cannot cut
    // short the npm of the next.
    acp::test_seams::set_npm_install_limit(std::nullopt);
    acp::test_seams::set_smoke_limit(std::nullopt);
  }
  // Blocks until the coroutine has ended. The recorder must outlive the call, as its reporter is
  // passed by address.
  std::expected<acp::ResolvedManagedAcpTool, ManagedAcpToolError> ensure(ManagedAcpTool tool, Recorder& r) {
    return run_to_end(acp::ensure_managed_acp_tool_with_reporter(tool, &r.reporter));
  }
};

// Follows one successful preparation through everything it leaves: the records, the files in the
// tool root, the npm runs in their order and the smoke loads, then asks again to see that nothing
// is repeated.
TEST_F(PrepareFixture, AMissingToolIsPreparedWithNpmCiFromTheKeptLockfile) {
  Recorder r;
  const auto tool = ensure(ManagedAcpTool::CodexAcp, r);
  ASSERT_TRUE(tool) << tool.error().message;
  const auto root = t.root_of(ManagedAcpTool::CodexAcp);
  EXPECT_EQ(tool->root, root);
  EXPECT_EQ(tool->entrypoint, root / "node_modules/@agentclientprotocol/codex-acp/dist/index.js");
  EXPECT_EQ(tool->path_entries, std::vector<fs::path>{root / "node_modules/.bin"});
  const std::string validating = "validating: validating managed Codex ACP artifact under " + root.string();
  // The root is looked at twice before anything is prepared, which lets an ensure that had to wait
  // take what another one made meanwhile. The third look is at the finished root. Checks made on
  // the staging project are not reported.
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           validating, validating,
                           "extracting: preparing managed Codex ACP artifact under local runtime resources",
                           validating, "ready: managed Codex ACP artifact is ready"}));
  const auto kept = acp::locked_project(ManagedAcpTool::CodexAcp);
  EXPECT_EQ(read_file(root / "package.json"), kept->package_json);
  EXPECT_EQ(read_file(root / "package-lock.json"), kept->package_lock);
  EXPECT_EQ(read_file(root / "manifest.json"),
            "{\n  \"entrypoint\": \"node_modules/@agentclientprotocol/codex-acp/dist/index.js\",\n"
            "  \"path_entries\": [\n    \"node_modules/.bin\"\n  ]\n}");
  // npm ci and ls in the staging project, ls again on the tool root, all
  // with the staging folder's cache; the staging folder is gone after.
  const auto log = t.npm_log();
  ASSERT_EQ(log.size(), 3u);
  // The scripts of packages are not run, and --os with --cpu picks the optional packages holding
  // the platform binary. npm's own retries are off because the preparation repeats the whole
  // attempt itself. The http log level makes npm print its fetches, from which failure messages
  // are made.
  const std::string ci =
      "ci --omit=dev --ignore-scripts --include=optional --fund=false --audit=false --os linux "
      "--cpu " +
      acp::platform_spec().npm_cpu + " --fetch-retries=0 --fetch-timeout=20000 --loglevel=http cache=";
  ASSERT_TRUE(log[0].starts_with(ci)) << log[0];
  // The staging folder's name ends in a number the test cannot foresee, so it is read from the
  // log: the text from the end of the known arguments to the next space is the npm cache, and its
  // parent is the staging folder. This works because the temporary path holds no space.
  const std::string cache = log[0].substr(ci.size(), log[0].find(' ', ci.size()) - ci.size());
  const fs::path staging = fs::path(cache).parent_path();
  EXPECT_EQ(staging.parent_path(), t.tools / ".staging");
  EXPECT_EQ(log[0], ci + cache + " cwd=" + (staging / "project").string());
  EXPECT_EQ(log[1], "ls --omit=dev --all cache=" + cache + " cwd=" + (staging / "project").string());
  // The check of the finished root still uses the npm cache in the staging folder, so that folder
  // can only be removed after it.
  EXPECT_EQ(log[2], "ls --omit=dev --all cache=" + cache + " cwd=" + root.string());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::is_empty(t.tools / ".staging"));
  // Smoke loads: a syntax check of the bin script, on staging and root.
  const auto node_log = read_file(t.ctl / "node.log");
  // This looks for the load of the script in the final root. A check of the staging copy alone
  // would log another path and not satisfy it.
  EXPECT_NE(node_log.find("node --check " +
                          (root / "node_modules/@agentclientprotocol/codex-acp/dist/index.js").string()),
            std::string::npos)
      << node_log;

  // The next ensure takes the fast path.
  Recorder again;
  // A fresh recorder separates the second call's records from the first. One "validating" and one
  // "ready" show that the valid root was taken at once, and the count of npm runs stays at 1.
  ASSERT_TRUE(ensure(ManagedAcpTool::CodexAcp, again));
  EXPECT_EQ(again.lines(),
            (std::vector<std::string>{validating, "ready: managed Codex ACP artifact is ready"}));
  EXPECT_EQ(t.ci_runs(), 1);
}

// What the agent layer starts: the managed node with the entry script, the
// tool's .bin first on the runtime's PATH.
TEST_F(PrepareFixture, TheLaunchCommandRunsTheEntryWithTheManagedNode) {
  Recorder r;
  const auto cmd = run_to_end(acp::ensure_managed_acp_tool_command(ManagedAcpTool::CodexAcp, &r.reporter));
  ASSERT_TRUE(cmd) << cmd.error().message;
  const auto root = t.root_of(ManagedAcpTool::CodexAcp);
  // The command must use the Node.js activated into the cache folder and not the copy in the
  // bundle it came from.
  const auto node = t.cache / "mirbex" / "runtime" / "node" / node_test::kFolder;
  EXPECT_EQ(cmd->program, (node / "bin" / "node").string());
  EXPECT_EQ(cmd->args, std::vector<std::string>{
                           (root / "node_modules/@agentclientprotocol/codex-acp/dist/index.js").string()});
  // The first PATH entry is the one that command() changes, so the first one is looked up here.
  const auto path =
      std::find_if(cmd->env.begin(), cmd->env.end(), [](const auto& e) { return e.first == "PATH"; });
  ASSERT_NE(path, cmd->env.end());
  // The order is the tool's .bin folder, then Node.js, then whatever else was there. The closing
  // colon in the expected text shows that the rest of the path was kept behind them.
  EXPECT_TRUE(
      path->second.starts_with((root / "node_modules/.bin").string() + ":" + (node / "bin").string() + ":"))
      << path->second;
  EXPECT_EQ(r.lines().back(), "ready: managed Codex ACP artifact is ready");
}

// The scripted Claude package exports "./dist/lib.js", which is not its bin script, so it is
// imported. The Codex package has the same file as main and as bin, and so only gets a syntax
// check.
TEST_F(PrepareFixture, ClaudeIsSmokeLoadedAsAModule) {
  Recorder r;
  ASSERT_TRUE(ensure(ManagedAcpTool::ClaudeAcp, r));
  // The "./" comes from the package's export and is kept, so it has to be in the expected path
  // too.
  const auto lib = t.root_of(ManagedAcpTool::ClaudeAcp) /
                   "node_modules/@agentclientprotocol/claude-agent-acp/./dist/lib.js";
  // The file's path is passed as an argument, not written into the code, so no character in it
  // needs quoting there. It is turned into a file URL before it is imported.
  EXPECT_NE(read_file(t.ctl / "node.log")
                .find("node --input-type=module -e import { pathToFileURL } from 'node:url'; await "
                      "import(pathToFileURL(process.argv[1]).href); " +
                      lib.string()),
            std::string::npos)
      << read_file(t.ctl / "node.log");
}

// Every failed attempt is retried at once, twice at most, whatever step
// failed; the third failure is reported with its kind and returned.
TEST_F(PrepareFixture, FailedAttemptsAreRetriedThenReported) {
  // A case is a set of disturbances for the scripted toolchain and the outcome expected. Runs of
  // npm ci beyond the listed lines go well, so an empty list means that npm ci itself succeeds and
  // a later check fails.
  struct Case {
    const char* what;
    std::vector<std::string> ci;  // lines of the 1st, 2nd, 3rd npm ci
    bool no_binary = false;
    bool ls_fail = false;
    const char* node_fail = nullptr;
    std::string error;  // empty: success
    std::string kind;
    // The number of failed attempts that are followed by another, not the number of attempts: 2
    // means three runs of npm ci, and 0 means that the first failure ends it.
    int retries;
    bool registry = false;  // the registry's or the network's fault
  };
  const std::string ci = "install managed ACP local artifact failed with exit code ";
  // The message comes from the last attempt: outputs o1, o2 and "o3 download" leave only the
  // third. The word "download" in npm's output does not make the kind download_failed. Standard
  // output stands alone when nothing was written to standard error and is added after "; stdout: "
  // otherwise. A process ended by a signal has no exit code and reads "None".
  const Case cases[] = {
      {"exit 1 once", {"echo boom >&2; echo out; exit 1"}, false, false, nullptr, "", "", 1},
      {"signal three times",
       {"kill -9 $$", "kill -9 $$", "kill -9 $$"},
       false,
       false,
       nullptr,
       ci + "None: ",
       "unknown",
       2},
      {"exit 2 with only stdout",
       {"echo o1; exit 2", "echo o2; exit 2", "echo 'o3 download'; exit 2"},
       false,
       false,
       nullptr,
       ci + "Some(2): o3 download",
       "unknown",
       2},
      {"no platform binary",
       {},
       true,
       false,
       nullptr,
       "expected managed Codex ACP platform binary missing: ",
       "unknown",
       2},
      {"broken dependency tree",
       {},
       false,
       true,
       nullptr,
       "validate managed Codex ACP dependency tree failed with exit code Some(1): missing: zod",
       "validation_failed",
       2},
      {"smoke load fails",
       {},
       false,
       false,
       "echo bad >&2; echo out; exit 3",
       "smoke test for managed Codex ACP package failed with exit code Some(3): bad; stdout: out",
       "unknown",
       2},
      // npm's fetch log is left out of the message of any other failure.
      {"fetch log and a refused tarball",
       {"echo 'npm http fetch GET 200 https://registry.npmjs.org/zod 12ms' >&2; "
        "echo 'npm error code EINTEGRITY' >&2; exit 1",
        "echo 'npm error code EINTEGRITY' >&2; exit 1",
        "echo 'npm http fetch GET 200 https://registry.npmjs.org/zod 12ms (cache hit)' >&2; "
        "echo 'npm error code EINTEGRITY' >&2; exit 1"},
       false,
       false,
       nullptr,
       ci + "Some(1): npm error code EINTEGRITY",
       "checksum_mismatch",
       2,
       true},
      // A status the registry answered, a certificate that does not hold,
      // a fetch that failed: the registry's or the network's, by npm's own
      // words; a full disk is this machine's whatever a fetch said.
      {"registry answers 404",
       {"echo 'npm error code E404' >&2; echo 'npm error 404 Not Found - GET https://r/zod' >&2; exit 1",
        "echo 'npm error code E404' >&2; exit 1", "echo 'npm error code E404' >&2; exit 1"},
       false,
       false,
       nullptr,
       ci + "Some(1): npm error code E404",
       "http_status",
       2,
       true},
      {"certificate refused",
       {"echo 'npm error code UNABLE_TO_GET_ISSUER_CERT_LOCALLY' >&2; exit 1",
        "echo 'npm error code UNABLE_TO_GET_ISSUER_CERT_LOCALLY' >&2; exit 1",
        "echo 'npm error code UNABLE_TO_GET_ISSUER_CERT_LOCALLY' >&2; exit 1"},
       false,
       false,
       nullptr,
       ci + "Some(1): npm error code UNABLE_TO_GET_ISSUER_CERT_LOCALLY",
       "download_failed",
       2,
       true},
      {"disk full after a failed fetch",
       {"echo 'npm http fetch GET https://r/zod attempt 1 failed with ENOSPC' >&2; "
        "echo 'npm error code ENOSPC' >&2; exit 1",
        "echo 'npm error code ENOSPC' >&2; exit 1", "echo 'npm error code ENOSPC' >&2; exit 1"},
       false,
       false,
       nullptr,
       ci + "Some(1): npm error code ENOSPC",
       "unknown",
       2},
      // npm's words for a registry it cannot reach: not retried, and the
      // reply names the cause without npm's output or any path.
      {"registry unreachable",
       {"echo 'npm error code ECONNREFUSED' >&2; echo 'npm error errno ECONNREFUSED' >&2; "
        "echo 'npm error A complete log of this run can be found in: /data/npm-cache/_logs/1.log' >&2; exit "
        "1"},
       false,
       false,
       nullptr,
       "install managed ACP local artifact failed: the package registry cannot be reached",
       "download_failed",
       0,
       true},
      {"name does not resolve",
       {"echo 'npm http fetch GET https://registry.npmjs.org/zod attempt 1 failed with EAI_AGAIN' >&2; "
        "echo 'npm error Exit handler never called!' >&2; exit 1"},
       false,
       false,
       nullptr,
       "install managed ACP local artifact failed: the package registry cannot be reached",
       "download_failed",
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own toolchain, as the count of npm runs, the control files and the tool
    // root must start empty. It points the environment at its own folders, and ensure follows
    // that, not the fixture's toolchain.
    Toolchain local;
    // The control files count from 1 and the list from 0, so the first element becomes "ci-1".
    for (std::size_t i = 0; i < c.ci.size(); ++i) local.on_ci(static_cast<int>(i + 1), c.ci[i]);
    if (c.no_binary) write_file(local.ctl / "no-binary", "");
    if (c.ls_fail) write_file(local.ctl / "ls-fail", "");
    if (c.node_fail != nullptr) write_file(local.ctl / "node-fail", c.node_fail);
    Recorder r;
    const auto got = ensure(ManagedAcpTool::CodexAcp, r);
    const auto lines = r.lines();
    std::vector<std::string> retries;
    for (const auto& l : lines)
      if (l.find("install attempt") != std::string::npos) retries.push_back(l);
    std::vector<std::string> expected_retries;
    // With 2 retries the lines end in "1/3 failed, retrying" and "2/3 failed, retrying". The third
    // failure has no such line, since no attempt follows it.
    for (int i = 1; i <= c.retries; ++i)
      expected_retries.push_back("extracting: managed Codex ACP install attempt " + std::to_string(i) +
                                 "/3 failed, retrying");
    EXPECT_EQ(retries, expected_retries) << c.what;
    // The records alone could claim retries that never ran; the count kept by the npm script
    // confirms them.
    EXPECT_EQ(local.ci_runs(), c.retries + 1) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.what << ": " << got.error().message;
    // For a registry that cannot be reached the message must be the expected text and nothing
    // more. A comparison of the beginning would not notice npm's output or a path added after it.
    if (c.retries == 0) {
      EXPECT_EQ(got.error().message, c.error);
    }
    EXPECT_EQ(lines.back(), "failed/" + c.kind + ": " + got.error().message) << c.what;
    // Separate from the kind: ENOSPC is "unknown" and not the publisher's failure, while
    // EINTEGRITY, E404 and a refused certificate are.
    EXPECT_EQ(acp::is_publisher_failure(got.error()), c.registry) << c.what;
    // A failure leaves neither a half-made tool root, which later calls would have to judge, nor a
    // staging folder.
    EXPECT_FALSE(fs::exists(local.root_of(ManagedAcpTool::CodexAcp))) << c.what;
    EXPECT_TRUE(fs::is_empty(local.tools / ".staging")) << c.what;
  }
}

// A program of a check that cannot be started (here the managed node, its
// run bits gone after the install) is named in the failure with the
// system's words.
TEST_F(PrepareFixture, AProgramThatCannotStartIsNamed) {
  // The npm script reads these lines into its own shell, so $0 is the path of npm and its folder
  // is the one that holds node. npm is a shell script here and goes on without node, which makes
  // the smoke load the first step to fail. All three attempts need the lines, because each failure
  // is retried.
  for (int i = 1; i <= 3; ++i) t.on_ci(i, "chmod a-x \"$(dirname \"$0\")/node\"");
  Recorder r;
  const auto got = ensure(ManagedAcpTool::CodexAcp, r);
  ASSERT_FALSE(got);
  const fs::path node = t.cache / "mirbex" / "runtime" / "node" / node_test::kFolder / "bin" / "node";
  EXPECT_EQ(got.error().message, "smoke test for managed Codex ACP package failed: cannot start " +
                                     node.string() + ": Permission denied");
}

// An npm that starts a sleeper and waits for it, the sleeper's pid put in
// `ctl`/sleeper whole: written beside it and renamed, so that whoever sees
// the file (and may then kill npm) reads the whole pid.
std::string start_sleeper(const fs::path& ctl) {
  // The text holds only the opening quote of the path; each use below adds its ending and the
  // closing quote.
  const std::string file = "'" + ctl.string() + "/sleeper";
  // The closing wait keeps npm's shell alive as long as the sleeper, 600 seconds, so that npm
  // stalls instead of leaving a process behind and going on.
  return "sleep 600 & echo $! > " + file + ".new'; mv " + file + ".new' " + file + "'; wait";
}

// A stalled npm is cut at its time limit with its whole process group, so
// it never holds the install lock: the next ensure goes on.
TEST_F(PrepareFixture, AStalledNpmIsKilledAtItsTimeLimit) {
  // 1500 ms is reported as "1s" below: the message gives whole seconds, rounded down.
  acp::test_seams::set_npm_install_limit(std::chrono::milliseconds(1500));
  const std::string stall = start_sleeper(t.ctl);
  for (int i = 1; i <= 3; ++i) t.on_ci(i, stall);
  Recorder r;
  const auto got = ensure(ManagedAcpTool::ClaudeAcp, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "install managed ACP local artifact timed out after 1s");
  EXPECT_EQ(r.lines().back(), "failed/timeout: install managed ACP local artifact timed out after 1s");
  // Each attempt overwrites the file, so this is the sleeper of the third. It is a child of npm,
  // and ending npm alone would leave it running; that it goes too shows that the whole group was
  // killed.
  const pid_t sleeper = std::stoi(read_file(t.ctl / "sleeper"));
  EXPECT_TRUE(mirbex::common::testing::wait_until(
      [&] { return mirbex::common::testing::process_gone(sleeper); }, std::chrono::seconds(60)));
  // No lines are prepared for a fourth npm ci, so it succeeds, which makes 4 runs in all. It could
  // not start if the stalled attempts still held the lock.
  Recorder next;
  EXPECT_TRUE(ensure(ManagedAcpTool::ClaudeAcp, next));
  EXPECT_EQ(t.ci_runs(), 4);
}

// An ensure whose caller gives up while npm runs ends cancelled (never as
// a time-out): npm's process group is killed and the locks are free for the
// next ensure.
TEST_F(PrepareFixture, AnAbandonedEnsureKillsNpmAndFreesTheLock) {
  t.on_ci(1, start_sleeper(t.ctl));
  Recorder r;
  // The cancellation waits until the sleeper's file is there, so it strikes while npm is running
  // and not before. The recorder is passed as a parameter because a coroutine keeps its parameters
  // in its own frame, while captures stay behind in the lambda object.
  auto run = mirbex::common::testing::run_cancelled_when<bool>(
      [](Recorder* rec) -> boost::asio::awaitable<bool> {
        auto got =
            co_await acp::ensure_managed_acp_tool_with_reporter(ManagedAcpTool::CodexAcp, &rec->reporter);
        co_return got.has_value();
      }(&r),
      [&] { return fs::exists(t.ctl / "sleeper"); });
  EXPECT_TRUE(run.signalled);
  EXPECT_TRUE(run.ended_cancelled());
  EXPECT_TRUE(run.drained);
  // Giving up is not a failure of the tool, so no record may say so, whatever its kind.
  for (const auto& l : r.lines()) EXPECT_EQ(l.find("failed"), std::string::npos) << l;
  const pid_t sleeper = std::stoi(read_file(t.ctl / "sleeper"));
  EXPECT_TRUE(mirbex::common::testing::wait_until(
      [&] { return mirbex::common::testing::process_gone(sleeper); }, std::chrono::seconds(60)));
  Recorder next;
  EXPECT_TRUE(ensure(ManagedAcpTool::CodexAcp, next));
  // One run was abandoned and one belongs to the next ensure: a cancelled attempt is not retried.
  EXPECT_EQ(t.ci_runs(), 2);
}

TEST_F(PrepareFixture, ASlowSmokeLoadTimesOut) {
  acp::test_seams::set_smoke_limit(std::chrono::milliseconds(1000));
  // The node script answers --version before it reads this file, so the runtime still passes its
  // own check and only the smoke load hangs. With exec the sleep takes the place of the shell.
  write_file(t.ctl / "node-fail", "exec sleep 600");
  Recorder r;
  const auto got = ensure(ManagedAcpTool::CodexAcp, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "smoke test for managed Codex ACP package timed out after 1s");
  EXPECT_EQ(r.lines().back(), "failed/timeout: smoke test for managed Codex ACP package timed out after 1s");
}

// Two ensures of either tool share one lock: the one that waited finds the
// prepared root and prepares nothing.
TEST_F(PrepareFixture, ConcurrentEnsuresPrepareOnce) {
  // Holds the first preparation open for a second, so that the other ensure arrives while it is
  // still under way.
  t.on_ci(1, "sleep 1");
  boost::asio::io_context io;
  Recorder a, b;
  // Nothing runs before io.run(), so both ensures start on the same thread and take turns whenever
  // one of them waits.
  auto first = boost::asio::co_spawn(
      io, acp::ensure_managed_acp_tool_with_reporter(ManagedAcpTool::CodexAcp, &a.reporter),
      boost::asio::use_future);
  auto second = boost::asio::co_spawn(
      io, acp::ensure_managed_acp_tool_with_reporter(ManagedAcpTool::CodexAcp, &b.reporter),
      boost::asio::use_future);
  io.run();
  // io.run() returns once both coroutines have ended, so taking the results does not block.
  const auto one = first.get();
  const auto two = second.get();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->entrypoint, two->entrypoint);
  EXPECT_EQ(t.ci_runs(), 1);
  const auto preparing = [](Recorder& r) {
    const auto lines = r.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("preparing managed") != std::string::npos;
    });
  };
  // Either ensure may be the one that prepares, so the sum is checked and not which of them it
  // was.
  EXPECT_EQ(preparing(a) + preparing(b), 1);
}

TEST_F(PrepareFixture, ABundledCopyIsActivatedWithoutNpm) {
  const auto spec = acp::platform_spec();
  // The copy is complete and lies where the bundle keeps it, so it is preferred to a preparation
  // with npm.
  const auto source = acp::bundle_tool_root(t.bundle, ManagedAcpTool::ClaudeAcp, spec);
  make_tool_root(source, ManagedAcpTool::ClaudeAcp);
  const auto root = t.root_of(ManagedAcpTool::ClaudeAcp);
  make_tool_root(root, ManagedAcpTool::ClaudeAcp, false);  // an invalid earlier root is replaced
  // A file that the bundled copy does not have: it would survive if the copy were laid over the
  // old root instead of replacing it.
  write_file(root / "stale", "x");
  Recorder r;
  const auto got = ensure(ManagedAcpTool::ClaudeAcp, r);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->entrypoint, root / "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js");
  EXPECT_FALSE(fs::exists(root / "stale"));
  const auto lines = r.lines();
  // The first two records are the two looks at the invalid root, so the activation is the third.
  EXPECT_EQ(lines[2], "extracting: activating managed Claude ACP artifact from " + source.string());
  EXPECT_EQ(lines.back(), "ready: managed Claude ACP artifact is ready");
  EXPECT_EQ(t.ci_runs(), 0);
  // The bundle must keep its copy, as the activation takes a copy and does not move the folder.
  EXPECT_TRUE(fs::exists(source / "manifest.json"));
}

TEST_F(PrepareFixture, AnInvalidBundledCopyIsRefusedWithoutFallingBackToNpm) {
  const auto source = acp::bundle_tool_root(t.bundle, ManagedAcpTool::CodexAcp, acp::platform_spec());
  make_tool_root(source, ManagedAcpTool::CodexAcp, false);
  Recorder r;
  const auto got = ensure(ManagedAcpTool::CodexAcp, r);
  ASSERT_FALSE(got);
  const auto root = t.root_of(ManagedAcpTool::CodexAcp);
  // The message names two places: the bundled copy as the source, and the missing binary under the
  // runtime's tool root. The copy is thus checked where it will be used, and it is taken away
  // again when it does not hold, as the checks below show.
  EXPECT_EQ(got.error().message,
            "bundled managed Codex ACP artifact failed validation under " + source.string() +
                ": expected managed Codex ACP platform binary missing: " +
                acp::platform_binary_path(ManagedAcpTool::CodexAcp, root, acp::platform_spec()).string());
  EXPECT_EQ(r.lines().back(), "failed/bundled_resource_invalid: " + got.error().message);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(t.ci_runs(), 0);
}

// In download mode a complete bundle beside the program is ignored.
TEST_F(PrepareFixture, DownloadModeIgnoresTheBundle) {
  make_tool_root(acp::bundle_tool_root(t.bundle, ManagedAcpTool::CodexAcp, acp::platform_spec()),
                 ManagedAcpTool::CodexAcp);
  // Overrides the mode that the fixture has set for this test; the fixture ends in download mode
  // anyway.
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download);
  Recorder r;
  const auto got = ensure(ManagedAcpTool::CodexAcp, r);
  // Without a bundled Node.js and a pinned digest the runtime cannot be had;
  // the old tool root is gone before.
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("prepare managed Node runtime: ")) << got.error().message;
  // Position 0 means that the last record begins with "failed/". The kind after the slash is left
  // open.
  EXPECT_EQ(r.lines().back().find("failed/"), 0u);
  EXPECT_EQ(t.ci_runs(), 0);
  for (const auto& l : r.lines()) EXPECT_EQ(l.find("activating"), std::string::npos) << l;
}

// npm's last words may not say why it failed ("Exit handler never
// called!"): the first fetch that failed comes first in the failure, the
// fetches that went well are left out, and the log npm names is copied out of
// the staging folder before that goes, and named where it now is.
TEST_F(PrepareFixture, AnNpmFailureNamesItsCauseFirstAndTheLogItNamesOutlivesTheStaging) {
  // The dollar signs are for the shell of the npm script, where npm_config_cache points into the
  // staging folder. Of the three fetches one went well and two failed, so the message must pick
  // out the first failed one, of "zod", and leave out "b".
  const std::string npm_fails =
      "mkdir -p \"$npm_config_cache/_logs\"\n"
      "echo 'the whole story' > \"$npm_config_cache/_logs/run-debug-0.log\"\n"
      "echo 'npm http fetch GET 200 https://registry.example/a 5ms' >&2\n"
      "echo 'npm http fetch GET https://registry.example/zod attempt 1 failed with "
      "SELF_SIGNED_CERT_IN_CHAIN' >&2\n"
      "echo 'npm http fetch GET https://registry.example/b attempt 1 failed with SELF_SIGNED_CERT_IN_CHAIN' "
      ">&2\n"
      "echo 'npm error Exit handler never called!' >&2\n"
      "echo \"npm error A complete log of this run can be found in: "
      "$npm_config_cache/_logs/run-debug-0.log\" >&2\n"
      "exit 1";
  for (int n = 1; n <= 3; ++n) t.on_ci(n, npm_fails);
  // The logs of earlier failures: only the newest few stay.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // The times lie a minute apart, from old-0 as the oldest to old-6, so which logs are the newest
  // does not depend on how fast the files were written.
  for (int n = 0; n < 7; ++n) {
    const fs::path old = t.tools / ".failed-logs" / ("old-" + std::to_string(n) + "-debug-0.log");
    write_file(old, "old");
    fs::last_write_time(old, long_ago + std::chrono::minutes(n));
  }
  Recorder r;
  const auto tool = ensure(ManagedAcpTool::CodexAcp, r);
  ASSERT_FALSE(tool);
  const fs::path kept = t.tools / ".failed-logs" / "run-debug-0.log";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(t.tools / ".failed-logs"))
    left.push_back(entry.path().filename().string());
  // A folder is listed in no particular order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  // Five logs stay: the new one and the four youngest old ones, while old-0 to old-2 go. The three
  // attempts name their log alike, so they leave one file and not three.
  EXPECT_EQ(left, (std::vector<std::string>{"old-3-debug-0.log", "old-4-debug-0.log", "old-5-debug-0.log",
                                            "old-6-debug-0.log", "run-debug-0.log"}));
  // The path at the end is that of the kept copy. npm printed the one in the staging folder, which
  // no longer exists when somebody reads the message.
  EXPECT_EQ(tool.error().message,
            "install managed ACP local artifact failed with exit code Some(1): npm http fetch GET "
            "https://registry.example/zod attempt 1 failed with SELF_SIGNED_CERT_IN_CHAIN\nnpm error Exit "
            "handler never called!\nnpm error A complete log of this run can be found in: " +
                kept.string());
  EXPECT_EQ(read_file(kept), "the whole story\n");
  // Exactly read and write for the owner: a log can hold details of the machine that other users
  // should not read.
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(t.ci_runs(), 3);
  // The staging folders are gone all the same.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(t.tools / ".staging") || fs::is_empty(t.tools / ".staging", ec));
}

TEST_F(PrepareFixture, BundlePreparationReplacesTheToolRoot) {
  const fs::path out = t.tmp.path / "out";
  const auto target = acp::bundle_tool_root(out, ManagedAcpTool::CodexAcp, acp::platform_spec());
  // A leftover of an earlier version of the bundle: the tool root must be replaced whole, or the
  // file would be shipped with the new one.
  write_file(target / "old-file", "x");
  const auto got = run_to_end(
      acp::prepare_managed_acp_tool_to_root(out, ManagedAcpTool::CodexAcp, t.tmp.path / "kept-logs"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->root, target);
  EXPECT_FALSE(fs::exists(target / "old-file"));
  for (const char* name : {"manifest.json", "package.json", "package-lock.json", "node_modules"})
    EXPECT_TRUE(fs::exists(target / name)) << name;
  EXPECT_TRUE(fs::is_empty(out / ".staging"));
  EXPECT_FALSE(fs::exists(t.tools));  // the runtime folder is never written

  // A failing lockfile step is retried twice, then returned; no staging left.
  acp::test_seams::set_locked_project_dir(t.tmp.path / "no-locks");
  const auto failed = run_to_end(
      acp::prepare_managed_acp_tool_to_root(out, ManagedAcpTool::CodexAcp, t.tmp.path / "kept-logs"));
  // Put back before the ASSERT, which would leave the test at once and let the following tests
  // look for lockfiles in the missing folder.
  acp::test_seams::set_locked_project_dir(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("generate managed ACP local lockfile failed: "))
      << failed.error().message;
  EXPECT_TRUE(fs::is_empty(out / ".staging"));
}

// The first `npm ci` says that it runs (its pid in `ctl`/npm-pid, written
// whole) and then waits until released through the FIFO `ctl`/hold; released,
// it fails. A preparation is held open there for as long as the test needs.
std::string held_npm(const fs::path& ctl) {
  // $$ is the process id of npm's own shell, as these lines are read into it and not run as a
  // program. Opening the FIFO for reading blocks until somebody opens it for writing, and that is
  // what holds npm.
  const std::string c = ctl.string();
  return "echo $$ > '" + c + "/npm-pid.new'; mv '" + c + "/npm-pid.new' '" + c + "/npm-pid'\nread line < '" +
         c + "/hold'\nexit 1";
}

// Releases a held npm if it still waits (its read sees the end at once).
void release_npm(const fs::path& ctl) {
  // Without O_NONBLOCK this would hang when npm is already gone and nobody reads. With it the open
  // fails at once instead, and there is nothing to close. For a waiting npm, opening and closing
  // gives its read the end of the file.
  const int fd = ::open((ctl / "hold").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// A folder that is missing or cannot be read gives an empty list instead of an exception. The
// names come in no particular order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

// A server ended by SIGTERM while npm prepares a tool leaves that
// preparation's staging folder (npm's cache, a half project) in the data
// folder; the next preparation removes it before it begins, and what it
// leaves once done is nothing.
TEST_F(PrepareFixture, WhatAPreparationEndedBySigtermLeftIsRemovedByTheNext) {
  // The FIFO must exist before npm runs; the shell's read would otherwise fail at once and npm
  // would not wait.
  ASSERT_EQ(::mkfifo((t.ctl / "hold").c_str(), 0600), 0);
  t.on_ci(1, held_npm(t.ctl));
  const fs::path data = t.tmp.path / "data";
  // The probe keeps its runtime below the data folder it is given, so this is not the toolchain's
  // own staging folder.
  const fs::path staging = data / "runtime" / "managed-tools" / "acp" / ".staging";
  {
    node_test::Child server({MIRBEX_ACP_TOOL_PROBE, data.string(), "codex-acp", "--bundled"}, {});
    const bool held = mirbex::common::testing::wait_until([&] { return fs::exists(t.ctl / "npm-pid"); },
                                                          std::chrono::seconds(120));
    // If the wait ran out, npm may still get as far as the FIFO. Letting it go keeps it from
    // waiting there after the test has ended.
    if (!held) release_npm(t.ctl);
    ASSERT_TRUE(held) << server.output();
    server.signal(SIGTERM);
    // Neither 0 nor 1, the statuses of a finished probe: the process was ended by the signal and
    // had no chance to tidy up.
    EXPECT_EQ(server.wait(), -1);
  }
  // npm goes with the server (else it is let go, and fails).
  const pid_t npm = std::stoi(read_file(t.ctl / "npm-pid"));
  const bool npm_gone = mirbex::common::testing::wait_until(
      [&] { return mirbex::common::testing::process_gone(npm); }, std::chrono::seconds(60));
  // Done whatever the wait found, so that an npm that outlived the server ends before the test
  // goes on; the result is checked only afterwards.
  release_npm(t.ctl);
  EXPECT_TRUE(npm_gone);
  // The leftover has to be there first, or the empty folder after the next run would prove
  // nothing.
  const auto left = names_in(staging);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("codex-acp-2.1.1-" + kKey + "-")) << left[0];
  EXPECT_TRUE(fs::is_directory(staging / left[0] / "project"));

  // The same data folder as before. Its npm ci is the second one, for which no lines are prepared,
  // so it is not held and succeeds.
  node_test::Child next({MIRBEX_ACP_TOOL_PROBE, data.string(), "codex-acp", "--bundled"}, {});
  EXPECT_EQ(next.wait(), 0) << next.output();
  EXPECT_NE(next.output().find("ok "), std::string::npos) << next.output();
  EXPECT_EQ(names_in(staging), std::vector<std::string>{});
  EXPECT_EQ(t.ci_runs(), 2);
}

// A bundle whose earlier run was stopped half-way (its staging folder left
// with npm's cache in it) ships none of it: the run removes it before it
// begins. A failed run leaves no empty folders of its tool in the bundle.
TEST_F(PrepareFixture, ABundleRemovesWhatAnEarlierRunLeftHalfMadeAndAFailedOneLeavesNoEmptyFolders) {
  const fs::path out = t.tmp.path / "out";
  // Made by hand after the pattern of a real staging name, with 17 as its number, so that the run
  // can recognise it as a leftover of its tool.
  const fs::path left = out / ".staging" / ("codex-acp-2.1.1-" + kKey + "-17");
  write_file(left / "npm-cache" / "_cacache" / "index", "half");
  write_file(left / "project" / "package.json", "{}");
  const auto got = run_to_end(
      acp::prepare_managed_acp_tool_to_root(out, ManagedAcpTool::CodexAcp, t.tmp.path / "kept-logs"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(names_in(out / ".staging"), std::vector<std::string>{});

  const fs::path failing = t.tmp.path / "failing";
  acp::test_seams::set_locked_project_dir(t.tmp.path / "no-locks");
  const auto failed = run_to_end(
      acp::prepare_managed_acp_tool_to_root(failing, ManagedAcpTool::ClaudeAcp, t.tmp.path / "kept-logs"));
  // A failed tool beside a prepared one: only the failed tool's folders go.
  const auto beside = run_to_end(
      acp::prepare_managed_acp_tool_to_root(out, ManagedAcpTool::ClaudeAcp, t.tmp.path / "kept-logs"));
  // The failing preparations are both over, and the lockfiles are put back before an ASSERT can
  // end the test.
  acp::test_seams::set_locked_project_dir(std::nullopt);
  ASSERT_FALSE(failed);
  // The folders "acp" and below it, made for the tool, are gone; only the emptied staging folder
  // stays.
  EXPECT_EQ(names_in(failing), std::vector<std::string>{".staging"});
  ASSERT_FALSE(beside);
  EXPECT_EQ(names_in(out / "acp"), std::vector<std::string>{"codex-acp"});
  EXPECT_TRUE(fs::exists(got->root / "manifest.json"));
}

// npm names its log inside the staging folder; when the path of the data
// folder or of the bundle holds a space, the log is still copied out before
// the staging folder goes, and the failure names the copy.
TEST_F(PrepareFixture, TheLogNpmNamesIsKeptWhenThePathHoldsASpace) {
  const std::string npm_fails =
      "mkdir -p \"$npm_config_cache/_logs\"\n"
      "echo 'the whole story' > \"$npm_config_cache/_logs/run-debug-0.log\"\n"
      "echo \"npm error A complete log of this run can be found in: "
      "$npm_config_cache/_logs/run-debug-0.log\" >&2\n"
      "exit 1";
  const std::string named = "A complete log of this run can be found in: ";
  // The road chooses between a probe process that keeps its log in the data folder and a bundle
  // preparation that is told where to keep it.
  struct Case {
    const char* road;
    fs::path kept;  // where the log is to be
  };
  // Both paths hold a space, and for the bundle so does the folder of the kept logs. A reader of
  // npm's line that stopped at a space would look for a log under a path ending in "My".
  const fs::path data = t.tmp.path / "My Data";
  const fs::path bundle = t.tmp.path / "Packaging Out" / "resources";
  const Case cases[] = {
      {"server", data / "runtime" / "managed-tools" / "acp" / ".failed-logs" / "run-debug-0.log"},
      {"bundle", t.tmp.path / "Packaging Out" / "kept logs" / "run-debug-0.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    // The count goes on across the cases: without this the second one would begin at run 4, for
    // which no failing lines exist, and npm would succeed.
    fs::remove(t.ctl / "ci-count");
    for (int n = 1; n <= 3; ++n) t.on_ci(n, npm_fails);
    std::string failure;
    // Compared as a string_view, since comparing the two char pointers would compare addresses and
    // not the words.
    if (std::string_view(c.road) == "server") {
      node_test::Child server({MIRBEX_ACP_TOOL_PROBE, data.string(), "codex-acp", "--bundled"}, {});
      EXPECT_EQ(server.wait(), 1);
      failure = server.output();
    } else {
      const auto got = run_to_end(
          acp::prepare_managed_acp_tool_to_root(bundle, ManagedAcpTool::CodexAcp, c.kept.parent_path()));
      ASSERT_FALSE(got);
      failure = got.error().message;
    }
    // The whole path has to follow npm's sentence, so neither a path cut at the space nor the one
    // in the staging folder would pass.
    EXPECT_NE(failure.find(named + c.kept.string()), std::string::npos) << failure;
    EXPECT_EQ(read_file(c.kept), "the whole story\n");
  }
}

}  // namespace
