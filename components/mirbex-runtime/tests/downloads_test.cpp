// The pinned downloads of the bundle's Python and of the office tool, from a
// loopback server standing in for the download sites: digests, failing
// sources, archives that try to leave their folder, reuse of a complete
// unpack, and installs that never show half a file.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "mirbex/common/search_path.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/runtime/platform.hpp"
#include "mirbex/runtime/python_runtime.hpp"
#include "mirbex/runtime/quarnix_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace py = mirbex::runtime::python_runtime;
namespace qx = mirbex::runtime::quarnix_runtime;
using mirbex::common::testing::run_to_end;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::ScriptedConnection;
using mirbex::http::testing::ScriptedServer;
using mirbex::runtime::sha256_hex;

// Runs the Python and quarnix installers against a loopback server: make_archive builds the
// archive in memory, DownloadSite serves it by request path, and the installer checks it against a
// digest. PythonMirror covers digests pinned in the spec, PythonPublishers those listed by a
// publisher behind TLS. The tests then compare the error text, what is left on disk and often the
// requests the site counted. Endpoints and sources set with set_python_endpoints and
// set_quarnix_sources are shared by the process, so a test that changes them must reset them with
// an empty value.
struct ArchiveEntry {
  std::string name;
  std::string content;
  // Used for regular files only; folders are written with 0755 and links with 0777.
  unsigned mode = 0644;
  // Wins over `folder` and `content`: an entry with a link text is written as a link without a
  // body.
  std::string link;  // a symbolic link to this text when not empty
  bool folder = false;
};

// An archive in memory: "tar.gz" or "zip".
std::string make_archive(const std::string& kind, const std::vector<ArchiveEntry>& entries) {
  // Any kind other than "zip" gives a gzip-compressed tar.
  archive* a = archive_write_new();
  if (kind == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // libarchive writes straight into this buffer and counts the bytes in `used`, so a whole archive
  // has to fit in 8 MiB. The largest one here, around 1 MiB of noise, does.
  std::string out(8 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (e.folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // A tar header carries the size and goes out before the data, so the size has to be set
      // before archive_write_header.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    // Links and folders consist of their header alone.
    if (e.link.empty() && !e.folder) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes gzip, so `used` is final only after it and
  // the cut to size must come later.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A download site: each path answers with a status and a body, or
// redirects to another address.
struct DownloadSite {
  // Keyed by the exact request target. Tests change the map between runs to alter what the site
  // answers.
  std::map<std::string, std::pair<int, std::string>> files;
  std::map<std::string, std::string> redirects;
  // The handler reads both maps through `this`. The server is declared after them and so is
  // destroyed first, while they still exist; a site must also stay where it was built.
  ScriptedServer server{[this](const RecordedRequest& req, ScriptedConnection& conn) {
    // Redirects are looked up before files, so a path present in both redirects.
    if (const auto to = redirects.find(req.target); to != redirects.end()) {
      conn.send("HTTP/1.1 302 Found\r\nlocation: " + to->second +
                "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
      return;
    }
    // An unknown path answers 404 with a body, which lets a test take a source away just by
    // leaving it out of the map.
    const auto it = files.find(req.target);
    const int status = it == files.end() ? 404 : it->second.first;
    const std::string body = it == files.end() ? "not here" : it->second.second;
    conn.send("HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: " + std::to_string(body.size()) +
              "\r\nconnection: close\r\n\r\n" + body);
  }};
  std::string url(const std::string& path) const { return server.url(path); }
};

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A mirror (MIRBEX_PYTHON_MIRROR_BASE) serving `archive` as this platform's
// Python build, pinned to its digest.
struct PythonMirror {
  // The spec is a copy of the linux-x64 one with its digest replaced by that of `archive`. A test
  // can change `spec` or `site` afterwards to make the two disagree.
  explicit PythonMirror(const std::string& archive) : spec(*py::platform_spec("linux-x64")) {
    spec.sha256 = sha256_hex(archive);
    site.files["/m/releases/download/20260901/" + spec.archive_name()] = {200, archive};
    // The slashes at the end must be trimmed when the address is joined: the file is served under
    // /m/releases/..., and a target of /m////releases/... would answer 404.
    env.set("MIRBEX_PYTHON_MIRROR_BASE", site.url("/m///"));
  }
  // Blocks until the coroutine has ended. It can be called again on the same folder to see whether
  // a complete unpack is reused.
  std::expected<fs::path, py::PythonRuntimeError> fetch(const fs::path& staging) const {
    return run_to_end(py::fetch_and_extract_spec(staging, spec));
  }
  DownloadSite site;
  ScopedEnv env;
  py::PythonPlatformSpec spec;
};

// The smallest archive that passes as a Python build: the interpreter and one library file. It is
// built once, before the tests run.
const std::string kPythonArchive = make_archive(
    "tar.gz",
    {{"python/bin/python3", "#!/bin/sh\necho python\n", 0755}, {"python/lib/python3.12/os.py", "#"}});

// The mirror and official addresses share the release path and file name; the official one has the
// project's path in front of them, while the mirror's base takes its place.
TEST(PythonRuntime, UrlsAndSpecsFollowThePinnedTables) {
  const auto spec = py::platform_spec("darwin-x64");
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->mirror_download_url("https://mirror.example/python///"),
            "https://mirror.example/python/releases/download/20260901/"
            "cpython-3.12.14+20260901-x86_64-apple-darwin-install_only.tar.gz");
  EXPECT_EQ(spec->official_download_url(),
            "https://github.com/astral-sh/python-build-standalone/releases/download/20260901/"
            "cpython-3.12.14+20260901-x86_64-apple-darwin-install_only.tar.gz");
  EXPECT_EQ(py::platform_spec("linux-x64")->target_triple, "x86_64-unknown-linux-gnu");
  // Platform keys are matched with their case, so a capital L makes the key unknown.
  EXPECT_FALSE(py::platform_spec("Linux-x64").has_value());
  // Holds only for a Linux x64 target, so this test is tied to that platform.
  EXPECT_EQ(mirbex::runtime::target_platform_key(), "linux-x64");
  EXPECT_EQ(py::common_wheels().size(), 3u);
  EXPECT_EQ(py::site_packages("/p"), fs::path("/p/lib/python3.12/site-packages"));
  EXPECT_EQ(py::PythonRuntimeError::unsupported("plan9-mips").message(),
            "no bundled Python for platform `plan9-mips`");
}

TEST(PythonRuntime, FetchVerifiedRefusesUnpinnedSourcesAndReportsStatusAndDigestFailures) {
  DownloadSite site;
  site.files["/good"] = {200, "payload"};
  site.files["/gone"] = {404, "no"};
  const std::string good = sha256_hex("payload");
  EXPECT_EQ(run_to_end(py::fetch_verified(site.url("/good"), good)), "payload");
  struct Case {
    std::string path;
    std::string digest;
    py::PythonRuntimeError::Kind kind;
    std::string message;
  };
  // Well formed but wrong: 64 lower-case hex digits pass as a pin, so the file is downloaded and
  // only the comparison fails.
  const std::string wrong(64, 'a');
  // The last two rows carry no usable pin. An empty digest and 64 capital letters get the same
  // refusal, since a pin counts only in lower case. The message names the address but no digest.
  const Case cases[] = {
      {"/gone", good, py::PythonRuntimeError::Kind::Download,
       "failed to download Python: HTTP status client error (404) for url (" + site.url("/gone") + ")"},
      {"/good", wrong, py::PythonRuntimeError::Kind::ChecksumMismatch,
       "Python archive checksum mismatch: expected " + wrong + ", got " + good},
      {"/good", "", py::PythonRuntimeError::Kind::Download,
       "failed to download Python: refusing " + site.url("/good") + ": no pinned SHA-256 digest"},
      {"/good", std::string(64, 'A'), py::PythonRuntimeError::Kind::Download,
       "failed to download Python: refusing " + site.url("/good") + ": no pinned SHA-256 digest"},
  };
  for (const auto& c : cases) {
    const auto before = site.server.request_count();
    auto got = run_to_end(py::fetch_verified(site.url(c.path), c.digest));
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    // An unpinned source is never asked.
    if (!mirbex::runtime::is_pinned_digest(c.digest)) {
      // This covers the empty and the upper-case digest; the other two rows each reach the site.
      EXPECT_EQ(site.server.request_count(), before);
    }
  }
}

// The steps share one folder and one request counter, so their order matters: one request for the
// first unpack, still one for the reuse, two after the foreign marker, three after the 404.
TEST(PythonRuntime, FetchAndExtractUnpacksMarksAndReusesACompleteUnpack) {
  PythonMirror mirror(kPythonArchive);
  auto& site = mirror.site;
  auto& env = mirror.env;
  const auto& spec = mirror.spec;
  TempDir staging("mirbex-python");
  auto first = mirror.fetch(staging.path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, staging.path / "python");
  // Only the owner's permissions survive: 0755 in the archive becomes 0700, and 0644 becomes 0600.
  // python/lib has no entry of its own, so its 0700 comes from the unpacking.
  EXPECT_TRUE(fs::status(staging.path / "python/bin/python3").permissions() == fs::perms(0700));
  EXPECT_TRUE(fs::status(staging.path / "python/lib/python3.12/os.py").permissions() == fs::perms(0600));
  EXPECT_TRUE(fs::status(staging.path / "python/lib").permissions() == fs::perms(0700));
  // The marker holds version, release and target triple. It decides on the next run whether the
  // folder counts as complete.
  EXPECT_EQ(read_file(staging.path / ".python-version"), "3.12.14+20260901-x86_64-unknown-linux-gnu");
  EXPECT_EQ(site.server.request_count(), 1u);

  // Complete (a line end after the marker text is fine): no download.
  std::ofstream(staging.path / ".python-version") << "3.12.14+20260901-x86_64-unknown-linux-gnu\n";
  ASSERT_TRUE(mirror.fetch(staging.path).has_value());
  EXPECT_EQ(site.server.request_count(), 1u);

  // Another release's marker, or none: the folder is unpacked again.
  std::ofstream(staging.path / ".python-version") << "3.11.0+20240101-x86_64-unknown-linux-gnu";
  // A file no archive holds. If the new tree were laid over the old one instead of replacing it,
  // this file would still be there.
  std::ofstream(staging.path / "python/stale") << "old";
  ASSERT_TRUE(mirror.fetch(staging.path).has_value());
  EXPECT_EQ(site.server.request_count(), 2u);
  EXPECT_FALSE(fs::exists(staging.path / "python/stale"));

  // A mirror that answers 404 fails the run; the official site is not tried.
  TempDir other("mirbex-python");
  // A second, empty folder is needed here: the first is complete again and would be reused without
  // a request.
  env.set("MIRBEX_PYTHON_MIRROR_BASE", site.url("/elsewhere"));
  auto missing = run_to_end(py::fetch_and_extract_spec(other.path, spec));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, py::PythonRuntimeError::Kind::Download);
  EXPECT_EQ(site.server.request_count(), 3u);

  // White space only: the official URL (here the same site as GitHub's host).
  env.set("MIRBEX_PYTHON_MIRROR_BASE", "  ");
  // The first endpoint takes the place of GitHub's host, so the request has GitHub's path, project
  // folders included, but arrives at the test site.
  py::set_python_endpoints({site.url(""), "https://files.pythonhosted.org"});
  site.files["/astral-sh/python-build-standalone/releases/download/20260901/" + spec.archive_name()] = {
      200, kPythonArchive};
  auto official = run_to_end(py::fetch_and_extract_spec(other.path, spec));
  // The reset comes before the ASSERT, which leaves the test when it fails; otherwise later tests
  // would keep the changed endpoints.
  py::set_python_endpoints({});
  ASSERT_TRUE(official.has_value()) << official.error().message();
}

// Each row is one archive that downloads with the right digest and must still be refused while it
// is unpacked. The pin says that the bytes are the expected ones, not that their entries stay
// inside the folder.
TEST(PythonRuntime, ArchivesThatLeaveTheirFolderOrLackTheInterpreterAreRefused) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::string message_part;
  };
  // A link's target counts from the link's own folder. From python/lib, ../../../../victim passes
  // python and the work folder and ends two levels above it. Links on the way count too: python/up
  // leads to the work folder, so ../up/../.. from python/lib climbs two levels above that,
  // although by its text alone it would seem to stop at the work folder.
  const Case cases[] = {
      {"a climbing name",
       {{"python/../../escaped", "x"}},
       "archive entry outside the target: python/../../escaped"},
      {"an absolute name", {{"/tmp/mirbex-absolute-escape", "x"}}, "archive entry outside the target: /tmp/"},
      // The same rule and words as the Node.js archive's.
      {"a part over the system's limit",
       {{"python/" + std::string(256, 'n'), "x"}},
       "archive entry name longer than the system allows (255 bytes a part, 4096 in all): python/nnn"},
      {"a name over the system's limit",
       {{"python/" +
             [] {
               // Thirty parts of 200 characters, each with a slash, make 6030 characters. Every
               // part is within 255, so only the limit on the whole name can refuse it. The row
               // above does the reverse with one part of 256.
               std::string deep;
               for (int i = 0; i < 30; ++i) deep += std::string(200, 'd') + "/";
               return deep + "f";
             }(),
         "x"}},
       "archive entry name longer than the system allows (255 bytes a part, 4096 in all): python/ddd"},
      {"no interpreter", {{"python/lib/x", "x"}}, "archive did not contain"},
      {"a link to an absolute path",
       {{"python/bin/python3", "#!/bin/sh\n", 0755}, {"python/lib/libssl.so", "", 0, "/etc/passwd"}},
       "archive link outside the target: python/lib/libssl.so -> /etc/passwd"},
      {"a link climbing out of the tree",
       {{"python/bin/python3", "#!/bin/sh\n", 0755}, {"python/lib/victim", "", 0, "../../../../victim"}},
       "archive link outside the target: python/lib/victim -> ../../../../victim"},
      {"links that climb out together",
       {{"python/bin/python3", "#!/bin/sh\n", 0755},
        {"python/up", "", 0, ".."},
        {"python/lib/x", "", 0, "../up/../.."}},
       "archive link outside the target: python/lib/x -> ../up/../.."},
      {"a link climbing one above the folder",
       {{"python/bin/python3", "#!/bin/sh\n", 0755}, {"python/up", "", 0, "../../sibling"}},
       "archive link outside the target: python/up -> ../../sibling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir staging("mirbex-python");
    // The temporary PythonMirror lives to the end of this statement, so its server and environment
    // are there for the whole fetch.
    auto got = PythonMirror(make_archive("tar.gz", c.entries)).fetch(staging.path);
    ASSERT_FALSE(got.has_value());
    // A missing interpreter is also an Extract error, though each of its entries could be
    // unpacked.
    EXPECT_EQ(got.error().kind, py::PythonRuntimeError::Kind::Extract);
    EXPECT_NE(got.error().message().find(c.message_part), std::string::npos) << got.error().message();
    // Without the marker the next run can't take the folder for a complete unpack.
    EXPECT_FALSE(fs::exists(staging.path / ".python-version"));
    // python/../../escaped, taken from the work folder, would land beside that folder, so this is
    // where an escaped file would show.
    EXPECT_FALSE(fs::exists(staging.path.parent_path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/mirbex-absolute-escape"));
  }
}

// A run ended by a signal while it unpacked leaves the half-made new tree
// (or the old root, moved aside and not yet removed) in the work folder; the
// next unpacking removes them before it begins.
TEST(PythonRuntime, WhatAnUnpackingEndedHalfWayLeftIsRemovedByTheNext) {
  PythonMirror mirror(kPythonArchive);
  TempDir staging("mirbex-python");
  // Both leftovers hold nested folders and a file, so removing them has to be recursive. They are
  // recognised by their names, as nothing else tells the next run about them.
  for (const char* left : {".python-new-1798", ".python-old-1798"}) {
    fs::create_directories(staging.path / left / "python" / "lib");
    std::ofstream(staging.path / left / "python" / "lib" / "half") << "half";
  }
  auto got = mirror.fetch(staging.path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(staging.path)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // The full list also shows that neither the download file nor a new or old tree of this run is
  // left.
  EXPECT_EQ(names, (std::vector<std::string>{".python-version", "python"}));
}

// A reinstall keeps the root in place usable until its replacement is
// verified and unpacked: a wrong digest, a missing file or an archive
// without the interpreter leave the old root (and nothing half unpacked)
// behind; a good archive replaces it whole.
TEST(PythonRuntime, AReinstallReplacesTheOldRootOnlyOnceTheNewOneIsReady) {
  TempDir staging("mirbex-python");
  // The marker names another release, so the fetch can't treat the folder as complete and has to
  // go through download and unpacking.
  const auto old_root = [&] {
    fs::create_directories(staging.path / "python/bin");
    std::ofstream(staging.path / "python/bin/python3") << "old";
    std::ofstream(staging.path / ".python-version") << "3.11.0+20240101-x86_64-unknown-linux-gnu";
  };
  // Looks for what is there, not for particular leftovers: any name other than the root and its
  // marker fails the test and is printed.
  const auto only_the_old_root_is_left = [&](const char* name) {
    EXPECT_EQ(read_file(staging.path / "python/bin/python3"), "old") << name;
    for (const auto& entry : fs::directory_iterator(staging.path)) {
      const auto file = entry.path().filename().string();
      EXPECT_TRUE(file == "python" || file == ".python-version") << name << ": " << file;
    }
  };
  old_root();
  {
    PythonMirror mirror(kPythonArchive);
    // The archive is good and the pin well formed, so the run fails at the comparison, after the
    // download and before anything is unpacked.
    mirror.spec.sha256 = std::string(64, 'b');
    auto got = mirror.fetch(staging.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, py::PythonRuntimeError::Kind::ChecksumMismatch);
    only_the_old_root_is_left("wrong digest");
  }
  {
    PythonMirror mirror(kPythonArchive);
    // The pin still fits the archive but the site now answers 404, so the run ends without a body
    // to check.
    mirror.site.files.clear();
    ASSERT_FALSE(mirror.fetch(staging.path).has_value());
    only_the_old_root_is_left("404");
  }
  {
    // This archive passes its digest and unpacks. The lack of bin/python3 shows only then, so that
    // check has to come before the old root is moved.
    PythonMirror mirror(make_archive("tar.gz", {{"python/lib/x", "x"}}));
    auto got = mirror.fetch(staging.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("archive did not contain"), std::string::npos);
    only_the_old_root_is_left("no interpreter");
  }
  // The old root survived three failed runs and is replaced here by the first good one.
  PythonMirror mirror(kPythonArchive);
  auto got = mirror.fetch(staging.path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(read_file(staging.path / "python/bin/python3"), "#!/bin/sh\necho python\n");
  EXPECT_TRUE(fs::exists(staging.path / "python/lib/python3.12/os.py"));
  EXPECT_EQ(read_file(staging.path / ".python-version"), "3.12.14+20260901-x86_64-unknown-linux-gnu");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(staging.path)) ++entries;
  // Just the root and its marker: the old tree moved aside is gone as well.
  EXPECT_EQ(entries, 2u);
}

// An entry is never written through a link the archive made: the link is
// replaced by a folder of the unpack. Links that stay inside the tree are
// kept as they are.
TEST(PythonRuntime, ArchiveLinksAreNotFollowedOutOfTheFolder) {
  TempDir staging("mirbex-python");
  // The first entry makes `python` itself a link. Were it followed, python/bin/python3 would be
  // written to `elsewhere`. The link in python/lib goes through bin and back to lib/real.so; it
  // stays inside the tree and is kept although no such file exists.
  auto got =
      PythonMirror(make_archive("tar.gz", {{"python", "", 0, "elsewhere"},
                                           {"python/bin/python3", "#!/bin/sh\n", 0755},
                                           {"python/bin/python", "", 0, "python3"},
                                           {"python/lib/libpython.so", "", 0, "../bin/../lib/real.so"}}))
          .fetch(staging.path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(fs::is_symlink(staging.path / "python"));
  EXPECT_TRUE(fs::is_regular_file(staging.path / "python/bin/python3"));
  EXPECT_FALSE(fs::exists(staging.path / "elsewhere"));
  // The link text is stored as the archive gave it, neither resolved nor shortened.
  EXPECT_EQ(fs::read_symlink(staging.path / "python/bin/python"), "python3");
  EXPECT_EQ(fs::read_symlink(staging.path / "python/lib/libpython.so"), "../bin/../lib/real.so");
}

// A wheel holding a link out of site-packages is refused by the entry.
TEST(PythonRuntime, AWheelWithALinkOutIsRefused) {
  DownloadSite site;
  TempDir python("mirbex-python");
  // The link lies in lib/python3.12/site-packages/reportlab below the root. Four steps up reach
  // the root itself and the fifth leaves it, so data-key would be a file beside the installation.
  const auto wheel = make_archive("zip", {{"reportlab/__init__.py", "#"},
                                          {"reportlab-5.0.1.dist-info/METADATA", "m"},
                                          {"reportlab/key", "", 0, "../../../../../data-key"}});
  site.files["/wheel"] = {200, wheel};
  auto got = run_to_end(
      py::install_wheel(python.path, {"reportlab", "5.0.1", site.url("/wheel"), sha256_hex(wheel)}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "failed to extract Python: reportlab: archive link outside the target: reportlab/key -> "
            "../../../../../data-key");
  // The dist-info folder marks a wheel as installed. Had it stayed, the next run would skip the
  // package.
  EXPECT_FALSE(fs::exists(py::site_packages(python.path) / "reportlab-5.0.1.dist-info"));
}

TEST(PythonRuntime, PackagesInstallFromTheSourceDistributionAndWheels) {
  DownloadSite site;
  TempDir python("mirbex-python");
  // The package lies in lib/yaml below the one top folder. Installing moves that part to
  // site-packages/yaml.
  const auto sdist = make_archive(
      "tar.gz", {{"pyyaml-6.0.3/lib/yaml/__init__.py", "# yaml"}, {"pyyaml-6.0.3/setup.py", "#"}});
  // Two top folders leave it open which one is the source tree, so this archive must be refused
  // and not guessed at.
  const auto two_roots = make_archive("tar.gz", {{"a/x", "1"}, {"b/y", "2"}});
  const auto wheel =
      make_archive("zip", {{"pypdf/__init__.py", "# pypdf"}, {"pypdf-6.18.0.dist-info/METADATA", "m"}});
  site.files["/sdist"] = {200, sdist};
  site.files["/two"] = {200, two_roots};
  site.files["/wheel"] = {200, wheel};

  auto yaml = run_to_end(
      py::install_pyyaml_from(python.path, {"pyyaml", "6.0.3", site.url("/sdist"), sha256_hex(sdist)}));
  // ASSERT stops here on failure, since the checks of a second install below depend on the first.
  ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
  EXPECT_EQ(read_file(py::site_packages(python.path) / "yaml/__init__.py"), "# yaml");
  EXPECT_FALSE(fs::exists(python.path / ".pyyaml-staging"));
  // Installed already: nothing is fetched.
  const auto asked = site.server.request_count();
  // The digest is empty, so this call succeeds only because the installed package is noticed
  // before digest or address matter.
  EXPECT_TRUE(run_to_end(py::install_pyyaml_from(python.path, {"pyyaml", "6.0.3", site.url("/sdist"), ""}))
                  .has_value());
  EXPECT_EQ(site.server.request_count(), asked);

  TempDir other("mirbex-python");
  // Uses a fresh root: in the first one yaml is installed already and the call would return
  // without unpacking.
  auto split = run_to_end(
      py::install_pyyaml_from(other.path, {"pyyaml", "6.0.3", site.url("/two"), sha256_hex(two_roots)}));
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().message(),
            "failed to extract Python: sdist should unpack to exactly one directory, found 2 in " +
                (other.path / ".pyyaml-staging").string());

  auto pdf =
      run_to_end(py::install_wheel(python.path, {"pypdf", "6.18.0", site.url("/wheel"), sha256_hex(wheel)}));
  ASSERT_TRUE(pdf.has_value()) << pdf.error().message();
  EXPECT_EQ(read_file(py::site_packages(python.path) / "pypdf/__init__.py"), "# pypdf");
  // The pypdf wheel under another package's name. Its digest fits and it unpacks, so only the
  // check for the named package's own files can refuse it.
  auto lying = run_to_end(
      py::install_wheel(python.path, {"reportlab", "5.0.1", site.url("/wheel"), sha256_hex(wheel)}));
  ASSERT_FALSE(lying.has_value());
  EXPECT_NE(lying.error().message().find("reportlab did not unpack"), std::string::npos);
}

// A wheel refused half-way (an entry climbing out of site-packages after
// the package's own files) leaves nothing in site-packages, its presence
// marker least of all, so the next run installs it again rather than
// shipping the refused archive's files.
TEST(PythonRuntime, ARefusedWheelLeavesNothingInSitePackages) {
  DownloadSite site;
  TempDir python("mirbex-python");
  // The climbing entry comes last, so the package's files and its dist-info have been unpacked by
  // the time the archive is refused.
  const auto refused = make_archive("zip", {{"reportlab/__init__.py", "# refused"},
                                            {"reportlab-5.0.1.dist-info/METADATA", "m"},
                                            {"../../escaped.py", "no"}});
  const auto good =
      make_archive("zip", {{"reportlab/__init__.py", "# good"}, {"reportlab-5.0.1.dist-info/METADATA", "m"}});
  site.files["/refused"] = {200, refused};
  site.files["/good"] = {200, good};
  const auto packages = py::site_packages(python.path);
  // An earlier copy without a dist-info folder does not count as installed, so the install goes
  // ahead and has something to lose.
  fs::create_directories(packages / "reportlab");
  std::ofstream(packages / "reportlab" / "old.py") << "# an earlier copy";

  auto got = run_to_end(
      py::install_wheel(python.path, {"reportlab", "5.0.1", site.url("/refused"), sha256_hex(refused)}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "failed to extract Python: reportlab: archive entry outside the target: ../../escaped.py");
  EXPECT_FALSE(fs::exists(packages / "reportlab-5.0.1.dist-info"));
  // The refused wheel's files went to a staging folder, so the old package folder keeps its one
  // file and gains none.
  EXPECT_FALSE(fs::exists(packages / "reportlab" / "__init__.py"));
  EXPECT_EQ(read_file(packages / "reportlab" / "old.py"), "# an earlier copy");
  EXPECT_FALSE(fs::exists(python.path / ".wheel-staging"));
  // Two steps up from lib/python3.12/site-packages is lib, which is where the climbing entry would
  // have ended.
  EXPECT_FALSE(fs::exists(python.path / "lib" / "escaped.py"));

  // The same root and version again. This installs only because the refused run left no dist-info
  // behind.
  auto again =
      run_to_end(py::install_wheel(python.path, {"reportlab", "5.0.1", site.url("/good"), sha256_hex(good)}));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(read_file(packages / "reportlab" / "__init__.py"), "# good");
  EXPECT_FALSE(fs::exists(packages / "reportlab" / "old.py"));  // the package folder is the wheel's
  EXPECT_TRUE(fs::is_directory(packages / "reportlab-5.0.1.dist-info"));
  EXPECT_FALSE(fs::exists(python.path / ".wheel-staging"));
}

// The runtime archive goes to a private file in the work folder as it
// arrives (never whole in memory): while the site holds the second half
// back, the first half is on disk, readable by its owner only; once
// unpacked, the file is gone.
TEST(PythonRuntime, TheRuntimeArchiveIsStreamedToAPrivateFile) {
  std::string noise(std::size_t{1} << 20, '\0');
  // A fixed seed gives the same bytes on each run. Noise hardly compresses, so the archive stays
  // near 1 MiB and its first half is large enough to be seen on disk; a body of zeros would shrink
  // to almost nothing.
  std::uint32_t x = 12345;
  for (auto& c : noise) {
    // Unsigned 32-bit arithmetic wraps on overflow, which this generator relies on. The top eight
    // bits become the next byte.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const std::string archive =
      make_archive("tar.gz", {{"python/bin/python3", "#!/bin/sh\n", 0755}, {"python/lib/noise.bin", noise}});
  TempDir staging("mirbex-python");
  const fs::path download = staging.path / ".python-download";
  const std::size_t half = archive.size() / 2;
  // Atomic because the handler writes them on the server's side while the test's thread is still
  // busy with the fetch.
  std::atomic<bool> seen_half{false};
  std::atomic<unsigned> seen_mode{0};
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(archive.size()) +
              "\r\nconnection: close\r\n\r\n" + archive.substr(0, half));
    // The handler holds the second half back until the first has reached the disk. A client that
    // gathered the body in memory would never write the file, the wait would end after 60 seconds
    // and seen_half would stay false.
    seen_half = mirbex::common::testing::wait_until(
        [&] {
          std::error_code ec;
          // On an error file_size returns the largest possible number, which would pass the
          // comparison, so a file that does not exist yet is ruled out by `ec`.
          return fs::file_size(download, ec) >= half && !ec;
        },
        std::chrono::seconds(60));
    // The mode has to be read before the rest is sent, because the file is removed once the
    // archive is unpacked.
    seen_mode = static_cast<unsigned>(fs::status(download).permissions());
    conn.send(archive.substr(half));
  });
  auto spec = *py::platform_spec("linux-x64");
  spec.sha256 = sha256_hex(archive);
  ScopedEnv env;
  env.set("MIRBEX_PYTHON_MIRROR_BASE", server.url("/m"));
  auto got = run_to_end(py::fetch_and_extract_spec(staging.path, spec));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(seen_half.load());
  // Owner read and write only, already while the download is running and not just at its end.
  EXPECT_EQ(seen_mode.load(), 0600u);
  EXPECT_EQ(read_file(staging.path / "python" / "lib" / "noise.bin"), noise);
  EXPECT_FALSE(fs::exists(download));
}

// A publisher address set in the environment that is not https is refused
// with its own error, logged, and nothing is asked of the official sites in
// its place.
TEST(PythonRuntime, APublisherAddressThatIsNotHttpsIsRefusedAloud) {
  struct Case {
    const char* variable;
    bool wheel;  // the stage that uses it: a wheel's, else the runtime's
  };
  const Case cases[] = {
      {"MIRBEX_PYTHON_DIST_BASE", false},
      {"MIRBEX_PYTHON_INDEX_BASE", true},
      {"MIRBEX_PYTHON_FILES_BASE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ScopedEnv env;
    // The scheme alone decides. The expected message is the refusal and not a connection error, so
    // this address is not contacted.
    env.set(c.variable, "http://127.0.0.1:9/plain");
    mirbex::common::testing::LogCapture logs("mirbex_runtime", spdlog::level::info);
    TempDir staging("mirbex-python");
    std::string message;
    // Without a digest of its own the file has to be looked up at its publisher, which is where
    // the variables come in. The wheel is given by file name only, so it needs the index for the
    // listing and the file host for the download.
    if (c.wheel) {
      auto got = run_to_end(
          py::install_wheel(staging.path, {"pypdf", "6.18.0", "", "", "pypdf-6.18.0-py3-none-any.whl"}));
      ASSERT_FALSE(got.has_value());
      message = got.error().message();
    } else {
      auto spec = *py::platform_spec("linux-x64");
      spec.sha256.clear();
      auto got = run_to_end(py::fetch_and_extract_spec(staging.path, spec));
      ASSERT_FALSE(got.has_value());
      message = got.error().message();
    }
    const std::string refusal =
        std::string(c.variable) + " is not an https address: http://127.0.0.1:9/plain";
    EXPECT_EQ(message, "failed to download Python: refusing " + refusal);
    // The log has the same refusal text as the error, so variable and address can be found in
    // either.
    EXPECT_TRUE(logs.contains("bundled Python download refused: " + refusal)) << logs.text();
    EXPECT_FALSE(fs::exists(staging.path / "python"));
  }
}

// The publishers of the Python builds and of the package index
// ("/publisher/...") and a mirror of both ("/mirror/...") behind one TLS
// front trusted through the test CA: the mirror is the Python mirror and the
// package index's file host.
struct PythonPublishers {
  // Runs after all members are built, so the front's address is known. The endpoints are, in
  // order, the publisher of the Python builds, the host of the package files and the package
  // index.
  PythonPublishers() {
    env.set("SSL_CERT_FILE", ca.ca_file().string());
    env.set("MIRBEX_PYTHON_MIRROR_BASE", front.base() + "/mirror");
    py::set_python_endpoints({base("publisher"), base("mirror"), base("publisher")});
  }
  // The endpoints outlive this object and name a server that ends with it, so they are reset here.
  ~PythonPublishers() { py::set_python_endpoints({}); }
  std::string base(const std::string& site) const { return front.base() + "/" + site; }
  // Gives the targets recorded from position `before` on, in the order of their arrival. Take
  // `before` from request_count() just ahead of the call under test.
  std::vector<std::string> targets_since(std::size_t before) const {
    std::vector<std::string> out;
    const auto all = site.server.requests();
    for (auto i = before; i < all.size(); ++i) out.push_back(all[i].target);
    return out;
  }

  // The order of the members matters: the CA writes into ca_dir, and the front needs both the CA
  // and the port of a running site.
  TempDir ca_dir{"mirbex-python-ca"};
  mirbex::http::testing::TestCa ca{ca_dir.path};
  DownloadSite site;
  mirbex::http::testing::TlsFront front{ca, site.server.port()};
  ScopedEnv env;
};

// A release's JSON on the package index, listing `file` with `digest` (and
// another file beside it), its URL on the real file host.
std::string index_json(const std::string& file, const std::string& digest) {
  const std::string hex60(60, 'e');
  return R"({"info":{"name":"x","description":"long text"},"urls":[)"
         R"({"filename":"other-1.0.tar.gz","digests":{"sha256":")" +
         std::string(64, '0') + R"("},"url":"https://files.pythonhosted.org/packages/aa/bb/)" + hex60 +
         R"(/other-1.0.tar.gz"},{"filename":")" + file + R"(","digests":{"md5":"x","sha256":")" + digest +
         R"("},"url":"https://files.pythonhosted.org/packages/ab/cd/)" + hex60 + "/" + file + R"("}]})";
}

// Without a digest of the build's own, each Python file is checked against
// the digest its publisher lists for that exact file name (the release's
// SHA256SUMS for the Python build, the package index's JSON for a wheel),
// read over https from the publisher only: a mirror serves the file, never
// its digest. A digest the build pins wins; a file listed nowhere is
// refused before it is downloaded.
TEST(PythonPublishers, AnUnpinnedFileIsCheckedAgainstWhatItsPublisherLists) {
  PythonPublishers sites;
  const std::string wheel_file = "pypdf-6.18.0-py3-none-any.whl";
  const std::string wheel =
      make_archive("zip", {{"pypdf/__init__.py", "# pypdf"}, {"pypdf-6.18.0.dist-info/METADATA", "m"}});
  const std::string hex60(60, 'e');
  // The part of the address below the file host. The listing names the real host, yet the download
  // goes to the configured one with this same path.
  const std::string wheel_path = "/packages/ab/cd/" + hex60 + "/" + wheel_file;
  const auto spec = *py::platform_spec("linux-x64");
  const std::string archive_file = spec.archive_name();
  const std::string archive_path = "/releases/download/20260901/" + archive_file;
  const std::string release_list =
      "/publisher/astral-sh/python-build-standalone/releases/download/20260901/SHA256SUMS";
  const std::string wheel_list = "/publisher/pypi/pypdf/6.18.0/json";

  // One kind of downloaded file and how its publisher lists it. The cases below run once for each
  // kind, so both must keep the same rules.
  struct Kind {
    std::string name;
    std::string body;
    std::string file;
    std::string file_target;         // where the mirror serves it
    std::string list_target;         // the publisher's list
    std::string mirror_list_target;  // the mirror's own list, never asked
    // Builds a list that gives `digest` for `file`, in the publisher's own format.
    std::function<std::string(const std::string& digest, const std::string& file)> list_of;
    // Builds a list that names `file` twice, with the digests `one` and `two`.
    std::function<std::string(const std::string& one, const std::string& two, const std::string& file)>
        list_twice;
  };
  const Kind kinds[] = {
      {"the Python build", kPythonArchive, archive_file, "/mirror" + archive_path, release_list,
       "/mirror/releases/download/20260901/SHA256SUMS",
       [](const std::string& digest, const std::string& file) {
         // A line for another platform's build comes first, so the digest has to be chosen by file
         // name.
         return std::string(64, '1') +
                "  cpython-3.12.14+20260901-x86_64-apple-darwin-install_only.tar.gz\n" + digest + "  " +
                file + "\n";
       },
       [](const std::string& one, const std::string& two, const std::string& file) {
         // The two entries use both separators of the sha256sum format: two spaces, and a space
         // with an asterisk. If the second form were not understood, only the first digest would
         // be seen and the contradiction missed.
         return one + "  " + file + "\n" + two + " *" + file + "\n";
       }},
      {"a wheel", wheel, wheel_file, "/mirror" + wheel_path, wheel_list, "/mirror/pypi/pypdf/6.18.0/json",
       [](const std::string& digest, const std::string& file) { return index_json(file, digest); },
       [](const std::string& one, const std::string& two, const std::string& file) {
         // The same file twice in one release's listing.
         auto text = index_json(file, one);
         // Built from the same template, so its entry for `file` starts with the file name key and
         // runs up to the closing `]}`.
         const auto second = index_json(file, two);
         const auto from = second.find("{\"filename\":\"" + file);
         // Cuts that entry out of the second listing and puts it, after a comma, before the last
         // two characters of the first. The result is still valid JSON with three entries.
         text.insert(text.size() - 2, "," + second.substr(from, second.size() - 2 - from));
         return text;
       }},
  };
  for (const auto& kind : kinds) {
    const std::string right = sha256_hex(kind.body);
    // A real digest of other bytes: it passes every check of form, so only the comparison with the
    // download can refuse it.
    const std::string wrong = sha256_hex("not " + kind.body);
    const std::string not_it = "not " + kind.body;
    auto upper = [](std::string text) {
      // toupper is undefined for negative values, hence the cast to unsigned char.
      for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return text;
    };
    struct Case {
      const char* what;
      std::optional<std::string> list;  // the publisher's; none: 404
      std::optional<std::string> mirror_list;
      bool mirror_serves_another = false;
      // Empty means that the digest must come from the publisher's list.
      std::string pinned;
      bool plain_http_publisher = false;
      std::string error;  // empty: installed
      // The exact requests in order, as the site saw them. An entry too many fails as well.
      std::vector<std::string> targets;
    };
    // Drops the ten characters of "/publisher", which base() already adds.
    const std::string list_url = sites.base("publisher") + kind.list_target.substr(10);
    // A file missing from the list and a file listed with two digests give the same text. The
    // address of the list is part of it, unlike in the last row, where no list was asked.
    const std::string not_listed = "failed to download Python: refusing " + kind.file +
                                   ": no pinned SHA-256 digest (not listed in " + list_url + ")";
    // The targets show where each run stops. With a usable list the list is asked first and the
    // file second; with none, or one that does not settle the digest, the file is not asked. A
    // pinned digest skips the list, and a publisher over plain http is not asked at all.
    const Case cases[] = {
        {"the right list",
         kind.list_of(right, kind.file),
         {},
         false,
         "",
         false,
         "",
         {kind.list_target, kind.file_target}},
        {"an upper-case digest in the list",
         kind.list_of(upper(right), kind.file),
         {},
         false,
         "",
         false,
         "",
         {kind.list_target, kind.file_target}},
        {"a wrong list",
         kind.list_of(wrong, kind.file),
         {},
         false,
         "",
         false,
         "Python archive checksum mismatch: expected " + wrong + ", got " + right,
         {kind.list_target, kind.file_target}},
        {"no list",
         std::nullopt,
         {},
         false,
         "",
         false,
         "failed to download Python: HTTP status client error (404) for url (" + list_url + ")",
         {kind.list_target}},
        {"a list naming another file",
         kind.list_of(right, kind.file + ".asc"),
         {},
         false,
         "",
         false,
         not_listed,
         {kind.list_target}},
        {"a list naming the file twice with two digests",
         kind.list_twice(right, wrong, kind.file),
         {},
         false,
         "",
         false,
         not_listed,
         {kind.list_target}},
        {"a mirror whose own list vouches for its other file",
         kind.list_of(right, kind.file),
         kind.list_of(sha256_hex(not_it), kind.file),
         true,
         "",
         false,
         "Python archive checksum mismatch: expected " + right + ", got " + sha256_hex(not_it),
         {kind.list_target, kind.file_target}},
        {"a pinned digest wins over a wrong list",
         kind.list_of(wrong, kind.file),
         {},
         false,
         right,
         false,
         "",
         {kind.file_target}},
        {"a publisher not over https",
         kind.list_of(right, kind.file),
         {},
         false,
         "",
         true,
         "failed to download Python: refusing " + kind.file + ": no pinned SHA-256 digest",
         {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(kind.name + ": " + c.what);
      // Without this a list from the row before would still be served and the "no list" row would
      // find one.
      sites.site.files.clear();
      if (c.list) sites.site.files[kind.list_target] = {200, *c.list};
      if (c.mirror_list) sites.site.files[kind.mirror_list_target] = {200, *c.mirror_list};
      // The mirror has the file in every row, so a run that does not ask for it stopped by its own
      // decision.
      sites.site.files[kind.file_target] = {200, c.mirror_serves_another ? not_it : kind.body};
      // These addresses go to the site's own port and bypass the TLS front. The file host stays on
      // https, so the publisher's scheme is the only difference.
      if (c.plain_http_publisher)
        py::set_python_endpoints(
            {sites.site.url("/publisher"), sites.base("mirror"), sites.site.url("/publisher")});
      TempDir staging("mirbex-python");
      const auto before = sites.site.server.request_count();
      std::optional<py::PythonRuntimeError> error;
      // The kinds differ in the call they need; the error of either ends up in `error` for the
      // common checks below.
      if (kind.file == archive_file) {
        auto given = spec;
        given.sha256 = c.pinned;
        auto got = run_to_end(py::fetch_and_extract_spec(staging.path, given));
        if (!got) error = got.error();
        // The interpreter is there exactly when no error was reported, so a refused archive leaves
        // no usable root.
        EXPECT_EQ(fs::exists(staging.path / "python/bin/python3"), !error.has_value());
      } else {
        // A wheel with a pin brings its own address, and the list is not needed. Without one both
        // are empty, and address and digest come from the index.
        py::WheelSpec given{"pypdf", "6.18.0", c.pinned.empty() ? "" : sites.base("mirror") + wheel_path,
                            c.pinned, wheel_file};
        auto got = run_to_end(py::install_wheel(staging.path, given));
        if (!got) error = got.error();
        EXPECT_EQ(fs::exists(py::site_packages(staging.path) / "pypdf-6.18.0.dist-info"), !error.has_value());
      }
      // Puts the https addresses back for the next row, since a row may have changed them.
      py::set_python_endpoints({sites.base("publisher"), sites.base("mirror"), sites.base("publisher")});
      EXPECT_EQ(error ? error->message() : "", c.error);
      if (error && c.error.starts_with("Python archive checksum")) {
        EXPECT_EQ(error->kind, py::PythonRuntimeError::Kind::ChecksumMismatch);
      }
      // No row names mirror_list_target, so a request for the mirror's own list would fail here,
      // also in the row where the mirror has one.
      EXPECT_EQ(sites.targets_since(before), c.targets);
    }
  }
}

// A publisher's list is read over https only: one that redirects to plain
// http is not followed there, and the file is refused.
TEST(PythonPublishers, AListIsNeverReadOverPlainHttpNotEvenThroughARedirect) {
  PythonPublishers sites;
  const auto spec = *py::platform_spec("linux-x64");
  const std::string list =
      "/publisher/astral-sh/python-build-standalone/releases/download/20260901/SHA256SUMS";
  // The first request goes over https through the front; the redirect points to the site's plain
  // port.
  sites.site.redirects[list] = sites.site.url("/plain/SHA256SUMS");
  // The list behind the redirect is correct and the mirror has the matching file. Following the
  // redirect would therefore install Python, and only the refusal to do so makes this run fail.
  sites.site.files["/plain/SHA256SUMS"] = {200,
                                           sha256_hex(kPythonArchive) + "  " + spec.archive_name() + "\n"};
  sites.site.files["/mirror/releases/download/20260901/" + spec.archive_name()] = {200, kPythonArchive};
  TempDir staging("mirbex-python");
  auto got = run_to_end(py::fetch_and_extract_spec(staging.path, spec));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, py::PythonRuntimeError::Kind::Download);
  // Only the start is compared: the reason after the address comes from the HTTP client.
  EXPECT_TRUE(got.error().message().starts_with("failed to download Python: error sending request for url (" +
                                                sites.base("publisher") + list.substr(10) + ")"))
      << got.error().message();
  // One request in all: neither the plain list nor the archive was asked.
  EXPECT_EQ(sites.targets_since(0), std::vector<std::string>{list});
  EXPECT_FALSE(fs::exists(staging.path / "python"));
}

// What the package index's JSON of a release gives for one file, and where
// the publishers' lists are asked (environment values other than https are
// ignored).
TEST(PythonPublishers, TheIndexListingAndThePublishersAddresses) {
  const std::string file = "pypdf-6.18.0-py3-none-any.whl";
  const std::string hex60(60, 'e');
  const std::string digest = sha256_hex("wheel");
  const std::string path = "/packages/ab/cd/" + hex60 + "/" + file;
  // One entry with the right name and digest, so that the address alone decides whether it counts
  // as listed.
  auto with_url = [&](const std::string& url) {
    return R"({"urls":[{"filename":")" + file + R"(","digests":{"sha256":")" + digest + R"("},"url":")" +
           url + R"("}]})";
  };
  struct Case {
    const char* what;
    std::string text;
    bool listed;
  };
  // The climbing path starts with /packages/ and ends in the right name, so it takes a check of
  // its parts to refuse it. The digest of another form lacks its first character and has 63. Text
  // that is no JSON, or has no `urls`, gives no listing and no exception.
  const Case cases[] = {
      {"a listed file", index_json(file, digest), true},
      {"another file only", index_json("pypdf-6.18.0.tar.gz", digest), false},
      {"a file URL over plain http", with_url("http://files.pythonhosted.org" + path), false},
      {"a path outside /packages/", with_url("https://files.pythonhosted.org/simple/" + file), false},
      {"a path ending in another name", with_url("https://files.pythonhosted.org/packages/ab/" + file + ".x"),
       false},
      {"a climbing path", with_url("https://files.pythonhosted.org/packages/../" + file), false},
      {"a digest of another form", index_json(file, digest.substr(1)), false},
      {"not JSON", "<html>", false},
      {"no urls", R"({"info":{}})", false},
  };
  for (const auto& c : cases) {
    const auto got = py::index_listing(c.text, file);
    EXPECT_EQ(got.has_value(), c.listed) << c.what;
    if (got && c.listed) {
      EXPECT_EQ(got->sha256, digest);
      // Only the path is handed on, without the host, so the caller can join it to the configured
      // file host.
      EXPECT_EQ(got->path, path);
    }
  }

  ScopedEnv env;
  env.set("MIRBEX_PYTHON_DIST_BASE", "http://127.0.0.1:9");
  env.set("MIRBEX_PYTHON_INDEX_BASE", " https://index.example/// ");
  env.set("MIRBEX_PYTHON_FILES_BASE", std::nullopt);
  EXPECT_EQ(py::release_checksum_list_url(),
            "https://github.com/astral-sh/python-build-standalone/releases/download/20260901/SHA256SUMS");
  // The index address uses the normalised project name: an underscore becomes a hyphen, and PyYAML
  // is written in lower case.
  EXPECT_EQ(py::index_release_url({"charset_normalizer", "3.5.1", "", "", ""}),
            "https://index.example/pypi/charset-normalizer/3.5.1/json");
  EXPECT_EQ(py::index_release_url({"PyYAML", "6.0.3", "", "", ""}),
            "https://index.example/pypi/pyyaml/6.0.3/json");
  EXPECT_EQ(py::python_endpoints().package_files_base, "https://files.pythonhosted.org");
}

// The office tool: where an installed copy is found.
TEST(Quarnix, ResolvePathPrefersTheSearchPathThenTheUsersFolderThenTheManagedInstall) {
  TempDir dir("mirbex-quarnix");
  ScopedEnv env;
  // With these three variables set or cleared, no quarnix that is installed on the machine can be
  // found.
  env.set("XDG_CACHE_HOME", (dir.path / "cache").string());
  env.set("HOME", (dir.path / "home").string());
  env.set("LOCALAPPDATA", std::nullopt);
  const auto managed = dir.path / "cache/mirbex/runtime/quarnix/quarnix-v1.0.148/quarnix";
  fs::create_directories(managed.parent_path());
  std::ofstream(managed) << "managed";
  // The search path is shared by the whole process, so it is cleared before this test and again
  // after it. The published folder does not exist yet; it is made further down and must be noticed
  // then, so the lookup can't be settled once at publishing.
  mirbex::common::testing_seam::reset_search_path();
  mirbex::common::defer_search_path(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  mirbex::common::publish_search_path((dir.path / "bin").string());

  EXPECT_EQ(qx::existing_install(), managed);
  EXPECT_EQ(qx::resolve_path(), managed);
  // This also creates home/.local/bin, which the file written below needs. The remove that follows
  // takes away the last folder only.
  fs::create_directories(dir.path / "home/.local/bin/quarnix");  // a folder: skipped
  EXPECT_EQ(qx::resolve_path(), managed);
  fs::remove(dir.path / "home/.local/bin/quarnix");
  std::ofstream(dir.path / "home/.local/bin/quarnix") << "user";
  EXPECT_EQ(qx::resolve_path(), dir.path / "home/.local/bin/quarnix");
  fs::create_directories(dir.path / "bin");
  std::ofstream(dir.path / "bin/quarnix") << "#!/bin/sh\n";
  // A stream creates files without the execute bit, which a program on the search path needs. The
  // copy in the user's folder above is found without it.
  fs::permissions(dir.path / "bin/quarnix", fs::perms::owner_all);
  EXPECT_EQ(qx::resolve_path(), dir.path / "bin/quarnix");
  mirbex::common::testing_seam::reset_search_path();

  EXPECT_EQ(qx::asset_for("linux-x64")->file, "quarnix-linux-x64");
  EXPECT_FALSE(qx::asset_for("linux-x86_64").has_value());
  // The order is the order of trying: the mirror first, then the repository. Version folder and
  // file name are added to both in the same way.
  qx::set_quarnix_sources({"https://m.example/mirbex/vendor/quarnix", "https://r.example/releases/download"});
  EXPECT_EQ(
      qx::download_urls("quarnix-linux-x64"),
      (std::vector<std::string>{"https://m.example/mirbex/vendor/quarnix/quarnix-v1.0.148/quarnix-linux-x64",
                                "https://r.example/releases/download/quarnix-v1.0.148/quarnix-linux-x64"}));
  qx::set_quarnix_sources({});
}

// Two sorts of failure move on to the next source: one that does not deliver is logged at debug
// level, one that delivers the wrong bytes as a warning. Only when no source is left does an error
// reach the caller.
TEST(Quarnix, InstallTriesTheSourcesInOrderAndKeepsTheFailureOfTheLast) {
  const std::string tool = "#!/bin/sh\necho quarnix 1.0.148\n";
  const std::string digest = sha256_hex(tool);
  const std::string wrong_body = "tampered";
  struct Case {
    const char* name;
    std::pair<int, std::string> mirror;
    std::pair<int, std::string> repository;
    // Compared as the start of the message, since an address with the server's changing port may
    // follow.
    std::string error;  // empty: installed
    int debug_lines;
    int warn_lines;
  };
  // With 404 from the mirror and 500 from the repository the error speaks of 500, the later of the
  // two. A good repository leaves no error, but the mirror's failure still counts in the log.
  const Case cases[] = {
      {"mirror down, repository good", {503, "busy"}, {200, tool}, "", 1, 0},
      {"mirror tampered, repository good", {200, wrong_body}, {200, tool}, "", 0, 1},
      {"both tampered",
       {200, wrong_body},
       {200, wrong_body},
       "checksum mismatch: expected " + digest + ", got " + sha256_hex(wrong_body),
       0,
       2},
      {"both unreachable",
       {404, ""},
       {500, ""},
       "download failed: HTTP status server error (500) for url (",
       2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("mirbex-quarnix");
    ScopedEnv env;
    env.set("XDG_CACHE_HOME", dir.path.string());
    env.hide_home();
    DownloadSite site;
    site.files["/mirror"] = c.mirror;
    site.files["/repository"] = c.repository;
    // A leftover of a crashed install is no install and is replaced.
    const auto folder = dir.path / "mirbex/runtime/quarnix/quarnix-v1.0.148";
    fs::create_directories(folder);
    std::ofstream(folder / "quarnix.partial") << "half";
    EXPECT_FALSE(qx::existing_install().has_value());
    mirbex::common::testing::LogCapture log("mirbex_runtime::quarnix_runtime", spdlog::level::debug);
    // The digest goes with the asset and not with a source, so both sources have to deliver the
    // same bytes.
    auto got = run_to_end(qx::ensure_installed_from({"quarnix-linux-x64", digest},
                                                    {site.url("/mirror"), site.url("/repository")}));
    EXPECT_EQ(log.count("quarnix source unreachable"), c.debug_lines);
    EXPECT_EQ(log.count("quarnix download failed verification, trying next source"), c.warn_lines);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, folder / "quarnix");
      EXPECT_EQ(read_file(*got), tool);
      // The owner must be able to run the tool; nobody else gets any access.
      EXPECT_TRUE(fs::status(*got).permissions() == fs::perms(0700));
      EXPECT_FALSE(fs::exists(folder / "quarnix.partial"));
      EXPECT_EQ(qx::existing_install(), folder / "quarnix");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
      // The wrong bytes of a refused download must not end up under the final name, or the next
      // start would take them for an install.
      EXPECT_FALSE(qx::existing_install().has_value());
    }
  }
}

TEST(Quarnix, InstallsAreRefusedWithoutADigestOrARootAndConcurrentOnesTakeTurns) {
  TempDir dir("mirbex-quarnix");
  ScopedEnv env;
  DownloadSite site;
  // Four MiB take many reads to arrive, which gives two installs running together room to get in
  // each other's way.
  const std::string tool(4 << 20, 'q');
  site.files["/tool"] = {200, tool};
  // Without a cache folder and a home there is no place for the install, and this is reported
  // before any download.
  env.set("XDG_CACHE_HOME", std::nullopt);
  env.hide_home();
  auto no_root =
      run_to_end(qx::ensure_installed_from({"quarnix-linux-x64", sha256_hex(tool)}, {site.url("/tool")}));
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error().message(), "quarnix runtime root unavailable");
  env.set("XDG_CACHE_HOME", dir.path.string());
  auto unpinned = run_to_end(qx::ensure_installed_from({"quarnix-linux-x64", ""}, {site.url("/tool")}));
  ASSERT_FALSE(unpinned.has_value());
  EXPECT_EQ(unpinned.error().message(),
            "download failed: refusing quarnix-linux-x64: no pinned SHA-256 digest");
  // The count covers both refusals above: neither the missing root nor the missing digest led to a
  // request.
  EXPECT_EQ(site.server.request_count(), 0u);

  // Two installs at once: one file, whole, and no partial left.
  boost::asio::io_context io;
  // Both coroutines wait for io.run() and then share one thread, so they take turns at each wait.
  // They use the same target and the same partial file, and without taking turns on the whole
  // install one could rename or cut short what the other is still writing.
  auto one = boost::asio::co_spawn(
      io, qx::ensure_installed_from({"quarnix-linux-x64", sha256_hex(tool)}, {site.url("/tool")}),
      boost::asio::use_future);
  auto two = boost::asio::co_spawn(
      io, qx::ensure_installed_from({"quarnix-linux-x64", sha256_hex(tool)}, {site.url("/tool")}),
      boost::asio::use_future);
  io.run();
  const auto first = one.get();
  const auto second = two.get();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  // Comparing digests keeps a failure message short, where the contents would print 4 MiB twice.
  EXPECT_EQ(sha256_hex(read_file(*first)), sha256_hex(tool));
  EXPECT_FALSE(fs::exists(first->parent_path() / "quarnix.partial"));
}

}  // namespace
