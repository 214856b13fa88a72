#pragma once
// The publisher of Node.js as a loopback HTTPS site, for the real
// executable's runs: the release folder with the archive (a Node.js of
// stand-in scripts) and its SHASUMS256.txt, beside any other file a test
// publishes there. The stand-in npm answers "--version" with 11.6.1 and does
// what `npm_script` says with every other call (by default the same).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bundle_mirrors.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"

namespace mirbex::app::testing {

struct StandInNodePublisher {
  explicit StandInNodePublisher(const std::filesystem::path& root,
                                const std::string& npm_script = "echo 11.6.1\n")
      : ca(root / "ca") {
    using bundle_mirrors::write_file;
    const auto bin = root / "publisher" / "node-v24.11.0-linux-x64" / "bin";
    write_file(bin / "node", "#!/bin/sh\necho v24.11.0\n", std::filesystem::perms(0755));
    write_file(bin / "npm",
               "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 11.6.1; exit 0; fi\n" + npm_script,
               std::filesystem::perms(0755));
    write_file(bin / "npx", "#!/bin/sh\necho 11.6.1\n", std::filesystem::perms(0755));
    files["/dist/v24.11.0/node-v24.11.0-linux-x64.tar.gz"] = bundle_mirrors::pack(root / "publisher", false);
    files["/dist/v24.11.0/SHASUMS256.txt"] =
        common::sha256_hex(files["/dist/v24.11.0/node-v24.11.0-linux-x64.tar.gz"]) +
        "  node-v24.11.0-linux-x64.tar.gz\n";
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
  // What a process taking Node.js from here needs in its environment.
  std::vector<std::string> env() const {
    return {"MIRBEX_NODE_DIST_BASE=" + front.base(), "SSL_CERT_FILE=" + ca.ca_file().string()};
  }

  std::map<std::string, std::string> files;
  // Set: the archive's first half goes out, the rest never (until the
  // client goes).
  std::atomic<bool> hold_archive{false};
  http::testing::TestCa ca;
  http::testing::ScriptedServer server{
      [this](const http::testing::RecordedRequest& req, http::testing::ScriptedConnection& conn) {
        const auto it = files.find(req.target);
        const std::string body = it == files.end() ? "not here" : it->second;
        const std::string head = std::string("HTTP/1.1 ") + (it == files.end() ? "404 Not Found" : "200 OK") +
                                 "\r\ncontent-length: " + std::to_string(body.size()) +
                                 "\r\nconnection: close\r\n\r\n";
        if (hold_archive && req.target.ends_with(".tar.gz")) {
          if (conn.send(head + body.substr(0, body.size() / 2)))
            conn.wait_peer_closed(std::chrono::seconds(120));
          return;
        }
        conn.send(head + body);
      }};
  http::testing::TlsFront front{ca, server.port()};
};

}  // namespace mirbex::app::testing
