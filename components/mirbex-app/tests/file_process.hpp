#pragma once
// The file routes' process tests share this: one real server on a fresh data
// folder whose allowed roots are folders of the test, and the helpers its
// tests post, fill in and compare with.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/client.hpp"

namespace file_process_test {

using namespace mirbex::app::testing;
namespace fs = std::filesystem;
using mirbex::Json;

inline constexpr std::string_view kToken = "file-process-test-local-token-0123456789";

inline std::string quoted(const std::string& text) { return Json(text).dump(); }

inline std::string fmt_index(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "d%03d", i);
  return name;
}

inline void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One server on a fresh data folder; TMPDIR, HOME and the work folder are
// folders of the test, so the allowed roots are those three.
class FileProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path);
    temp = base / "tmp";
    home = base / "home";
    work = base / "work";
    outside = base / "outside";
    for (const auto& d : {temp, home, work, outside}) fs::create_directories(d);
    data = data_folder();
    std::vector<std::string> env{"MIRBEX_LOCAL_API_TOKEN=" + std::string(kToken), "TMPDIR=" + temp.string(),
                                 "HOME=" + home.string()};
    for (auto& extra : extra_env()) env.push_back(std::move(extra));
    std::vector<std::string> args{"--local",           "--port",     "0",          "--data-dir",
                                  data_dir_argument(), "--work-dir", work.string()};
    auto wrapper = launcher();
    if (wrapper.empty()) {
      child.emplace(std::move(args), env, work);
    } else {
      const std::string program = wrapper.front();
      wrapper.erase(wrapper.begin());
      wrapper.emplace_back(MIRBEX_CORE_BINARY);
      wrapper.insert(wrapper.end(), args.begin(), args.end());
      child.emplace(std::move(wrapper), env, work, program);
    }
    const auto ready = child->read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(ready.has_value());
    port = port_of(*ready);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_healthy(port, headers()));
  }
  void TearDown() override {
    if (child) {
      child->signal(SIGTERM);
      EXPECT_EQ(child->wait_exit(), 0) << "the server's output:\n" << child->unread_output();
    }
  }

  std::vector<std::pair<std::string, std::string>> headers(std::string type = "application/json") const {
    return {{"Host", "127.0.0.1:" + std::to_string(port)},
            {"x-mirbex-local-token", std::string(kToken)},
            {"Content-Type", std::move(type)}};
  }
  mirbex::http::testing::Reply get(const std::string& target) {
    return mirbex::http::testing::send_request(port, "GET", target, {}, headers());
  }
  mirbex::http::testing::Reply post(const std::string& target, const std::string& body,
                                    std::string type = "application/json") {
    return mirbex::http::testing::send_request(port, "POST", target, body, headers(std::move(type)));
  }
  // post() as a callable, for tables.
  auto poster() {
    return [this](const std::string& target, const std::string& body) { return post(target, body); };
  }
  std::unique_ptr<mirbex::http::testing::WsClient> events() {
    auto ws = std::make_unique<mirbex::http::testing::WsClient>(
        port, "/ws",
        std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1:" + std::to_string(port)},
                                                         {"x-mirbex-local-token", std::string(kToken)}});
    ws->send(R"({"name":"hello","data":{}})");
    EXPECT_TRUE(ws->receive().has_value());  // registered
    return ws;
  }
  // The next "fileStream.contentUpdate" event's data.
  static Json next_change(mirbex::http::testing::WsClient& ws) {
    for (;;) {
      auto message = ws.receive();
      if (!message) return Json();
      auto parsed = mirbex::common::json::parse(*message);
      if (parsed && (*parsed)["name"] == "fileStream.contentUpdate") return (*parsed)["data"];
    }
  }

  // Where the server keeps its data: beside the roots unless a test says.
  virtual fs::path data_folder() const { return base / "data"; }
  // How the command line names the data folder (the server starts in the
  // work folder): its absolute path unless a test names it otherwise.
  virtual std::string data_dir_argument() const { return data.string(); }
  // More of the server's environment ("NAME=value"), set up before it starts.
  virtual std::vector<std::string> extra_env() { return {}; }
  // A program (an absolute path) and its arguments that start the server
  // with its command line appended, when not started directly.
  virtual std::vector<std::string> launcher() const { return {}; }

  mirbex::common::testing::TempDir tmp{"mirbex-file-process"};
  fs::path base, temp, home, work, outside, data;
  std::optional<Child> child;
  unsigned short port = 0;
};

struct Refusal {
  const char* name;
  std::string route;
  std::string body;  // {o}: the outside folder, {w}: the work folder
  int status;
  std::string reply;
};

inline std::string fill(std::string text, const fs::path& outside, const fs::path& work) {
  for (auto [key, value] :
       {std::pair{std::string("{o}"), outside.string()}, std::pair{std::string("{w}"), work.string()}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
      text.replace(at, key.size(), value);
  }
  return text;
}

// Each case posted with its placeholders filled in: the status and the
// reply it names.
template <class Post, class Fill>
void expect_replies(std::span<const Refusal> cases, Post post, Fill fill_in) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = post(c.route, fill_in(c.body));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, fill_in(c.reply));
  }
}

namespace snapshots {

// Runs `git` in `dir` (Debian's git, as a user would); its output.
inline std::string git(const fs::path& dir, const std::string& args) {
  const std::string command =
      "git -C '" + dir.string() + "' -c user.name=t -c user.email=t@example.invalid " + args + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string workspace_body(const fs::path& workspace) {
  return R"({"workspace":)" + file_process_test::quoted(workspace.string()) + "}";
}

inline std::string file_body(const fs::path& workspace, const std::string& file,
                             std::optional<std::string> operation = std::nullopt) {
  std::string body = R"({"workspace":)" + file_process_test::quoted(workspace.string()) + R"(,"file_path":)" +
                     file_process_test::quoted(file);
  if (operation) body += R"(,"operation":)" + file_process_test::quoted(*operation);
  return body + "}";
}

// The entry of `name` in a compare reply's list.
inline std::string change(const fs::path& workspace, const std::string& name, const char* operation) {
  return R"({"file_path":)" + file_process_test::quoted((workspace / name).string()) +
         R"(,"relative_path":)" + file_process_test::quoted(name) + R"(,"operation":")" + operation + R"("})";
}

}  // namespace snapshots

}  // namespace file_process_test
