#pragma once
// The whole conversation route group (conversation_routes) on a loopback
// server behind the authentication layer in local mode, as the route tree
// mounts it, over a real SQLite file; helpers that store conversations and
// messages as the stream writers would and read replies back.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conversation_fixture.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/http/layers.hpp"

namespace conversation_testing {

class ConversationRoutesTest : public ConversationTest {
 protected:
  static constexpr const char* kUser = "system_default_user";

  void SetUp() override {
    ConversationTest::SetUp();
    if (HasFatalFailure()) return;
    serve(mirbex::conversation::conversation_routes);
  }

  // Stores one message row.
  void store_message(const std::string& id, const std::string& conversation_id, const std::string& type,
                     const std::string& content, std::int64_t created_at) {
    mirbex::db::MessageRow row;
    row.id = id;
    row.conversation_id = conversation_id;
    row.msg_id = "msg-" + id;
    row.type = type;
    row.content = content;
    row.position = mirbex::common::MessagePosition::Left;
    row.status = mirbex::common::MessageStatus::Finish;
    row.created_at = created_at;
    auto done = run(service->conversation_repo()->insert_message(std::move(row)));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  // Stores `count` text messages "<prefix>0000", ... one millisecond apart.
  void store_text_messages(const std::string& conversation_id, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%04d", i);
      store_message(prefix + id, conversation_id, "text",
                    R"({"content":"hello )" + std::to_string(i) + R"("})", 1000 + i);
    }
  }

  std::int64_t count_conversations() {
    auto n = db.value().query_scalar<std::int64_t>("SELECT COUNT(*) FROM conversations");
    EXPECT_TRUE(n) << n.error().to_string();
    return n ? n->value_or(-1) : -1;
  }

  // A GET whose reply must be 200; its "data".
  Json data_of(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    const auto reply = request("GET", target, {}, std::move(headers));
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return body_of(reply)["data"];
  }

  // The "id" (or `key`) of every item of a page, in order.
  static std::vector<std::string> ids_of(const Json& page, const std::string& key = "id") {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item.value(key, std::string()));
    return out;
  }
};

}  // namespace conversation_testing
