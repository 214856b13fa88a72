#pragma once
// The ports through which the remote methods reach the rest of the server.
// The application implements them over its conversation, assistant,
// scheduled-job and provider services and chooses the PortError kind of each
// of its own failures; every method turns a PortError into an answer of its
// own, so none escapes as a transport error.
//
// Every operation is asynchronous and may run concurrently for many calls
// and devices; no lock of the tunnel is held while one runs. The call's
// Commit is lent to the writing operations so that the application can
// settle the call's idempotency record inside its own database write.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/remote/always_grants.hpp"
#include "mirbex/tunnel/remote/model.hpp"

namespace mirbex::tunnel::rpc {
class Commit;
}  // namespace mirbex::tunnel::rpc

namespace mirbex::tunnel::remote {

namespace catalog {
// The catalog entries a phone may choose from (built by the catalog records).
struct Model;
struct Assistant;
}  // namespace catalog

// The failure of any port operation.
enum class PortError : std::uint8_t {
  NotFound = 0,
  BusyRetry = 1,  // busy, with a retry time
  Busy = 2,
  NotAllowed = 3,
  AlreadyHandled = 4,
  Expired = 5,
  Unavailable = 6,
  BadRequest = 7,
  Internal = 8,
};

template <class T>
using PortResult = std::expected<T, PortError>;
template <class T>
using PortTask = boost::asio::awaitable<PortResult<T>>;

struct Done {};

// A pending step that the writing methods run inside their commit section;
// it may itself end in a port failure.
using CommitStep = boost::asio::awaitable<PortResult<Done>>;

// The decision a phone gives an approval.
enum class Decision : std::uint8_t { Allow = 0, Deny = 1, AllowAlways = 2, DenyAlways = 3 };

// A (session id, turn id) pair.
struct TurnRef {
  std::string session_id;
  std::string turn_id;
  bool operator==(const TurnRef&) const = default;
};

template <class Item>
struct Page {
  std::vector<Item> items;  // at most the limit asked for
  bool more = false;
  std::optional<std::string>
      cursor;  // where the next page starts (as Session::cursor or Message::cursor make it)
};
using SessionPage = Page<Session>;
using MessagePage = Page<Message>;

struct SendReceipt {
  std::string message_id;
  std::string turn_id;
  // Stores the message, starts the turn and settles the idempotency record.
  CommitStep commit;

  // {"message_id", "turn_id"}.
  Json to_json() const;
};

struct StopResult {
  bool stopping = false;  // a turn is being stopped
  SessionState state = SessionState::Idle;
};

struct ApprovalList {
  std::vector<Approval> items;  // each already passed through Approval::fitted
  bool more = false;
};

struct DecideOutcome {
  bool allowed = false;  // "allowed" or "denied"
  bool always = false;

  // {"outcome": "allowed" or "denied"}, with "always": true only when set.
  Json to_json() const;
};

// What can_decide gives: the approval was already answered by this device
// (answer the outcome unchanged), or it may be decided, with the always
// category the decision would use.
struct DecideSettled {
  DecideOutcome outcome;
};
struct DecideReady {
  std::optional<AlwaysScope> always;
};
using CanDecide = std::variant<DecideSettled, DecideReady>;

struct Decided {
  DecideOutcome outcome;
  std::optional<AlwaysScope> granted;  // the always category actually granted
  std::uint64_t grant = 0;             // the application's grant value, kept with the grant
};

struct PendingAppearance {
  std::string session_id;
  std::int64_t appeared_at = 0;  // ms since the Unix epoch
};

struct ModelCatalog {
  std::vector<catalog::Model> models;  // in the order to show
  std::optional<std::string> default_id;
};

struct CreateRequest {
  std::string assistant_id;
  std::string workspace_id;
  std::string model_id;
  std::optional<std::string> text;  // the first message
  DeviceId device;                  // the calling device
};

struct CreateAnswer {
  Session session;
  std::optional<std::string> message_id;  // of the first message
  std::optional<std::string> turn_id;     // of the first turn

  // {"session": ...}, with "message_id" and "turn_id" when present.
  Json to_json() const;
};

struct CreateClaim {
  std::string session_id;
  CreateAnswer answer;
  // Writes the session for good.
  CommitStep commit;
};

// A turn a removed device left running.
struct LeftTurn {
  std::string session_id;
  std::string turn_id;
  std::string title;
  bool auto_approve = false;
};

// A scheduled job a removed device approved.
struct LeftJob {
  std::string job_id;
  std::string name;
  bool enabled = false;
  std::optional<std::int64_t> next_run_at;
};

// The application's answer to withdrawing an always rule.
enum class RuleRevoked : std::uint8_t {
  Revoked = 0,               // the agent asks again for the category
  RevokedStillApproved = 1,  // taken back, but the approval mode still lets the category through
  NotInForce = 2,            // the conversation's agent did not hold the rule
  NotVerified = 3,           // the rule was still held after the attempt
};

class SessionPort {
 public:
  virtual ~SessionPort() = default;
  // The sessions phones may see, a page at a time (limit 1 to 50).
  virtual PortTask<SessionPage> list(std::optional<std::string> cursor, std::uint32_t limit) = 0;
  virtual PortTask<Session> get(std::string session_id) = 0;
  virtual PortTask<MessagePage> messages(std::string session_id, std::optional<std::string> cursor,
                                         std::uint32_t limit) = 0;
  // One message with its whole text.
  virtual PortTask<Message> message(std::string session_id, std::string message_id) = 0;
  virtual PortTask<SendReceipt> claim_send(std::string session_id, std::string text, rpc::Commit commit) = 0;
  // `still_allowed` runs just before the turn is stopped.
  virtual PortTask<StopResult> stop(std::string session_id, std::string turn_id,
                                    std::function<bool()> still_allowed) = 0;
  // The session's running turn, none while idle; a failure when phones may not see it.
  virtual PortTask<std::optional<std::string>> visible(std::string session_id) = 0;
};

class ApprovalPort {
 public:
  virtual ~ApprovalPort() = default;
  // The pending approvals of one session, or of every session phones may see.
  virtual PortTask<ApprovalList> list(std::optional<std::string> session_id) = 0;
  virtual PortTask<CanDecide> can_decide(std::string session_id, std::string approval_id, Decision decision,
                                         rpc::Commit commit) = 0;
  virtual PortTask<Decided> decide(std::string session_id, std::string approval_id, Decision decision,
                                   rpc::Commit commit) = 0;
  // The session of the newest pending approval.
  virtual PortTask<std::optional<std::string>> newest_pending() = 0;
  virtual PortTask<std::vector<PendingAppearance>> pending_appearances() = 0;
};

class CatalogPort {
 public:
  virtual ~CatalogPort() = default;
  // In the order to show, with texts in the device's language where known.
  virtual PortTask<std::vector<catalog::Assistant>> assistants(std::optional<std::string> lang) = 0;
  virtual PortTask<ModelCatalog> models(std::optional<std::string> assistant_id) = 0;
};

class CreatePort {
 public:
  virtual ~CreatePort() = default;
  virtual PortTask<CreateClaim> claim_create(CreateRequest request, rpc::Commit commit) = 0;
};

class FilePort {
 public:
  virtual ~FilePort() = default;
  // The real path of the session's workspace folder that phones may browse.
  virtual PortTask<std::string> root_of(std::string session_id) = 0;
};

// What a removed device leaves behind, and always rules.
class LeftoverPort {
 public:
  virtual ~LeftoverPort() = default;
  // Those of the turns that still run.
  virtual PortTask<std::vector<LeftTurn>> running(std::vector<TurnRef> turns) = 0;
  // Those of the turns, in their order, that are no longer their session's active turn.
  virtual PortTask<std::vector<TurnRef>> ended(std::vector<TurnRef> turns) = 0;
  // True when the turn was stopped; false when there was nothing to stop
  // (it ended, or is being cancelled already).
  virtual PortTask<bool> stop_turn(std::string session_id, std::string turn_id) = 0;
  virtual PortTask<std::vector<LeftJob>> jobs_approved_by(DeviceId device) = 0;
  // True when the job was disabled; false when there was nothing to disable.
  virtual PortTask<bool> disable_job(std::string job_id) = 0;
  // One flag per grant, in their order: whether the rule is still in force.
  virtual PortTask<std::vector<bool>> always_in_force(std::vector<AlwaysGrant> grants) = 0;
  virtual PortTask<RuleRevoked> revoke_always(std::string session_id, AlwaysScope scope,
                                              std::uint64_t grant) = 0;
  virtual PortTask<std::optional<std::string>> session_title(std::string session_id) = 0;
};

}  // namespace mirbex::tunnel::remote
