// The container's conversation service instances: each is configured with
// what its callers need, and all stand on the one runtime state.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/db/startup.hpp"
#include "router/state.hpp"
#include "services/app_services.hpp"

namespace {

using mirbex::app::AppServices;
using mirbex::conversation::ConversationService;

// Builds the service container over a fresh database and compares its main, channel and cron
// conversation services with a table of what each should hold. The same check runs twice, before
// and after build_module_states, because that step gives the already built instances their cron
// service and adds a second delete hook where there was one. Afterwards the test compares handles
// between instances to tell shared repositories from separate ones. The module states are stopped
// before the container itself.
TEST(ConversationServices, EachInstanceHasTheCollaboratorsItsCallersUse) {
  mirbex::common::testing::TempDir dir{"mirbex-conversation-services"};
  auto db = mirbex::db::init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  mirbex::app::AppConfig config;
  config.data_dir = dir.path;
  // Locals are destroyed in reverse order, so the container and this runtime go before the
  // database handle and the folder it lies in.
  mirbex::common::async::Runtime rt(2);
  auto built = rt.block_on(AppServices::from_config(config, *db));
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto services = *built;

  const std::shared_ptr<ConversationService> main = services->conversation_service();
  const std::shared_ptr<ConversationService> channel = services->channel_conversation_service();
  const std::shared_ptr<ConversationService> cron = services->cron_conversation_service();
  ASSERT_TRUE(main);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(cron);
  // Needed for the dispatcher comparison in check: if this were null, a missing dispatcher would
  // equal it and pass.
  ASSERT_TRUE(services->assistant_rules());
  // The hooks are compared by address as OnConversationDelete pointers. The cast yields the
  // address of that base, which can differ from the address of the whole object.
  const auto* task_hook = static_cast<mirbex::common::OnConversationDelete*>(services->task_manager().get());
  const auto* cron_hook = static_cast<mirbex::common::OnConversationDelete*>(services->cron_service().get());
  // The cast of a null pointer is null too, so this shows that the cron service exists even before
  // the instances are given it.
  ASSERT_NE(cron_hook, nullptr);

  struct Case {
    const char* name;
    std::shared_ptr<ConversationService> service;
    bool assistants;         // assistant snapshots, preferences and rule texts
    bool task_manager_hook;  // deleting stops the conversation's agent task, then deletes its scheduled jobs
  };
  // Channel is the one row without assistants, and cron the one without hooks: its list stays
  // empty in both passes.
  const std::vector<Case> cases = {
      {"main", main, true, true},
      {"channel", channel, false, true},
      {"cron", cron, true, false},
  };
  // The scheduled jobs come later, with the modules: until then no instance
  // has their port, and deleting does not reach them.
  const auto check = [&](bool modules_built) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (modules_built ? " after the modules" : " before the modules"));
      const ConversationService& s = *c.service;
      EXPECT_EQ(s.runtime_state(), services->runtime_state());
      EXPECT_EQ(s.task_manager(), services->task_manager());
      EXPECT_EQ(s.conversation_repo(), services->conversation_repo());
      EXPECT_EQ(s.broadcaster(), services->event_bus());
      EXPECT_EQ(s.work_dir(), mirbex::common::text::utf8_lossy(services->work_dir().string()));
      EXPECT_TRUE(s.skill_resolver());
      EXPECT_TRUE(s.agent_metadata_repo());
      EXPECT_TRUE(s.acp_session_repo());
      EXPECT_TRUE(s.mcp_server_repo());
      EXPECT_TRUE(s.market_install_repo());
      // Compared with the flag rather than just tested, so a repository present on channel fails
      // as much as one missing on main or cron.
      EXPECT_EQ(s.assistant_definition_repo() != nullptr, c.assistants);
      EXPECT_EQ(s.assistant_state_repo() != nullptr, c.assistants);
      EXPECT_EQ(s.assistant_preference_repo() != nullptr, c.assistants);
      EXPECT_EQ(s.assistant_dispatcher(), c.assistants ? services->assistant_rules() : nullptr);
      EXPECT_EQ(s.current_cron_service() != nullptr, modules_built);
      const auto hooks = s.delete_hooks();
      if (c.task_manager_hook) {
        // The order counts as well: the agent task is hook 0 and the scheduled jobs hook 1. The
        // assertion leaves the lambda on a wrong size, before either index is used.
        ASSERT_EQ(hooks.size(), modules_built ? 2U : 1U);
        EXPECT_EQ(hooks[0].get(), task_hook);
        if (modules_built) {
          EXPECT_EQ(hooks[1].get(), cron_hook);
        }
      } else {
        EXPECT_TRUE(hooks.empty());
      }
    }
  };
  check(false);
  auto modules = rt.block_on(mirbex::app::build_module_states(*services));
  ASSERT_TRUE(modules.has_value()) << modules.error().to_string();
  // Looks at the same three instances again, not at newly fetched ones, so the modules must have
  // changed them in place.
  check(true);
  EXPECT_EQ(channel->current_cron_service(), main->current_cron_service());
  EXPECT_EQ(cron->current_cron_service(), main->current_cron_service());
  rt.block_on(modules->states.stops->stop_all(rt.executor(), mirbex::app::StopCause::Graceful));

  // The optional repositories are shared; each instance has catalogue and
  // session handles of its own over the one database.
  EXPECT_EQ(main->mcp_server_repo(), channel->mcp_server_repo());
  EXPECT_EQ(main->mcp_server_repo(), cron->mcp_server_repo());
  EXPECT_EQ(main->market_install_repo(), cron->market_install_repo());
  EXPECT_EQ(main->assistant_definition_repo(), cron->assistant_definition_repo());
  EXPECT_EQ(main->skill_resolver(), channel->skill_resolver());
  EXPECT_NE(main->agent_metadata_repo(), channel->agent_metadata_repo());
  EXPECT_NE(channel->acp_session_repo(), cron->acp_session_repo());

  rt.block_on(services->stop());
}

}  // namespace
