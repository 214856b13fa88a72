// The second batch of remote methods over the real link: a paired phone
// reaches the production dispatcher through the TLS relay stand-in, the
// channel manager and its session channel. It creates a session with a
// first message and sees the answer before the events the creation caused;
// it lists a workspace folder page by page with cursors and reads a file of
// a real tree, where a link out of the root leads nowhere. The application
// ports are small fakes; the file access below them is the real one.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/confined_fs/real_path.hpp"
#include "mirbex/tunnel/remote/feed.hpp"
#include "mirbex/tunnel/remote/methods.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "mirbex/tunnel/rpc/allowances.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "mirbex/tunnel/rpc/idem_sqlite.hpp"
#include "pairing_support.hpp"
#include "phone_road.hpp"
#include "remote_methods_fakes.hpp"
#include "supervisor_support.hpp"

namespace mirbex::tunnel::remote {
namespace batch2_road_test {
namespace {

namespace fs = std::filesystem;
using reference::Buf;
using tunnel::testing::LinkReader;
using tunnel::testing::PhoneSession;
using tunnel::testing::RelaySide;
using tunnel::testing::RoadMark;

CommitStep written() { co_return Done{}; }

// Creates "s-new", with the first turn "t-new" when a first message is
// sent; while it claims, the new session is published as the application's
// pump would publish it.
class PublishingCreate final : public CreatePort {
 public:
  PortTask<CreateClaim> claim_create(CreateRequest request, rpc::Commit) override {
    {
      std::lock_guard hold(mutex);
      asked.push_back(request);
    }
    Session s = testing::session_n(1);
    s.id = "s-new";
    s.title = "New";
    if (feed) feed->publish(SessionsChanged{"s-new", s});
    CreateAnswer answer{s, std::nullopt, std::nullopt};
    if (request.text) {
      answer.message_id = "m-new";
      answer.turn_id = "t-new";
    }
    co_return CreateClaim{"s-new", std::move(answer), written()};
  }
  std::vector<CreateRequest> requests() {
    std::lock_guard hold(mutex);
    return asked;
  }

  std::shared_ptr<RemoteFeed> feed;
  std::mutex mutex;
  std::vector<CreateRequest> asked;
};

// Every session's workspace is `root`.
class OneRoot final : public FilePort {
 public:
  PortTask<std::string> root_of(std::string) override { co_return root; }
  std::string root;
};

// What the phone got, in order.
struct Road : RoadMark {
  std::mutex mutex;
  std::vector<Json> got;
  std::atomic<bool> subscribed{false};
  void keep(Json message) {
    std::lock_guard hold(mutex);
    got.push_back(std::move(message));
  }
  std::vector<Json> seen() {
    std::lock_guard hold(mutex);
    return got;
  }
};

std::string request(std::uint32_t id, std::string_view method, std::string_view params,
                    std::string_view idem = "") {
  std::string out = R"({"id":)" + std::to_string(id) + R"(,"m":")" + std::string(method) + R"(","p":)" +
                    std::string(params) + R"(,"t":"req")";
  if (!idem.empty()) out += R"(,"idem":")" + std::string(idem) + "\"";
  return out + "}";
}

constexpr std::string_view kHello = R"({"app_version":"2.0","lang":"en-US","platform":"ios"})";

// The desktop as the tunnel service wires it, with the production table:
// its remote part is the method set with the second batch over fake ports,
// the idempotency store a real SQLite one.
class Desktop {
 public:
  explicit Desktop(tunnel::testing::RelayScript script) : fx_(options(std::move(script), late_)) {
    fx_.enable();
    fx_.add_key(phone.key());
    tasks = std::make_shared<common::async::TaskGroup>(fx_.executor(), "batch2-road");
    streams = DeviceStreams::make({fx_.executor(), tasks, nullptr});
    feed = std::make_shared<RemoteFeed>(streams);
    create->feed = feed;
    auto deps = std::make_shared<rpc::TunnelMethodDeps>();
    deps->desktop_version = "9.1.0";
    deps->registry = fx_.registry_ptr();
    deps->identity = fx_.identity_store();
    deps->declare_roster = [] { return true; };
    deps->executor = fx_.executor();
    deps->tasks = tasks;
    deps->streams = streams;
    Batch2Deps batch2;
    batch2.files = files;
    batch2.create = create;
    batch2.registry = fx_.registry_ptr();
    batch2.allowances = allowances;
    MethodList list = methods(MethodDeps{sessions, approvals, streams, batch2});
    rpc::Hooks hooks{audit, std::make_shared<rpc::SqliteIdempotency>(fx_.repo())};
    late_->set(dispatcher_session_handler(
        rpc::production_dispatcher(fx_.executor(), deps, rpc::RemoteParts{std::move(list), hooks})));
    desktop_key = Buf(fx_.desktop()->public_key.begin(), fx_.desktop()->public_key.end());
  }
  ~Desktop() {
    fx_.stop();
    tasks->cancel_all();
    fx_.run(tasks->shutdown(std::chrono::seconds(60)));
  }

  // Runs `work` on the desktop's context and gives its result.
  template <class F>
  auto on_desktop(F work) -> decltype(work()) {
    std::promise<decltype(work())> done;
    boost::asio::post(fx_.executor(), [&] { done.set_value(work()); });
    return done.get_future().get();
  }

  tunnel::testing::SupervisorFixture& fx() { return fx_; }

 private:
  static tunnel::testing::SupervisorOptions options(tunnel::testing::RelayScript script,
                                                    std::shared_ptr<SessionHandler> sessions) {
    tunnel::testing::SupervisorOptions out;
    out.relay = std::move(script);
    out.sessions = std::move(sessions);
    return out;
  }

  // First made, last gone: the channel manager holds the dispatcher
  // through it while the fixture lives.
  std::shared_ptr<tunnel::testing::LateSessions> late_ = std::make_shared<tunnel::testing::LateSessions>();
  tunnel::testing::SupervisorFixture fx_;

 public:
  tunnel::testing::PairingPhone phone{0x31};
  Buf desktop_key;
  std::shared_ptr<common::async::TaskGroup> tasks;
  std::shared_ptr<DeviceStreams> streams;
  std::shared_ptr<RemoteFeed> feed;
  std::shared_ptr<testing::FakeSessions> sessions = std::make_shared<testing::FakeSessions>();
  std::shared_ptr<testing::FakeApprovals> approvals = std::make_shared<testing::FakeApprovals>();
  std::shared_ptr<PublishingCreate> create = std::make_shared<PublishingCreate>();
  std::shared_ptr<OneRoot> files = std::make_shared<OneRoot>();
  std::shared_ptr<rpc::DeviceAllowances> allowances =
      std::make_shared<rpc::DeviceAllowances>(std::make_shared<tunnel::testing::StepClock>());
  std::shared_ptr<rpc::testing::RecordingAudit> audit = std::make_shared<rpc::testing::RecordingAudit>();
};

// The phone greets and asks `steps` in turn, each answer kept; `after`
// runs once the last answer came.
void calling_road(RelaySide& relay, Road& road, const Desktop& desktop, const std::vector<std::string>& steps,
                  const std::function<bool(PhoneSession&)>& after) {
  LinkReader link(relay);
  PhoneSession phone(link, 7, desktop.phone.priv, desktop.phone.device());
  if (!phone.open(desktop.desktop_key)) return road.fail(1);
  phone.send(request(1, "tunnel.hello", kHello));
  Json hello = phone.next_json();
  if (hello.is_discarded()) return road.fail(2);
  road.keep(hello);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    phone.send(steps[i]);
    Json answer = phone.next_json();
    if (answer.is_discarded()) return road.fail(static_cast<int>(10 + i));
    road.keep(std::move(answer));
  }
  if (after && !after(phone)) return road.fail(3);
  phone.close();
  road.done = true;
  link.drain();
}

bool wait_road(Road& road) {
  return common::testing::wait_until([&] { return road.done.load() || road.failed.load(); }) &&
         !road.failed.load();
}

TEST(RemoteBatch2Road, ACreatedSessionIsAnsweredBeforeItsEventsAndItsTurnIsTheDevices) {
  Road road;
  Desktop* desktop_at = nullptr;
  auto create = [](std::uint32_t id) {
    return request(id, "session.create",
                   R"({"assistant_id":"a1","model_id":"m1","text":"Hello there","workspace_id":"w1"})",
                   "AAAAAAAAAAAAAAAAAAAAAA");
  };
  tunnel::testing::RelayScript script;
  script.after_hello = [&](RelaySide& relay) {
    if (relay.index() != 0) return;
    const std::vector<std::string> steps = {request(2, "sub.open", R"({"topic":"sessions"})"), create(3)};
    calling_road(relay, road, *desktop_at, steps, [&](PhoneSession& phone) {
      // The event of the creation, after its answer.
      Json event = phone.next_json();
      if (event.is_discarded()) return false;
      road.keep(event);
      phone.send(request(4, "sub.open", R"({"session_id":"s-new","topic":"session"})"));
      Json opened = phone.next_json();
      if (opened.is_discarded()) return false;
      road.keep(opened);
      road.subscribed = true;
      Json ended = phone.next_json();
      if (ended.is_discarded()) return false;
      road.keep(ended);
      // The same key again: the first answer, nothing made twice.
      phone.send(create(5));
      Json again = phone.next_json();
      if (again.is_discarded()) return false;
      road.keep(again);
      return true;
    });
  };
  Desktop desktop(script);
  desktop_at = &desktop;
  desktop.fx().start();

  ASSERT_TRUE(common::testing::wait_until([&] { return road.subscribed.load() || road.failed.load(); }));
  ASSERT_FALSE(road.failed.load()) << road.failed_at.load();
  // The turn the phone started ends: the phone is its initiator.
  EXPECT_EQ(desktop.on_desktop([&] { return desktop.feed->turn_over("s-new", "t-new"); }),
            std::optional<DeviceId>(desktop.phone.device()));
  desktop.on_desktop([&] {
    desktop.feed->publish(TurnEnded{"s-new", "t-new", TurnOutcome::Ok, std::nullopt});
    return true;
  });
  ASSERT_TRUE(wait_road(road)) << road.failed_at.load();

  const auto got = road.seen();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0]["ok"], true) << got[0];
  EXPECT_EQ(got[1], Json::parse(R"({"id":2,"ok":true,"r":{"as_of_seq":0,"sub":1},"t":"res"})"));
  const std::string session =
      R"({"auto_approve":false,"can_send":true,"created_at":1001,"id":"s-new","pending_approvals":0,)"
      R"("pinned":false,"status":"idle","title":"New","updated_at":2001})";
  const Json answer = Json::parse(R"({"id":3,"ok":true,"r":{"message_id":"m-new","session":)" + session +
                                  R"(,"turn_id":"t-new"},"t":"res"})");
  EXPECT_EQ(got[2], answer);
  EXPECT_EQ(got[3],
            Json::parse(R"({"d":{"session":)" + session +
                        R"(,"session_id":"s-new"},"k":"sessions.changed","seq":1,"sub":1,"t":"ev"})"));
  EXPECT_EQ(got[4], Json::parse(R"({"id":4,"ok":true,"r":{"as_of_seq":1,"sub":2},"t":"res"})"));
  EXPECT_EQ(got[5]["k"], "turn.end") << got[5];
  EXPECT_EQ(got[5]["sub"], 2);
  EXPECT_EQ(got[5]["seq"], 2);
  EXPECT_EQ(got[5]["d"]["turn_id"], "t-new");
  Json replayed = answer;
  replayed["id"] = 5;
  EXPECT_EQ(got[6], replayed);

  // Asked once, for the phone, with the first message.
  const auto asked = desktop.create->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].assistant_id, "a1");
  EXPECT_EQ(asked[0].workspace_id, "w1");
  EXPECT_EQ(asked[0].model_id, "m1");
  EXPECT_EQ(asked[0].text, std::optional<std::string>("Hello there"));
  EXPECT_EQ(asked[0].device, desktop.phone.device());
  // One creation token was taken: nine more fit, the tenth waits.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(desktop.allowances->take_create(desktop.phone.device())) << i;
  EXPECT_FALSE(desktop.allowances->take_create(desktop.phone.device()));
  EXPECT_TRUE(common::testing::wait_until([&] { return desktop.audit->outcomes().back() == "replayed"; }));
}

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(RemoteBatch2Road, AWorkspaceFolderIsListedInPagesAndAFileReadButNothingOutsideIt) {
  common::testing::TempDir temp{"mirbex-batch2-road"};
  const fs::path base = confined_fs::real_path_of_dir(temp.path.string()).value();
  const fs::path ws = base / "ws";
  write(ws / "docs" / "a.txt", "hello road");
  for (const char* name : {"b.md", "c.md", "d.md", "e.md"}) write(ws / name, name);
  write(base / "outside" / "secret.txt", "outside secret");
  fs::create_symlink(base / "outside" / "secret.txt", ws / "secret-link");
  fs::create_directory_symlink(base / "outside", ws / "outside-link");

  Road road;
  Desktop* desktop_at = nullptr;
  tunnel::testing::RelayScript script;
  script.after_hello = [&](RelaySide& relay) {
    if (relay.index() != 0) return;
    // Pages of two, each from the cursor of the one before.
    calling_road(relay, road, *desktop_at, {request(2, "file.list", R"({"limit":2,"session_id":"s1"})")},
                 [&](PhoneSession& phone) {
                   std::uint32_t id = 3;
                   for (;;) {
                     const auto seen = road.seen();
                     const Json& last = seen.back();
                     if (!last.value("ok", false) || !last["r"].value("has_more", false)) break;
                     if (id > 8) return false;
                     phone.send(request(id++, "file.list",
                                        R"({"cursor":")" + last["r"]["next"].get<std::string>() +
                                            R"(","limit":2,"session_id":"s1"})"));
                     Json page = phone.next_json();
                     if (page.is_discarded()) return false;
                     road.keep(std::move(page));
                   }
                   for (const char* params : {R"({"path":"docs/a.txt","session_id":"s1"})",
                                              R"({"path":"secret-link","session_id":"s1"})",
                                              R"({"path":"outside-link/secret.txt","session_id":"s1"})"}) {
                     phone.send(request(id++, "file.read", params));
                     Json read = phone.next_json();
                     if (read.is_discarded()) return false;
                     road.keep(std::move(read));
                   }
                   phone.send(request(id++, "file.list", R"({"path":"outside-link","session_id":"s1"})"));
                   Json listed = phone.next_json();
                   if (listed.is_discarded()) return false;
                   road.keep(std::move(listed));
                   return true;
                 });
  };
  Desktop desktop(script);
  desktop_at = &desktop;
  desktop.files->root = ws.string();
  desktop.fx().start();
  ASSERT_TRUE(wait_road(road)) << road.failed_at.load();

  const auto got = road.seen();
  ASSERT_EQ(got.size(), 1u + 4u + 4u);
  // Folders first, then by name; the links are listed, not followed.
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= 4; ++i) {
    ASSERT_EQ(got[i]["ok"], true) << got[i];
    for (const auto& item : got[i]["r"]["items"]) names.push_back(item["name"]);
    EXPECT_EQ(got[i]["r"]["has_more"], i < 4) << i;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "b.md", "c.md", "d.md", "e.md", "outside-link",
                                             "secret-link"}));
  ASSERT_EQ(got[5]["ok"], true) << got[5];
  EXPECT_EQ(got[5]["r"]["data"], common::base64::encode_url_unpadded("hello road"));
  EXPECT_EQ(got[5]["r"]["size"], 10);
  EXPECT_EQ(got[5]["r"]["eof"], true);
  for (std::size_t i = 6; i <= 8; ++i) {
    EXPECT_EQ(got[i]["ok"], false) << got[i];
    EXPECT_EQ(got[i]["e"]["code"], "not_found") << got[i];
    EXPECT_EQ(got[i].dump().find("outside secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace batch2_road_test
}  // namespace mirbex::tunnel::remote
