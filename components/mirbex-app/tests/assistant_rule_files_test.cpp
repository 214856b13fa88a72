// The extensions' way to an assistant's rule and skill texts: the service's
// operations through the container's dispatcher, and how their errors read.

#include <gtest/gtest.h>

#include <filesystem>

#include "mirbex/assistant/error.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/extension/assistant_rule_dispatcher.hpp"
#include "services/app_services.hpp"
#include "services/assistant_rule_dispatcher.hpp"

using mirbex::assistant::AssistantError;
using mirbex::extension::ExtensionError;

namespace {

// Checks the mapping of assistant errors by table, then runs the dispatcher built by the service
// container against a temporary database and work folder. In the table both the kind and the
// display text count: not_found("x") must read "Extension not found: x", while a conflict becomes
// Internal with its own prefix kept, as in "Internal extension error: Conflict: taken". The second
// test writes before it reads and deletes last, so its steps depend on their order.
TEST(AssistantRuleFiles, AssistantErrorsBecomeExtensionErrors) {
  struct Case {
    AssistantError from;
    ExtensionError::Kind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {AssistantError::not_found("x"), ExtensionError::Kind::ExtensionNotFound, "Extension not found: x"},
      {AssistantError::bad_request("bad id"), ExtensionError::Kind::InvalidRequest,
       "Invalid request: bad id"},
      {AssistantError::forbidden("market"), ExtensionError::Kind::Forbidden, "Forbidden: market"},
      {AssistantError::internal("disk"), ExtensionError::Kind::Internal, "Internal extension error: disk"},
      // Any other variant keeps its own display text inside Internal.
      {AssistantError::conflict("taken"), ExtensionError::Kind::Internal,
       "Internal extension error: Conflict: taken"},
      {AssistantError::package_rejected("archive_invalid"), ExtensionError::Kind::Internal,
       "Internal extension error: Package rejected: archive_invalid"},
  };
  for (const auto& c : cases) {
    const auto error = mirbex::app::to_extension_error(c.from);
    EXPECT_EQ(error.kind(), c.kind) << c.display;
    EXPECT_EQ(error.display(), c.display);
  }
}

// The container's dispatcher reads, writes and deletes through the
// assistant service, with its refusals.
TEST(AssistantRuleFiles, TheContainersDispatcherWritesReadsAndDeletesOwnFiles) {
  mirbex::common::testing::TempDir folder;
  auto db = mirbex::db::init_database_staged(folder.path / "test.db");
  ASSERT_TRUE(db.has_value());
  mirbex::app::AppConfig config;
  config.data_dir = folder.path;
  // Differs from the data folder, so the file check further down shows that rule texts go under
  // the work folder.
  config.work_dir = folder.path / "work";
  // Declared before the services, and so destroyed after them.
  mirbex::common::async::Runtime rt(2);
  auto built = rt.block_on(mirbex::app::AppServices::from_config(config, *db));
  ASSERT_TRUE(built.has_value()) << built.error();
  auto services = *built;
  auto rules = services->assistant_rules();
  ASSERT_NE(rules, nullptr);

  ASSERT_TRUE(rt.block_on(rules->write_rule("helper", std::string("en-US"), "# Helper\n")).has_value());
  ASSERT_TRUE(rt.block_on(rules->write_skill("helper", std::nullopt, "skill text")).has_value());
  EXPECT_EQ(rt.block_on(rules->read_rule("helper", std::string("en-US"))).value(), "# Helper\n");
  // Written with no locale and read with an empty one: both must lead to the same text.
  EXPECT_EQ(rt.block_on(rules->read_skill("helper", std::string())).value(), "skill text");
  EXPECT_TRUE(std::filesystem::exists(config.work_dir / "assistant-rules" / "helper.en-US.md"));

  const auto built_in = rt.block_on(rules->write_rule("word-creator", std::nullopt, "x"));
  ASSERT_FALSE(built_in.has_value());
  EXPECT_EQ(built_in.error().display(), "Invalid request: Cannot write rule for built-in assistant");
  // If the id were joined to the rules folder unchecked, "assistant-rules/../outside.md" would
  // land directly in the work folder, which is where the check below looks.
  const auto climbing = rt.block_on(rules->write_rule("../outside", std::nullopt, "x"));
  ASSERT_FALSE(climbing.has_value());
  EXPECT_EQ(climbing.error().kind(), ExtensionError::Kind::InvalidRequest);
  EXPECT_FALSE(std::filesystem::exists(config.work_dir / "outside.md"));

  // Deleting takes no locale, yet removes the en-US text written above. The result tells whether
  // something was deleted: true the first time, false the second.
  EXPECT_TRUE(rt.block_on(rules->delete_rule("helper")).value());
  EXPECT_FALSE(rt.block_on(rules->delete_rule("helper")).value());
  // A rule that no longer exists reads as an empty text, not as an error.
  EXPECT_EQ(rt.block_on(rules->read_rule("helper", std::string("en-US"))).value(), "");
  // Stopping needs the runtime to run on, so it is finished here while the runtime still exists.
  rt.block_on(services->stop());
}

}  // namespace
