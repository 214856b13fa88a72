#pragma once
// Support of the managed ACP tools' tests: a progress recorder, bundled
// mode for one test, and a scripted Node.js toolchain whose npm lays out the
// bridge packages as `npm ci` would and logs every run.

#include <signal.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "node_test_support.hpp"

namespace acp_test {

namespace fs = std::filesystem;
namespace acp = mirbex::runtime::acp_tool_runtime;
namespace mr = mirbex::runtime::managed_resources;
using node_test::read_file;
using node_test::write_file;

inline const std::string kKey = acp::platform_spec().platform_key;

struct Recorder {
  std::mutex mutex;
  std::vector<acp::ManagedAcpToolProgress> seen;
  acp::ManagedAcpToolProgressReporter reporter = [this](acp::ManagedAcpToolProgress p) {
    std::lock_guard hold(mutex);
    seen.push_back(std::move(p));
  };
  // "<phase>: <message>" a record, failures with their kind.
  std::vector<std::string> lines() {
    std::lock_guard hold(mutex);
    std::vector<std::string> out;
    for (const auto& p : seen) {
      std::string line = std::string(mirbex::common::record::to_string(p.phase));
      if (p.failure_kind) line += "/" + std::string(mirbex::common::record::to_string(*p.failure_kind));
      out.push_back(line + ": " + p.message);
    }
    return out;
  }
};

struct BundledMode {
  BundledMode() { mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled); }
  ~BundledMode() { mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download); }
};

// The package files a successful `npm ci` leaves for both tools, written by
// a shell script into the current folder (platform binaries left out when
// `with_binaries` is false).
inline std::string layout_script(bool with_binaries) {
  const auto spec = acp::platform_spec();
  std::string s =
      "mkdir -p node_modules/.bin node_modules/@agentclientprotocol/codex-acp/dist "
      "node_modules/@agentclientprotocol/claude-agent-acp/dist\n"
      "printf '%s' "
      "'{\"name\":\"@agentclientprotocol/codex-acp\",\"version\":\"2.1.1\",\"bin\":{\"codex-acp\":"
      "\"dist/index.js\"},\"main\":\"dist/index.js\"}' > "
      "node_modules/@agentclientprotocol/codex-acp/package.json\n"
      "echo 'console.log(1)' > node_modules/@agentclientprotocol/codex-acp/dist/index.js\n"
      "printf '%s' '{\"name\":\"@agentclientprotocol/claude-agent-acp\",\"version\":\"0.86.0\",\"bin\":{"
      "\"claude-agent-acp\":\"dist/index.js\"},\"main\":\"dist/lib.js\",\"exports\":{\".\":{\"import\":"
      "\"./dist/lib.js\"}}}' > node_modules/@agentclientprotocol/claude-agent-acp/package.json\n"
      "echo 'console.log(1)' > node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js\n"
      "echo 'export {}' > node_modules/@agentclientprotocol/claude-agent-acp/dist/lib.js\n";
  if (with_binaries) {
    for (const auto tool : acp::kManagedAcpTools) {
      const auto binary = acp::platform_binary_path(tool, ".", spec).string();
      s += "mkdir -p '" + fs::path(binary).parent_path().string() + "' && echo bin > '" + binary + "'\n";
    }
  }
  return s;
}

// A Node.js toolchain of shell scripts in <bundle>/node/<folder>. A file
// "<ctl>/ci-<n>" holds shell lines run by the n-th `npm ci` before it lays
// out the packages (`exit 1`, a signal, a sleep); "<ctl>/no-binary" leaves
// the platform binaries out; "<ctl>/node-fail" holds lines run by a smoke
// load. Runs are logged to <ctl>/npm.log and <ctl>/node.log.
struct Toolchain {
  mirbex::common::testing::TempDir tmp{"mirbex-acp-tool"};
  fs::path bundle = tmp.path / "bundle";
  fs::path ctl = tmp.path / "ctl";
  fs::path cache = tmp.path / "cache";
  fs::path tools = cache / "mirbex" / "runtime" / "managed-tools" / "acp";
  mirbex::common::testing::ScopedEnv env;

  Toolchain() {
    fs::create_directories(ctl);
    env.set("XDG_CACHE_HOME", cache.string());
    env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", bundle.string());
    const fs::path bin = bundle / "node" / node_test::kFolder / "bin";
    const std::string c = ctl.string();
    write_file(bin / "node",
               "#!/bin/sh\n[ \"$1\" = --version ] && { echo v24.11.0; exit 0; }\n"
               "echo \"node $*\" >> '" +
                   c +
                   "/node.log'\n"
                   "[ -f '" +
                   c + "/node-fail' ] && . '" + c + "/node-fail'\nexit 0\n",
               fs::perms(0755));
    write_file(bin / "npx", "#!/bin/sh\necho 11.6.1\n", fs::perms(0755));
    write_file(
        bin / "npm",
        "#!/bin/sh\nctl='" + c +
            "'\n"
            "case \"$1\" in\n"
            "--version) echo 11.6.1 ;;\n"
            "ci)\n"
            "  echo \"$* cache=$npm_config_cache cwd=$PWD\" >> \"$ctl/npm.log\"\n"
            "  n=$(cat \"$ctl/ci-count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$ctl/ci-count\"\n"
            "  [ -f \"$ctl/ci-$n\" ] && . \"$ctl/ci-$n\"\n"
            "  if [ -f \"$ctl/no-binary\" ]; then\n" +
            layout_script(false) + "  else\n" + layout_script(true) +
            "  fi ;;\n"
            "ls) echo \"$* cache=$npm_config_cache cwd=$PWD\" >> \"$ctl/npm.log\"\n"
            "  [ -f \"$ctl/ls-fail\" ] && { echo 'missing: zod' >&2; exit 1; } ;;\n"
            "esac\nexit 0\n",
        fs::perms(0755));
  }

  int ci_runs() const {
    const std::string n = read_file(ctl / "ci-count");
    return n.empty() ? 0 : std::stoi(n);
  }
  std::vector<std::string> npm_log() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(ctl / "npm.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void on_ci(int n, const std::string& lines) const {
    write_file(ctl / ("ci-" + std::to_string(n)), lines + "\n");
  }
  fs::path root_of(acp::ManagedAcpTool tool) const {
    return tools / acp::tool_id(tool) / acp::pinned_version(tool) / acp::platform_spec().platform_key;
  }
};

// A tool root made by hand: manifest, entry script and platform binary.
inline void make_tool_root(const fs::path& root, acp::ManagedAcpTool tool, bool with_binary = true) {
  const std::string entry = "node_modules/" + std::string(acp::npm_package(tool)) + "/dist/index.js";
  write_file(root / "manifest.json",
             "{\"entrypoint\":\"" + entry + "\",\"path_entries\":[\"node_modules/.bin\"]}");
  write_file(root / entry, "console.log(1)\n");
  fs::create_directories(root / "node_modules" / ".bin");
  if (with_binary)
    write_file(acp::platform_binary_path(tool, root, acp::platform_spec()), "bin", fs::perms(0755));
}

}  // namespace acp_test
