/*
 * Turns request text into a Request and writes answers and event frames back as JSON text.
 * parse_envelope reads the message through strict::read_object, checks the envelope's own keys and
 * wraps what is left of "p" in Params. A handler then takes its parameters out one at a time, and
 * each typed getter removes the value it reads, so whatever remains in the map was not asked for.
 * Nested Params share one Shared block with their parent, through which they report leftovers and
 * how many of them are still open. The writers build their text by hand with the keys in ascending
 * order.
 */
#include "mirbex/tunnel/rpc/envelope.hpp"

#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include "mirbex/common/text.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"

namespace mirbex::tunnel::rpc {

namespace {

// An object's members are handed on as they were read, never copied into
// another map.
static_assert(std::is_same_v<Members, Json::object_t>);

// A UTF-8 text never has more characters than bytes, so a text that fits by bytes needs no
// counting. With max 3, "ééé" is 6 bytes and fails the first test, but counts as 3 characters and
// passes.
bool within_chars(std::string_view s, std::size_t max) {
  return s.size() <= max || common::text::utf8_length(s) <= max;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unit of a "\uXXXX" escape at text[at], or -1.
int escape_unit(std::string_view text, std::size_t at) {
  // The length test comes first and keeps every index below inside the text, also when the caller
  // asks for a place near or past the end.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int v = hex_value(text[k]);
    if (v < 0) return -1;
    // Each digit shifts the earlier ones by four bits: for "00e9" the unit goes 0, 0, 14 and then
    // 14 * 16 + 9 = 233.
    unit = unit * 16 + v;
  }
  return unit;
}

// Whether a string or a member name anywhere in `value` holds a NUL.
bool holds_nul(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_array()) {
    for (const Json& item : value) {
      if (holds_nul(item)) return true;
    }
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key().find('\0') != std::string::npos || holds_nul(it.value())) return true;
    }
  }
  return false;
}

// The parameter of a marked request that holds a NUL character, by its name.
std::optional<std::string> nul_parameter(const Members& members) {
  const auto p = members.find("p");
  if (p == members.end() || !p->second.is_object()) return std::nullopt;
  for (auto it = p->second.begin(); it != p->second.end(); ++it) {
    // A NUL deep inside a nested value is reported under the name of the outermost parameter that
    // contains it.
    if (it.key().find('\0') != std::string::npos || holds_nul(it.value()))
      return common::text::quoted_start(it.key());
  }
  return std::nullopt;
}

}  // namespace

// ---- Params ----

Params::Params(Members members) : members_(std::move(members)), shared_(std::make_shared<Shared>()) {}

// A nested object counts itself as open in the shared block. let_go takes that count back exactly
// once, whichever object ends up holding the members.
Params::Params(Members members, std::shared_ptr<Shared> shared)
    : members_(std::move(members)), shared_(std::move(shared)), nested_(true) {
  shared_->open.fetch_add(1);
}

Params::Params(Params&& other) noexcept
    : members_(std::move(other.members_)),
      shared_(std::move(other.shared_)),
      prefix_(std::move(other.prefix_)),
      nested_(other.nested_) {
  // A moved-from map is only in a valid state, not surely an empty one, so it is cleared. With
  // nested_ false, the source's destructor neither reports leftovers nor lowers the open count a
  // second time.
  other.members_.clear();
  other.nested_ = false;
}

Params& Params::operator=(Params&& other) noexcept {
  if (this != &other) {
    // The object held so far must be settled while its own members_ and shared_ are still here;
    // the next lines overwrite them.
    let_go();
    members_ = std::move(other.members_);
    shared_ = std::move(other.shared_);
    prefix_ = std::move(other.prefix_);
    nested_ = other.nested_;
    other.members_.clear();
    other.nested_ = false;
  }
  return *this;
}

Params::~Params() { let_go(); }

void Params::let_go() {
  if (nested_ && shared_) {
    // The leftover flag is set before the open count falls, so whoever sees the count reach zero
    // also sees the flag.
    if (!members_.empty()) shared_->leftover.store(true);
    shared_->open.fetch_sub(1);
  }
  nested_ = false;
}

// Removes the value as it hands it out, even if the calling getter then refuses it. A second take
// of the same name finds nothing. When recording is on, the name is noted whether or not it is
// present.
std::optional<Json> Params::take(std::string_view name) {
  if (shared_ && shared_->recording) shared_->asked.push_back(field_of(name));
  auto it = members_.find(name);
  if (it == members_.end()) return std::nullopt;
  Json value = std::move(it->second);
  members_.erase(it);
  return value;
}

std::unexpected<RpcError> Params::refused_at(std::string_view name) const {
  return std::unexpected(RpcError::bad_field(field_of(name)));
}

std::string Params::field_of(std::string_view name) const {
  return prefix_ + common::text::quoted_start(name);
}

// Looks without removing, so a member that is only peeked at still counts as left over. The
// pointer is good until that member is taken or the Params is moved or destroyed.
const Json* Params::peek(std::string_view name) const {
  if (shared_ && shared_->recording) shared_->asked.push_back(field_of(name));
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : &it->second;
}

// A missing member gives an empty optional, while a present one must be a non-empty string of at
// most max characters. A JSON null is present and not a string, so it is refused.
std::expected<std::optional<std::string>, RpcError> Params::opt_string(std::string_view name,
                                                                       std::size_t max) {
  auto v = take(name);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return refused_at(name);
  auto& s = v->get_ref<std::string&>();
  if (s.empty() || !within_chars(s, max)) return refused_at(name);
  return std::optional<std::string>(std::move(s));
}

// Differs from opt_string in one point: an empty string is accepted.
std::expected<std::optional<std::string>, RpcError> Params::opt_text(std::string_view name, std::size_t max) {
  auto v = take(name);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return refused_at(name);
  auto& s = v->get_ref<std::string&>();
  if (!within_chars(s, max)) return refused_at(name);
  return std::optional<std::string>(std::move(s));
}

std::expected<std::optional<std::string>, RpcError> Params::opt_one_of(
    std::string_view name, std::initializer_list<std::string_view> words) {
  auto v = take(name);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return refused_at(name);
  auto& s = v->get_ref<std::string&>();
  for (std::string_view w : words) {
    if (w == s) return std::optional<std::string>(std::move(s));
  }
  return refused_at(name);
}

// The member is required here, so a missing one is refused like one of the wrong type. A number
// read as floating point, such as 1.0, is refused too.
std::expected<std::uint64_t, RpcError> Params::u64(std::string_view name, std::uint64_t max) {
  auto v = take(name);
  if (!v || !v->is_number_integer()) return refused_at(name);
  // The sign is tested before the conversion below, which would turn -1 into a huge unsigned
  // number.
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return refused_at(name);
  const auto n = v->get<std::uint64_t>();
  if (n > max) return refused_at(name);
  return n;
}

std::expected<std::optional<Params>, RpcError> Params::opt_object(std::string_view name) {
  auto v = take(name);
  if (!v) return std::optional<Params>();
  if (!v->is_object()) return refused_at(name);
  Members members = std::move(v->get_ref<Json::object_t&>());
  Params nested(std::move(members), shared_);
  // Errors inside the nested object carry the whole path, since its prefix is this object's
  // prefix, the name and a dot. Deeper levels extend it in the same way.
  nested.prefix_ = field_of(name) + ".";
  return std::optional<Params>(std::move(nested));
}

// ---- the strict reader ----

namespace strict {

std::optional<std::string> without_lone_surrogates(std::string_view text) {
  std::vector<std::size_t> lone;
  bool in_string = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const int unit = escape_unit(text, i);
    if (unit < 0) {
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = escape_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
      lone.push_back(i);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone.push_back(i);
    }
    i += 6;
  }
  if (lone.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at : lone) {
    out.append(text.substr(from, at - from));
    // The replacement is six characters long like the escape it replaces, so the output has the
    // input's length and the reserve above fits exactly.
    out.append("\\uFFFD");
    from = at + 6;
  }
  out.append(text.substr(from));
  return out;
}

std::optional<ReadObject> read_object(std::string_view text) {
  common::json::FirstWinsNotes notes;
  auto value = common::json::parse_first_wins(text, notes);
  if (!value || !value->is_object()) return std::nullopt;
  // A repeated "t" or "id" leaves it open which message this is or whom to answer, so the object
  // is refused outright. Other notes only set the mark, and the caller can still answer by id.
  for (const auto& key : notes.repeated_at_top) {
    if (key == "t" || key == "id") return std::nullopt;  // an identifying key is given twice
  }
  ReadObject result;
  result.members = std::move(value->get_ref<Json::object_t&>());
  result.marked = notes.any();
  return result;
}

}  // namespace strict

// Until the id has been read, a failure carries no id and so cannot be answered by number. Each
// later failure carries it.
std::expected<Request, EnvelopeError> parse_envelope(std::string_view message) {
  const auto not_request = std::unexpected(EnvelopeError{});
  // No pass over the text before the read: the reader checks the UTF-8 of
  // every string, and outside strings JSON has only ASCII.
  if (message.starts_with("\xEF\xBB\xBF")) return not_request;
  auto read = strict::read_object(message);
  if (!read) return not_request;
  Members& members = read->members;
  auto t = members.find("t");
  if (t == members.end() || !t->second.is_string() || t->second.get_ref<const std::string&>() != "req") {
    return not_request;
  }
  // "t" and "id" are taken out once checked, because the loop below refuses every key other than
  // "m", "p" and "idem".
  members.erase(t);
  auto id_it = members.find("id");
  // The id must fit 32 bits: 4294967295 passes and 4294967296 does not. Negative and fractional
  // numbers fail the type test.
  if (id_it == members.end() || !id_it->second.is_number_unsigned() ||
      id_it->second.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return not_request;
  }
  const auto id = static_cast<std::uint32_t>(id_it->second.get<std::uint64_t>());
  members.erase(id_it);
  const auto invalid = std::unexpected(EnvelopeError{id});
  // This must come before the loop that moves the values out, as nul_parameter still needs to find
  // "p" in the map.
  if (read->marked) return std::unexpected(EnvelopeError{id, nul_parameter(members)});

  Request req;
  req.id = id;
  std::optional<Json> m, p, idem;
  for (auto& [key, value] : members) {
    if (key == "m") {
      m = std::move(value);
    } else if (key == "p") {
      p = std::move(value);
    } else if (key == "idem") {
      idem = std::move(value);
    } else {
      return invalid;
    }
  }
  if (!m || !m->is_string()) return invalid;
  req.method = std::move(m->get_ref<std::string&>());
  Members params;
  if (p) {
    if (!p->is_object()) return invalid;
    params = std::move(p->get_ref<Json::object_t&>());
  }
  if (idem) {
    if (!idem->is_string()) return invalid;
    auto& text = idem->get_ref<std::string&>();
    // 16 bytes are 128 bits, and 22 characters of 6 bits are the fewest that hold them. The length
    // is tested apart from the decoding, and the key is kept as text.
    if (text.size() != 22 || !b64u::decode_exact<16>(text)) return invalid;
    req.idem = std::move(text);
  }
  req.params = Params(std::move(params));
  return req;
}

// ---- answers and frames ----

std::string response_ok(std::uint32_t id, const Json& result) {
  std::string out = "{\"id\":";
  common::json::write_uint(out, id);
  out.append(",\"ok\":true,\"r\":");
  common::json::write(out, result);
  out.append(",\"t\":\"res\"}");
  return out;
}

// The field is written only for BadRequest and the delay only for codes that carry one, so a value
// set on another error does not reach the answer.
std::string response_err(std::uint32_t id, const RpcError& error) {
  std::string out = "{\"e\":{\"code\":";
  common::json::write_string(out, as_str(error.code));
  if (error.field && error.code == ErrorCode::BadRequest) {
    out.append(",\"field\":");
    common::json::write_string(out, *error.field);
  }
  out.append(",\"msg\":");
  common::json::write_string(out, error.message());
  if (error.retry_ms && carries_retry(error.code)) {
    out.append(",\"retry_ms\":");
    common::json::write_uint(out, *error.retry_ms);
  }
  out.append("},\"id\":");
  common::json::write_uint(out, id);
  out.append(",\"ok\":false,\"t\":\"res\"}");
  return out;
}

// The names stand in the order of EventKind, and the index is not checked here. event_frame tests
// the range before it calls this.
std::string_view event_kind_name(EventKind kind) {
  static constexpr std::array<std::string_view, 7> kNames{
      "sessions.changed", "message.upsert",   "message.delta", "turn.end",
      "approval.added",   "approval.removed", "tunnel.gap"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Gives no frame for a sequence number out of range, an unknown kind, data that cannot be written
// or a frame that is too long. Subscription 0 belongs to TunnelGap alone, and TunnelGap to no
// other subscription.
std::optional<std::string> event_frame(const EventRecord& record) {
  if (record.seq < 1 || record.seq > kMaxEventSeq) return std::nullopt;
  if ((record.sub == 0) != (record.kind == EventKind::TunnelGap)) return std::nullopt;
  if (static_cast<std::size_t>(record.kind) >= 7) return std::nullopt;
  std::string out = "{\"d\":";
  try {
    common::json::write(out, record.data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  out.append(",\"k\":");
  common::json::write_string(out, event_kind_name(record.kind));
  out.append(",\"seq\":");
  common::json::write_uint(out, record.seq);
  out.append(",\"sub\":");
  common::json::write_uint(out, record.sub);
  out.append(",\"t\":\"ev\"}");
  // The limit holds for the whole frame, so it can only be tested once the envelope around the
  // data is written.
  if (out.size() > kMaxEventFrame) return std::nullopt;
  return out;
}

}  // namespace mirbex::tunnel::rpc
