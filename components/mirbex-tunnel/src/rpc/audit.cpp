/*
 * Turns the parts of an audit record into fixed words and writes records as debug lines to the
 * log. The same words go into the rows of the audit database, so changing one changes both.
 */
#include "mirbex/tunnel/rpc/audit.hpp"

#include <array>

#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

std::string_view always_scope_word(AlwaysScope scope) {
  // Indexed by the enumerator's value, so the words must keep the order of the enumerators.
  static constexpr std::array<std::string_view, 4> kWords{"exec", "edit", "info", "mcp"};
  return kWords[static_cast<std::size_t>(scope)];
}

std::string_view access_word(Access access) {
  static constexpr std::array<std::string_view, 3> kWords{"read", "write", "none"};
  return kWords[static_cast<std::size_t>(access)];
}

std::string outcome_text(const AuditOutcome& outcome) {
  switch (outcome.kind) {
    case AuditOutcome::Kind::Ok:
      return "ok";
    case AuditOutcome::Kind::Unchanged:
      return "unchanged";
    case AuditOutcome::Kind::Replayed:
      return "replayed";
    case AuditOutcome::Kind::Refused:
      // The code or reason follows the colon, so a reader can split the text there.
      return "refused:" + std::string(as_str(outcome.code));
    case AuditOutcome::Kind::Closed:
      return "closed:" + std::string(outcome.reason);
    case AuditOutcome::Kind::Dropped:
      return "dropped";
    case AuditOutcome::Kind::Committed:
      return "committed";
  }
  return "dropped";
}

void LogAudit::record(const AuditRecord& record) {
  const std::string device = record.device.log();
  const std::string outcome = outcome_text(record.outcome);
  common::log_event(*rpc_logger(), spdlog::level::debug, "remote call",
                    {{"at_ms", record.at_ms},
                     {"device", device},
                     {"method", record.method.value_or("")},
                     {"access", access_word(record.access)},
                     {"outcome", outcome}});
}

}  // namespace mirbex::tunnel::rpc
