/*
 * Implements a recording opener and a test fixture that serves the shell routes on loopback. A
 * request runs through the router to the shell service and on to the opener, which notes the call
 * as text and answers from preset state instead of starting a program. The opener's state sits
 * behind one mutex, as the server and the test both reach it. SetUp must run before serve(), and
 * serve() before the first post_json().
 */
#include "shell_fixture.hpp"

#include <filesystem>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"

namespace asio = boost::asio;

namespace shell_test {

const ht::TestCa& test_ca() {
  // Declared before the CA, so the folder exists when the CA is made in it and, as statics die in
  // reverse order, outlives it.
  static mirbex::common::testing::TempDir folder{"mirbex-shell-ca"};
  static const ht::TestCa ca = [] {
    ht::TestCa made(folder.path);
    ::setenv("SSL_CERT_FILE", made.ca_file().c_str(), 1);
    return made;
  }();
  return ca;
}

namespace {

// "|in:<path>" for a launch in an open folder.
std::string in_folder(shell::InFolder folder) {
  // A negative descriptor means no folder was given, so the recorded call gets no suffix.
  if (folder.fd < 0) return {};
  const auto where = mirbex::common::descriptor_path(folder.fd);
  return "|in:" + (where ? where->string() : std::string("?"));
}

}  // namespace

asio::awaitable<shell::ShellResult<>> RecordingOpener::open_detached(std::string target,
                                                                     shell::InFolder folder) {
  std::lock_guard lock(mutex_);
  record("open:" + target + in_folder(folder));
  // The failure is answered after recording, so a failed launch still shows up in calls().
  if (failure_) co_return std::unexpected(*failure_);
  co_return shell::ShellResult<>{};
}

asio::awaitable<shell::ShellResult<std::optional<shell::DefaultApplication>>>
RecordingOpener::default_application(std::string type) {
  std::lock_guard lock(mutex_);
  record("default:" + type);
  if (failure_) co_return std::unexpected(*failure_);
  auto found = applications_.find(type);
  // The exact type wins over "*": with the default map, "text/plain" gives text.desktop and
  // "image/png" gives app.desktop. If neither key is there, the answer is an empty optional, not
  // an error.
  if (found == applications_.end()) found = applications_.find("*");
  std::optional<shell::DefaultApplication> app;
  if (found != applications_.end()) {
    app.emplace().id = found->second;
    app->installed = !uninstalled_.contains(found->second);
  }
  co_return app;
}

asio::awaitable<shell::ShellResult<>> RecordingOpener::launch_application(std::string id, std::string path) {
  std::lock_guard lock(mutex_);
  record("launch:" + id + "|" + path);
  if (failure_) co_return std::unexpected(*failure_);
  co_return shell::ShellResult<>{};
}

asio::awaitable<shell::ShellResult<>> RecordingOpener::start_detached(std::string program,
                                                                      std::vector<std::string> args,
                                                                      shell::InFolder folder) {
  std::lock_guard lock(mutex_);
  std::string call = "start:" + program;
  for (const auto& a : args) call += "|" + a;
  // The folder comes last, after the arguments: konsole without arguments in /r is recorded as
  // "start:konsole|in:/r".
  call += in_folder(folder);
  record(std::move(call));
  if (failure_) co_return std::unexpected(*failure_);
  co_return shell::ShellResult<>{};
}

asio::awaitable<shell::ShellResult<>> RecordingOpener::run_command(std::string program,
                                                                   std::vector<std::string> args,
                                                                   shell::InFolder folder) {
  std::lock_guard lock(mutex_);
  std::string call = "run:" + program;
  for (const auto& a : args) call += "|" + a;
  call += in_folder(folder);
  record(std::move(call));
  if (failure_) co_return std::unexpected(*failure_);
  co_return shell::ShellResult<>{};
}

bool RecordingOpener::is_tool_available(std::string name) {
  std::lock_guard lock(mutex_);
  return tools_.contains(name);
}

asio::awaitable<shell::ShellResult<>> RecordingOpener::show_item(std::string path, shell::InFolder parent) {
  std::lock_guard lock(mutex_);
  record("show:" + path + in_folder(parent));
  if (failure_) co_return std::unexpected(*failure_);
  co_return shell::ShellResult<>{};
}

// The caller must already hold mutex_. The hook runs under that lock, so it must not call calls()
// or a setter of this opener, which would lock the same non-recursive mutex again.
void RecordingOpener::record(std::string call) {
  calls_.push_back(call);
  if (during_) during_(call);
}

std::vector<std::string> RecordingOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingOpener::set_tools(std::set<std::string> tools) {
  std::lock_guard lock(mutex_);
  tools_ = std::move(tools);
}

// An empty optional makes later calls succeed again.
void RecordingOpener::fail_with(std::optional<shell::ShellError> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

void ShellTest::SetUp() {
  // Comes first so that SSL_CERT_FILE is set before the HTTP client is created.
  test_ca();
  // canonical() needs an existing path, so it resolves the temporary folder and the name is
  // appended afterwards.
  root = std::filesystem::canonical(dir.path) / "root";
  data = std::filesystem::canonical(dir.path) / "data";
  std::filesystem::create_directories(root);
  auto opened = mirbex::db::init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  db.emplace(std::move(*opened));
  mirbex::common::DataKey key;
  key.fill(3);
  preferences = std::make_shared<mirbex::db::SqliteClientPreferenceRepository>(*db, key);
  client = std::make_shared<http::HttpClient>();
  tasks = std::make_shared<mirbex::common::async::TaskGroup>(rt.executor(), "shell-test");
}

// The server stops first so that no request is using the tasks or the database when they go. The
// checks cover a SetUp that stopped early at its assertion.
void ShellTest::TearDown() {
  if (server) rt.block_on(server->shutdown());
  server.reset();
  if (tasks) rt.block_on(tasks->shutdown(std::chrono::seconds(60)));
  if (db) db->close();
}

// Call it again after replacing opener, endpoints or limits, since the service and state are built
// from their values here. Each call may change the port.
void ShellTest::serve() {
  if (server) rt.block_on(server->shutdown());
  shell::ShellRouterState state;
  mirbex::file::Roots roots({root});
  roots.excluded.push_back(data);
  state.shell = std::make_shared<shell::ShellService>(opener, std::move(roots), nullptr);
  state.stt = std::make_shared<shell::SttService>(client, endpoints);
  state.preferences = preferences;
  state.upstreams =
      std::make_shared<shell::ProviderUpstreamFactory>(shell::UpstreamContext{endpoints, limits.connect});
  state.tasks = tasks;
  state.limits = limits;
  auto router = std::make_shared<http::Router>();
  shell::shell_routes(router->group(std::move(state)));
  router->layer(http::error_envelope_layer());
  // Port 0 lets the system pick a free port, which is read back below once bound.
  auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  server = std::move(*bound);
  server->start(router);
  port = server->local_endpoint().port();
}

void ShellTest::store(const std::string& key, const std::string& value) {
  std::vector<std::pair<std::string, std::string>> pairs{{key, value}};
  auto stored = rt.block_on(preferences->upsert_batch(std::move(pairs)));
  // A failed assertion leaves only this function; the calling test goes on.
  ASSERT_TRUE(stored) << stored.error().to_string();
}

ht::Reply ShellTest::post_json(const std::string& target, const std::string& body) {
  return ht::RequestBuilder::post(target).json(body).send(port);
}

// The extra text lands after base_url inside the provider's object, so it must start with a comma:
// ,"n":1 ends the text as "base_url":"u","n":1}}. Nothing is escaped.
std::string ShellTest::openai_settings(const std::string& base_url, const std::string& extra) {
  return R"({"enabled":true,"provider":"openai","openai":{"api_key":"sk-test-1234","model":"gpt-4o-transcribe","base_url":")" +
         base_url + "\"" + extra + "}}";
}

std::string ShellTest::deepgram_settings(const std::string& base_url, const std::string& extra) {
  return R"({"enabled":true,"provider":"deepgram","deepgram":{"api_key":"dg-test-5678","model":"nova-3","base_url":")" +
         base_url + "\"" + extra + "}}";
}

}  // namespace shell_test
