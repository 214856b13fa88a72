/*
 * Finds the secret strings in each known kind of JSON document and calls a visitor on them. The
 * visitor gets a path for the kind of slot, an identity that tells slots of one path apart, and a
 * reference through which it may change the string. It answers whether it did; the answers are
 * joined with "or", and the first error ends the walk. rewrite wraps this for text and serialises
 * the document again after a change.
 */
#include "mirbex/db/repository/secret_shapes.hpp"

#include <fmt/format.h>

#include "mirbex/common/json.hpp"

namespace mirbex::db {
namespace {

using Visit = std::expected<bool, common::CryptoError>;

// Visits `member` of `obj` when it is a string.
Visit visit_member(Json& obj, std::string_view member, std::string_view path, std::string_view identity,
                   const SecretVisitor& visit) {
  // A missing member or one of another kind counts as "not changed" and not as an error, so partly
  // filled documents pass through the walk.
  if (!obj.is_object()) return false;
  const auto it = obj.find(member);
  if (it == obj.end() || !it->is_string()) return false;
  return visit(path, identity, it->get_ref<std::string&>());
}

// Visits every string member of the object `section` of `obj`; the identity is
// `prefix` followed by the member name.
Visit visit_section(Json& obj, std::string_view section, std::string_view path, std::string_view prefix,
                    const SecretVisitor& visit) {
  if (!obj.is_object()) return false;
  const auto it = obj.find(section);
  if (it == obj.end() || !it->is_object()) return false;
  bool changed = false;
  for (auto& [name, member] : it->items()) {
    if (!member.is_string()) continue;
    // The name in the identity lets a secret find its stored counterpart even when the members
    // come in another order.
    const std::string identity = std::string(prefix) + name;
    auto r = visit(path, identity, member.get_ref<std::string&>());
    if (!r) return r;
    changed = *r || changed;
  }
  return changed;
}

// The identity is empty because a document holds one such member at most, so the path alone tells
// it apart.
Visit visit_nested(Json& obj, std::string_view outer, std::string_view inner, std::string_view path,
                   const SecretVisitor& visit) {
  if (!obj.is_object()) return false;
  const auto it = obj.find(outer);
  if (it == obj.end()) return false;
  return visit_member(*it, inner, path, "", visit);
}

// Runs the steps in order; the first failure ends the walk.
template <class... Step>
Visit all_of(Step&&... steps) {
  // The fold over && stops at the first step that returns false. Steps are passed as callables for
  // that reason: ready-made results would mean that the later visits had already run. The fold
  // yields just a bool, so the error travels out through `error`.
  bool changed = false;
  std::optional<common::CryptoError> error;
  (void)(([&] {
           auto r = steps();
           if (!r) {
             error = r.error();
             return false;
           }
           changed = *r || changed;
           return true;
         }()) &&
         ...);
  // Changes made by earlier steps are not undone in the value; rewrite drops the whole parsed
  // document in this case.
  if (error) return std::unexpected(*error);
  return changed;
}

Visit visit_server_list(Json& value, const SecretVisitor& visit) {
  if (!value.is_array()) return false;
  bool changed = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    Json& server = value[i];
    if (!server.is_object()) continue;
    const std::string id = mcp_server_identity(server, i);
    // The separator keeps server and member name apart. Without it server "a" with member "bc" and
    // server "ab" with member "c" would both give "abc" and share one stored secret.
    const std::string prefix = id + '\x1f';
    Json* transport = nullptr;
    if (auto t = server.find("transport"); t != server.end()) transport = &*t;
    // Stands in for a missing transport: visit_section returns false on a null value, and the
    // server's original_json is still visited.
    Json none;
    Json& tr = transport ? *transport : none;
    auto r =
        all_of([&] { return visit_section(tr, "env", "mcp.config.env", prefix, visit); },
               [&] { return visit_section(tr, "headers", "mcp.config.headers", prefix, visit); },
               [&] { return visit_member(server, "original_json", "mcp.config.original_json", id, visit); });
    if (!r) return r;
    changed = *r || changed;
  }
  return changed;
}

}  // namespace

// Keys are compared exactly, and two of them lead to the speech-to-text shape. nullopt tells the
// caller that the preference has no secret places.
std::optional<SecretShape> preference_shape(std::string_view key) {
  if (key == "tools.speechToText" || key == "speechToText") return SecretShape::SpeechToText;
  if (key == "mcp.config") return SecretShape::McpServerList;
  if (key == "tools.imageGenerationModel") return SecretShape::ImageGenerationModel;
  if (key == "acp.config") return SecretShape::AcpConfig;
  return std::nullopt;
}

// Takes the first non-empty string of id and name, else the position: {"id": "", "name": "files"}
// gives "files", and {} at position 3 gives "#3". An identity by position changes when the list is
// reordered, so stored secrets do not follow such a server.
std::string mcp_server_identity(const Json& element, std::size_t position) {
  if (element.is_object()) {
    for (const char* member : {"id", "name"}) {
      const auto it = element.find(member);
      if (it != element.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    }
  }
  return fmt::format("#{}", position);
}

std::expected<bool, common::CryptoError> visit_secrets(Json& value, SecretShape shape,
                                                       const SecretVisitor& visit) {
  switch (shape) {
    case SecretShape::McpTransport:
      return all_of([&] { return visit_section(value, "env", "transport_config.env", "", visit); },
                    [&] { return visit_section(value, "headers", "transport_config.headers", "", visit); });
    case SecretShape::AgentEnv: {
      if (!value.is_array()) return false;
      bool changed = false;
      for (auto& entry : value) {
        if (!entry.is_object()) continue;
        // Entries are told apart by name and not by index, so reordering the list keeps each
        // secret with its entry, while a renamed entry counts as new. Entries without a string
        // name share the empty identity.
        std::string identity;
        if (auto n = entry.find("name"); n != entry.end() && n->is_string()) identity = n->get<std::string>();
        auto r = visit_member(entry, "value", "env.value", identity, visit);
        if (!r) return r;
        changed = *r || changed;
      }
      return changed;
    }
    case SecretShape::SpeechToText:
      return all_of([&] { return visit_nested(value, "openai", "api_key", "openai.api_key", visit); },
                    [&] { return visit_nested(value, "deepgram", "api_key", "deepgram.api_key", visit); });
    case SecretShape::McpServerList:
      return visit_server_list(value, visit);
    case SecretShape::ImageGenerationModel:
      return all_of([&] { return visit_member(value, "api_key", "api_key", "", visit); },
                    [&] {
                      return visit_nested(value, "bedrock_config", "access_key_id",
                                          "bedrock_config.access_key_id", visit);
                    },
                    [&] {
                      return visit_nested(value, "bedrock_config", "secret_access_key",
                                          "bedrock_config.secret_access_key", visit);
                    });
    case SecretShape::AcpConfig: {
      if (!value.is_object()) return false;
      bool changed = false;
      for (auto& [agent, config] : value.items()) {
        // The agent's name serves as the identity, since the tokens of all agents have the same
        // path.
        auto r = visit_member(config, "authToken", "authToken", agent, visit);
        if (!r) return r;
        changed = *r || changed;
      }
      return changed;
    }
    case SecretShape::BedrockConfig:
      // The value is the inner object itself, yet the paths carry the bedrock_config prefix and so
      // equal those that ImageGenerationModel uses for the same members.
      return all_of(
          [&] { return visit_member(value, "access_key_id", "bedrock_config.access_key_id", "", visit); },
          [&] {
            return visit_member(value, "secret_access_key", "bedrock_config.secret_access_key", "", visit);
          });
  }
  return false;
}

// Has three outcomes: an error from the visitor, the new text, or nullopt when nothing changed or
// the text does not parse. Bad JSON is thus no error here, and a caller that must tell the two
// apart has to parse the text itself.
std::expected<std::optional<std::string>, common::CryptoError> rewrite(std::string_view text,
                                                                       SecretShape shape,
                                                                       const SecretVisitor& visit) {
  auto value = common::json::parse(text);
  if (!value) return std::optional<std::string>{};
  auto changed = visit_secrets(*value, shape, visit);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::optional<std::string>{};
  return std::optional<std::string>(common::json::to_text(*value));
}

}  // namespace mirbex::db
