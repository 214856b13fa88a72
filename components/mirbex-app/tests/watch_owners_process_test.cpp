// File and office watches of two users of one server in normal mode, over
// loopback HTTP and their own "/ws" sockets: each user's watch events and
// write events reach that user only, and a stop (one watch, stop-all, an
// office watch) ends the caller's own watches, never the other user's.
//
// Whether an event did not reach a socket is read against a fence: an event
// of that socket's own user set off after the other event was seen by its
// owner. The server sends a socket its events in the order they were
// published, so an event that was to reach it would have come before.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace watch_owners_process_test {

using namespace mirbex::app::testing::e2e;
namespace fs = std::filesystem;
using mirbex::Json;

void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string body_with(const char* member, const fs::path& path) {
  return Json{{member, path.string()}}.dump();
}

// The index of the first message from `from` on named `name` whose data's
// "file_path" is `path`; -1 when none came.
long wait_for(const EventSocket& events, const std::string& name, const fs::path& path,
              std::size_t from = 0) {
  long found = -1;
  mirbex::common::testing::wait_until(
      [&] {
        const auto messages = events.messages();
        for (std::size_t i = from; i < messages.size(); ++i) {
          const auto& m = messages[i];
          if (m.value("name", "") == name && m["data"].is_object() &&
              m["data"].value("file_path", "") == path.string()) {
            found = static_cast<long>(i);
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60));
  return found;
}

// Whether any message before index `until` names `path`.
bool saw_path(const EventSocket& events, const fs::path& path, long until) {
  const auto messages = events.messages();
  for (long i = 0; i < until && i < static_cast<long>(messages.size()); ++i) {
    if (messages[i]["data"].is_object() && messages[i]["data"].value("file_path", "") == path.string())
      return true;
  }
  return false;
}

class WatchOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(server.work());  // an allowed root of the file routes
    ASSERT_NO_FATAL_FAILURE(server.start());
    bob = server.add_user("bob");
    ASSERT_FALSE(bob.empty());
    alice_token = CoreServer::token_of();
    bob_token = CoreServer::token_of(bob);
    alice_events = std::make_unique<EventSocket>(server.port(), alice_token);
    bob_events = std::make_unique<EventSocket>(server.port(), bob_token);
    ASSERT_TRUE(alice_events->upgraded());
    ASSERT_TRUE(bob_events->upgraded());
    root = fs::canonical(server.work()) / "shared";
    fs::create_directories(root);
    // A socket is given its user's events once the server has taken it in,
    // which comes after the upgrade's answer: writes of its user, made
    // until one is seen on it, say it has.
    ASSERT_TRUE(taken_in(alice_token, *alice_events, "alice"));
    ASSERT_TRUE(taken_in(bob_token, *bob_events, "bob"));
  }

  bool taken_in(const std::string& token, EventSocket& events, const std::string& name) {
    const auto file = root / ("ready-" + name + ".txt");
    return mirbex::common::testing::wait_until(
        [&] {
          post("/api/fs/write", Json{{"path", file.string()}, {"data", name}}.dump(), token);
          for (const auto& m : events.messages())
            if (m.value("name", "") == "fileStream.contentUpdate" && m["data"].is_object() &&
                m["data"].value("file_path", "") == file.string())
              return true;
          return false;
        },
        std::chrono::seconds(60));
  }

  int post(const std::string& route, const std::string& body, const std::string& token) {
    const auto reply = server.send(RequestBuilder::post(route).json(body), token);
    EXPECT_EQ(reply.status, 200) << route << " " << body << ": " << reply.body;
    return reply.status;
  }
  // A write through the server by the token's user: a fence on that user's
  // socket. The index of its event there.
  long fence(const std::string& token, EventSocket& events, const std::string& name) {
    const auto file = root / ("fence-" + name + ".txt");
    post("/api/fs/write", Json{{"path", file.string()}, {"data", name}}.dump(), token);
    return wait_for(events, "fileStream.contentUpdate", file);
  }

  mirbex::common::testing::TempDir tmp{"mirbex-watch-owners"};
  CoreServer server{tmp.path};
  std::string bob, alice_token, bob_token;
  std::unique_ptr<EventSocket> alice_events, bob_events;
  fs::path root;
};

TEST_F(WatchOwners, FileWatchEventsAndWritesReachTheirOwnerOnly) {
  const auto alices = root / "alice.txt";
  const auto bobs = root / "bob.txt";
  put_file(alices, "0");
  put_file(bobs, "0");
  post("/api/fs/watch/start", body_with("file_path", alices), alice_token);
  post("/api/fs/watch/start", body_with("file_path", bobs), bob_token);

  put_file(bobs, "1");
  ASSERT_GE(wait_for(*bob_events, "fileWatch.fileChanged", bobs), 0);
  put_file(alices, "1");
  ASSERT_GE(wait_for(*alice_events, "fileWatch.fileChanged", alices), 0);

  // Alice's write (its text in the event) goes to Alice; then Bob's.
  const long alice_fence = fence(alice_token, *alice_events, "alice");
  ASSERT_GE(alice_fence, 0);
  const long bob_fence = fence(bob_token, *bob_events, "bob");
  ASSERT_GE(bob_fence, 0);
  const long alice_after = fence(alice_token, *alice_events, "alice-again");
  ASSERT_GE(alice_after, 0);

  EXPECT_FALSE(saw_path(*alice_events, bobs, alice_after)) << "Bob's watch event reached Alice";
  EXPECT_FALSE(saw_path(*alice_events, root / "fence-bob.txt", alice_after)) << "Bob's write reached Alice";
  EXPECT_FALSE(saw_path(*bob_events, alices, bob_fence)) << "Alice's watch event reached Bob";
  EXPECT_FALSE(saw_path(*bob_events, root / "fence-alice.txt", bob_fence)) << "Alice's write reached Bob";
}

TEST_F(WatchOwners, StopsEndTheCallersOwnWatchesOnly) {
  // Both watch one file; Alice watches two more.
  const auto both = root / "both.txt";
  const auto one = root / "one.txt";
  const auto two = root / "two.txt";
  for (const auto& p : {both, one, two}) put_file(p, "0");
  for (const auto& p : {both, one, two}) post("/api/fs/watch/start", body_with("file_path", p), alice_token);
  post("/api/fs/watch/start", body_with("file_path", both), bob_token);

  // Bob stops Alice's watch of one.txt (not his) and all of his own.
  post("/api/fs/watch/stop", body_with("file_path", one), bob_token);
  post("/api/fs/watch/stop-all", "{}", bob_token);
  put_file(one, "1");
  EXPECT_GE(wait_for(*alice_events, "fileWatch.fileChanged", one), 0) << "Bob's stop ended Alice's watch";
  put_file(both, "1");
  EXPECT_GE(wait_for(*alice_events, "fileWatch.fileChanged", both), 0) << "Bob's stop-all ended Alice's watch";
  const long bob_fence = fence(bob_token, *bob_events, "bob");
  ASSERT_GE(bob_fence, 0);
  EXPECT_FALSE(saw_path(*bob_events, both, bob_fence)) << "Bob's stop-all left his watch running";

  // Alice's own stop ends hers.
  post("/api/fs/watch/stop", body_with("file_path", two), alice_token);
  put_file(two, "1");
  const long alice_fence = fence(alice_token, *alice_events, "alice");
  ASSERT_GE(alice_fence, 0);
  EXPECT_FALSE(saw_path(*alice_events, two, alice_fence));

  // An office watch of Alice's outlives Bob's stop of it, and its documents
  // reach Alice only.
  const auto office = root / "office";
  fs::create_directories(office / "sub");
  post("/api/fs/office-watch/start", body_with("workspace", office), alice_token);
  post("/api/fs/office-watch/stop", body_with("workspace", office), bob_token);
  const auto report = office / "sub" / "report.docx";
  put_file(report, "d");
  EXPECT_GE(wait_for(*alice_events, "workspaceOfficeWatch.fileAdded", report), 0);
  const long bob_last = fence(bob_token, *bob_events, "bob-last");
  ASSERT_GE(bob_last, 0);
  EXPECT_FALSE(saw_path(*bob_events, report, bob_last)) << "Alice's office event reached Bob";

  post("/api/fs/office-watch/stop", body_with("workspace", office), alice_token);
  const auto later = office / "later.xlsx";
  put_file(later, "x");
  const long alice_last = fence(alice_token, *alice_events, "alice-last");
  ASSERT_GE(alice_last, 0);
  EXPECT_FALSE(saw_path(*alice_events, later, alice_last)) << "Alice's stop left her office watch running";
}

}  // namespace watch_owners_process_test
