// The managed Node.js runtime as other processes use it: downloads from a
// loopback HTTPS mirror and official site (a test CA made with openssl),
// failing sources, two processes installing at once, and a real Node.js 24
// for Linux from the npm registry in bundled mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <sstream>

#include "mirbex/common/testing/small_disk.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/runtime/platform.hpp"
#include "node_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::common::testing::TempDir;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::ScriptedConnection;
using mirbex::http::testing::ScriptedServer;
using node_test::kFolder;

const std::string kArchivePath = "/dist/v24.11.0/" + kFolder + ".tar.gz";
const std::string kListPath = "/dist/v24.11.0/SHASUMS256.txt";

enum class Serve { Good, Wrong, Missing, Stall, Silent, Gated, Custom };

// The mirror ("/mirror/...") and the official site ("/official/...") behind
// one TLS front.
class Sites {
 public:
  Sites() : ca_dir_("mirbex-node-ca"), ca_(ca_dir_.path), front_(ca_, server_.port()) {}

  std::map<std::string, Serve> serve;  // by site: "mirror", "official"
  // The checksum list each site serves beside the archive; none: 404.
  std::map<std::string, std::string> lists;
  const std::string good = node_test::fake_node_archive(kFolder);
  std::string custom;  // the archive of Serve::Custom
  std::atomic<bool> gate_open{false};

  std::string base(const std::string& site) const { return front_.base() + "/" + site; }
  std::string url(const std::string& site) const { return base(site) + kArchivePath; }
  std::size_t requests() const { return server_.request_count(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  const node_test::TestCa& ca() const { return ca_; }

 private:
  void answer(const RecordedRequest& req, ScriptedConnection& conn) {
    const std::string site = req.target.substr(1, req.target.find('/', 1) - 1);
    if (req.target == "/" + site + kListPath) {
      const auto list = lists.find(site);
      if (list == lists.end()) {
        conn.send("HTTP/1.1 404 Not Found\r\ncontent-length: 3\r\nconnection: close\r\n\r\nno\n");
      } else {
        conn.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(list->second.size()) +
                  "\r\nconnection: close\r\n\r\n" + list->second);
      }
      return;
    }
    const auto it = serve.find(site);
    const Serve how =
        it == serve.end() || req.target != "/" + site + kArchivePath ? Serve::Missing : it->second;
    auto send = [&](const std::string& body) {
      conn.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                "\r\nconnection: close\r\n\r\n" + body);
    };
    switch (how) {
      case Serve::Good:
        send(good);
        break;
      case Serve::Wrong:
        send(std::string(good.size(), 'x'));
        break;
      case Serve::Custom:
        send(custom);
        break;
      case Serve::Missing:
        conn.send("HTTP/1.1 404 Not Found\r\ncontent-length: 3\r\nconnection: close\r\n\r\nno\n");
        break;
      case Serve::Stall:
        conn.send("HTTP/1.1 200 OK\r\ncontent-length: 1000000\r\n\r\nsome bytes");
        conn.wait_peer_closed(std::chrono::seconds(60));
        break;
      case Serve::Silent:
        // Takes the request and says nothing at all, not even a status.
        conn.wait_peer_closed(std::chrono::seconds(60));
        break;
      case Serve::Gated:
        mirbex::common::testing::wait_until([this] { return gate_open.load(); }, std::chrono::seconds(60));
        send(good);
        break;
    }
  }

  TempDir ca_dir_;
  node_test::TestCa ca_;
  ScriptedServer server_{[this](const RecordedRequest& req, ScriptedConnection& conn) { answer(req, conn); }};
  node_test::TlsFront front_;
};

struct ProbeOptions {
  fs::path data_dir;
  std::optional<std::string> digest;
  std::optional<std::string> mirror;
  std::string official;
  std::vector<std::string> extra;
  std::vector<std::string> env;
};

std::unique_ptr<node_test::Child> start_probe(const ProbeOptions& o, const node_test::TestCa* ca) {
  std::vector<std::string> argv = {MIRBEX_NODE_INSTALL_PROBE, o.data_dir.string(), "--read-limit-ms", "1000"};
  if (!o.official.empty()) argv.insert(argv.end(), {"--official", o.official});
  if (o.digest) argv.insert(argv.end(), {"--digest", *o.digest});
  argv.insert(argv.end(), o.extra.begin(), o.extra.end());
  std::vector<std::string> env = o.env;
  if (ca != nullptr) env.push_back("SSL_CERT_FILE=" + ca->ca_file().string());
  env.push_back("MIRBEX_NODE_MIRROR_BASE=" + o.mirror.value_or(""));
  return std::make_unique<node_test::Child>(argv, env);
}

using node_test::last_line;
using node_test::lines_of;

// The last "failed" record: "<kind> <status>".
std::string failed_kind(const std::string& text) {
  std::string kind;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("progress failed ")) {
      std::istringstream in(line.substr(16));
      std::string k, s;
      in >> k >> s;
      kind = k + " " + s;
    }
  }
  return kind;
}

// Runs the probe to its end and checks its outcome: the last line's start,
// the exit status and the failure kind (none: success). Its output.
std::string run_probe(const ProbeOptions& o, const node_test::TestCa& ca, const char* what,
                      const std::string& last, const std::string& kind) {
  auto probe = start_probe(o, &ca);
  const int status = probe->wait();
  const std::string out = probe->output();
  EXPECT_TRUE(last_line(out).starts_with(last)) << what << "\n" << out;
  EXPECT_EQ(status, kind.empty() ? 0 : 1) << what;
  EXPECT_EQ(failed_kind(out), kind) << what << "\n" << out;
  return out;
}

// A publisher that takes the request and never answers fails the download
// once nothing came for the silence limit (here 1 s instead of 30 s), with
// its words, and is not asked again: the failure comes after one limit.
// Nothing of the download stays in the runtime folder.
TEST(NodeDownload, APublisherThatNeverAnswersFailsAfterTheSilenceLimit) {
  Sites sites;
  sites.serve["official"] = Serve::Silent;
  TempDir data;
  ProbeOptions o{data.path};
  o.digest = mirbex::runtime::sha256_hex(sites.good);
  o.official = sites.base("official");
  o.extra = {"--silence-limit-ms", "1000"};
  run_probe(o, sites.ca(), "silent",
            "error download archive failed for " + sites.url("official") +
                ": the publisher did not answer (nothing received for 1 s)",
            "timeout -");
  EXPECT_EQ(sites.requests(), 1u);
  EXPECT_FALSE(fs::exists(data.path / "runtime" / "node" / (kFolder + ".download")));
}

// Calls that come while an install is running wait for it and take its
// outcome: three calls at once against a publisher that never answers, or
// one that answers 404, ask it only as often as one call alone would.
TEST(NodeDownload, CallsWaitingOnARunningInstallTakeItsFailure) {
  struct Case {
    Serve official;
    std::string words;     // what the failure says after the archive's address
    std::size_t requests;  // what one call alone asks
  };
  const Case cases[] = {
      {Serve::Silent, ": the publisher did not answer (nothing received for 1 s)", 1},
      {Serve::Missing, "", 2},
  };
  for (const auto& c : cases) {
    Sites sites;
    sites.serve["official"] = c.official;
    TempDir data;
    ProbeOptions o{data.path};
    o.digest = mirbex::runtime::sha256_hex(sites.good);
    o.official = sites.base("official");
    o.extra = {"--silence-limit-ms", "1000", "--calls", "3"};
    const std::string expected = c.words.empty()
                                     ? "error download archive returned HTTP 404 for " + sites.url("official")
                                     : "error download archive failed for " + sites.url("official") + c.words;
    auto probe = start_probe(o, &sites.ca());
    EXPECT_EQ(probe->wait(), 1);
    const std::string out = probe->output();
    // Three outcome lines, the same failure each.
    std::vector<std::string> outcomes;
    for (const auto& l : lines_of(out))
      if (l.starts_with("error ") || l.starts_with("ok ")) outcomes.push_back(l);
    ASSERT_EQ(outcomes.size(), 3u) << out;
    EXPECT_TRUE(outcomes[0].starts_with(expected)) << out;
    EXPECT_EQ(outcomes[1], outcomes[0]);
    EXPECT_EQ(outcomes[2], outcomes[0]);
    EXPECT_EQ(sites.requests(), c.requests) << out;
  }
}

TEST(NodeDownload, SourcesFailOrDeliverWithTheirKindsAndTexts) {
  Sites sites;
  const std::string digest = mirbex::runtime::sha256_hex(sites.good);
  struct Case {
    const char* what;
    std::optional<Serve> mirror;
    Serve official;
    bool pinned;
    std::string last;  // the outcome line's start
    std::string kind;
    std::size_t requests;
  };
  const std::string dl = "/node/" + kFolder + ".download";
  const Case cases[] = {
      {"mirror 404, official good", Serve::Missing, Serve::Good, true, "ok managed 24.11.0 ", "", 2},
      {"wrong bodies", Serve::Wrong, Serve::Wrong, true, "error managed node archive checksum mismatch for ",
       "checksum_mismatch -", 4},
      {"official 404", std::nullopt, Serve::Missing, true,
       "error download archive returned HTTP 404 for " + sites.url("official"), "http_status 404", 2},
      {"stalled body", std::nullopt, Serve::Stall, true,
       "error read archive body timed out after 1s for " + sites.url("official"), "timeout -", 2},
      {"no pinned digest, the publisher lists none", Serve::Good, Serve::Good, false,
       "error download checksum list returned HTTP 404 for " + sites.base("official") + kListPath,
       "http_status 404", 2},
  };
  for (const auto& c : cases) {
    TempDir data;
    sites.serve.clear();
    if (c.mirror) sites.serve["mirror"] = *c.mirror;
    sites.serve["official"] = c.official;
    const std::size_t before = sites.requests();
    ProbeOptions o{data.path};
    if (c.pinned) o.digest = digest;
    if (c.mirror) o.mirror = "  " + sites.base("mirror") + "//";
    o.official = sites.base("official");
    const std::string out = run_probe(o, sites.ca(), c.what, c.last, c.kind);
    EXPECT_EQ(sites.requests() - before, c.requests) << c.what;
    if (c.kind.empty()) {
      EXPECT_NE(
          out.find("progress downloading - - downloading managed Node runtime from " + sites.url("mirror")),
          std::string::npos);
      EXPECT_NE(out.find("progress validating - - verifying managed Node artifact checksum"),
                std::string::npos);
      EXPECT_NE(out.find("progress ready - - managed Node runtime 24.11.0 is ready"), std::string::npos);
      EXPECT_TRUE(fs::exists(data.path / "runtime" / "node" / kFolder / "bin" / "node"));
    }
    // No partial download stays, a stalled one included.
    EXPECT_FALSE(fs::exists(data.path / ("runtime" + dl))) << c.what;
  }
}

// Without a digest of the build's own, the archive is checked against the
// list the publisher serves beside it, read from the official site only: a
// mirror's own list is never asked, so a mirror cannot vouch for what it
// serves. A digest the build pins always wins over any list.
TEST(NodeDownload, AnUnpinnedArchiveIsCheckedAgainstThePublishersList) {
  Sites sites;
  const std::string right = mirbex::runtime::sha256_hex(sites.good);
  const std::string wrong = mirbex::runtime::sha256_hex(std::string(sites.good.size(), 'x'));
  const std::string file = kFolder + ".tar.gz";
  auto upper = [](std::string text) {
    for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  };
  auto list_of = [](const std::string& digest, const std::string& name) {
    return "0000000000000000000000000000000000000000000000000000000000000000  node-v24.11.0.tar.gz\n" +
           digest + "  " + name + "\n";
  };
  struct Case {
    const char* what;
    std::optional<Serve> mirror;
    std::optional<std::string> mirror_list;
    std::optional<std::string> official_list;
    std::optional<std::string> pinned;
    std::string last;
    std::string kind;
    std::vector<std::string> targets;  // in the order asked
  };
  const std::string mirror_archive = "/mirror" + kArchivePath;
  const std::string official_archive = "/official" + kArchivePath;
  const std::string official_list = "/official" + kListPath;
  const Case cases[] = {
      {"the right list",
       std::nullopt,
       std::nullopt,
       list_of(right, file),
       std::nullopt,
       "ok managed 24.11.0 ",
       "",
       {official_list, official_archive}},
      {"an upper-case digest in the list",
       std::nullopt,
       std::nullopt,
       list_of(upper(right), "*" + file),
       std::nullopt,
       "ok managed 24.11.0 ",
       "",
       {official_list, official_archive}},
      {"a wrong list",
       std::nullopt,
       std::nullopt,
       list_of(wrong, file),
       std::nullopt,
       "error managed node archive checksum mismatch for ",
       "checksum_mismatch -",
       {official_list, official_archive, official_list, official_archive}},
      {"no list",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "error download checksum list returned HTTP 404 for " + sites.base("official") + kListPath,
       "http_status 404",
       {official_list, official_list}},
      {"a list naming another file",
       std::nullopt,
       std::nullopt,
       list_of(right, kFolder + ".tar.xz"),
       std::nullopt,
       "error managed node download source has no pinned checksum: " + sites.url("official") +
           " (not listed in " + sites.base("official") + kListPath + ")",
       "download_failed -",
       {official_list, official_list}},
      {"a list naming the file twice with two digests",
       std::nullopt,
       std::nullopt,
       list_of(right, file) + wrong + "  " + file + "\n",
       std::nullopt,
       "error managed node download source has no pinned checksum: ",
       "download_failed -",
       {official_list, official_list}},
      {"a mirror whose own list vouches for its wrong archive",
       Serve::Wrong,
       list_of(wrong, file),
       list_of(right, file),
       std::nullopt,
       "ok managed 24.11.0 ",
       "",
       {official_list, mirror_archive, official_archive}},
      {"a pinned digest wins over a wrong list",
       std::nullopt,
       std::nullopt,
       list_of(wrong, file),
       right,
       "ok managed 24.11.0 ",
       "",
       {official_archive}},
  };
  for (const auto& c : cases) {
    TempDir data;
    sites.serve.clear();
    sites.lists.clear();
    if (c.mirror) sites.serve["mirror"] = *c.mirror;
    if (c.mirror_list) sites.lists["mirror"] = *c.mirror_list;
    if (c.official_list) sites.lists["official"] = *c.official_list;
    sites.serve["official"] = Serve::Good;
    const std::size_t before = sites.requests();
    ProbeOptions o{data.path, c.pinned};
    if (c.mirror) o.mirror = sites.base("mirror");
    o.official = sites.base("official");
    const std::string out = run_probe(o, sites.ca(), c.what, c.last, c.kind);
    const auto all = sites.targets();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              c.targets)
        << c.what;
    EXPECT_EQ(fs::exists(data.path / "runtime" / "node" / kFolder / "bin" / "node"), c.kind.empty())
        << c.what;
  }
}

TEST(NodeDownload, TwoProcessesInstallingAtOnceInstallOnce) {
  Sites sites;
  sites.serve["official"] = Serve::Gated;
  TempDir data;
  ProbeOptions o{data.path, mirbex::runtime::sha256_hex(sites.good)};
  o.official = sites.base("official");
  o.extra = {"--lock-poll-ms", "20"};
  auto first = start_probe(o, &sites.ca());
  // The first holds the install lock while its download waits at the gate.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return sites.requests() == 1; }));
  auto second = start_probe(o, &sites.ca());
  ASSERT_TRUE(second->wait_for_output(
      "progress waiting_for_lock - - waiting for another process to finish preparing managed Node"))
      << second->output();
  sites.gate_open = true;
  EXPECT_EQ(first->wait(), 0) << first->output();
  EXPECT_EQ(second->wait(), 0) << second->output();
  EXPECT_TRUE(last_line(first->output()).starts_with("ok managed 24.11.0 "));
  EXPECT_TRUE(last_line(second->output()).starts_with("ok managed 24.11.0 "));
  EXPECT_EQ(sites.requests(), 1u);
  EXPECT_EQ(second->output().find("progress downloading"), std::string::npos) << second->output();
}

TEST(NodeBundledReal, ARealNode24IsActivatedValidatedAndServesNpx) {
  const auto bundle = node_test::real_node_bundle();
  if (!bundle) GTEST_SKIP() << node_test::real_node_bundle_missing();
  TempDir data;
  ProbeOptions o{data.path};
  o.extra = {"--bundled"};
  o.env = {"MIRBEX_BUNDLED_MANAGED_RESOURCES=" + bundle->string()};
  auto first = start_probe(o, nullptr);
  EXPECT_EQ(first->wait(), 0) << first->output();
  const fs::path install = data.path / "runtime" / "node" / kFolder;
  EXPECT_EQ(last_line(first->output()), "ok bundled 24.11.0 " + install.string()) << first->output();
  EXPECT_NE(first->output().find("progress extracting - - activating bundled Node runtime from " +
                                 (*bundle / "node" / kFolder).string()),
            std::string::npos);
  // The next process finds the copy and serves npx from it.
  o.extra = {"--bundled", "--command", " npx "};
  auto second = start_probe(o, nullptr);
  EXPECT_EQ(second->wait(), 0) << second->output();
  EXPECT_EQ(last_line(second->output()), "command " + (install / "bin" / "npx").string()) << second->output();
  EXPECT_EQ(second->output().find("activating"), std::string::npos);
}

}  // namespace

namespace {

// Every entry below `folder` (links not followed): its path below it.
std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The entries below `folder` that others than their owner may read.
std::vector<std::string> readable_by_others(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    const auto perms = fs::symlink_status(it->path(), ec).permissions();
    if (!it->is_symlink() && (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
      out.push_back(it->path().lexically_relative(folder).string());
  }
  return out;
}

}  // namespace

// An archive the install refuses (cut short, a link out of the tree, or too
// big for the disk) fails with its cause and leaves nothing of itself in the
// data folder: no half-unpacked tree, no download; what remains there is
// the user's alone.
TEST(NodeDownload, ARefusedArchiveLeavesNothingBehind) {
  Sites sites;
  TempDir outside;
  const std::string whole = node_test::make_archive({
      {kFolder + "/bin/node", node_test::version_script("v24.11.0"), 0755},
      {kFolder + "/bin/npm", node_test::version_script("11.6.1"), 0755},
      {kFolder + "/lib/big", std::string(std::size_t{6} << 20, 'z')},
  });
  struct Case {
    const char* what;
    std::string archive;
    std::size_t disk;  // bytes of a small disk under the data folder; 0: none
    std::string error;
  };
  const Case cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2), 0, "error extract tar.gz failed: "},
      {"a link out of the tree",
       node_test::make_archive({{kFolder + "/bin/node", "x", 0755},
                                {kFolder + "/lib", "", 0777, outside.path.string()},
                                {kFolder + "/lib/planted", "x"}}),
       0, "error extract tar.gz failed: "},
      {"too big for the disk", whole, std::size_t{3} << 20,
       "error extract failed: no space left on the device holding "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    std::optional<mirbex::common::testing::SmallDisk> disk;
    if (c.disk != 0) {
      disk.emplace(data.path, c.disk);
      if (!disk->mounted()) {
        std::cerr << "skipped (needs root to mount a small disk): " << c.what << "\n";
        continue;
      }
    }
    sites.serve = {{"official", Serve::Custom}};
    sites.custom = c.archive;
    ProbeOptions o{data.path, mirbex::runtime::sha256_hex(c.archive)};
    o.official = sites.base("official");
    auto probe = start_probe(o, &sites.ca());
    EXPECT_EQ(probe->wait(), 1);
    const std::string out = probe->output();
    EXPECT_TRUE(last_line(out).starts_with(c.error)) << out;
    EXPECT_EQ(entries_below(data.path / "runtime" / "node"),
              std::vector<std::string>{"node-runtime-install.lock"});
    EXPECT_EQ(readable_by_others(data.path), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(outside.path / "planted"));
  }
}

// A publisher or mirror address set in the environment that is not https
// fails the install with its own refusal; the official site is not asked in
// its place.
TEST(NodeDownload, AnAddressThatIsNotHttpsIsRefusedAloud) {
  Sites sites;
  struct Case {
    std::string variable;
    bool official_seam;  // the official site given to the probe directly
  };
  const Case cases[] = {{"MIRBEX_NODE_DIST_BASE", false}, {"MIRBEX_NODE_MIRROR_BASE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    TempDir data;
    sites.serve = {{"official", Serve::Good}};
    const std::size_t before = sites.requests();
    ProbeOptions o{data.path, mirbex::runtime::sha256_hex(sites.good)};
    if (c.official_seam) o.official = sites.base("official");
    if (c.variable == "MIRBEX_NODE_MIRROR_BASE") {
      o.mirror = "http://127.0.0.1:9/plain";
    } else {
      o.env.push_back(c.variable + "=http://127.0.0.1:9/plain");
    }
    run_probe(o, sites.ca(), c.variable.c_str(),
              "error download refused: " + c.variable + " is not an https address: http://127.0.0.1:9/plain",
              "download_failed -");
    EXPECT_EQ(sites.requests(), before);
    EXPECT_FALSE(fs::exists(data.path / "runtime" / "node" / kFolder));
  }
}
