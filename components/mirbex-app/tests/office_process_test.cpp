// The office routes of the real server process, over loopback HTTP and /ws,
// with a fake office tool of the test's own on the server's PATH: live
// previews started, served through the proxy and stopped, their status
// events, failed starts with their codes, the preview history and
// conversions.
//
// The fake `quarnix` is the shared one of office_tool_stand_in.hpp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/package/zip.hpp"
#include "office_tool_stand_in.hpp"

namespace office_process_test {

using namespace mirbex::app::testing;
using namespace mirbex::app::testing::office;
namespace fs = std::filesystem;
using mirbex::Json;

constexpr std::string_view kToken = "office-process-test-local-token-0123456789";

std::string quoted(const std::string& text) { return Json(text).dump(); }

// POST on a fresh connection, waiting up to 40 s for the whole reply (the
// test client waits 10 s, less than a readiness wait); the reply's body.
std::string slow_post(unsigned short port, const std::string& target, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nx-mirbex-local-token: " + std::string(kToken) +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = reply.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
}

// A zip bomb: the document's usual first parts, then `part` holding `bytes`
// bytes of one repeated letter, deflated to a few hundred kilobytes.
void write_bomb(const fs::path& path, const std::string& part, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    mirbex::package::ZipStreamWriter zip(fd, 0);
    ASSERT_TRUE(zip.start_entry("[Content_Types].xml"));
    ASSERT_TRUE(zip.write("<Types/>"));
    ASSERT_TRUE(zip.start_entry(part));
    const std::string chunk(std::size_t{1} << 20, 'a');
    for (std::size_t done = 0; done < bytes; done += chunk.size())
      ASSERT_TRUE(zip.write(std::string_view(chunk).substr(0, std::min(chunk.size(), bytes - done))));
    ASSERT_TRUE(zip.finish());
  }
  ::close(fd);
}

// A Word document of `bytes` of empty paragraphs: it weighs little (its
// XML compresses a thousandfold) and its parts declare what they unpack to,
// but pandoc needs far more memory than that to read it.
void write_paragraph_bomb(const fs::path& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    mirbex::package::ZipStreamWriter zip(fd, 0);
    ASSERT_TRUE(zip.start_entry("[Content_Types].xml"));
    ASSERT_TRUE(zip.write(
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" )"
        R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"));
    ASSERT_TRUE(zip.start_entry("_rels/.rels"));
    ASSERT_TRUE(zip.write(
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
        R"(Target="word/document.xml"/></Relationships>)"));
    ASSERT_TRUE(zip.start_entry("word/document.xml"));
    ASSERT_TRUE(zip.write(
        R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"));
    std::string chunk;
    while (chunk.size() < (std::size_t{1} << 20)) chunk += "<w:p/>";
    for (std::size_t done = 0; done < bytes; done += chunk.size()) ASSERT_TRUE(zip.write(chunk));
    ASSERT_TRUE(zip.write("</w:body></w:document>"));
    ASSERT_TRUE(zip.finish());
  }
  ::close(fd);
}

// A value in kB of /proc/<pid>/status ("VmHWM", "VmRSS"); 0 when unread.
long status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// The processes below `pid`, read from /proc.
std::vector<int> descendants_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child; in >> child;) {
      out.push_back(child);
      const auto below = descendants_of(child);
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  return out;
}

// (A zombie waiting for its reaper counts as gone.)
bool process_gone(int pid) { return mirbex::common::testing::process_gone(pid); }

std::vector<int> logged_pids(const fs::path& file) {
  std::vector<int> pids;
  std::ifstream in(file);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

class OfficeProcess : public ::testing::Test {
 protected:
  void SetUp() override { start_server(true); }

  // How many processes run below the server but its keeper of children.
  std::size_t converters_left() const {
    std::size_t left = 0;
    for (const int pid : descendants_of(child->pid())) {
      const auto argv =
          mirbex::common::process_tree::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (argv.find(std::string("\0__keep-children\0", 17)) == std::string::npos) ++left;
    }
    return left;
  }

  void start_server(bool with_tool) {
    base = fs::canonical(tmp.path);
    temp = base / "tmp";
    home = base / "home";
    work = base / "work";
    outside = base / "outside";
    bin = base / "bin";
    logs = base / "logs";
    site = base / "site";
    for (const auto& d : {temp, home, work, outside, bin, logs, site}) fs::create_directories(d);
    if (with_tool) install_fake_office_tool(bin, logs, site);
    // Only the test's tools: no pandoc unless a test links it in.
    std::string path = bin.string();
    child.emplace(std::vector<std::string>{"--local", "--port", "0", "--data-dir", (base / "data").string(),
                                           "--work-dir", work.string()},
                  std::vector<std::string>{"MIRBEX_LOCAL_API_TOKEN=" + std::string(kToken),
                                           "TMPDIR=" + temp.string(), "HOME=" + home.string(),
                                           "XDG_CACHE_HOME=" + (base / "cache").string(), "PATH=" + path},
                  work);
    const auto ready = child->read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(ready.has_value());
    port = port_of(*ready);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_healthy(port, headers()));
  }

  void TearDown() override {
    if (child) {
      child->signal(SIGTERM);
      EXPECT_EQ(child->wait_exit(), 0);
      // Shutdown ends every preview.
      for (int pid : logged_pids(logs / "pids.log"))
        EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return process_gone(pid); })) << pid;
    }
  }

  std::vector<std::pair<std::string, std::string>> headers() const {
    return {{"Host", "127.0.0.1:" + std::to_string(port)},
            {"x-mirbex-local-token", std::string(kToken)},
            {"Content-Type", "application/json"}};
  }
  mirbex::http::testing::Reply get(const std::string& target,
                                   std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto h = headers();
    h.insert(h.end(), extra.begin(), extra.end());
    return mirbex::http::testing::send_request(port, "GET", target, {}, h);
  }
  mirbex::http::testing::Reply post(const std::string& target, const std::string& body) {
    return mirbex::http::testing::send_request(port, "POST", target, body, headers());
  }
  Json post_json(const std::string& target, const std::string& body) {
    auto reply = post(target, body);
    auto parsed = mirbex::common::json::parse(reply.body);
    return parsed ? *parsed : Json();
  }
  std::unique_ptr<mirbex::http::testing::WsClient> events() {
    auto ws = std::make_unique<mirbex::http::testing::WsClient>(
        port, "/ws",
        std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1:" + std::to_string(port)},
                                                         {"x-mirbex-local-token", std::string(kToken)}});
    ws->send(R"({"name":"hello","data":{}})");
    EXPECT_TRUE(ws->receive().has_value());
    return ws;
  }
  // The next `count` preview status events, as "name status [message]".
  static std::vector<std::string> next_statuses(mirbex::http::testing::WsClient& ws, std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto message = ws.receive();
      if (!message) break;
      auto parsed = mirbex::common::json::parse(*message);
      if (!parsed) continue;
      const std::string name = (*parsed)["name"].get<std::string>();
      if (!name.ends_with("-preview.status")) continue;
      const auto& data = (*parsed)["data"];
      std::string line = name + " " + data["status"].get<std::string>();
      if (data.contains("message")) line += " " + data["message"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  std::string start_body(const fs::path& file) { return R"({"file_path":)" + quoted(file.string()) + "}"; }
  // The document the tool was given last (its argument after "watch").
  fs::path handed_document() const {
    const auto argv = read_file(logs / "argv.log");
    const auto at = argv.rfind("watch\n");
    if (at == std::string::npos) return {};
    const auto end = argv.find('\n', at + 6);
    return argv.substr(at + 6, end - at - 6);
  }

  mirbex::common::testing::TempDir tmp{"mirbex-office-process"};
  fs::path base, temp, home, work, outside, bin, logs, site;
  std::optional<Child> child;
  unsigned short port = 0;
};

TEST_F(OfficeProcess, PreviewStartsServesThroughTheProxyAndStops) {
  auto ws = events();
  const auto doc = work / "deck.pptx";
  put_file(doc, "pptx");

  const auto started = post_json("/api/ppt-preview/start", start_body(doc));
  ASSERT_EQ(started["success"], true) << started.dump();
  const std::string url = started["data"]["url"].get<std::string>();
  ASSERT_TRUE(url.starts_with("/api/ppt-proxy/")) << url;
  EXPECT_FALSE(started["data"].contains("error"));
  const auto preview_port = url.substr(std::string("/api/ppt-proxy/").size());
  EXPECT_EQ(next_statuses(*ws, 2),
            (std::vector<std::string>{"ppt-preview.status starting", "ppt-preview.status ready"}));
  // The tool ran with exactly these arguments: the document as a name of
  // the server's own for the file it opened.
  const auto handed = handed_document();
  EXPECT_EQ(read_file(logs / "argv.log"),
            "watch\n" + handed.string() + "\n--port\n" + preview_port + "\n--\n");
  EXPECT_EQ(handed.filename(), "deck.pptx");
  EXPECT_TRUE(fs::equivalent(handed, doc));

  // The page comes through the proxy with the guard script after <head>.
  const auto page = get(url, {{"Cookie", "mirbex_session=secret"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<head><script>(function(b){"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("('" + url + "')"), std::string::npos);
  EXPECT_EQ(page.header("x-frame-options"), "SAMEORIGIN");
  // The base with a trailing slash is the same page.
  const auto slashed = get(url + "/");
  EXPECT_EQ(slashed.status, 200);
  EXPECT_NE(slashed.body.find("<head><script>(function(b){"), std::string::npos) << slashed.body;
  const auto asset = get(url + "/img.bin?x=1");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "raw-bytes");
  // A ppt port under the other proxy, an unknown port, and POST.
  EXPECT_EQ(get("/api/office-watch-proxy/" + preview_port).status, 403);
  EXPECT_EQ(get("/api/ppt-proxy/1").status, 403);
  EXPECT_EQ(post(url, "{}").status, 405);
  EXPECT_EQ(get("/api/ppt-proxy/99999").status, 400);

  // Started again: the same preview, no new process.
  const auto again = post_json("/api/ppt-preview/start", start_body(doc));
  EXPECT_EQ(again["data"]["url"], url);
  EXPECT_EQ(logged_pids(logs / "pids.log").size(), 1u);

  // The same document as a Word preview: another process, another proxy.
  const auto word = post_json("/api/word-preview/start", start_body(doc));
  const std::string word_url = word["data"]["url"].get<std::string>();
  EXPECT_TRUE(word_url.starts_with("/api/office-watch-proxy/")) << word.dump();
  EXPECT_EQ(next_statuses(*ws, 2),
            (std::vector<std::string>{"word-preview.status starting", "word-preview.status ready"}));
  EXPECT_EQ(get(word_url).status, 200);

  // Stopped (through a link to the document): the process is gone and the
  // port no longer proxied.
  fs::create_symlink(doc, work / "link.pptx");
  const auto pid = logged_pids(logs / "pids.log").front();
  EXPECT_EQ(post("/api/ppt-preview/stop", start_body(work / "link.pptx")).body, R"({"success":true})");
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return process_gone(pid); }));
  EXPECT_EQ(get(url).status, 403);
  EXPECT_FALSE(fs::exists(handed.parent_path()));
  EXPECT_EQ(post("/api/ppt-preview/stop", start_body(work / "never-started.pptx")).body,
            R"({"success":true})");
}

// What the tool reads is a name of the server's own that only ever names a
// file the server opened and judged: an edit written in place reaches it
// (the same file), a save that renames a new file over the document is
// followed, each such file opened and judged once; a name switched to a
// link (symbolic or hard) of the data key is never followed, not even
// while another thread switches it back and forth.
TEST_F(OfficeProcess, ThePreviewReadsOnlyWhatTheServerJudgedAsItFollowsTheDocument) {
  const auto doc = work / "notes.docx";
  put_file(doc, "first");
  const auto started = post_json("/api/word-preview/start", start_body(doc));
  ASSERT_EQ(started["success"], true) << started.dump();
  ASSERT_TRUE(started["data"]["url"].get<std::string>().starts_with("/api/office-watch-proxy/"))
      << started.dump();
  const auto handed = handed_document();
  ASSERT_TRUE(handed.string().starts_with((base / "data" / "handed-over" / "previews").string() + "/"))
      << handed;
  EXPECT_EQ(read_file(handed), "first");
  // Written in place.
  { std::ofstream(doc, std::ios::trunc) << "second"; }
  EXPECT_EQ(read_file(handed), "second");
  const auto save = [&](const std::string& text) {
    put_file(work / ".notes.tmp", text);
    fs::rename(work / ".notes.tmp", doc);
  };
  save("third");
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return read_file(handed) == "third"; }))
      << read_file(handed);
  const auto key = base / "data" / "data-key";
  const auto secret = read_file(key);
  ASSERT_FALSE(secret.empty());
  // A link to the key, then a hard link of it, renamed over the name: not
  // followed; the next plain save is.
  fs::create_symlink(key, work / ".notes.link");
  fs::rename(work / ".notes.link", doc);
  fs::create_hard_link(key, work / ".notes.hard");
  fs::rename(work / ".notes.hard", doc);
  save("fourth");
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return read_file(handed) == "fourth"; }))
      << read_file(handed);
  // Switched back and forth while the tool's name is read.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int round = 0; round < 3000 && !stop; ++round) {
      std::error_code ec;
      fs::remove(work / ".notes.next", ec);
      if (round % 3 == 0) {
        put_file(work / ".notes.next", "plain " + std::to_string(round));
      } else if (round % 3 == 1) {
        fs::create_symlink(key, work / ".notes.next", ec);
      } else {
        fs::create_hard_link(key, work / ".notes.next", ec);
      }
      fs::rename(work / ".notes.next", doc, ec);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const auto read = read_file(handed);
    EXPECT_NE(read, secret);
    if (read == secret) break;
  }
  stop = true;
  other.join();
  save("last");
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return read_file(handed) == "last"; }))
      << read_file(handed);
  EXPECT_NE(read_file(handed), secret);
  // The document's own routes still read it (the server's name of it is
  // not one of the data folder's files).
  EXPECT_EQ(post("/api/fs/read", R"({"path":)" + quoted(doc.string()) + "}").status, 200);
}

TEST_F(OfficeProcess, ProxyFiltersHeadersBothWaysAndConfinesRedirects) {
  const auto doc = work / "deck.pptx";
  put_file(doc, "pptx");
  const auto started = post_json("/api/ppt-preview/start", start_body(doc));
  const std::string base = started["data"]["url"].get<std::string>();
  ASSERT_FALSE(base.empty()) << started.dump();
  const std::string preview_port = base.substr(std::string("/api/ppt-proxy/").size());

  const auto echo = get(base + "/echo", {{"Cookie", "theme=dark"}, {"X-CSRF-Token", "t"}, {"Accept", "x/y"}});
  ASSERT_EQ(echo.status, 200) << echo.body;
  const auto seen = mirbex::common::json::parse(echo.body);
  ASSERT_TRUE(seen.has_value()) << echo.body;
  EXPECT_EQ((*seen)["host"], "127.0.0.1:" + preview_port);
  EXPECT_EQ((*seen)["accept"], "x/y");
  for (const char* dropped : {"cookie", "x-csrf-token", "x-mirbex-local-token", "connection"})
    EXPECT_FALSE(seen->contains(dropped)) << dropped;
  EXPECT_FALSE(echo.header("set-cookie").has_value());
  EXPECT_FALSE(echo.header("access-control-allow-origin").has_value());
  EXPECT_EQ(echo.header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(echo.header("content-type"), "application/json");

  struct Redirect {
    std::string location;  // what the preview answers
    int status;            // what the client gets
    std::optional<std::string> rewritten;
  };
  const std::vector<Redirect> redirects = {
      {"/x/y", 302, base + "/x/y"},
      {"http://localhost:" + preview_port + "/a?b=1", 302, base + "/a?b=1"},
      {"http://127.0.0.1:" + preview_port, 302, base},
      {"/", 302, base + "/"},
      {"next.html", 502, std::nullopt},
      {"//evil/", 502, std::nullopt},
      {"/\\evil", 502, std::nullopt},
      {"/a/%2e%2e/%2E%2E/b", 502, std::nullopt},
      {"/a/..%5c..%5cb", 502, std::nullopt},
      {"http://127.0.0.1:9/", 502, std::nullopt},
  };
  for (const auto& r : redirects) {
    std::string encoded;
    for (const unsigned char c : r.location) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    const auto reply = get(base + "/redirect/" + encoded);
    EXPECT_EQ(reply.status, r.status) << r.location;
    EXPECT_EQ(reply.header("location"), r.rewritten) << r.location;
    // (A refused one's body is the error envelope's: the global layers wrap
    // the proxy routes too.)
    if (r.status == 302) {
      EXPECT_EQ(reply.body, "moved") << r.location;
    }
  }
}

TEST_F(OfficeProcess, FailedStartsAnswerTheirCodesAndLeaveNothingRunning) {
  auto ws = events();
  put_file(work / "never.docx", "x");
  put_file(work / "exit.xlsx", "x");
  // Both wait out the readiness limit: run them side by side.
  auto never = std::async(std::launch::async, [&] {
    return slow_post(port, "/api/word-preview/start", start_body(work / "never.docx"));
  });
  auto exits = std::async(std::launch::async, [&] {
    return slow_post(port, "/api/excel-preview/start", start_body(work / "exit.xlsx"));
  });
  EXPECT_EQ(never.get(), R"({"success":true,"data":{"url":"","error":"QUARNIX_PORT_TIMEOUT"}})");
  EXPECT_EQ(exits.get(), R"({"success":true,"data":{"url":"","error":"QUARNIX_PORT_TIMEOUT"}})");
  std::multiset<std::string> statuses;
  for (auto& s : next_statuses(*ws, 4)) statuses.insert(s);
  EXPECT_EQ(statuses,
            (std::multiset<std::string>{
                "excel-preview.status starting", "word-preview.status starting",
                "excel-preview.status error port readiness timeout for " + (work / "exit.xlsx").string(),
                "word-preview.status error port readiness timeout for " + (work / "never.docx").string()}));
  for (int pid : logged_pids(logs / "pids.log"))
    EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return process_gone(pid); })) << pid;

  // Without the tool the pinned build is installed first; this build pins
  // no digest for it, so the install is refused before any request.
  fs::rename(bin / "quarnix", bin / "quarnix.off");
  put_file(work / "plain.pptx", "x");
  EXPECT_EQ(post_json("/api/ppt-preview/start", start_body(work / "plain.pptx")).dump(),
            R"({"data":{"error":"QUARNIX_INSTALL_FAILED","url":""},"success":true})");
  EXPECT_EQ(next_statuses(*ws, 3),
            (std::vector<std::string>{"ppt-preview.status starting", "ppt-preview.status installing",
                                      "ppt-preview.status error quarnix install failed"}));
}

TEST_F(OfficeProcess, AStartWhosePortAnotherProgramHoldsTimesOut) {
  auto ws = events();
  const auto doc = work / "never-taken.docx";
  put_file(doc, "x");
  auto start = std::async(std::launch::async,
                          [&] { return slow_post(port, "/api/word-preview/start", start_body(doc)); });
  // Once the tool has its port (and never listens), this process takes the
  // port, as any other program could.
  std::string handed;
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    const auto argv = read_file(logs / "argv.log");
    const auto at = argv.find("--port\n");
    const auto end = at == std::string::npos ? at : argv.find('\n', at + 7);
    if (end == std::string::npos) return false;
    handed = argv.substr(at + 7, end - at - 7);
    return true;
  }));
  const int other =
      mirbex::common::testing::listen_on_loopback(static_cast<unsigned short>(std::stoi(handed)));
  ASSERT_GE(other, 0) << handed;
  EXPECT_EQ(start.get(), R"({"success":true,"data":{"url":"","error":"QUARNIX_PORT_TIMEOUT"}})");
  EXPECT_EQ(
      next_statuses(*ws, 2),
      (std::vector<std::string>{"word-preview.status starting",
                                "word-preview.status error port readiness timeout for " + doc.string()}));
  // The other program was never connected to, and the tool is gone.
  pollfd pending{other, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0);
  ::close(other);
  const auto pids = logged_pids(logs / "pids.log");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return process_gone(pids.front()); }));
  EXPECT_EQ(get("/api/office-watch-proxy/" + handed).status, 403);
}

TEST_F(OfficeProcess, StubbornToolAndItsChildAreKilledOnStop) {
  const auto doc = work / "stubborn.docx";
  put_file(doc, "x");
  const auto started = post_json("/api/word-preview/start", start_body(doc));
  const std::string url = started["data"]["url"].get<std::string>();
  ASSERT_FALSE(url.empty()) << started.dump();
  EXPECT_EQ(get(url).status, 200);
  const auto pids = logged_pids(logs / "pids.log");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(post("/api/word-preview/stop", start_body(doc)).body, R"({"success":true})");
  for (int pid : pids)
    EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return process_gone(pid); })) << pid;
}

TEST_F(OfficeProcess, TwoClientsStartingOneDocumentShareOnePreview) {
  const auto doc = work / "shared.pptx";
  put_file(doc, "x");
  auto first =
      std::async(std::launch::async, [&] { return post_json("/api/ppt-preview/start", start_body(doc)); });
  auto second =
      std::async(std::launch::async, [&] { return post_json("/api/ppt-preview/start", start_body(doc)); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_FALSE(a["data"]["url"].get<std::string>().empty()) << a.dump();
  EXPECT_EQ(a["data"]["url"], b["data"]["url"]);
  EXPECT_EQ(logged_pids(logs / "pids.log").size(), 1u);
  EXPECT_EQ(get(a["data"]["url"].get<std::string>()).status, 200);
}

TEST_F(OfficeProcess, BadInputIsRefusedBeforeAnythingStarts) {
  put_file(outside / "a.docx", "x");
  put_file(outside / "proj" / "b.docx", "x");
  struct Case {
    const char* name;
    std::string route;
    std::string body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"outside the roots", "/api/word-preview/start", start_body(outside / "a.docx"), 403,
       "PATH_OUTSIDE_SANDBOX"},
      {"a workspace the server does not know", "/api/word-preview/start",
       R"({"file_path":)" + quoted((outside / "proj" / "b.docx").string()) + R"(,"workspace":)" +
           quoted((outside / "proj").string()) + "}",
       403, "PATH_OUTSIDE_SANDBOX"},
      {"a missing file", "/api/excel-preview/start", start_body(work / "missing.xlsx"), 400, "BAD_REQUEST"},
      {"dot-dot out of a root", "/api/ppt-preview/start", start_body(work / ".." / "outside" / "a.docx"), 403,
       "PATH_OUTSIDE_SANDBOX"},
      {"no file_path", "/api/ppt-preview/start", "{}", 400, "BAD_REQUEST"},
      {"a wrong kind", "/api/document/convert",
       R"({"file_path":)" + quoted((work / "x").string()) + R"(,"to":"pdf"})", 400, "BAD_REQUEST"},
      {"conversion outside the roots", "/api/document/convert",
       R"({"file_path":)" + quoted((outside / "a.docx").string()) + R"(,"to":"markdown"})", 403,
       "PATH_OUTSIDE_SANDBOX"},
      {"conversion through a link out of a root", "/api/document/convert",
       R"({"file_path":)" + quoted((work / "link-out.docx").string()) + R"(,"to":"markdown"})", 403,
       "PATH_OUTSIDE_SANDBOX"},
      {"conversion through a folder link out of a root", "/api/document/convert",
       R"({"file_path":)" + quoted((work / "folder-out" / "a.docx").string()) + R"(,"to":"markdown"})", 403,
       "PATH_OUTSIDE_SANDBOX"},
  };
  fs::create_symlink(outside / "a.docx", work / "link-out.docx");
  fs::create_symlink(outside, work / "folder-out");
  for (const auto& c : cases) {
    const auto reply = post(c.route, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_NE(reply.body.find(R"("code":")" + c.code + "\""), std::string::npos)
        << c.name << ": " << reply.body;
  }
  EXPECT_EQ(mirbex::http::testing::send_request(port, "GET", "/api/word-preview/start", {}, headers()).status,
            405);
  EXPECT_FALSE(fs::exists(logs / "argv.log"));
}

TEST_F(OfficeProcess, PreviewHistorySavesListsAndReadsBack) {
  const std::string target = R"({"content_type":"ppt","file_path":"/tmp/a.pptx"})";
  EXPECT_EQ(post("/api/preview-history/list", R"({"target":)" + target + "}").body,
            R"({"success":true,"data":[]})");
  const auto saved =
      post_json("/api/preview-history/save", R"({"target":)" + target + R"(,"content":"héllo"})");
  ASSERT_EQ(saved["success"], true) << saved.dump();
  const auto& entry = saved["data"];
  EXPECT_EQ(entry["size"], 6);
  EXPECT_EQ(entry["content_type"], "ppt");
  EXPECT_EQ(entry["file_path"], "/tmp/a.pptx");
  EXPECT_FALSE(entry.contains("file_name"));
  const auto folder = base / "data" / "preview-history" / "488b84c50adc7cdc99a3dd74027ca8c76c3cdfe7";
  EXPECT_TRUE(fs::exists(folder / "index.json"));
  EXPECT_EQ(read_file(folder / (entry["id"].get<std::string>() + ".md")), "héllo");
  EXPECT_EQ(fs::status(folder / "index.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto listed = post_json("/api/preview-history/list", R"({"target":)" + target + "}");
  EXPECT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0], entry);
  const auto content = post_json("/api/preview-history/get-content",
                                 R"({"target":)" + target + R"(,"snapshot_id":)" + entry["id"].dump() + "}");
  EXPECT_EQ(content["data"]["content"], "héllo");
  EXPECT_EQ(content["data"]["snapshot"], entry);
  EXPECT_EQ(
      post("/api/preview-history/get-content", R"({"target":)" + target + R"(,"snapshot_id":"nope"})").body,
      R"({"success":true,"data":null})");
  EXPECT_EQ(post("/api/preview-history/list", R"({"target":{"content_type":"pdf2"}})").status, 400);

  // A broken index fails the list and is replaced by the next save.
  put_file(folder / "index.json", "not json");
  const auto broken = post("/api/preview-history/list", R"({"target":)" + target + "}");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(post_json("/api/preview-history/save", R"({"target":)" + target + R"(,"content":""})")["success"],
            true);
  EXPECT_EQ(post_json("/api/preview-history/list", R"({"target":)" + target + "}")["data"].size(), 1u);
}

TEST_F(OfficeProcess, ConversionsOfSlidesAndTheirFailures) {
  put_file(work / "deck.pptx", "x");
  put_file(work / "bad.pptx", "x");
  put_file(work / "fail.pptx", "x");
  fs::create_directories(work / "folder.pptx");
  auto convert = [&](const fs::path& file, const char* to) {
    return post_json("/api/document/convert",
                     R"({"file_path":)" + quoted(file.string()) + R"(,"to":")" + to + R"("})");
  };
  EXPECT_EQ(
      convert(work / "deck.pptx", "ppt-json").dump(),
      R"({"data":{"result":{"data":{"slides":[{"title":"One"}]},"success":true},"to":"ppt-json"},"success":true})");
  EXPECT_EQ(convert(work / "bad.pptx", "ppt-json")["data"]["result"]["error"].get<std::string>().rfind(
                "conversion error: failed to parse quarnix ppt2json output: ", 0),
            0u);
  EXPECT_EQ(convert(work / "fail.pptx", "ppt-json")["data"]["result"]["error"],
            "conversion error: quarnix ppt2json failed: broken\n");
  EXPECT_EQ(convert(work / "folder.pptx", "ppt-json")["data"]["result"]["error"],
            "conversion error: not a file: " + (work / "folder.pptx").string());

  // A workbook, read by the server itself.
  auto book = mirbex::package::write_canonical_zip(
      {{"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" r:id="r1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships><Relationship Id="r1" Target="s.xml"/></Relationships>)"},
       {"xl/s.xml", R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>x</t></is></c>)"
                    R"(<c r="B1"><v>2.5</v></c></row></sheetData></worksheet>)"}});
  ASSERT_TRUE(book.has_value());
  put_file(work / "book.xlsx", *book);
  EXPECT_EQ(convert(work / "book.xlsx", "excel-json")["data"]["result"].dump(),
            R"({"data":{"sheets":[{"data":[["x",2.5]],"name":"S"}]},"success":true})");
  // A 200 MB workbook (sparse) is refused before it is read.
  put_file(work / "huge.xlsx", "PK");
  fs::resize_file(work / "huge.xlsx", 200u << 20);
  EXPECT_EQ(
      convert(work / "huge.xlsx", "excel-json")["data"]["result"]["error"],
      "conversion error: failed to open workbook: the workbook is 209715200 bytes, larger than the 104857600 "
      "bytes read");
}

// The converter is handed what the server opened beneath the root, not the
// path: the document swapped for a link to an outside one while the
// converter runs (renameat2 exchange, as a racing client would) changes
// nothing it reads. The tool is held between its start and its read.
TEST_F(OfficeProcess, AConversionReadsTheDocumentItOpenedWhateverTheNameBecomes) {
  const auto deck = work / "held.pptx";
  put_file(deck, R"({"slides":[{"title":"inside"}]})");
  put_file(outside / "secret.pptx", R"({"slides":[{"title":"outside"}]})");
  fs::create_symlink(outside / "secret.pptx", work / "swap.pptx");
  auto converted = std::async(std::launch::async, [&] {
    return post_json("/api/document/convert",
                     R"({"file_path":)" + quoted(deck.string()) + R"(,"to":"ppt-json"})");
  });
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(logs / "held.entered"); }));
  ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, deck.c_str(), AT_FDCWD, (work / "swap.pptx").c_str(),
                      RENAME_EXCHANGE),
            0)
      << std::strerror(errno);
  ASSERT_TRUE(fs::is_symlink(deck));
  put_file(logs / "held.release", "");
  EXPECT_EQ(converted.get()["data"]["result"].dump(),
            R"({"data":{"slides":[{"title":"inside"}]},"success":true})");
  // Nothing of the copy is left behind.
  std::size_t copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(base / "data" / "runtime" / "conversions"))
    copies += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(copies, 0u);
}

// A pandoc built without runtime options refuses the heap limit; the
// document is converted all the same (under the data limit alone).
TEST_F(OfficeProcess, APandocThatRefusesRuntimeOptionsStillConverts) {
  put_file(bin / "pandoc",
           "#!/bin/sh\n"
           "if [ \"$1\" = +RTS ]; then echo 'pandoc: Most RTS options are disabled. Use -rtsopts to enable "
           "them.' >&2;"
           " exit 1; fi\n"
           "echo converted\n");
  fs::permissions(bin / "pandoc", fs::perms::owner_all);
  put_file(work / "plain.docx", "x");
  const auto converted =
      post_json("/api/document/convert",
                R"({"file_path":)" + quoted((work / "plain.docx").string()) + R"(,"to":"markdown"})");
  EXPECT_EQ(converted["data"]["result"].dump(), R"({"data":"converted\n","success":true})")
      << converted.dump();
}

TEST_F(OfficeProcess, WordToMarkdownThroughPandoc) {
  // A document that pandoc itself wrote.
  put_file(base / "src.md", "# Title\n\nSome *text* here.\n");
  const auto docx = work / "doc.docx";
  Child writer({"-o", docx.string(), (base / "src.md").string()}, {}, {}, "/usr/bin/pandoc");
  ASSERT_EQ(writer.wait_exit(), 0) << writer.read_all_stderr();
  auto convert = [&] {
    return post_json("/api/document/convert",
                     R"({"file_path":)" + quoted(docx.string()) + R"(,"to":"markdown"})");
  };
  // pandoc is not on this server's PATH yet.
  EXPECT_EQ(
      convert()["data"]["result"].dump(),
      R"x({"error":"external tool not found: pandoc not installed. Install it via: brew install pandoc (macOS) or apt-get install pandoc (Linux)","success":false})x");
  fs::create_symlink("/usr/bin/pandoc", bin / "pandoc");
  const auto converted = convert();
  EXPECT_EQ(converted["data"]["to"], "markdown");
  EXPECT_EQ(converted["data"]["result"]["success"], true) << converted.dump();
  EXPECT_EQ(converted["data"]["result"]["data"], "# Title\n\nSome *text* here.\n");
  put_file(work / "broken.docx", "not a zip");
  const auto broken =
      post_json("/api/document/convert",
                R"({"file_path":)" + quoted((work / "broken.docx").string()) + R"(,"to":"markdown"})");
  EXPECT_EQ(
      broken["data"]["result"]["error"].get<std::string>().rfind("conversion error: pandoc failed: ", 0), 0u)
      << broken.dump();
}

// Documents whose XML unpacks to far more than they weigh are refused from
// their zip directories before anything is inflated or started: one at a
// time and three at once, for each kind, with the server's memory unmoved
// and no converter left running.
TEST_F(OfficeProcess, ZipBombsAreRefusedBeforeAnyConversionStarts) {
  fs::create_symlink("/usr/bin/pandoc", bin / "pandoc");
  const std::size_t unpacked = (std::size_t{256} << 20) + (std::size_t{1} << 20);
  struct Bomb {
    fs::path file;
    const char* part;
    const char* to;
  };
  const std::vector<Bomb> bombs = {{work / "bomb.docx", "word/document.xml", "markdown"},
                                   {work / "bomb.pptx", "ppt/slides/slide1.xml", "ppt-json"},
                                   {work / "bomb.xlsx", "xl/worksheets/sheet1.xml", "excel-json"}};
  for (const auto& bomb : bombs) {
    ASSERT_NO_FATAL_FAILURE(write_bomb(bomb.file, bomb.part, unpacked));
    EXPECT_LT(fs::file_size(bomb.file), std::uintmax_t{2} << 20) << bomb.file;
  }
  const std::string refusal = "conversion error: the document unpacks to more than 268435456 bytes";
  auto convert = [&](const Bomb& bomb) {
    return post_json("/api/document/convert",
                     R"({"file_path":)" + quoted(bomb.file.string()) + R"(,"to":")" + bomb.to + R"("})");
  };
  const long before = status_kb(child->pid(), "VmHWM");
  for (const auto& bomb : bombs) {
    const auto one = convert(bomb);
    EXPECT_EQ(one["data"]["result"].dump(), Json({{"error", refusal}, {"success", false}}).dump())
        << bomb.file << ": " << one.dump();
    // Three at once.
    std::vector<std::future<Json>> together;
    for (int i = 0; i < 3; ++i)
      together.push_back(std::async(std::launch::async, [&] { return convert(bomb); }));
    for (auto& reply : together) EXPECT_EQ(reply.get()["data"]["result"]["error"], refusal) << bomb.file;
  }
  const long after = status_kb(child->pid(), "VmHWM");
  // One inflated part would be 256 MiB; the server's own start-up work may
  // still add some tens of MiB meanwhile.
  EXPECT_LT(after - before, 192 * 1024) << "peak grew from " << before << " kB to " << after << " kB";
  EXPECT_EQ(converters_left(), 0u);
}

// A small Word document that declares less than the unpacked cap but needs
// more memory than pandoc may take is answered as too large (not with
// pandoc's own words), one at a time and three at once, and leaves no
// converter running. The real pandoc runs on a heap of 32 MiB instead of
// the 512 MiB the server gives it (checked), so that it overflows on a
// document a tenth the size, in a second rather than half a minute: the
// four conversions, two at a time, stay well inside the server's limit and
// the client's wait on a small, busy machine.
TEST_F(OfficeProcess, AWordDocumentPastTheConvertersMemoryIsAnsweredAsTooLarge) {
  put_file(bin / "pandoc",
           "#!/bin/sh\n"
           "if [ \"$1 $2 $3\" != '+RTS -M536870912 -RTS' ]; then echo \"runtime options: $1 $2 $3\" >&2; "
           "exit 2; fi\n"
           "shift 3\n"
           "exec /usr/bin/pandoc +RTS -M32m -RTS \"$@\"\n");
  fs::permissions(bin / "pandoc", fs::perms::owner_all);
  const auto bomb = work / "paragraphs.docx";
  ASSERT_NO_FATAL_FAILURE(write_paragraph_bomb(bomb, std::size_t{4} << 20));
  EXPECT_LT(fs::file_size(bomb), std::uintmax_t{1} << 20);
  const std::string refusal =
      "conversion error: the document is too large to convert: it needs more than 536870912 bytes of memory";
  auto convert = [&] {
    return post_json("/api/document/convert",
                     R"({"file_path":)" + quoted(bomb.string()) + R"(,"to":"markdown"})");
  };
  const long before = status_kb(child->pid(), "VmHWM");
  EXPECT_EQ(convert()["data"]["result"].dump(), Json({{"error", refusal}, {"success", false}}).dump());
  std::vector<std::future<Json>> together;
  for (int i = 0; i < 3; ++i) together.push_back(std::async(std::launch::async, convert));
  for (auto& reply : together) EXPECT_EQ(reply.get()["data"]["result"]["error"], refusal);
  EXPECT_EQ(converters_left(), 0u);
  // The server reads the document's directory and copies it through a small
  // buffer: its own peak stays where it was (start-up work aside).
  const long after = status_kb(child->pid(), "VmHWM");
  RecordProperty("server_peak_growth_kb", std::to_string(after - before));
  EXPECT_LT(after - before, 64 * 1024) << "peak grew from " << before << " kB to " << after << " kB";
}

}  // namespace office_process_test
