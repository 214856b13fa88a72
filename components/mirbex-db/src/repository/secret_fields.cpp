/*
 * Seals secrets on their way into the database and opens them on the way out, for plain text
 * columns and for JSON documents whose secret places depend on a SecretShape. Writers also pass
 * the value stored so far, so that a mask handed back becomes the stored secret again instead of
 * being sealed as a new one. The JSON functions give a visitor to rewrite, which parses the text,
 * runs the visitor over the secret strings and serialises again after a change. Reading does not
 * fail on a secret that cannot be opened: it yields an empty or absent value and logs it through
 * the process-wide WarnedSlots.
 */
#include "mirbex/db/repository/secret_fields.hpp"

#include <map>
#include <utility>

#include "database/log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/url_log.hpp"
#include "mirbex/db/repository/secret_masks.hpp"

namespace mirbex::db {
namespace {

using SealResult = std::expected<bool, common::CryptoError>;

// Seals `v` in place when there is a key and it is not sealed yet.
SealResult seal_in_place(std::string& v, const OptionalDataKey& key) {
  // False means that the value was left alone, not that something failed. The test for a sealed
  // value keeps a second pass from sealing a secret twice.
  if (!key || common::is_sealed(v)) return false;
  auto sealed = common::seal_secret(v, *key);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  v = std::move(*sealed);
  return true;
}

// Warns on the first report of a table, id and field and drops to debug level after that, so a row
// that is read again and again does not flood the log.
void report_unreadable(const RowRef& row, std::string_view field, std::string_view message) {
  const std::string fields =
      detail::field("table", row.table) + detail::field("id", row.log_id()) + detail::field("field", field);
  if (WarnedSlots::process().first_report(row.table, row.id, field)) {
    detail::logger()->warn("{}{}", message, fields);
  } else {
    detail::logger()->debug("{}{}", message, fields);
  }
}

// True when `v` has the form of a mask (common::mask_secret): "***" alone or
// followed by four Unicode scalar values. Against a stored secret that cannot
// be opened nothing more can be told, and such a value handed back is taken
// for that secret's mask rather than for a new secret.
bool has_mask_form(std::string_view v) {
  if (!v.starts_with("***")) return false;
  // Scalars are counted, not bytes: "***abcé" has five bytes after the stars but four scalars and
  // passes, while "***abc" with three does not.
  const std::size_t scalars = common::text::utf8_length(v.substr(3));
  return scalars == 0 || scalars == 4;
}

// One secret of the stored document: the string as stored, sealed or clear, and its readable form,
// which is nullopt when it is sealed and cannot be opened with the key at hand.
struct StoredSlot {
  std::string stored;
  std::optional<std::string> plaintext;
};
using StoredSlots = std::map<std::pair<std::string, std::string>, StoredSlot>;

// Indexes the stored secrets by path and identity, the pair under which seal_json looks them up. A
// missing or unparsable document gives an empty map, so the new values count as having no
// predecessor.
StoredSlots gather_stored(std::optional<std::string_view> stored, SecretShape shape,
                          const OptionalDataKey& key) {
  StoredSlots slots;
  if (!stored) return slots;
  auto doc = common::json::parse(*stored);
  if (!doc) return slots;
  const SecretVisitor record = [&](std::string_view path, std::string_view identity,
                                   std::string& v) -> std::expected<bool, common::CryptoError> {
    // Assignment lets the last of several slots with the same path and identity win, for example
    // two env entries of one name.
    slots[{std::string(path), std::string(identity)}] = StoredSlot{v, readable(v, key)};
    return false;
  };
  (void)visit_secrets(*doc, shape, record);
  return slots;
}

// Puts the stored URL passwords, query secrets and argument secrets of a
// server list back where the same server hands back masks for the same target.
std::optional<std::string> restore_server_targets(std::string_view text, std::string_view stored) {
  auto fresh = common::json::parse(text);
  const auto old = common::json::parse(stored);
  if (!fresh || !old || !fresh->is_array() || !old->is_array()) return std::nullopt;
  std::map<std::string, const Json*> by_identity;
  // The position is passed along because a server without an id or name is identified by it, as in
  // "#2"; such a server finds its counterpart while it keeps its place in the list.
  for (std::size_t i = 0; i < old->size(); ++i) by_identity[mcp_server_identity((*old)[i], i)] = &(*old)[i];
  bool changed = false;
  for (std::size_t i = 0; i < fresh->size(); ++i) {
    Json& server = (*fresh)[i];
    const auto it = by_identity.find(mcp_server_identity(server, i));
    if (it == by_identity.end() || !server.is_object() || !it->second->is_object()) continue;
    const auto transport = server.find("transport");
    const auto stored_transport = it->second->find("transport");
    if (transport == server.end() || stored_transport == it->second->end()) continue;
    // The call stands left of || so that it still runs once an earlier server has set `changed`.
    changed = restore_transport_target(*transport, *stored_transport) || changed;
  }
  if (!changed) return std::nullopt;
  return common::json::to_text(*fresh);
}

}  // namespace

std::string RowRef::log_id() const {
  if (table == "oauth_tokens") return common::url_for_log(id);
  return std::string(id);
}

// Once kCapacity slots are held the set stops growing, and slots not seen before are then answered
// like known ones, which sends their reports to debug level.
bool WarnedSlots::first_report(std::string_view table, std::string_view id, std::string_view field) {
  std::lock_guard lock(mutex_);
  if (seen_.size() >= kCapacity) return false;
  return seen_.emplace(std::string(table), std::string(id), std::string(field)).second;
}

WarnedSlots& WarnedSlots::process() {
  static WarnedSlots slots;
  return slots;
}

DbError sealing_failed(const common::CryptoError& error) {
  return DbError::init("sealing a secret for storage failed: " + error.display());
}

// Clear text counts as readable, so values stored without a key keep working. Nothing is logged
// here, unlike in open_one, because the write path uses the result just for comparing.
std::optional<std::string> readable(std::string_view stored, const OptionalDataKey& key) {
  if (!common::is_sealed(stored)) return std::string(stored);
  if (!key) return std::nullopt;
  auto opened = common::open_secret(stored, *key);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// For a server list, masked URL and argument parts are restored from the stored list first; then
// each secret slot is compared with its stored counterpart and sealed. A text that does not parse
// comes back as it was given, since rewrite reports no change for it.
std::expected<std::string, DbError> seal_json(std::string_view text, SecretShape shape,
                                              const OptionalDataKey& key,
                                              std::optional<std::string_view> stored) {
  std::string current(text);
  if (shape == SecretShape::McpServerList && stored) {
    if (auto restored = restore_server_targets(current, *stored)) current = std::move(*restored);
  }
  const StoredSlots slots = gather_stored(stored, shape, key);
  // Without a key nothing can be sealed, but stored slots still call for the walk, which turns
  // masks back into the secrets they stand for.
  if (!key && slots.empty()) return current;

  const SecretVisitor seal = [&](std::string_view path, std::string_view identity,
                                 std::string& v) -> std::expected<bool, common::CryptoError> {
    const auto it = slots.find({std::string(path), std::string(identity)});
    const StoredSlot* s = it == slots.end() ? nullptr : &it->second;
    bool changed = false;
    if (!v.empty()) {
      if (s && !s->plaintext && has_mask_form(v)) {
        // A mask never replaces a stored secret that cannot be opened here.
        v = s->stored;
        return true;
      }
      if (s && s->plaintext && common::is_mask_of(v, *s->plaintext)) {
        // The secret was not edited. Sealed text goes back byte for byte without a new sealing;
        // stored clear text goes on to seal_in_place and is sealed now if there is a key.
        v = s->stored;
        changed = true;
        if (common::is_sealed(v)) return true;
      } else if (path == kOriginalJsonPath && s && s->plaintext) {
        // original_json is a whole document with several masks inside, so it does not match as one
        // mask and its masks are restored one by one.
        if (auto r = restore_original_json(v, *s->plaintext, true, true)) {
          v = std::move(*r);
          changed = true;
        }
      }
      auto sealed = seal_in_place(v, key);
      if (!sealed) return sealed;
      // `changed` has to be reported even when nothing was sealed, as without a key; otherwise
      // rewrite would yield nullopt and the text with the mask would be returned.
      return *sealed || changed;
    }
    if (s == nullptr) return false;
    // An empty value may be what open_json gave out for a secret it could not open, so it does not
    // erase that secret. Over a readable secret an empty value stays and clears it.
    if (!s->plaintext) {
      v = s->stored;
      return true;
    }
    // mask_slots shows an original_json that cannot be masked as an empty string, so an empty
    // value coming back for such a document keeps the stored one.
    if (path == kOriginalJsonPath && !mask_original_json(*s->plaintext)) {
      v = s->stored;
      auto sealed = seal_in_place(v, key);
      if (!sealed) return sealed;
      return true;
    }
    return false;
  };
  auto rewritten = rewrite(current, shape, seal);
  if (!rewritten) return std::unexpected(sealing_failed(rewritten.error()));
  if (!*rewritten) return current;
  return std::move(**rewritten);
}

// A text that masks a readable stored secret is sealed like any other text, so a caller has to
// restore it beforehand, as seal_original_json does.
std::expected<std::string, DbError> seal_text(std::string_view text, const OptionalDataKey& key,
                                              std::optional<std::string_view> stored) {
  const bool stored_unreadable = stored && common::is_sealed(*stored) && !readable(*stored, key);
  // Neither an empty value nor a mask replaces a stored secret that cannot be opened.
  if (stored_unreadable && (text.empty() || has_mask_form(text))) return std::string(*stored);
  if (!text.empty()) {
    std::string v(text);
    auto sealed = seal_in_place(v, key);
    if (!sealed) return std::unexpected(sealing_failed(sealed.error()));
    return v;
  }
  return std::string();
}

std::expected<std::string, DbError> seal_original_json(std::string_view text, const OptionalDataKey& key,
                                                       std::optional<std::string_view> stored) {
  std::string current(text);
  if (!text.empty() && stored) {
    // A stored document that cannot be opened skips this block; seal_text then keeps it if the new
    // text is empty or has the form of a mask.
    if (const auto plaintext = readable(*stored, key)) {
      if (common::is_mask_of(text, *plaintext)) {
        if (common::is_sealed(*stored)) return std::string(*stored);
        current = std::string(*stored);
      } else if (auto r = restore_original_json(text, *plaintext, true, true)) {
        current = std::move(*r);
      }
    }
  }
  return seal_text(current, key, stored);
}

// Expects a value known to be sealed, which open_json checks before the call.
std::string open_one(std::string_view stored, const OptionalDataKey& key, const RowRef& row,
                     std::string_view field) {
  if (key) {
    if (auto opened = common::open_secret(stored, *key)) return std::move(*opened);
  }
  report_unreadable(row, field, "a stored secret could not be decrypted; it reads as empty");
  return std::string();
}

// Differs from open_one on failure: nullopt lets the caller tell an unreadable secret from an
// empty one.
std::optional<std::string> open_text_or_none(std::string_view stored, const OptionalDataKey& key,
                                             const RowRef& row, std::string_view field) {
  if (!common::is_sealed(stored)) return std::string(stored);
  if (key) {
    if (auto opened = common::open_secret(stored, *key)) return std::move(*opened);
  }
  report_unreadable(row, field, "a stored secret could not be decrypted; it is treated as absent");
  return std::nullopt;
}

std::string open_json(std::string_view stored, SecretShape shape, const OptionalDataKey& key,
                      const RowRef& row) {
  const SecretVisitor open = [&](std::string_view path, std::string_view,
                                 std::string& v) -> std::expected<bool, common::CryptoError> {
    if (!common::is_sealed(v)) return false;
    // The identity is not passed on, so two env values of one row share a path and thereby one
    // slot in WarnedSlots.
    v = open_one(v, key, row, path);
    return true;
  };
  auto rewritten = rewrite(stored, shape, open);
  if (!rewritten || !*rewritten) return std::string(stored);
  return std::move(**rewritten);
}

// nullopt means there is nothing to write: the secrets were empty or sealed already, or the text
// did not parse. A second run over the result therefore changes nothing.
std::expected<std::optional<std::string>, DbError> seal_legacy_json(std::string_view stored,
                                                                    SecretShape shape,
                                                                    const common::DataKey& key) {
  const OptionalDataKey k = key;
  const SecretVisitor seal = [&k](std::string_view, std::string_view,
                                  std::string& v) -> std::expected<bool, common::CryptoError> {
    if (v.empty()) return false;
    return seal_in_place(v, k);
  };
  auto rewritten = rewrite(stored, shape, seal);
  if (!rewritten) return std::unexpected(sealing_failed(rewritten.error()));
  return std::move(*rewritten);
}

std::expected<std::optional<std::string>, DbError> seal_legacy_text(std::string_view stored,
                                                                    const common::DataKey& key) {
  if (stored.empty() || common::is_sealed(stored)) return std::optional<std::string>{};
  auto sealed = common::seal_secret(stored, key);
  if (!sealed) return std::unexpected(sealing_failed(sealed.error()));
  return std::optional<std::string>(std::move(*sealed));
}

}  // namespace mirbex::db
