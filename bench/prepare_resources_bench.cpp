// prepare-managed-resources in-process, every stage for real, against
// loopback mirrors of ours:
// - Node.js: the bundled runtime (a real Node.js 24 with its npm, laid out in
//   the build tree once from the npm registry), exported into the bundle;
// - Python: a mirror serving an interpreter archive (40 MB of incompressible
//   files in 2,560 parts, about the size of the pinned one), the PyYAML
//   source and four wheels of about the pinned sizes, with digests of the
//   bench's own files;
// - the two ACP bridge tools: `npm ci` of the kept lockfiles against a
//   loopback registry that serves each locked package's metadata and the
//   very tarball the lockfile's hash names (taken from the local npm cache,
//   which the agent CLIs' installation filled); npm's own cache starts empty
//   in every run, so every package crosses the loopback.
// Counters: bundle_mb (what the bundle holds), peak_rss_mb (this process's
// peak), rss_growth_mb (how much of it the run added) and child_peak_rss_mb
// (the largest child: npm or Node.js). Skipped with the reason when the
// Node.js fixture or a locked tarball is not to be had here.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands/cmd_prepare_managed_resources.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/fixture_script.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/runtime/managed_resources.hpp"

namespace {

namespace fs = std::filesystem;
namespace py = mirbex::runtime::python_runtime;
namespace mr = mirbex::runtime::managed_resources;
using mirbex::Json;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::ScriptedConnection;
using mirbex::http::testing::ScriptedServer;

fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("mirbex-bundle-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// `count` files of `bytes` random bytes each under `folder`/`prefix`.
void random_files(const fs::path& folder, const std::string& prefix, int count, std::size_t bytes) {
  static std::mt19937_64 random(42);
  std::string block(bytes, '\0');
  for (int i = 0; i < count; ++i) {
    for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
      const auto v = random();
      std::memcpy(block.data() + j, &v, 8);
    }
    write_file(folder / prefix / ("part" + std::to_string(i)), block);
  }
}

// A tar.gz (or a zip) of `folder`'s contents, made by the system's tools.
std::string pack(const fs::path& folder, bool zip) {
  const fs::path out = folder.string() + (zip ? ".zip" : ".tar.gz");
  const std::string command = zip ? "cd '" + folder.string() +
                                        "' && python3 -c \"import sys,zipfile,os\n"
                                        "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                                        "[z.write(os.path.join(r,f),os.path.relpath(os.path.join(r,f))) "
                                        "for r,_,fs in os.walk('.') for f in fs]\" '" +
                                        out.string() + "'"
                                  : "tar -C '" + folder.string() + "' -czf '" + out.string() + "' .";
  if (std::system(command.c_str()) != 0) return {};
  return read_file(out);
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One loopback server for both mirrors: fixed files by path, npm package
// metadata by name ("/<name>", a scoped name's slash escaped or not) and
// tarballs by their hash ("/-/tarball/<hex>", read from the npm cache).
struct Mirrors {
  std::map<std::string, std::string> files;
  std::map<std::string, Json> packuments;
  std::map<std::string, fs::path> tarballs;
  ScriptedServer server{[this](const RecordedRequest& req, ScriptedConnection& conn) { answer(req, conn); }};

  void answer(const RecordedRequest& req, ScriptedConnection& conn) {
    const std::string target = percent_decoded(req.target.substr(0, req.target.find('?')));
    auto head = [&](const char* status, const char* type, std::uintmax_t size) {
      return conn.send(std::string("HTTP/1.1 ") + status + "\r\ncontent-type: " + type +
                       "\r\ncontent-length: " + std::to_string(size) + "\r\nconnection: close\r\n\r\n");
    };
    if (const auto it = files.find(target); it != files.end()) {
      if (head("200 OK", "application/octet-stream", it->second.size())) conn.send(it->second);
      return;
    }
    if (target.starts_with("/-/tarball/")) {
      if (const auto t = tarballs.find(target.substr(11)); t != tarballs.end()) {
        // Streamed in pieces: the mirror holds no whole tarball.
        std::ifstream in(t->second, std::ios::binary);
        if (!head("200 OK", "application/octet-stream", fs::file_size(t->second))) return;
        std::string piece(1 << 20, '\0');
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
          if (!conn.send(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())))) return;
        }
        return;
      }
    } else if (const auto p = packuments.find(target.substr(1)); p != packuments.end()) {
      const std::string body = p->second.dump();
      if (head("200 OK", "application/json", body.size())) conn.send(body);
      return;
    }
    if (head("404 Not Found", "text/plain", 8)) conn.send("not here");
  }

  // The packages of a kept lockfile that npm fetches for linux-x64 with
  // glibc; the first one whose tarball the npm cache lacks, if any.
  std::optional<std::string> add_lockfile(const fs::path& lockfile, const fs::path& cacache) {
    const Json lock = mirbex::common::json::parse(read_file(lockfile)).value_or(Json());
    if (!lock.is_object() || !lock["packages"].is_object()) return lockfile.string();
    for (const auto& [key, entry] : lock["packages"].items()) {
      if (key.empty() || !entry.is_object() || entry.value("inBundle", false) || entry.value("link", false) ||
          !entry.contains("integrity"))
        continue;
      auto excludes = [&](const char* field, const char* ours) {
        if (!entry.contains(field) || !entry[field].is_array()) return false;
        for (const auto& v : entry[field])
          if (v == ours) return false;
        return true;
      };
      if (excludes("os", "linux") || excludes("cpu", "x64") || excludes("libc", "glibc")) continue;
      // A folder may hold a package under another name (an npm alias).
      const std::string name = entry.contains("name") ? entry["name"].get<std::string>()
                                                      : key.substr(key.rfind("node_modules/") + 13);
      const std::string integrity = entry["integrity"];
      const auto dash = integrity.find('-');
      auto raw = mirbex::common::base64::decode(integrity.substr(dash + 1));
      if (!raw) return key;
      std::string hex;
      for (const unsigned char c : *raw) hex += fmt::format("{:02x}", c);
      const fs::path content = cacache / "content-v2" / integrity.substr(0, dash) / hex.substr(0, 2) /
                               hex.substr(2, 2) / hex.substr(4);
      if (!fs::is_regular_file(content)) return key;
      tarballs[hex] = content;
      Json version = {{"name", name},
                      {"version", entry["version"]},
                      {"dist", {{"tarball", server.url("/-/tarball/" + hex)}, {"integrity", integrity}}}};
      for (const char* field :
           {"os", "cpu", "libc", "engines", "bin", "dependencies", "optionalDependencies"})
        if (entry.contains(field)) version[field] = entry[field];
      Json& doc = packuments[name];
      if (doc.is_null()) doc = {{"name", name}, {"versions", Json::object()}, {"dist-tags", Json::object()}};
      doc["versions"][entry["version"].get<std::string>()] = version;
      doc["dist-tags"]["latest"] = entry["version"];
    }
    return std::nullopt;
  }

  mirbex::app::PythonBundleSources python;
};

// Set up once: the environment the command reads, both mirrors and their
// files. Empty `skip` when it is ready.
struct Setup {
  Mirrors mirrors;
  std::string skip;
  std::size_t served_npm_bytes = 0;

  Setup() {
    spdlog::set_level(spdlog::level::warn);
    const char* home = std::getenv("HOME");
    const char* npm_cache = std::getenv("npm_config_cache");
    const fs::path cacache =
        (npm_cache != nullptr ? fs::path(npm_cache) : fs::path(home != nullptr ? home : "/") / ".npm") /
        "_cacache";
    const auto node = mirbex::common::testing::prepared_fixture(
        MIRBEX_NODE_FIXTURE_SCRIPT, fs::path(MIRBEX_TEST_FIXTURE_DIR) / "node-bundle");
    if (!node) {
      skip = "no real Node.js 24: the npm registry could not be reached";
      return;
    }
    for (const char* tool : {"claude-agent-acp", "codex-acp"}) {
      const auto missing =
          mirrors.add_lockfile(fs::path(MIRBEX_SOURCE_ROOT) / "components/mirbex-runtime/bridge-locks" /
                                   tool / "package-lock.json",
                               cacache);
      if (missing) {
        skip = "the npm cache " + cacache.string() + " lacks the locked " + *missing +
               " (scripts/install_acp_agents.sh fills it)";
        return;
      }
    }
    for (const auto& [hex, path] : mirrors.tarballs) served_npm_bytes += fs::file_size(path);

    const fs::path src = bench_dir() / "src";
    write_file(src / "runtime" / "python" / "bin" / "python3", "#!/bin/sh\n", fs::perms(0755));
    write_file(src / "runtime" / "python" / "lib" / "python3.12" / "os.py", "#");
    random_files(src / "runtime" / "python" / "lib" / "python3.12", "parts", 2560, 16 << 10);
    write_file(src / "sdist" / "PyYAML-6.0.3" / "lib" / "yaml" / "__init__.py", "# yaml");
    random_files(src / "sdist" / "PyYAML-6.0.3", "ext", 8, 16 << 10);
    auto& sources = mirrors.python;
    sources.platform_key = "linux-x64";
    sources.runtime = py::platform_spec("linux-x64");
    const std::string runtime = pack(src / "runtime", false);
    sources.runtime->sha256 = mirbex::common::sha256_hex(runtime);
    mirrors.files["/m/releases/download/20260901/" + sources.runtime->archive_name()] = runtime;
    sources.pyyaml = serve("pyyaml", "6.0.3", "/files/pyyaml-6.0.3.tar.gz", pack(src / "sdist", false));
    // About the pinned wheels' sizes, in 64 KB parts.
    const std::pair<const char*, int> wheels[] = {
        {"pypdf", 5}, {"reportlab", 32}, {"charset_normalizer", 3}, {"pillow", 70}};
    for (const auto& [name, parts] : wheels) {
      const std::string n = name;
      write_file(src / n / (n + "-1.0.dist-info") / "METADATA", n);
      write_file(src / n / n / "__init__.py", "");
      random_files(src / n / n, "data", parts, 64 << 10);
      auto wheel = serve(n, "1.0", "/files/" + n + ".whl", pack(src / n, true));
      if (n == "pillow") {
        sources.platform_wheel = wheel;
      } else {
        sources.wheels.push_back(wheel);
      }
    }

    ::setenv("XDG_CACHE_HOME", (bench_dir() / "cache").c_str(), 1);
    ::setenv("HOME", (bench_dir() / "home").c_str(), 1);
    fs::create_directories(bench_dir() / "home");
    ::setenv("MIRBEX_BUNDLED_MANAGED_RESOURCES", node->c_str(), 1);
    ::setenv("MIRBEX_PYTHON_MIRROR_BASE", mirrors.server.url("/m/").c_str(), 1);
    ::setenv("npm_config_registry", mirrors.server.url("/").c_str(), 1);
    ::unsetenv("npm_config_cache");
    mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
  }

  ~Setup() {
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
  }

  py::WheelSpec serve(std::string name, std::string version, const std::string& path,
                      const std::string& body) {
    mirrors.files[path] = body;
    return py::WheelSpec{std::move(name), std::move(version), mirrors.server.url(path),
                         mirbex::common::sha256_hex(body)};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double megabytes_of_kb(long kb) { return static_cast<double>(kb) / 1024.0; }

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

void BM_PrepareManagedResources(benchmark::State& state) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  double bundle_mb = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path bundle = bench_dir() / ("bundle-" + std::to_string(run++)) / "resources";
    std::string out;
    std::string err;
    mirbex::app::BundleOutput output{[&](std::string_view t) { out += t; },
                                     [&](std::string_view t) { err += t; }};
    auto done = mirbex::common::testing::run_to_end(mirbex::app::run_prepare_managed_resources(
        mirbex::app::PrepareManagedResourcesArgs{bundle}, s.mirrors.python, output));
    if (!done || *done != 0) {
      state.SkipWithError(
          (done ? std::string("exit ") + std::to_string(*done) : done.error().stderr_line() + " " + err)
              .c_str());
      return;
    }
    state.PauseTiming();
    bundle_mb = static_cast<double>(folder_bytes(bundle)) / (1024.0 * 1024.0);
    std::error_code ec;
    fs::remove_all(bundle.parent_path(), ec);
    state.ResumeTiming();
  }
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["bundle_mb"] = bundle_mb;
  state.counters["npm_served_mb"] = static_cast<double>(s.served_npm_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = megabytes_of_kb(self.ru_maxrss);
  state.counters["rss_growth_mb"] = megabytes_of_kb(self.ru_maxrss - before.ru_maxrss);
  state.counters["child_peak_rss_mb"] = megabytes_of_kb(children.ru_maxrss);
}
BENCHMARK(BM_PrepareManagedResources)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
