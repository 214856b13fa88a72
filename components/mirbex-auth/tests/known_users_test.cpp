// The session check's user lookups: a user found once is answered from
// memory, a write through the repository forgets it, and a lookup that a
// write overtook does not remember what it read.

#include "mirbex/auth/known_users.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <map>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/run_to_end.hpp"

namespace {

using namespace mirbex;
using common::testing::run_to_end;
using db::DbAwaitable;
using db::User;

// Users in a map; counts the lookups by id, and holds them at `gate` while
// `hold` is set.
class MapUsers final : public db::IUserRepository {
 public:
  DbAwaitable<bool> has_users() const override { co_return !users.empty(); }
  DbAwaitable<std::optional<User>> get_system_user() const override { co_return std::nullopt; }
  DbAwaitable<std::optional<User>> get_primary_webui_user() const override { co_return std::nullopt; }
  DbAwaitable<void> set_system_user_credentials(std::string, std::string) const override {
    co_return std::expected<void, db::DbError>{};
  }
  DbAwaitable<User> create_user(std::string username, std::string) const override {
    User user;
    user.id = "user_" + username;
    user.username = username;
    users[user.id] = user;
    co_return user;
  }
  DbAwaitable<std::optional<User>> find_by_username(std::string) const override { co_return std::nullopt; }
  DbAwaitable<std::optional<User>> find_by_id(std::string id) const override {
    ++lookups;
    if (hold) co_await gate.wait();
    auto it = users.find(id);
    if (it == users.end()) co_return std::optional<User>();
    co_return std::optional<User>(it->second);
  }
  DbAwaitable<std::vector<User>> list_users() const override { co_return std::vector<User>{}; }
  DbAwaitable<std::int64_t> count_users() const override {
    co_return static_cast<std::int64_t>(users.size());
  }
  DbAwaitable<void> update_password(std::string id, std::string hash) const override {
    users[id].password_hash = hash;
    co_return std::expected<void, db::DbError>{};
  }
  DbAwaitable<void> update_username(std::string id, std::string username) const override {
    users[id].username = username;
    co_return std::expected<void, db::DbError>{};
  }
  DbAwaitable<void> update_last_login(std::string id) const override {
    users[id].last_login = 1;
    co_return std::expected<void, db::DbError>{};
  }
  DbAwaitable<void> update_jwt_secret(std::string id, std::string secret) const override {
    users[id].jwt_secret = secret;
    co_return std::expected<void, db::DbError>{};
  }

  mutable std::map<std::string, User> users;
  mutable int lookups = 0;
  bool hold = false;
  mutable common::async::Event gate;
};

// The username KnownUsers answers for `id` (nothing: no such user).
std::optional<std::string> name_of(const auth::KnownUsers& known, const std::string& id) {
  auto found = run_to_end(known.find_by_id(id));
  if (!found || !*found) return std::nullopt;
  return (*found)->username;
}

TEST(KnownUsers, AFoundUserIsAnsweredFromMemoryUntilAWriteThroughItForgetsIt) {
  auto inner = std::make_shared<MapUsers>();
  auth::KnownUsers known(inner);
  const auto carol = run_to_end(known.create_user("carol", "h")).value();

  EXPECT_EQ(name_of(known, carol.id), "carol");
  EXPECT_EQ(name_of(known, carol.id), "carol");
  EXPECT_EQ(inner->lookups, 1);

  // Each write forgets the user it wrote; the next lookup reads it again.
  const std::function<void()> writes[] = {
      [&] { ASSERT_TRUE(run_to_end(known.update_username(carol.id, "carla"))); },
      [&] { ASSERT_TRUE(run_to_end(known.update_password(carol.id, "h2"))); },
      [&] { ASSERT_TRUE(run_to_end(known.update_last_login(carol.id))); },
      [&] { ASSERT_TRUE(run_to_end(known.update_jwt_secret(carol.id, "s"))); },
  };
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    SCOPED_TRACE(i);
    const int before = inner->lookups;
    writes[i]();
    auto found = run_to_end(known.find_by_id(carol.id));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, inner->users[carol.id]);
    EXPECT_EQ(inner->lookups, before + 1);
  }
  EXPECT_EQ(name_of(known, carol.id), "carla");
}

TEST(KnownUsers, AnUnknownIdIsReadEveryTime) {
  auto inner = std::make_shared<MapUsers>();
  auth::KnownUsers known(inner);
  EXPECT_EQ(name_of(known, "user_gone"), std::nullopt);
  EXPECT_EQ(name_of(known, "user_gone"), std::nullopt);
  EXPECT_EQ(inner->lookups, 2);
  EXPECT_EQ(known.remembered(), 0u);
}

// A rename that lands while a lookup is on its way: the lookup answers what
// it read, and the next one reads the row again.
TEST(KnownUsers, ALookupOvertakenByAWriteIsNotRemembered) {
  auto inner = std::make_shared<MapUsers>();
  auth::KnownUsers known(inner);
  const auto carol = run_to_end(known.create_user("carol", "h")).value();
  inner->hold = true;
  boost::asio::io_context io;
  auto lookup = boost::asio::co_spawn(io, known.find_by_id(carol.id), boost::asio::use_future);
  while (inner->lookups == 0) io.run_one();
  auto rename = boost::asio::co_spawn(io, known.update_username(carol.id, "carla"), boost::asio::use_future);
  inner->gate.set();
  io.run();
  ASSERT_TRUE(rename.get());
  auto first = lookup.get();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(known.remembered(), 0u);
  inner->hold = false;
  EXPECT_EQ(name_of(known, carol.id), "carla");
  EXPECT_EQ(inner->lookups, 2);
}

}  // namespace
