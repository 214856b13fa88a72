// The catalogue forwarder: which stream events become partial handshake
// updates, with their keys in snake case, and the task's end with its
// stream.

#include "mirbex/ai_agent/manager/acp/catalog_forwarder.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/testing/run_to_end.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::manager::acp;
namespace ev = protocol::events;
using api_types::agent_discovery::AgentHandshake;
using ev::AgentStreamEventType;

// Checks the mapping from one event to a handshake update by itself, then the coroutine that
// applies it to a live subscription. The table test passes single events to
// catalog_partial_from_event and compares the returned optional handshake. The task test fills an
// EventBroadcast, drops it and runs CatalogForwarder::run to its end. What the task sent is then
// read from Recorded, which stores partials with their agent id in call order.
struct Recorded final : AcpCatalogPort {
  std::vector<std::pair<std::string, AgentHandshake>> partials;
  void send_partial(const std::string& agent_id, AgentHandshake update) override {
    partials.emplace_back(agent_id, std::move(update));
  }
  void send_auth_state(const std::string&, bool) override {}
};

TEST(CatalogPartial, AnnouncementsBecomeOneMemberInSnakeCase) {
  // A list of pairs that start with a string becomes an object; the extra braces around the model
  // entry make availableModels an array holding one object.
  const Json models = {{"currentModelId", "m1"}, {"availableModels", {{{"modelId", "m1"}}}}};
  const Json modes = {{"currentModeId", "ask"}, {"availableModes", Json::array()}};
  const Json options = Json::array({{{"id", "model"}, {"currentValue", "m1"}}});
  const Json command = {{"name", "plan"}, {"inputHint", "what"}};
  struct Case {
    const char* name;
    ev::AgentStreamEvent event;
    std::optional<AgentHandshake> expected;
  };
  // Builds the expected handshake with one member set through a pointer to member and the others
  // left at their defaults.
  auto with = [](auto member, Json value) {
    AgentHandshake h;
    h.*member = std::move(value);
    return std::optional<AgentHandshake>(std::move(h));
  };
  // Renaming reaches keys at every depth used here, such as modelId inside availableModels, while
  // values such as "m1" stay as they are. Events outside the catalogue must give nullopt, not an
  // empty handshake.
  const std::vector<Case> cases = {
      {"models", ev::AgentStreamEvent::make<AgentStreamEventType::AcpModelInfo>(models),
       with(&AgentHandshake::available_models,
            {{"current_model_id", "m1"}, {"available_models", {{{"model_id", "m1"}}}}})},
      {"modes", ev::AgentStreamEvent::make<AgentStreamEventType::AcpModeInfo>(modes),
       with(&AgentHandshake::available_modes, {{"current_mode_id", "ask"}, {"available_modes", Json::array()}})},
      {"config options", ev::AgentStreamEvent::make<AgentStreamEventType::AcpConfigOption>(options),
       with(&AgentHandshake::config_options, Json::array({{{"id", "model"}, {"current_value", "m1"}}}))},
      {"commands",
       ev::AgentStreamEvent::make<AgentStreamEventType::AvailableCommands>(
           ev::AvailableCommandsEventData{{command}}),
       with(&AgentHandshake::available_commands, Json::array({{{"name", "plan"}, {"input_hint", "what"}}}))},
      {"session info says nothing of the catalogue",
       ev::AgentStreamEvent::make<AgentStreamEventType::AcpSessionInfo>(Json::object()), std::nullopt},
      {"text says nothing of the catalogue",
       ev::AgentStreamEvent::make<AgentStreamEventType::Content>(ev::TextEventData{"hi"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_partial_from_event(c.event), c.expected) << c.name;
}

// Updates go out in stream order; events lost to a lagging subscription are
// skipped; the task ends once every sender of the stream is gone.
TEST(CatalogForwarderTask, ForwardsInOrderSkipsLostEventsAndEndsWithTheStream) {
  auto catalog = std::make_shared<Recorded>();
  common::testing::run_to_end([&]() -> boost::asio::awaitable<void> {
    // Held in an optional so that the only sender can be destroyed before the task starts. With
    // room for 2 events, the third send below pushes out "a".
    std::optional<EventBroadcast> stream(std::in_place, 2);
    auto receiver = stream->subscribe();
    // Three announcements before the task reads: the oldest is overwritten.
    for (const char* mode : {"a", "b", "c"})
      stream->send(ev::AgentStreamEvent::make<AgentStreamEventType::AcpModeInfo>(Json{{"currentModeId", mode}}));
    // Without this the task would wait for more events after "c" and never return. The two events
    // still buffered stay readable after the sender is gone.
    stream.reset();
    co_await CatalogForwarder::run("agent-1", std::move(receiver), catalog);
  }());
  // Stops the test here on a wrong count, since the lines below index both elements.
  ASSERT_EQ(catalog->partials.size(), 2u);
  EXPECT_EQ(catalog->partials[0].first, "agent-1");
  EXPECT_EQ(catalog->partials[0].second.available_modes, (Json{{"current_mode_id", "b"}}));
  EXPECT_EQ(catalog->partials[1].second.available_modes, (Json{{"current_mode_id", "c"}}));
}

}  // namespace
