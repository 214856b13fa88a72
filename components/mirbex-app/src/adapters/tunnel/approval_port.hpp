#pragma once
// The approvals paired phones see and answer: the pending tool approvals of
// the conversation service's registry and the scheduled-job confirmation
// cards, of the conversations phones may see.
//
//   ApprovalDeps deps;
//   deps.conversations = services.conversation_service();
//   deps.cron = services.cron_service();
//   deps.user_id = user_id;           // the user the adapters act for
//   deps.home_dir = home_folder();    // working folders shown relative to it
//   deps.told = told;                 // the adapters' told set
//   auto approvals = std::make_shared<TunnelApprovals>(std::move(deps));
//
// Nothing is kept between calls: every call reads the registry, the cards
// and the rows afresh, so a decision always meets the approval as it stands.
// A tool approval is decided only while it is still the request the phone
// was shown; a phone that answers again gets its first answer again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/conversation/approvals.hpp"
#include "mirbex/cron/card_view.hpp"
#include "mirbex/tunnel/remote/ports.hpp"
#include "adapters/tunnel/visibility.hpp"

namespace mirbex::conversation {
class ConversationService;
}
namespace mirbex::cron {
class CronService;
}

namespace mirbex::app::tunnel_adapters {

namespace remote = mirbex::tunnel::remote;

// How many approvals one listing gives at most.
inline constexpr std::size_t kApprovalListLimit = 50;

struct ApprovalDeps {
  std::shared_ptr<conversation::ConversationService> conversations;
  std::shared_ptr<cron::CronService> cron;
  std::string user_id;
  std::optional<std::filesystem::path> home_dir;
  std::shared_ptr<visibility::ToldSet> told = std::make_shared<visibility::ToldSet>();
};

namespace approvals {

// Whether `approval_id` names a confirmation card of `session_id`: the
// session id directly followed by ":cron_confirm:" (nothing is required
// after it).
bool is_card(std::string_view session_id, std::string_view approval_id);

// The always category a decision on `approval` would use (none for allow and
// deny), or why a phone may not give it: an undecidable approval cannot be
// allowed ("expired" for a stale card, else not allowed), a missing option
// cannot be chosen.
remote::PortResult<std::optional<remote::AlwaysScope>> may_decide(const remote::Approval& approval,
                                                                  remote::Decision decision);

}  // namespace approvals

class TunnelApprovals final : public remote::ApprovalPort {
 public:
  explicit TunnelApprovals(ApprovalDeps deps) : deps_(std::move(deps)) {}

  // At most kApprovalListLimit approvals in listing order, and whether there
  // were more.
  remote::PortTask<remote::ApprovalList> list(std::optional<std::string> session_id) override;
  remote::PortTask<remote::CanDecide> can_decide(std::string session_id, std::string approval_id,
                                                 remote::Decision decision,
                                                 mirbex::tunnel::rpc::Commit commit) override;
  remote::PortTask<remote::Decided> decide(std::string session_id, std::string approval_id,
                                           remote::Decision decision,
                                           mirbex::tunnel::rpc::Commit commit) override;
  remote::PortTask<std::optional<std::string>> newest_pending() override;
  remote::PortTask<std::vector<remote::PendingAppearance>> pending_appearances() override;

  // Every pending approval of the session, or of every session phones may
  // see, unsorted: tool approvals first, then cards.
  remote::PortTask<std::vector<remote::Approval>> pending_of(std::optional<std::string> session_id) const;

  // The same approvals before their views are built: what they are listed
  // by, with the tool or card each one shows. Views are built only for what
  // a listing returns (a pending command may carry a megabyte of input).
  struct PendingEntry {
    std::int64_t created_at = 0;
    std::string session_id;
    std::string id;
    std::size_t tool = kNone;  // index into `tools`, or kNone for a card
    std::size_t card = kNone;  // index into `cards`
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  };
  struct Pending {
    std::vector<conversation::PendingTool> tools;
    std::vector<cron::card_view::CronCardView> cards;
    std::vector<PendingEntry> entries;  // tools first, then cards
  };
  remote::PortTask<Pending> pending_entries(std::optional<std::string> session_id) const;

  // What a decision of `device` (its id text) would meet.
  struct Repeated {
    remote::DecideOutcome outcome;
  };
  struct Card {};
  struct Tool {
    conversation::PendingTool tool;
    std::optional<remote::AlwaysScope> scope;
  };
  using Decidable = std::variant<Repeated, Card, Tool>;
  remote::PortTask<Decidable> find_decidable(std::string session_id, std::string approval_id,
                                             remote::Decision decision, std::string device) const;

 private:
  remote::Approval view_of(const Pending& pending, const PendingEntry& entry) const;
  remote::PortTask<remote::Decided> decide_as(std::string session_id, std::string approval_id,
                                              remote::Decision decision, std::string device) const;

  ApprovalDeps deps_;
};

}  // namespace mirbex::app::tunnel_adapters
