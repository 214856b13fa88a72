#pragma once
// The shell routes served on a loopback port over a real, migrated database
// (the client preferences with their sealed secrets), with a recording
// stand-in for the system opener, and the test CA every TLS stand-in of the
// speech services is signed by.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/shell/routes.hpp"
#include "mirbex/shell/shell.hpp"

namespace shell_test {

namespace shell = mirbex::shell;
namespace http = mirbex::http;
namespace ht = mirbex::http::testing;

// The test CA, made once; SSL_CERT_FILE names it from the first call on.
const ht::TestCa& test_ca();

// Records every launch; answers with `failure` when set. A query of the
// default application is "default:<type>", answered from applications()
// ("*" for any type; an id of set_uninstalled() is named but not
// installed); a launch given an open folder ends with "|in:" and the path
// the kernel has for it.
class RecordingOpener final : public shell::ISystemOpener {
 public:
  boost::asio::awaitable<shell::ShellResult<>> open_detached(std::string target,
                                                             shell::InFolder folder = {}) override;
  boost::asio::awaitable<shell::ShellResult<std::optional<shell::DefaultApplication>>> default_application(
      std::string type) override;
  boost::asio::awaitable<shell::ShellResult<>> launch_application(std::string id, std::string path) override;
  boost::asio::awaitable<shell::ShellResult<>> start_detached(std::string program,
                                                              std::vector<std::string> args,
                                                              shell::InFolder folder = {}) override;
  boost::asio::awaitable<shell::ShellResult<>> run_command(std::string program, std::vector<std::string> args,
                                                           shell::InFolder folder = {}) override;
  bool is_tool_available(std::string name) override;
  boost::asio::awaitable<shell::ShellResult<>> show_item(std::string path,
                                                         shell::InFolder parent = {}) override;

  std::vector<std::string> calls() const;
  void set_tools(std::set<std::string> tools);
  void set_applications(std::map<std::string, std::string> applications) {
    std::lock_guard lock(mutex_);
    applications_ = std::move(applications);
  }
  void set_uninstalled(std::set<std::string> ids) {
    std::lock_guard lock(mutex_);
    uninstalled_ = std::move(ids);
  }
  void fail_with(std::optional<shell::ShellError> failure);
  // Run with each call recorded, before it answers (the file switched while
  // the desktop is asked, or once a program started).
  void set_during(std::function<void(const std::string& call)> during) {
    std::lock_guard lock(mutex_);
    during_ = std::move(during);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> applications_{{"*", "app.desktop"}, {"text/plain", "text.desktop"}};
  std::set<std::string> tools_;
  std::set<std::string> uninstalled_;
  std::optional<shell::ShellError> failure_;
  std::function<void(const std::string&)> during_;
  void record(std::string call);
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // (Re)starts the server over the current settings.
  void serve();
  // Stores a client preference as the client's routes would.
  void store(const std::string& key, const std::string& value);
  ht::Reply post_json(const std::string& target, const std::string& body);
  // The speech settings with `provider` and the stand-in's base URL.
  static std::string openai_settings(const std::string& base_url, const std::string& extra = "");
  static std::string deepgram_settings(const std::string& base_url, const std::string& extra = "");

  mirbex::common::async::Runtime rt{2};
  mirbex::common::testing::TempDir dir{"mirbex-shell"};
  std::filesystem::path root;  // the allowed root
  std::filesystem::path data;  // the data folder, refused below it
  std::optional<mirbex::db::Database> db;
  std::shared_ptr<mirbex::db::SqliteClientPreferenceRepository> preferences;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<http::HttpClient> client;
  std::shared_ptr<mirbex::common::async::TaskGroup> tasks;
  shell::SttEndpoints endpoints{"http://127.0.0.1:9", "http://127.0.0.1:9"};
  shell::StreamLimits limits;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

}  // namespace shell_test
