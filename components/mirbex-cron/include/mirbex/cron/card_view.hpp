#pragma once
// The pending cards as a paired device shows them: what the job will do,
// its first run times, whether the card has gone stale and whether the job
// would run without asking. Built by CronService::pending_cards, read-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/cron/confirmation.hpp"
#include "mirbex/cron/types.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::cron::card_view {

// At most this many first run times per card.
inline constexpr std::size_t kFirstRunCount = 3;

struct CronCardView {
  std::string artifact_id;
  std::string conversation_id;
  std::int64_t created_at = 0;
  ConfirmationAction action = ConfirmationAction::Create;
  std::optional<std::string> job_id;        // update cards
  std::string name;                         // the name the job will have
  std::optional<std::string> current_name;  // update cards: the job's name now, empty when it is gone
  std::string schedule;
  std::string schedule_description;
  std::string message;
  std::string schedule_kind;
  std::optional<std::int64_t> next_run_at;
  std::vector<std::int64_t> first_runs;
  std::optional<std::string> permission_mode;
  bool runs_unattended = false;
  bool expired = false;  // a one-off time more than the grace in the past
  bool schedule_invalid = false;
  bool operator==(const CronCardView&) const = default;
};

// The request a card still waits on: none for an unreadable payload or a
// create card whose approval already made its job.
std::optional<ConfirmationPayload> request_of(const db::ConversationArtifactRow& card);

// `first` and the times after it, `count` at most, each strictly later than
// the one before.
std::vector<std::int64_t> first_runs(const CronSchedule& schedule, std::int64_t first, std::size_t count);

}  // namespace mirbex::cron::card_view
