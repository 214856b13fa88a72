// Service failures as port failures, and the unasked-start check.

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/db/error.hpp"
#include "adapters/tunnel/engine_config.hpp"
#include "adapters/tunnel/errors.hpp"

namespace mirbex::app::tunnel_adapters::errors {
namespace {

using conversation::ConversationError;
using mirbex::tunnel::remote::PortError;

// Checks how failures from the conversation, scheduler and catalog services are turned into the
// PortError a phone is given, and what is logged on the way. Each mapping call returns the port
// code and writes one debug line naming the call and, for conversation and scheduler failures, the
// kind of error. The tests therefore compare the returned code and the captured lines together. A
// last test covers the check on which mode may run unasked.
constexpr const char* kLogger = "mirbex_app::router::tunnel";

// One row of the table: logged is the label expected after error= in the log line, not the text
// carried by the error. For not_found("c") that label is NotFound, and the "c" must not show up.
struct ConversationCase {
  ConversationError error;
  std::string_view logged;
  PortError port;
};

// Several kinds share a code on purpose of the mapping: archived and forbidden answer NotFound
// just as a missing conversation does, so the phone cannot tell them apart, while the log label
// still can. Wrapped database errors split by their own kind: not_found gives NotFoundReason and
// NotFound, query gives other and Internal.
TEST(TunnelErrors, ConversationFailuresByKind) {
  const ConversationCase cases[] = {
      {ConversationError::not_found("c"), "NotFound", PortError::NotFound},
      {ConversationError::message_not_found("m"), "MessageNotFound", PortError::NotFound},
      {ConversationError::artifact_not_found("a"), "ArtifactNotFound", PortError::NotFound},
      {ConversationError::active_agent_not_found("c"), "ActiveAgentNotFound", PortError::Unavailable},
      {ConversationError::archived("c", "old"), "Archived", PortError::NotFound},
      {ConversationError::bad_request("blank"), "BadRequest", PortError::Internal},
      {ConversationError::busy("turn"), "Busy", PortError::Internal},
      {ConversationError::forbidden("other user"), "Forbidden", PortError::NotFound},
      {ConversationError(db::DbError::not_found("row")), "NotFoundReason", PortError::NotFound},
      {ConversationError::unauthorized("x"), "other", PortError::Internal},
      {ConversationError::rate_limited(), "other", PortError::Internal},
      {ConversationError::bad_gateway("x"), "other", PortError::Internal},
      {ConversationError::timeout("x"), "other", PortError::Internal},
      {ConversationError::unprocessable("x"), "other", PortError::Internal},
      {ConversationError::internal("x"), "other", PortError::Internal},
      {ConversationError(db::DbError::query("locked")), "other", PortError::Internal},
      {ConversationError::workspace_path_unavailable("/w"), "other", PortError::Internal},
      {ConversationError::workspace_path_runtime_unavailable("/w"), "other", PortError::Internal},
      {ConversationError::acp(ai_agent::protocol::AcpError::auth_required()), "other", PortError::Internal},
      {ConversationError::assistant_revoked("a"), "AssistantRevoked", PortError::NotAllowed},
      {ConversationError::assistant_removed("a", "c"), "AssistantRemoved", PortError::NotAllowed},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, opened at debug level because the expected lines are debug
    // ones; a capture shared by the loop would carry lines over from earlier rows.
    common::testing::LogCapture log(kLogger, spdlog::level::debug);
    EXPECT_EQ(conversation_error("remote_get", c.error), c.port) << c.logged;
    // Comparing the whole vector also proves that exactly one line was written.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{fmt::format(
                  "debug a conversation call for a device failed what=remote_get error={}", c.logged)});
  }
}

TEST(TunnelErrors, SchedulerFailuresByKind) {
  // Holds the full line rather than a label, because the wording before what= changes too when the
  // failure came from a conversation.
  struct Case {
    cron::CronError error;
    std::string line;
    PortError port;
  };
  // Kinds logged as other end as Unavailable here, whereas in the conversation table they end as
  // Internal.
  const Case cases[] = {
      {cron::CronError(cron::CronError::Kind::ConfirmationNotPending, "card"),
       "debug a scheduler call for a device failed what=resolve_confirmation error=ConfirmationNotPending",
       PortError::AlreadyHandled},
      {cron::CronError::confirmation_expired(5),
       "debug a scheduler call for a device failed what=resolve_confirmation error=ConfirmationExpired",
       PortError::Expired},
      {cron::CronError(db::DbError::query("disk")),
       "debug a scheduler call for a device failed what=resolve_confirmation error=Database",
       PortError::Internal},
      {cron::CronError::invalid_schedule("every never"),
       "debug a scheduler call for a device failed what=resolve_confirmation error=other",
       PortError::Unavailable},
      {cron::CronError::job_not_found("j"),
       "debug a scheduler call for a device failed what=resolve_confirmation error=other",
       PortError::Unavailable},
      // A wrapped conversation failure is told as the conversation's alone.
      {cron::CronError(ConversationError::not_found("c")),
       "debug a conversation call for a device failed what=resolve_confirmation error=NotFound",
       PortError::NotFound},
      {cron::CronError(ConversationError::archived("c", "")),
       "debug a conversation call for a device failed what=resolve_confirmation error=Archived",
       PortError::NotFound},
  };
  for (const auto& c : cases) {
    common::testing::LogCapture log(kLogger, spdlog::level::debug);
    EXPECT_EQ(cron_error("resolve_confirmation", c.error), c.port) << c.line;
    // For a wrapped conversation failure this rules out a second, scheduler line beside the
    // conversation one.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST(TunnelErrors, CatalogReadsAreInternal) {
  common::testing::LogCapture log(kLogger, spdlog::level::debug);
  // Takes no error object, just the name of what was read, so the line has no error= part.
  EXPECT_EQ(catalog_error("model choices"), PortError::Internal);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"debug a catalog read for a device failed what=model choices"});
}

// The match is exact: other case, a leading space or an empty mode all answer false.
TEST(TunnelEngineConfig, OnlyYoloRunsUnaskedUnderTheDefaultTools) {
  const std::pair<std::string_view, bool> cases[] = {
      {"yolo", true},     {"YOLO", false},      {"Yolo", false}, {" yolo", false},
      {"default", false}, {"auto_edit", false}, {"", false},     {"plan", false},
  };
  for (const auto& [mode, want] : cases)
    EXPECT_EQ(engine_config::runs_unasked_from_start(mode), want) << mode;
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters::errors
