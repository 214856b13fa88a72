#pragma once
// Confirmation cards: an agent's create or update command parked in its
// conversation until the user approves or rejects it. This header holds the
// card's stored payload, the checks every agent command passes, the facts a
// card shows about its schedule, the decision record and the answer handed
// back to the agent. Plain functions without state; parking, deciding and
// listing cards are CronService operations (service.hpp).
//
// A card is a conversation artifact of kind "cron_trigger" whose id is the
// conversation id, ":cron_confirm:" and a new id. Its status is "pending"
// (waiting), "saved" (approved, or claimed by an approval still running) or
// "dismissed" (rejected), and it only ever moves by one compare-and-set
// write from an expected status, so a card is decided at most once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/record.hpp"
#include "mirbex/conversation/cron_port.hpp"
#include "mirbex/conversation/events.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/cron/types.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::cron {

// The parked command: "create" or "update".
enum class ConfirmationAction : std::uint8_t { Create, Update };
// Who decided a card, as the card records it.
enum class DecidedByKind : std::uint8_t { Desktop, Device };

}  // namespace mirbex::cron

namespace mirbex::common::record {
template <>
struct EnumInfo<cron::ConfirmationAction> {
  using E = cron::ConfirmationAction;
  static constexpr std::string_view name = "ConfirmationAction";
  static constexpr EnumName<E> names[] = {{"create", E::Create, false, "Create"},
                                          {"update", E::Update, false, "Update"}};
};
template <>
struct EnumInfo<cron::DecidedByKind> {
  using E = cron::DecidedByKind;
  static constexpr std::string_view name = "DecidedByKind";
  static constexpr EnumName<E> names[] = {{"desktop", E::Desktop}, {"device", E::Device}};
};
}  // namespace mirbex::common::record

namespace mirbex::cron {

// {"by": "desktop"} or {"by": "device", "device": the shown device id}.
struct DecidedByTag {
  DecidedByKind by = DecidedByKind::Desktop;
  std::optional<std::string> device;

  // None for the system.
  static std::optional<DecidedByTag> of(const conversation::DecidedBy& decider);
  bool operator==(const DecidedByTag&) const = default;
};
MIRBEX_RECORD_DECL(DecidedByTag);

// The stored payload of a card, written in this order. "confirmation" and
// "cron_job_id" are also read by SQL (the start-up repair) and by the
// conversation's artifact route, which refuses to change a card.
struct ConfirmationPayload {
  ConfirmationAction confirmation = ConfirmationAction::Create;
  // Update: the job changed, from parking on. Create: the job the approval
  // made, once it made it.
  std::optional<std::string> cron_job_id;
  std::string name;
  std::string schedule;  // as the agent wrote it
  std::string schedule_description;
  std::string message;
  std::optional<std::string> permission_mode;  // the mode the approval applies
  std::string schedule_kind;                   // "once", "every", "manual", "cron"
  std::optional<std::int64_t> next_run_at;
  bool runs_unattended = false;
  std::optional<DecidedByTag> decided_by;

  bool operator==(const ConfirmationPayload&) const = default;
};
MIRBEX_RECORD_DECL(ConfirmationPayload);

// A missing required member, a member given twice, a wrong type or an
// unknown action: none.
std::optional<ConfirmationPayload> read_confirmation_payload(std::string_view text);
std::string write_confirmation_payload(const ConfirmationPayload& payload);

// The limits of an agent command's fields, in characters.
inline constexpr std::size_t kMaxJobNameChars = 120;
inline constexpr std::size_t kMaxScheduleDescriptionChars = 200;
inline constexpr std::size_t kMaxMessageChars = 4000;
// A one-off card this long past its time can no longer be approved.
inline constexpr std::int64_t kConfirmationGraceMs = 300'000;

// Lengths first, then single lines, then invisible characters; the first
// failure only, as InvalidRequest.
std::expected<void, CronError> check_fields(std::string_view name, std::string_view schedule,
                                            std::string_view schedule_description, std::string_view message);
// Refuses controls (but tab, line feed, carriage return) and the invisible
// and format characters an agent could hide text with; keeps the zero-width
// joiners and variation selectors that emoji sequences need.
std::expected<void, CronError> check_visible(std::string_view field, std::string_view value);
bool is_refused_invisible(char32_t c);

struct ScheduleFacts {
  std::string kind;  // "once", "every", "manual", "cron"
  std::optional<std::int64_t> next_run_at;
  bool runs_unattended = false;
  bool operator==(const ScheduleFacts&) const = default;
};
ScheduleFacts schedule_facts(const CronSchedule& schedule, const std::optional<std::string>& permission_mode,
                             std::int64_t now_ms);
ScheduleFacts schedule_facts(const CronSchedule& schedule, const std::optional<std::string>& permission_mode);

// A device decider keeps its id's first 8 characters; the others unchanged.
conversation::DecidedBy as_shown(conversation::DecidedBy decider);

conversation::CronCommandResult command_result(std::expected<std::string, CronError> outcome);

// The card's one-off time when it passed more than the grace before `now`.
std::optional<std::int64_t> expired_once_time(std::string_view schedule, std::int64_t now_ms);

}  // namespace mirbex::cron
