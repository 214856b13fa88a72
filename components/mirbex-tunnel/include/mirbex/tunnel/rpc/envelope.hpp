#pragma once
// The three messages of the remote-call protocol and their strict reader.
//
//   request  {"id":N,"idem":K,"m":"session.get","p":{...},"t":"req"}
//   result   {"id":N,"ok":true,"r":R,"t":"res"}
//   error    {"e":{"code":C,"msg":M,"retry_ms":T},"id":N,"ok":false,"t":"res"}
//   event    {"d":D,"k":K,"seq":S,"sub":U,"t":"ev"}
//
// Everything the desktop writes is compact with keys in ascending byte order
// at every depth. A request whose id cannot be read is no request
// (EnvelopeError::NotRequest, the session ends); one whose id was read but
// that breaks any other rule is Invalid and answered bad_request under it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/rpc/error.hpp"

namespace mirbex::tunnel::rpc {

using Members = std::map<std::string, Json, std::less<>>;

// The parameters of one request, taken member by member. Every accessor
// removes the member it names, accepted or refused; a refusal is
// bad_request naming the member (`field_of`: "limit", "resume.epoch" in a
// nested object, a long name quoted by its start). A nested Params (made by
// opt_object) shares a record with its top-level Params that counts the
// nested ones alive and notes one dropped with members left over.
class Params {
 public:
  struct Shared {
    std::atomic<std::uint64_t> open{0};
    std::atomic<bool> leftover{false};
    // With `recording` (checks over every method's parameters): each name
    // an accessor asked for, as field_of names it, in the order asked.
    bool recording = false;
    std::vector<std::string> asked;
  };

  Params() : Params(Members{}) {}
  explicit Params(Members members);
  Params(Params&& other) noexcept;
  Params& operator=(Params&& other) noexcept;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;
  ~Params();

  // A non-empty string of at most `max` characters.
  std::expected<std::optional<std::string>, RpcError> opt_string(std::string_view name, std::size_t max);
  // A string of at most `max` characters, empty allowed.
  std::expected<std::optional<std::string>, RpcError> opt_text(std::string_view name, std::size_t max);
  // A string equal to one of `words`.
  std::expected<std::optional<std::string>, RpcError> opt_one_of(
      std::string_view name, std::initializer_list<std::string_view> words);
  // Required: an integer from 0 to `max`.
  std::expected<std::uint64_t, RpcError> u64(std::string_view name, std::uint64_t max);
  // An object, as nested parameters.
  std::expected<std::optional<Params>, RpcError> opt_object(std::string_view name);

  // The member's value without taking it.
  const Json* peek(std::string_view name) const;
  // Member `name` as a refusal names it, and that refusal.
  std::string field_of(std::string_view name) const;
  std::unexpected<RpcError> refused_at(std::string_view name) const;

  const Members& members() const { return members_; }
  bool empty() const { return members_.empty(); }
  bool nested() const { return nested_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  Params(Members members, std::shared_ptr<Shared> shared);
  std::optional<Json> take(std::string_view name);
  void let_go();

  Members members_;
  std::shared_ptr<Shared> shared_;
  std::string prefix_;  // "parent." in a nested object
  bool nested_ = false;
};

struct Request {
  std::string method;
  std::optional<std::string> idem;
  Params params;
  std::uint32_t id = 0;
};

struct EnvelopeError {
  // NotRequest: no id could be read; Invalid: the id was read.
  std::optional<std::uint32_t> id;
  // Invalid for a parameter of "p" that holds a NUL character: its name.
  std::optional<std::string> field = std::nullopt;
  bool not_request() const { return !id.has_value(); }
};

// Reads one application message (the caller has capped its size).
std::expected<Request, EnvelopeError> parse_envelope(std::string_view message);

namespace strict {

struct ReadObject {
  Members members;
  // A lone surrogate, a NUL character, a repeated member name or a number
  // beyond a double's range (read as null) was met.
  bool marked = false;
};

// The top-level object of JSON text, read in one pass straight into its
// members (no tree of the text before them): lone surrogate escapes read as
// U+FFFD, numbers beyond a double's range as null, at most 127 levels of
// nesting, "t" or "id" given twice at the top fails, other faults only
// mark, so that such a request is answered under its id; a repeated member
// keeps its first value.
std::optional<ReadObject> read_object(std::string_view text);

// The text with each lone surrogate escape replaced by the escape of U+FFFD
// (what read_object reads each of them as); nothing when there was none.
std::optional<std::string> without_lone_surrogates(std::string_view text);

}  // namespace strict

std::string response_ok(std::uint32_t id, const Json& result);
std::string response_err(std::uint32_t id, const RpcError& error);

// The seven kinds of device events.
enum class EventKind : std::uint8_t {
  SessionsChanged,
  MessageUpsert,
  MessageDelta,
  TurnEnd,
  ApprovalAdded,
  ApprovalRemoved,
  TunnelGap,
};
std::string_view event_kind_name(EventKind kind);

inline constexpr std::uint64_t kMaxEventSeq = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::size_t kMaxEventFrame = 65536;

struct EventRecord {
  std::uint64_t seq = 0;
  std::uint32_t sub = 0;
  EventKind kind = EventKind::SessionsChanged;
  Json data = Json::object();
};

// The frame of a valid record within kMaxEventFrame bytes; nothing otherwise.
std::optional<std::string> event_frame(const EventRecord& record);

}  // namespace mirbex::tunnel::rpc
