// The VellOffice detector's candidate list and its page check against
// loopback stand-ins.

#include "mirbex/office/vell_office.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/http/testing/scripted_server.hpp"

namespace office_vell_test {

using namespace mirbex::office;

// The expected spelling of a candidate: host name localhost, explicit port, no trailing slash.
std::string local(int port) { return "http://localhost:" + std::to_string(port); }

TEST(VellCandidates, NinetyEightWithoutAPreference) {
  const auto urls = build_candidate_urls(std::nullopt, true);
  // Two fixed ports come first, then a window of 24 ports to each side of both, without its
  // centre: 2 + 48 + 48 = 98. The first window runs from 18976 to 19024, the second from 18767 to
  // 18815.
  ASSERT_EQ(urls.size(), 98u);
  EXPECT_EQ(urls[0], local(19000));
  EXPECT_EQ(urls[1], local(18791));
  EXPECT_EQ(urls[2], local(18976));
  EXPECT_EQ(urls[2 + 24], local(19001));  // 19000 itself is left out of its window
  EXPECT_EQ(urls[2 + 48], local(18767));
  EXPECT_EQ(urls.back(), local(18815));
}

TEST(VellCandidates, PreferredUrlTable) {
  struct Case {
    const char* preferred;
    std::vector<std::string> first;  // the list's first entries
    std::size_t size;
  };
  // A usable preference comes first as its own origin, path dropped, then as localhost with the
  // same port, and it adds a third window: 1 + 3 + 144 = 148 entries. The port is read as a
  // number, so "+0080" becomes 80. A refused preference leaves the plain list of 98; 65536 is one
  // above the highest port, and a missing port is not filled in.
  const Case cases[] = {
      {"https://localhost:8443/app",
       {"https://localhost:8443", local(8443), local(19000), local(18791)},
       1 + 3 + 144},
      {"http://127.0.0.1:+0080/x", {"http://127.0.0.1:80", local(80), local(19000)}, 1 + 3 + 48 + 96},
      // The localhost form of 19000 is not probed twice.
      {"http://localhost:19000", {local(19000), local(18791), local(18976)}, 98},
      // Not loopback, a bad port or another scheme: nothing of it is used.
      {"https://files.example:8443/", {local(19000), local(18791)}, 98},
      {"http://localhost:65536", {local(19000)}, 98},
      {"http://localhost:80a", {local(19000)}, 98},
      {"ftp://localhost:21", {local(19000)}, 98},
      {"http://localhost", {local(19000)}, 98},
  };
  for (const auto& c : cases) {
    const auto urls = build_candidate_urls(std::string(c.preferred), true);
    EXPECT_EQ(urls.size(), c.size) << c.preferred;
    // The size check above does not end the test, so the loop also stops at the end of a list that
    // came out too short.
    for (std::size_t i = 0; i < c.first.size() && i < urls.size(); ++i)
      EXPECT_EQ(urls[i], c.first[i]) << c.preferred;
  }
}

// A page server answering /health, /status and / with the given statuses
// and bodies.
struct Page {
  // The defaults make up a page that is recognised. Cases fill the members in this order: health
  // code, status code, status text, page text.
  int health = 200;
  int status_code = 200;
  std::string status = "idle";
  std::string page = "<title>Vell Office</title>";
};

mirbex::http::testing::ScriptedServer::Handler page_server(Page page) {
  // The page is captured by value because the handler is called after page_server has returned.
  return [page](const mirbex::http::testing::RecordedRequest& request,
                mirbex::http::testing::ScriptedConnection& conn) {
    // Any target other than /health and /status gets the page text with code 200.
    int code = 200;
    std::string body = page.page;
    if (request.target == "/health") {
      code = page.health;
      body = "ok";
    } else if (request.target == "/status") {
      code = page.status_code;
      body = page.status;
    }
    conn.send("HTTP/1.1 " + std::to_string(code) + " X\r\ncontent-length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  };
}

TEST(VellCheck, PageRecognisedByItsThreeAnswers) {
  struct Case {
    const char* name;
    Page page;
    bool found;
  };
  // Health must answer with success, but a 500 from /status still counts if its text has a state
  // word. Letter case does not matter, and "Decorate Room" is enough without the product name. The
  // other dashboard's title rules a page out even when the right words are there.
  const Case cases[] = {
      {"a page", {}, true},
      {"health 404", {404, 200, "idle", "vell office"}, false},
      {"status 500 saying error", {200, 500, "Error: stalled", "Decorate Room"}, true},
      {"status without a state word", {200, 200, "fine", "vell office"}, false},
      {"a page without its words", {200, 200, "idle", "hello"}, false},
      {"the other dashboard", {200, 200, "idle", "DECORATE ROOM and OpenClaw Control"}, false},
  };
  auto client = std::make_shared<mirbex::http::HttpClient>();
  for (const auto& c : cases) {
    mirbex::http::testing::ScriptedServer server(page_server(c.page));
    EXPECT_EQ(
        mirbex::common::testing::run_to_end(check_health(client, server.url(), std::chrono::seconds(60))),
        c.found)
        << c.name;
  }
  // The same page passed above with 60 seconds, so the refusal here comes from the zero time
  // limit.
  mirbex::http::testing::ScriptedServer server(page_server({}));
  EXPECT_FALSE(
      mirbex::common::testing::run_to_end(check_health(client, server.url(), std::chrono::milliseconds(0))));
}

TEST(VellDetect, PreferredLoopbackPageFoundThenCached) {
  mirbex::http::testing::ScriptedServer server(page_server({}));
  VellOfficeDetector detector(std::make_shared<mirbex::http::HttpClient>());
  // The path is there to be dropped: the detector must answer with the bare origin.
  const std::string preferred = server.url() + "/ui";
  auto found =
      mirbex::common::testing::run_to_end(detector.detect_inner(preferred, false, std::chrono::seconds(60)));
  EXPECT_EQ(found, server.url());
  // The number of requests a detection takes is left open; what counts is that the second call
  // adds none.
  const auto requests = server.request_count();
  // From the cache: no request, whatever the client prefers now.
  auto cached = mirbex::common::testing::run_to_end(
      detector.detect_inner(std::nullopt, false, std::chrono::seconds(60)));
  EXPECT_EQ(cached, server.url());
  EXPECT_EQ(server.request_count(), requests);
}

}  // namespace office_vell_test
