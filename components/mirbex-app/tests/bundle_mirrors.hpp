#pragma once
// Loopback mirrors of ours for prepare-managed-resources: one server that
// serves fixed files by path (the Python files) and acts as an npm registry
// for the kept lockfiles of the bridge tools: each locked package's
// metadata by name and the very tarball the lockfile's hash names, read
// from the local npm cache (which the agent CLIs' installation fills). Also
// the small file helpers that lay the mirrored files out.

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "commands/cmd_prepare_managed_resources.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"

namespace mirbex::app::testing::bundle_mirrors {

namespace fs = std::filesystem;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;
using http::testing::ScriptedServer;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// `count` files of `bytes` random bytes each under `folder`/`prefix`.
inline void random_files(const fs::path& folder, const std::string& prefix, int count, std::size_t bytes) {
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
inline std::string pack(const fs::path& folder, bool zip) {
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

inline std::string percent_decoded(const std::string& text) {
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
    const Json lock = common::json::parse(read_file(lockfile)).value_or(Json());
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
      auto raw = common::base64::decode(integrity.substr(dash + 1));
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

  PythonBundleSources python;
};

// The npm cache's content folder: npm_config_cache's, else ~/.npm's.
inline fs::path npm_cacache() {
  const char* home = std::getenv("HOME");
  const char* npm_cache = std::getenv("npm_config_cache");
  return (npm_cache != nullptr ? fs::path(npm_cache) : fs::path(home != nullptr ? home : "/") / ".npm") /
         "_cacache";
}

// The kept lockfile of a bridge tool ("claude-agent-acp", "codex-acp").
inline fs::path kept_lockfile(const fs::path& source_root, const std::string& tool) {
  return source_root / "components/mirbex-runtime/bridge-locks" / tool / "package-lock.json";
}

// An npm stand-in (all but its "--version") for both bridge tools: `ci` lays the tool's
// package out as a successful install does, `ls` finds the tree whole. While
// "<ctl>/hold" exists, `ci` instead says that it runs (its pid in
// "<ctl>/npm-pid", written whole) and waits until released through the FIFO
// "<ctl>/release", then fails.
inline std::string tools_npm(const fs::path& ctl) {
  namespace acp = mirbex::runtime::acp_tool_runtime;
  const std::string c = ctl.string();
  std::string layout =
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
  for (const auto tool : acp::kManagedAcpTools) {
    const auto binary = acp::platform_binary_path(tool, ".", acp::platform_spec()).string();
    layout += "mkdir -p '" + fs::path(binary).parent_path().string() + "' && echo bin > '" + binary + "'\n";
  }
  return "ctl='" + c +
         "'\n"
         "case \"$1\" in\n"
         "ci)\n"
         "  if [ -f \"$ctl/hold\" ]; then\n"
         "    echo $$ > \"$ctl/npm-pid.new\"; mv \"$ctl/npm-pid.new\" \"$ctl/npm-pid\"\n"
         "    read line < \"$ctl/release\"; exit 1\n"
         "  fi\n" +
         layout + " ;;\nesac\nexit 0\n";
}

}  // namespace mirbex::app::testing::bundle_mirrors
