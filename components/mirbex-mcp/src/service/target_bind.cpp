#include "mirbex/mcp/target_bind.hpp"

#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/repository/secret_masks.hpp"
#include "mirbex/db/repository/target_masks.hpp"
#include "mirbex/mcp/service.hpp"

namespace mirbex::mcp {

bool same_target(const McpServerTransport& a, const McpServerTransport& b) {
  if (a.index() != b.index()) return false;
  if (const auto* sa = std::get_if<McpStdio>(&a)) {
    const auto& sb = std::get<McpStdio>(b);
    return sa->command == sb.command && sa->args == sb.args;
  }
  return *transport_url(a) == *transport_url(b);
}

namespace target_bind {

std::vector<std::string_view> free_variables(const db::McpServerRow& row) {
  if (row.builtin && row.name == kImageGenerationServer) return {"MIRBEX_IMG_MODEL"};
  return {};
}

bool same_launch(const McpServerTransport& stored, const McpServerTransport& fresh,
                 const std::vector<std::string_view>& free) {
  if (!same_target(stored, fresh)) return false;
  const auto* fresh_stdio = std::get_if<McpStdio>(&fresh);
  if (fresh_stdio == nullptr) return true;
  auto sent = fresh_stdio->env;
  auto kept = std::get<McpStdio>(stored).env;
  for (const auto name : free) {
    sent.erase(std::string(name));
    kept.erase(std::string(name));
  }
  return common::env_kept(sent, kept);
}

McpServerTransport restore_transport(const db::McpServerRow& row, const McpServerTransport& submitted) {
  auto stored = transport_from_db(row.transport_type, row.transport_config);
  if (!stored || stored->index() != submitted.index()) return submitted;
  McpServerTransport out = submitted;
  if (auto* stdio = std::get_if<McpStdio>(&out)) {
    if (auto args = db::restore_masked_args(stdio->args, std::get<McpStdio>(*stored).args))
      stdio->args = std::move(*args);
  } else {
    auto* url = const_cast<std::string*>(transport_url(out));
    if (auto restored = db::restore_masked_url(*url, *transport_url(*stored))) *url = std::move(*restored);
  }
  return out;
}

std::string restore_original_json(const db::McpServerRow& row, std::string submitted) {
  if (!row.original_json) return submitted;
  if (auto restored = db::restore_masked_original_json_targets(submitted, *row.original_json))
    return std::move(*restored);
  return submitted;
}

void collect_targets(const Json& value, std::string& path, TargetMap& out) {
  const auto mark = path.size();
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      path += "/" + std::to_string(i);
      collect_targets(value[i], path, out);
      path.resize(mark);
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "env" || key == "headers") continue;
      path += "/" + key;
      if (key == "command" || key == "args" || key == "type" || key == "url") {
        out.insert_or_assign(path, member);
      } else {
        collect_targets(member, path, out);
      }
      path.resize(mark);
    }
  }
}

std::optional<TargetMap> targets_of(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return std::nullopt;
  TargetMap out;
  std::string path;
  collect_targets(*parsed, path, out);
  return out;
}

namespace {

McpError refusal(const db::McpServerRow& row) {
  return McpError::InvalidEdit(
      "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the address or command of the "
      "MCP "
      "server '" +
      row.name + "')");
}

bool same_maps(const std::optional<TargetMap>& a, const std::optional<TargetMap>& b) {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
    if (ia->first != ib->first || !common::json::same_value(ia->second, ib->second)) return false;
  }
  return true;
}

}  // namespace

McpResult<void> refuse_moved_with_mask(const db::McpServerRow& row, const McpServerTransport* submitted,
                                       const McpServerTransport& fresh,
                                       const std::optional<OriginalJsonPair>& texts) {
  if (submitted != nullptr) {
    auto read = transport_from_db(row.transport_type, row.transport_config);
    if (!read) return std::unexpected(std::move(read.error()));
    McpServerTransport stored = *read;
    if (auto normal = normalize_transport(stored)) stored = std::move(*normal);
    auto fresh_normal = normalize_transport(fresh);
    if (!fresh_normal) return std::unexpected(std::move(fresh_normal.error()));
    if (!same_launch(stored, *fresh_normal, free_variables(row))) {
      auto sent = normalize_transport(*submitted);
      if (!sent) return std::unexpected(std::move(sent.error()));
      const auto& sent_secrets = secret_map(*sent);
      for (const auto& [name, value] : secret_map(stored)) {
        const auto it = sent_secrets.find(name);
        if (it != sent_secrets.end() && common::is_mask_of(it->second, value))
          return std::unexpected(refusal(row));
      }
      if (stored.index() == sent->index()) {
        if (const auto* stdio = std::get_if<McpStdio>(&stored)) {
          if (db::args_hand_back_mask(std::get<McpStdio>(*sent).args, stdio->args))
            return std::unexpected(refusal(row));
        } else if (db::url_hands_back_mask(*transport_url(*sent), *transport_url(stored))) {
          return std::unexpected(refusal(row));
        }
      }
    }
  }
  if (texts && row.original_json) {
    if (!db::original_json_hands_back_mask(texts->sent, *row.original_json)) return {};
    if (!same_maps(targets_of(texts->restored), targets_of(*row.original_json)))
      return std::unexpected(refusal(row));
  }
  return {};
}

}  // namespace target_bind
}  // namespace mirbex::mcp
