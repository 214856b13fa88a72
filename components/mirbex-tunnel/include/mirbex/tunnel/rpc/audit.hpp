#pragma once
// The audit trail of remote calls: who called, when, which method with which
// access, what the call touched and what came of it. Never what was said:
// a record has no place for parameters, message text or file content.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/rpc/error.hpp"

namespace mirbex::tunnel::rpc {

enum class AlwaysScope : std::uint8_t { Exec, Edit, Info, Mcp };
std::string_view always_scope_word(AlwaysScope scope);

struct CreateRefs {
  std::string assistant_id;
  std::string workspace_id;
  std::string model_id;
  bool operator==(const CreateRefs&) const = default;
};

// What a call touched; every field starts empty.
struct AuditObject {
  std::optional<std::string> session_id;
  std::optional<std::string> object_id;
  std::optional<std::string> path;
  std::optional<CreateRefs> create;
  std::optional<std::string> flag;  // a short fixed word; flagged records are kept apart
  std::optional<AlwaysScope> always_scope;

  static AuditObject of(std::string session_id, std::string object_id) {
    AuditObject o;
    o.session_id = std::move(session_id);
    o.object_id = std::move(object_id);
    return o;
  }
  static AuditObject at_path(std::string session_id, std::string path) {
    AuditObject o;
    o.session_id = std::move(session_id);
    o.path = std::move(path);
    return o;
  }
  bool operator==(const AuditObject&) const = default;
};

enum class Access : std::uint8_t { Read, Write, None };
std::string_view access_word(Access access);

struct AuditOutcome {
  enum class Kind : std::uint8_t { Ok, Unchanged, Replayed, Refused, Closed, Dropped, Committed };
  Kind kind = Kind::Ok;
  ErrorCode code = ErrorCode::Internal;  // Refused
  std::string_view reason;               // Closed: a fixed word

  static AuditOutcome ok() { return {Kind::Ok}; }
  static AuditOutcome unchanged() { return {Kind::Unchanged}; }
  static AuditOutcome replayed() { return {Kind::Replayed}; }
  static AuditOutcome refused(ErrorCode c) { return {Kind::Refused, c}; }
  static AuditOutcome closed(std::string_view why) { return {Kind::Closed, ErrorCode::Internal, why}; }
  static AuditOutcome dropped() { return {Kind::Dropped}; }
  static AuditOutcome committed() { return {Kind::Committed}; }
  bool operator==(const AuditOutcome&) const = default;
};

// "ok", "unchanged", "replayed", "refused:<code>", "closed:<reason>",
// "dropped", "committed".
std::string outcome_text(const AuditOutcome& outcome);

struct AuditRecord {
  AuditObject object;
  AuditOutcome outcome;
  std::int64_t at_ms = 0;
  DeviceId device;
  std::optional<std::string_view> method;  // the method table's name
  Access access = Access::None;
};

// Shared by every session and job; record() never waits and never fails.
class Audit {
 public:
  virtual ~Audit() = default;
  virtual void record(const AuditRecord& record) = 0;
  // Waits until every record handed over before the call is stored, or the
  // limit has passed.
  virtual boost::asio::awaitable<void> flush(std::chrono::steady_clock::duration limit) {
    static_cast<void>(limit);
    co_return;
  }
};

// Logs each record at debug level ("remote call") and keeps nothing.
class LogAudit final : public Audit {
 public:
  void record(const AuditRecord& record) override;
};

}  // namespace mirbex::tunnel::rpc
