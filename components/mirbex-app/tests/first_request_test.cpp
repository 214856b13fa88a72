// A server's first requests, each on a worker thread that has answered
// nothing yet, are answered while another thread is inside dlopen() (as the
// start-up preparation is when it first loads libcurl, some milliseconds
// with everything it brings): nothing on a request's road waits for the
// dynamic loader's lock.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/testing/loader_lock.hpp"
#include "mirbex/http/testing/client.hpp"

namespace first_request_test {

using mirbex::app::testing::InProcessServer;
using mirbex::common::testing::LoaderLockHold;
using mirbex::http::testing::send_request;
using namespace std::chrono_literals;

// Far beyond what an answer takes; only a failing test waits it out.
constexpr auto kLimit = 30s;

TEST(FirstRequest, IsAnsweredWhileAnotherThreadLoadsALibrary) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // The health check, a route behind the authentication layer and one that
  // refuses (a log line of its own), each the first of a new server.
  const Case cases[] = {
      {"GET", "/health", 200},
      {"GET", "/api/auth/status", 200},
      {"POST", "/api/auth/logout", 403},
  };
  for (const auto& c : cases) {
    InProcessServer server;
    LoaderLockHold held;
    auto answer = std::async(std::launch::async,
                             [&] { return send_request(server.port(), c.method, c.target).status; });
    const bool answered = answer.wait_for(kLimit) == std::future_status::ready;
    held.release();
    EXPECT_TRUE(answered) << c.method << " " << c.target << " waited for the library being loaded";
    EXPECT_EQ(answer.get(), c.status) << c.method << " " << c.target;
  }
}

}  // namespace first_request_test
