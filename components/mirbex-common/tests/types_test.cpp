/*
 * Checks the exact JSON text of shared record types in both directions, including error messages
 * with their columns, and then the conversation deletion hook. Writing a record straight to text
 * keeps its field order, while going through a Json value sorts the keys, so the two routes are
 * compared with different strings. The hook test runs a coroutine on its own io_context and looks
 * at what the hook recorded.
 */
#include "mirbex/common/types.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/hooks.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/pagination.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::common {
namespace {

TEST(Types, ConfirmationWritesEveryKeyInByteOrder) {
  Confirmation c;
  c.id = "c1";
  c.call_id = "call";
  c.description = "Run it?";
  // Unset optional fields are written as null and the empty list as [], so a reader finds the same
  // keys whatever was filled in.
  EXPECT_EQ(json::to_text(record::write_json(c)),
            R"({"action":null,"call_id":"call","command_type":null,"description":"Run it?","id":"c1",)"
            R"("options":[],"title":null})");
  c.options.push_back({"Yes", Json(true), std::map<std::string, std::string>{{"k", "v"}}});
  c.options.push_back({"No", Json(nullptr), std::nullopt});
  EXPECT_EQ(json::to_text(record::write_json(c)["options"]),
            R"([{"label":"Yes","params":{"k":"v"},"value":true},{"label":"No","params":null,"value":null}])");
}

TEST(Types, ProviderWithModelReading) {
  // The unknown key "extra" is ignored, and the absent optional field is read as empty.
  auto p = record::read_text<ProviderWithModel>(R"({"provider_id":"p","model":"m","extra":1})");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->use_model.has_value());
  EXPECT_EQ(record::write_text(*p), R"({"provider_id":"p","model":"m","use_model":null})");
  // A missing field is noticed only at the closing brace, which is column 19. A duplicate is
  // reported where the second key ends, at column 38.
  EXPECT_EQ(record::read_text<ProviderWithModel>(R"({"provider_id":"p"})").error().message,
            "missing field `model` at line 1 column 19");
  EXPECT_EQ(
      record::read_text<ProviderWithModel>(R"({"provider_id":"p","model":"m","model":"m"})").error().message,
      "duplicate field `model` at line 1 column 38");
  // A record may also be read from an array in field order. That form needs all three elements, so
  // the optional one must be given as null and cannot be left off.
  auto arr = record::read_text<ProviderWithModel>(R"(["p","m",null])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(record::read_text<ProviderWithModel>(R"(["p","m"])").error().message,
            "invalid length 2, expected struct ProviderWithModel with 3 elements at line 1 column 9");
  // A value that is already parsed has no source position, so the message ends without a line and
  // column.
  EXPECT_EQ(record::read_json<ProviderWithModel>(Json("p")).error().message,
            "invalid type: string \"p\", expected struct ProviderWithModel");
}

TEST(Types, PageWritesItemsTotalAndHasMore) {
  PaginatedResult<ProviderWithModel> page;
  page.total = 42;
  EXPECT_EQ(record::write_text(page), R"({"items":[],"total":42,"has_more":false})");
  page.items.push_back({"p", "m", "u"});
  page.has_more = true;
  EXPECT_EQ(record::write_text(page),
            R"({"items":[{"provider_id":"p","model":"m","use_model":"u"}],"total":42,"has_more":true})");
  EXPECT_EQ(json::to_text(record::write_json(page)),
            R"({"has_more":true,"items":[{"model":"m","provider_id":"p","use_model":"u"}],"total":42})");
}

}  // namespace
}  // namespace mirbex::common

namespace mirbex::common {
namespace {

class RecordingHook : public OnConversationDelete {
 public:
  std::vector<std::string> seen;
  boost::asio::awaitable<void> on_conversation_deleted(std::string conversation_id) override {
    seen.push_back("deleted:" + conversation_id);
    co_return;
  }
};

// The hook and the id are taken by value so that they live in the coroutine's frame across each
// suspension. The flag is a bare pointer, so the caller's variable must outlive the run.
boost::asio::awaitable<void> delete_conversation(std::shared_ptr<OnConversationDelete> hook, std::string id,
                                                 bool* done) {
  co_await hook->on_conversation_deleted(id);
  co_await hook->after_conversation_deleted(id);  // the default does nothing and completes
  *done = true;
}

TEST(Hooks, DefaultAfterDeleteCompletesAtOnce) {
  boost::asio::io_context io;
  auto hook = std::make_shared<RecordingHook>();
  bool done = false;
  // Nothing runs before io.run(), and the detached token discards the outcome, so the flag is the
  // only sign that both awaits finished.
  boost::asio::co_spawn(io, delete_conversation(hook, "c1", &done), boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(hook->seen, std::vector<std::string>{"deleted:c1"});
}

}  // namespace
}  // namespace mirbex::common
