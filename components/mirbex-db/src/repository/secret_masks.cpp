/*
 * Replaces secrets in JSON values and original_json texts by masks, and puts the stored secrets
 * back where such a mask is handed back. Two kinds of places are covered: the slots that
 * visit_secrets finds for a shape, and the targets, which are the url and args members. An
 * original_json has no fixed shape, so walk_secrets and walk_targets descend through it and the
 * stored document in step, pairing members by name and elements by index. Stored values are
 * compared as they are given; nothing here opens a sealed one, so callers pass readable text.
 */
#include "mirbex/db/repository/secret_masks.hpp"

#include <map>
#include <utility>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/db/repository/secret_shapes.hpp"
#include "mirbex/db/repository/target_masks.hpp"

namespace mirbex::db {
namespace {

// ---- writing a document like its input ----

void write_indented(std::string& out, const Json& value, int depth) {
  // Objects and arrays with content are spread over lines with two spaces per level; empty ones
  // and scalars fall to the last branch. The opening bracket gets no indent here, because the
  // caller has already written the indent or the member name before it.
  const auto indent = [&out](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  if (value.is_object() && !value.empty()) {
    out.append("{\n");
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      if (!first) out.append(",\n");
      first = false;
      indent(depth + 1);
      common::json::write_string(out, name);
      out.append(": ");
      write_indented(out, member, depth + 1);
    }
    out.push_back('\n');
    indent(depth);
    out.push_back('}');
  } else if (value.is_array() && !value.empty()) {
    out.append("[\n");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.append(",\n");
      indent(depth + 1);
      write_indented(out, value[i], depth + 1);
    }
    out.push_back('\n');
    indent(depth);
    out.push_back(']');
  } else {
    common::json::write(out, value);
  }
}

std::string write_like(const Json& value, std::string_view input) {
  // One line break anywhere marks the input as laid out over several lines. The output then has
  // two spaces per level, whatever width the input used.
  if (input.find('\n') == std::string_view::npos) return common::json::to_text(value);
  std::string out;
  write_indented(out, value, 0);
  return out;
}

// ---- walking an original_json document beside the stored one ----

const Json* member_of(const Json* stored, const std::string& name) {
  // A null result means "no counterpart" and is passed on down the walk, so a subtree that is new
  // in the handed-back document is still visited, with nothing to restore from.
  if (stored == nullptr || !stored->is_object()) return nullptr;
  const auto it = stored->find(name);
  return it == stored->end() ? nullptr : &*it;
}

// Elements pair by index alone. After an insertion at the front the later elements meet other
// counterparts, and a mask is restored there just if it fits that counterpart.
const Json* element_of(const Json* stored, std::size_t index) {
  if (stored == nullptr || !stored->is_array() || index >= stored->size()) return nullptr;
  return &(*stored)[index];
}

// walk_secrets looks for these names at any depth and walk_targets skips them, so a header called
// "url" is masked as a secret and not as a URL.
bool is_secret_section(std::string_view name) { return name == "env" || name == "headers"; }

// Calls on_secret(string&, stored counterpart or null) for every string of every
// "env" and "headers" object; a section or member of another kind (null aside)
// marks the document unmaskable.
template <class F>
void walk_secrets(Json& node, const Json* stored, bool& unmaskable, F& on_secret) {
  if (node.is_object()) {
    for (auto& [name, member] : node.items()) {
      const Json* stored_member = member_of(stored, name);
      if (!is_secret_section(name)) {
        walk_secrets(member, stored_member, unmaskable, on_secret);
        continue;
      }
      // null holds no text to hide, so it does not make the document unmaskable.
      if (member.is_null()) continue;
      if (!member.is_object()) {
        // A section such as "env": "TOKEN=x" can hold a secret in a form this walk cannot take
        // apart, so it is flagged instead of being passed over; mask_original_json then gives out
        // no text at all.
        unmaskable = true;
        continue;
      }
      for (auto& [key, value] : member.items()) {
        if (value.is_string()) {
          on_secret(value.template get_ref<std::string&>(), member_of(stored_member, key));
        } else if (!value.is_null()) {
          unmaskable = true;
        }
      }
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i)
      walk_secrets(node[i], element_of(stored, i), unmaskable, on_secret);
  }
}

// Also true for an empty array. Callers test this before texts_of where an element of another kind
// must not pass as an empty text.
bool all_strings(const Json& array) {
  for (const auto& e : array)
    if (!e.is_string()) return false;
  return true;
}

// An element that is not a string becomes an empty text instead of being dropped, which keeps the
// indexes in line for set_texts. From ["-k", 5, "x"] come "-k", "" and "x", and set_texts later
// leaves the 5 in place.
std::vector<std::string> texts_of(const Json& array) {
  std::vector<std::string> out;
  for (const auto& e : array) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

// Calls on_url(string&, stored or null) for every string "url" and
// on_args(array&, stored or null) for every "args" array of strings, outside
// the secret sections; an "args" array with another element marks the
// document unmaskable.
template <class U, class A>
void walk_targets(Json& node, const Json* stored, bool& unmaskable, U& on_url, A& on_args) {
  if (node.is_object()) {
    for (auto& [name, member] : node.items()) {
      if (is_secret_section(name)) continue;
      const Json* stored_member = member_of(stored, name);
      if (name == "url" && member.is_string()) {
        on_url(member.template get_ref<std::string&>(), stored_member);
      } else if (name == "args" && member.is_array()) {
        if (all_strings(member)) {
          on_args(member, stored_member);
        } else {
          unmaskable = true;
        }
      } else {
        // A "url" that is not a string or an "args" that is not an array also lands here and is
        // searched like other members.
        walk_targets(member, stored_member, unmaskable, on_url, on_args);
      }
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i)
      walk_targets(node[i], element_of(stored, i), unmaskable, on_url, on_args);
  }
}

void set_texts(Json& array, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < array.size() && i < texts.size(); ++i)
    if (array[i].is_string()) array[i] = texts[i];
}

// ---- slots ----

void mask_slots(Json& value, SecretShape shape) {
  const SecretVisitor visit = [](std::string_view path, std::string_view,
                                 std::string& v) -> std::expected<bool, common::CryptoError> {
    // An original_json that does not parse or cannot be masked is shown as an empty string rather
    // than in clear text. seal_json recognises that empty value when it comes back and keeps the
    // stored document.
    if (path == kOriginalJsonPath) {
      v = mask_original_json(v).value_or(std::string());
    } else {
      v = common::mask_secret(v);
    }
    // The strings are changed in place and this visitor reports no error, which is why the result
    // of the walk can be dropped.
    return true;
  };
  (void)visit_secrets(value, shape, visit);
}

void restore_slots(Json& handed_back, const Json& stored, SecretShape shape) {
  std::map<std::pair<std::string, std::string>, std::string> recorded;
  // visit_secrets takes a mutable value, so the recording pass runs over a copy of the const
  // document.
  Json copy = stored;
  const SecretVisitor record = [&recorded](std::string_view path, std::string_view identity,
                                           std::string& v) -> std::expected<bool, common::CryptoError> {
    recorded[{std::string(path), std::string(identity)}] = v;
    return false;
  };
  (void)visit_secrets(copy, shape, record);
  const SecretVisitor restore = [&recorded](std::string_view path, std::string_view identity,
                                            std::string& v) -> std::expected<bool, common::CryptoError> {
    const auto it = recorded.find({std::string(path), std::string(identity)});
    // A slot without a stored counterpart, or with a value that is not that counterpart's mask,
    // holds a new secret and stays as it is.
    if (it == recorded.end() || !common::is_mask_of(v, it->second)) return false;
    v = it->second;
    return true;
  };
  (void)visit_secrets(handed_back, shape, restore);
}

}  // namespace

void mask_agent_env(Json& env) { mask_slots(env, SecretShape::AgentEnv); }

// Both steps are needed: the McpTransport shape visits env and headers, while url and args are
// masked by the second call.
void mask_mcp_transport(Json& transport) {
  mask_slots(transport, SecretShape::McpTransport);
  mask_transport_target(transport);
}

void mask_preference(std::string_view key, Json& value) {
  const auto shape = preference_shape(key);
  // A key without a shape has no secret places known here, so its value passes through unmasked.
  if (!shape) return;
  mask_slots(value, *shape);
  // The slots of a server list are env, headers and original_json; the url and args of each
  // server's transport still have to be masked apart from them.
  if (*shape == SecretShape::McpServerList && value.is_array()) {
    for (auto& server : value) {
      if (!server.is_object()) continue;
      if (auto t = server.find("transport"); t != server.end()) mask_transport_target(*t);
    }
  }
}

void mask_transport_target(Json& transport) {
  if (!transport.is_object()) return;
  if (auto url = transport.find("url"); url != transport.end() && url->is_string())
    *url = mask_url(url->get_ref<const std::string&>());
  if (auto args = transport.find("args"); args != transport.end() && args->is_array())
    set_texts(*args, mask_args(texts_of(*args)));
}

// nullopt means that the text must not be shown: it does not parse, or it has a secret section or
// args list that cannot be masked. A text in which nothing was masked comes back byte for byte,
// without a new layout.
std::optional<std::string> mask_original_json(std::string_view text) {
  auto doc = common::json::parse(text);
  if (!doc) return std::nullopt;
  bool unmaskable = false;
  bool changed = false;
  auto on_secret = [&changed](std::string& v, const Json*) {
    v = common::mask_secret(v);
    // Set without comparing, so one string in an env or headers object is enough for the document
    // to be written anew.
    changed = true;
  };
  walk_secrets(*doc, nullptr, unmaskable, on_secret);
  auto on_url = [&changed](std::string& url, const Json*) {
    std::string masked = mask_url(url);
    if (masked != url) {
      url = std::move(masked);
      changed = true;
    }
  };
  auto on_args = [&changed](Json& args, const Json*) {
    const auto texts = texts_of(args);
    const auto masked = mask_args(texts);
    if (masked != texts) {
      set_texts(args, masked);
      changed = true;
    }
  };
  walk_targets(*doc, nullptr, unmaskable, on_url, on_args);
  // Tested after both walks, since either of them can set the flag.
  if (unmaskable) return std::nullopt;
  if (!changed) return std::string(text);
  return write_like(*doc, text);
}

void restore_masked_agent_env(Json& handed_back, const Json& stored) {
  restore_slots(handed_back, stored, SecretShape::AgentEnv);
}

// The result speaks for url and args alone; a secret restored in env or headers does not show in
// it.
bool restore_masked_mcp_transport(Json& handed_back, const Json& stored) {
  restore_slots(handed_back, stored, SecretShape::McpTransport);
  return restore_transport_target(handed_back, stored);
}

bool restore_transport_target(Json& handed_back, const Json& stored) {
  if (!handed_back.is_object() || !stored.is_object()) return false;
  bool restored = false;
  const auto url = handed_back.find("url");
  const auto stored_url = stored.find("url");
  if (url != handed_back.end() && stored_url != stored.end() && url->is_string() && stored_url->is_string()) {
    if (auto r = restore_masked_url(url->get_ref<const std::string&>(),
                                    stored_url->get_ref<const std::string&>())) {
      *url = std::move(*r);
      restored = true;
    }
  }
  const auto args = handed_back.find("args");
  const auto stored_args = stored.find("args");
  // Both lists must consist of strings, because texts_of would turn another element into an empty
  // text that the comparison could not tell from a real one.
  if (args != handed_back.end() && stored_args != stored.end() && args->is_array() &&
      stored_args->is_array() && all_strings(*args) && all_strings(*stored_args)) {
    if (auto r = restore_masked_args(texts_of(*args), texts_of(*stored_args))) {
      set_texts(*args, *r);
      restored = true;
    }
  }
  return restored;
}

// The flags choose whether env and header secrets, url and args targets, or both are restored.
// nullopt means that nothing was restored, a text that does not parse included, so the caller goes
// on with the text it has.
std::optional<std::string> restore_original_json(std::string_view handed_back, std::string_view stored,
                                                 bool restore_secrets, bool restore_targets) {
  auto doc = common::json::parse(handed_back);
  const auto stored_doc = common::json::parse(stored);
  if (!doc || !stored_doc) return std::nullopt;
  bool unmaskable = false;  // not looked at here
  bool changed = false;
  if (restore_secrets) {
    auto on_secret = [&changed](std::string& v, const Json* s) {
      // The stored string is the one under the same member name in the matching section; a renamed
      // variable finds none and keeps what was handed back.
      if (s != nullptr && s->is_string() && common::is_mask_of(v, s->get_ref<const std::string&>())) {
        v = s->get<std::string>();
        changed = true;
      }
    };
    walk_secrets(*doc, &*stored_doc, unmaskable, on_secret);
  }
  if (restore_targets) {
    auto on_url = [&changed](std::string& url, const Json* s) {
      if (s == nullptr || !s->is_string()) return;
      if (auto r = restore_masked_url(url, s->get_ref<const std::string&>())) {
        url = std::move(*r);
        changed = true;
      }
    };
    auto on_args = [&changed](Json& args, const Json* s) {
      // Just the stored list needs this check, as walk_targets calls on_args with lists of strings
      // and flags other ones.
      if (s == nullptr || !s->is_array() || !all_strings(*s)) return;
      if (auto r = restore_masked_args(texts_of(args), texts_of(*s))) {
        set_texts(args, *r);
        changed = true;
      }
    };
    walk_targets(*doc, &*stored_doc, unmaskable, on_url, on_args);
  }
  if (!changed) return std::nullopt;
  return write_like(*doc, handed_back);
}

std::optional<std::string> restore_masked_original_json_targets(std::string_view handed_back,
                                                                std::string_view stored) {
  return restore_original_json(handed_back, stored, false, true);
}

bool original_json_hands_back_mask(std::string_view handed_back, std::string_view stored) {
  // Secrets are tested by a trial restore whose text is thrown away. Targets are switched off in
  // it, because the walk below asks a different question of them: whether a mask is present, not
  // whether it can be restored.
  if (restore_original_json(handed_back, stored, true, false)) return true;
  auto doc = common::json::parse(handed_back);
  const auto stored_doc = common::json::parse(stored);
  if (!doc || !stored_doc) return false;
  bool unmaskable = false;
  bool found = false;
  auto on_url = [&found](std::string& url, const Json* s) {
    if (s != nullptr && s->is_string() && url_hands_back_mask(url, s->get_ref<const std::string&>()))
      found = true;
  };
  auto on_args = [&found](Json& args, const Json* s) {
    if (s != nullptr && s->is_array() && all_strings(*s) && args_hand_back_mask(texts_of(args), texts_of(*s)))
      found = true;
  };
  walk_targets(*doc, &*stored_doc, unmaskable, on_url, on_args);
  return found;
}

}  // namespace mirbex::db
