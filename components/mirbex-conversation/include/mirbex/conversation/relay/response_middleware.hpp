#pragma once
// What happens to an agent's final reply before it is stored and shown:
// think blocks are removed, and the scheduled-job commands written into the
// reply are found, taken out of the text and carried out through the
// scheduled-job port, one answer per command.
//
// The grammar, matched case-sensitively, left to right, without overlaps:
//   think block    "<think>" or "<thinking>", up to the first "</think>" or
//                  "</thinking>" (either closes either)
//   create block   "[CRON_CREATE]" body "[/CRON_CREATE]"
//   update block   "[CRON_UPDATE:" id "]" body "[/CRON_UPDATE]"
//   list marker    "[CRON_LIST]"
//   delete marker  "[CRON_DELETE:" id "]"
// An id is one or more characters other than "]"; a body ends at the first
// closing marker and is taken without the white space around it. The
// scanners are hand-written and linear in the length of the reply.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/conversation/cron_port.hpp"

namespace mirbex::conversation {

namespace cron_command {
struct Create {
  CronCreateParams params;
  bool operator==(const Create&) const = default;
};
struct Update {
  CronUpdateParams params;
  bool operator==(const Update&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Delete {
  std::string job_id;
  bool operator==(const Delete&) const = default;
};
}  // namespace cron_command

using CronCommand =
    std::variant<cron_command::Create, cron_command::Update, cron_command::List, cron_command::Delete>;
// The debug rendering used in logs: `List`, `Delete("id")`, `Create { name: "..", ... }`.
std::string describe(const CronCommand& command);

struct CronCommandBody {
  std::optional<std::string> name;
  std::optional<std::string> schedule;
  std::optional<std::string> schedule_description;
  std::optional<std::string> message;
  bool operator==(const CronCommandBody&) const = default;
};

struct MiddlewareResult {
  std::string text;  // think blocks and complete commands removed, not trimmed
  std::vector<std::string> system_responses;
};

inline constexpr std::string_view kCronServiceStartingUp =
    "[System: Cron service is still starting up. This is temporary \xE2\x80\x94 retry the same command in a "
    "few "
    "seconds. Do not fall back to another mechanism.]";

// A turn's reply parks at most this many confirmation cards; its further
// create and update commands are refused (the agent is told, the user gets
// one tip for the turn) and never reach the service.
inline constexpr std::size_t kMaxCronCardsPerTurn = 5;

std::string strip_think_tags(std::string_view text);
bool has_cron_commands(std::string_view text);
// All creates, then all updates, then at most one list, then all deletes,
// each in text order; malformed commands are left out.
std::vector<CronCommand> detect_cron_commands(std::string_view text);
// One "key: value" per line; the last line of a key wins.
CronCommandBody parse_cron_command_body(std::string_view body);
std::string strip_cron_commands(std::string_view text);

class MessageMiddleware {
 public:
  explicit MessageMiddleware(std::unique_ptr<ICronService> cron_service = nullptr)
      : cron_service_(std::move(cron_service)) {}

  boost::asio::awaitable<MiddlewareResult> process(std::string text, std::string conversation_id);
  boost::asio::awaitable<std::vector<std::string>> execute_cron_commands(std::vector<CronCommand> commands,
                                                                         std::string conversation_id);

 private:
  std::unique_ptr<ICronService> cron_service_;
};

}  // namespace mirbex::conversation
