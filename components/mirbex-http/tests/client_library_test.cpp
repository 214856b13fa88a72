// libcurl is opened by the first request: when the library found lacks a
// function the client calls, the request fails with the loader's reason,
// and the process goes on.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::http {
namespace {

constexpr const char* kChildVariable = "MIRBEX_TEST_BROKEN_CURL_CHILD";

// Runs in a process of its own whose loader finds the stand-in libcurl.so.4
// (a library without curl's functions) first.
TEST(HttpClientLibrary, BrokenLibcurlChild) {
  if (std::getenv(kChildVariable) == nullptr)
    GTEST_SKIP() << "run by AMissingFunctionFailsTheRequestNotTheProcess";
  common::async::Runtime runtime(1);
  HttpClient client;
  auto fetch = [](HttpClient& c) -> boost::asio::awaitable<std::expected<ClientReply, ClientError>> {
    ClientRequest req;
    req.url = "http://127.0.0.1:9/never";
    co_return co_await c.fetch(std::move(req), 100);
  };
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second meets the same outcome
    auto reply = runtime.block_on(fetch(client));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ClientErrorKind::Transfer);
    EXPECT_NE(reply.error().message.find("libcurl.so.4 lacks curl_"), std::string::npos)
        << reply.error().message;
    EXPECT_NE(reply.error().message.find("undefined symbol"), std::string::npos) << reply.error().message;
  }
}

TEST(HttpClientLibrary, AMissingFunctionFailsTheRequestNotTheProcess) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = std::string("LD_LIBRARY_PATH=") + MIRBEX_BROKEN_CURL_DIR + " " +
                              kChildVariable + "=1 " + self.string() +
                              " --gtest_filter=HttpClientLibrary.BrokenLibcurlChild 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, child)) output.append(buffer, n);
  const int status = ::pclose(child);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace mirbex::http
