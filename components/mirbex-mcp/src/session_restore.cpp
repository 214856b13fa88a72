#include "mirbex/mcp/session_restore.hpp"

#include "log.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/repository/target_masks.hpp"
#include "mirbex/mcp/target_bind.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::session_restore {

using api_types::agent_build_extra::SessionMcpHttp;
using api_types::agent_build_extra::SessionMcpSse;
using api_types::agent_build_extra::SessionMcpStdio;
using api_types::agent_build_extra::SessionMcpStreamableHttp;

namespace {

bool carries_mask(const SessionMcpTransport& transport) {
  if (const auto* stdio = std::get_if<SessionMcpStdio>(&transport)) return db::args_carry_mask(stdio->args);
  return std::visit(
      [](const auto& t) -> bool {
        if constexpr (requires { t.url; }) {
          return db::url_carries_mask(t.url);
        } else {
          return false;
        }
      },
      transport);
}

}  // namespace

LaunchTarget launch_target_of(const SessionMcpTransport& transport) {
  if (const auto* stdio = std::get_if<SessionMcpStdio>(&transport)) {
    if (!common::text::is_valid_utf8(stdio->command)) return Unreadable{};
    return StdioTarget{stdio->command, &stdio->args, &stdio->env};
  }
  if (const auto* sse = std::get_if<SessionMcpSse>(&transport)) return SseTarget{sse->url};
  if (const auto* http = std::get_if<SessionMcpHttp>(&transport)) return HttpTarget{http->url};
  return HttpTarget{std::get<SessionMcpStreamableHttp>(transport).url};
}

LaunchTarget launch_target_of(const McpServerTransport& transport) {
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    if (!common::text::is_valid_utf8(stdio->command)) return Unreadable{};
    return StdioTarget{stdio->command, &stdio->args, &stdio->env};
  }
  if (const auto* sse = std::get_if<McpSse>(&transport)) return SseTarget{sse->url};
  return HttpTarget{std::get<McpHttp>(transport).url};
}

bool same_launch_target(const LaunchTarget& a, const LaunchTarget& b) {
  if (const auto* sa = std::get_if<StdioTarget>(&a)) {
    const auto* sb = std::get_if<StdioTarget>(&b);
    if (sb == nullptr || sa->command != sb->command) return false;
    static const std::vector<std::string> kNone;
    if (!db::args_same_target(sa->args ? *sa->args : kNone, sb->args ? *sb->args : kNone)) return false;
    return !sa->env || !sb->env || common::env_kept(*sa->env, *sb->env);
  }
  if (const auto* ha = std::get_if<HttpTarget>(&a)) {
    const auto* hb = std::get_if<HttpTarget>(&b);
    return hb != nullptr && db::url_same_target(ha->url, hb->url);
  }
  if (const auto* ea = std::get_if<SseTarget>(&a)) {
    const auto* eb = std::get_if<SseTarget>(&b);
    return eb != nullptr && db::url_same_target(ea->url, eb->url);
  }
  return false;
}

void restore_transport(SessionMcpTransport& session, const McpServerTransport& stored) {
  if (!same_launch_target(launch_target_of(session), launch_target_of(stored))) return;
  if (auto* stdio = std::get_if<SessionMcpStdio>(&session)) {
    if (auto args = db::restore_masked_args(stdio->args, std::get<McpStdio>(stored).args))
      stdio->args = std::move(*args);
    return;
  }
  std::visit(
      [&](auto& t) {
        if constexpr (requires { t.url; }) {
          if (auto url = db::restore_masked_url(t.url, *transport_url(stored))) t.url = std::move(*url);
        }
      },
      session);
}

std::vector<StoredPair> stored_transports(const std::vector<db::McpServerRow>& rows) {
  std::vector<StoredPair> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto transport = transport_from_db(row.transport_type, row.transport_config);
    if (transport) out.push_back({row.name, std::move(*transport)});
  }
  return out;
}

std::vector<SessionMcpServer> restore_masked_session_servers(const std::vector<StoredPair>& stored,
                                                             const std::vector<SessionMcpServer>& snapshot,
                                                             const std::string& conversation_id) {
  std::vector<SessionMcpServer> out;
  out.reserve(snapshot.size());
  for (const auto& entry : snapshot) {
    SessionMcpServer copy = entry;
    const auto pair =
        std::find_if(stored.begin(), stored.end(), [&](const StoredPair& p) { return p.name == entry.name; });
    if (pair != stored.end()) restore_transport(copy.transport, pair->transport);
    if (carries_mask(copy.transport)) {
      restore_logger()->warn(
          "session_mcp: a masked url or argument of the session snapshot was not restored; the server is "
          "launched with it as it is conversation_id={} server_name={} found_stored_server={}",
          conversation_id, entry.name, pair != stored.end());
    }
    out.push_back(std::move(copy));
  }
  return out;
}

asio::awaitable<std::vector<SessionMcpServer>> restore_session_snapshot(
    const db::IMcpServerRepository& repository, const std::vector<SessionMcpServer>& snapshot,
    std::string conversation_id) {
  auto rows = co_await repository.list();
  if (!rows) {
    restore_logger()->warn(
        "session_mcp: stored servers unreadable; the snapshot is used as it is conversation_id={} error={}",
        conversation_id, rows.error().to_string());
    co_return snapshot;
  }
  co_return restore_masked_session_servers(stored_transports(*rows), snapshot, conversation_id);
}

}  // namespace mirbex::mcp::session_restore
