// Row records decoded from real SQLite result rows and written back through
// their column lists. One table of cases covers every record: each case lists
// the record's fields in order, and the checks below build result rows for it
// (in another column order, with an unknown column, with NULLs, with a column
// left out, of another storage class or with a text outside an enumeration).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/connection.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/migrate.hpp"
#include "mirbex/db/models/acp_session.hpp"
#include "mirbex/db/models/agent_metadata.hpp"
#include "mirbex/db/models/assistant.hpp"
#include "mirbex/db/models/channel.hpp"
#include "mirbex/db/models/client_preference.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/models/cron_job.hpp"
#include "mirbex/db/models/market.hpp"
#include "mirbex/db/models/mcp_server.hpp"
#include "mirbex/db/models/oauth_token.hpp"
#include "mirbex/db/models/provider.hpp"
#include "mirbex/db/models/remote_agent.hpp"
#include "mirbex/db/models/system_settings.hpp"
#include "mirbex/db/models/team.hpp"
#include "mirbex/db/models/token_usage.hpp"
#include "mirbex/db/models/tunnel.hpp"
#include "mirbex/db/models/user.hpp"
#include "mirbex/db/row.hpp"

namespace mirbex::db {
namespace {
using common::testing::TempDir;

// ---------------------------------------------------------------------------
// A field of a decoded record, reduced to its kind and a comparable value.

enum class Kind { Text, OptText, Int, OptInt, Int32, Bool, Bytes, Enum, OptEnum };

bool is_optional(Kind k) { return k == Kind::OptText || k == Kind::OptInt || k == Kind::OptEnum; }
bool is_enum(Kind k) { return k == Kind::Enum || k == Kind::OptEnum; }
bool is_text(Kind k) { return k == Kind::Text || k == Kind::OptText || is_enum(k); }

struct Value {
  Kind kind;
  bool absent = false;
  std::string text;  // an enumeration's stored text
  std::int64_t number = 0;
  std::vector<std::uint8_t> bytes;
  // Enumerations: a stored text of a value other than the default one (its last name).
  std::string sample;
  bool operator==(const Value&) const = default;
};

Value val(const std::string& s) { return {Kind::Text, false, s}; }
Value val(const std::optional<std::string>& s) { return {Kind::OptText, !s, s.value_or("")}; }
Value val(std::int64_t n) { return {Kind::Int, false, {}, n}; }
Value val(const std::optional<std::int64_t>& n) { return {Kind::OptInt, !n, {}, n.value_or(0)}; }
Value val(std::int32_t n) { return {Kind::Int32, false, {}, n}; }
Value val(bool b) { return {Kind::Bool, false, {}, b ? 1 : 0}; }
Value val(const std::vector<std::uint8_t>& b) { return {Kind::Bytes, false, {}, 0, b}; }

// The last name of an enumeration that is not an older alias.
template <common::record::Enumeration E>
std::string sample_text() {
  std::string out;
  for (const auto& n : common::record::EnumInfo<E>::names) {
    if (!n.alias) out = n.text;
  }
  return out;
}
template <common::record::Enumeration E>
Value val(E e) {
  return {Kind::Enum, false, std::string(common::to_string(e)), 0, {}, sample_text<E>()};
}
template <common::record::Enumeration E>
Value val(const std::optional<E>& e) {
  return {Kind::OptEnum, !e, e ? std::string(common::to_string(*e)) : "", 0, {}, sample_text<E>()};
}

void PrintTo(const Value& v, std::ostream* os) {
  if (v.absent) {
    *os << "absent";
  } else if (is_text(v.kind)) {
    *os << '"' << v.text << '"';
  } else if (v.kind == Kind::Bytes) {
    *os << "bytes[" << v.bytes.size() << "]";
  } else {
    *os << v.number;
  }
}

struct Decoded {
  std::vector<Value> fields;  // empty when the decode failed
  std::optional<DbError> error;
};

struct RecordCase {
  std::string name;
  std::vector<std::string> columns;
  std::vector<Kind> kinds;
  std::vector<std::string> samples;  // per column: the sample text of an enumeration
  std::function<Decoded(const Row&)> decode;
  // The record's write column names (empty for a record that is never written).
  std::vector<std::string> write_columns;
  // Decodes `source`, inserts the record into `table` through its column list
  // and reads the stored row back; empty when the record is never written.
  std::function<Decoded(const Row& source, Connection& conn, const std::string& table)> write_back;
};

std::vector<std::string> column_names(std::string_view list) {
  // "r.id, r.user_id, ..." -> {"id", "user_id", ...}
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < list.size()) {
    auto end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    auto item = list.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.starts_with("r.")) item.remove_prefix(2);
    out.emplace_back(item);
    pos = end + 1;
  }
  return out;
}

template <class R, class Fields>
RecordCase make_case(std::string name, std::string_view list, Fields fields) {
  RecordCase c;
  c.name = std::move(name);
  c.columns = column_names(list);
  for (const auto& v : fields(R{})) {
    c.kinds.push_back(v.kind);
    c.samples.push_back(v.sample);
  }
  c.decode = [fields](const Row& row) {
    auto r = R::from_row(row);
    if (!r) return Decoded{{}, r.error()};
    return Decoded{fields(*r), std::nullopt};
  };
  if constexpr (requires { R::columns(); }) {
    for (auto name : R::columns().names()) c.write_columns.emplace_back(name);
    c.write_back = [fields](const Row& source, Connection& conn, const std::string& table) {
      auto r = R::from_row(source);
      if (!r) return Decoded{{}, r.error()};
      auto st = conn.prepare(R::columns().insert_into(table));
      if (!st) return Decoded{{}, st.error()};
      if (auto b = r->bind_columns(*st); !b) return Decoded{{}, b.error()};
      if (auto done = st->execute(); !done) return Decoded{{}, done.error()};
      Decoded back{{}, DbError::query("no row read back")};
      auto walked =
          conn.for_each("SELECT * FROM " + table + " WHERE rowid = last_insert_rowid()", [&](const Row& row) {
            auto again = R::from_row(row);
            back = again ? Decoded{fields(*again), std::nullopt} : Decoded{{}, again.error()};
          });
      if (!walked) return Decoded{{}, walked.error()};
      return back;
    };
  }
  return c;
}

template <class... Fields>
std::vector<Value> vals(const Fields&... fields) {
  return {val(fields)...};
}

// ROW_CASE(Record, r.a, r.b, ...): the record's fields in order; each is read
// from the column of the same name.
#define ROW_CASE(Record, ...) \
  make_case<Record>(#Record, #__VA_ARGS__, [](const Record& r) { return vals(__VA_ARGS__); })

std::vector<RecordCase> all_cases() {
  return {
      ROW_CASE(ConversationRow, r.id, r.user_id, r.name, r.type, r.extra, r.model, r.status, r.source,
               r.channel_chat_id, r.pinned, r.pinned_at, r.created_at, r.updated_at),
      ROW_CASE(MessageRow, r.id, r.conversation_id, r.msg_id, r.type, r.content, r.position, r.status,
               r.hidden, r.created_at),
      ROW_CASE(ConversationArtifactRow, r.id, r.conversation_id, r.cron_job_id, r.kind, r.status, r.payload,
               r.created_at, r.updated_at),
      ROW_CASE(ConversationAssistantSnapshotRow, r.conversation_id, r.assistant_definition_id,
               r.assistant_key, r.assistant_source, r.assistant_name, r.assistant_avatar_type,
               r.assistant_avatar_value, r.agent_backend, r.rules_content, r.default_model_mode,
               r.resolved_model_id, r.default_permission_mode, r.resolved_permission_value,
               r.default_skills_mode, r.resolved_skill_ids, r.resolved_disabled_builtin_skill_ids,
               r.default_mcps_mode, r.resolved_mcp_ids, r.created_at, r.updated_at),
      ROW_CASE(McpServerRow, r.id, r.name, r.description, r.enabled, r.transport_type, r.transport_config,
               r.tools, r.last_test_status, r.last_connected, r.original_json, r.builtin, r.deleted_at,
               r.created_at, r.updated_at),
      ROW_CASE(OAuthTokenRow, r.server_url, r.access_token, r.refresh_token, r.token_type, r.expires_at,
               r.created_at, r.updated_at),
      ROW_CASE(Provider, r.id, r.platform, r.name, r.base_url, r.api_key_encrypted, r.models, r.enabled,
               r.capabilities, r.context_limit, r.model_protocols, r.model_enabled, r.model_health,
               r.bedrock_config, r.is_full_url, r.created_at, r.updated_at),
      ROW_CASE(AgentMetadataRow, r.id, r.icon, r.name, r.name_i18n, r.description, r.description_i18n,
               r.backend, r.agent_type, r.agent_source, r.agent_source_info, r.enabled, r.command, r.args,
               r.env, r.native_skills_dirs, r.behavior_policy, r.yolo_id, r.agent_capabilities,
               r.auth_methods, r.config_options, r.available_modes, r.available_models, r.available_commands,
               r.auth_failed_at, r.sort_order, r.created_at, r.updated_at),
      ROW_CASE(AcpSessionRow, r.conversation_id, r.agent_backend, r.agent_source, r.agent_id, r.session_id,
               r.session_status, r.session_config, r.last_active_at, r.suspended_at),
      ROW_CASE(RemoteAgentRow, r.id, r.name, r.protocol, r.url, r.auth_type, r.auth_token, r.allow_insecure,
               r.avatar, r.description, r.device_id, r.device_public_key, r.device_private_key,
               r.device_token, r.status, r.last_connected_at, r.created_at, r.updated_at),
      ROW_CASE(TokenUsageRow, r.id, r.conversation_id, r.provider_id, r.provider_name, r.model,
               r.input_tokens, r.output_tokens, r.cache_creation_tokens, r.cache_read_tokens, r.created_at),
      ROW_CASE(TokenUsageSummaryRow, r.provider_id, r.provider_name, r.model, r.input_tokens, r.output_tokens,
               r.cache_creation_tokens, r.cache_read_tokens, r.requests, r.last_used_at),
      ROW_CASE(AssistantRow, r.id, r.name, r.description, r.avatar, r.preset_agent_type, r.enabled_skills,
               r.custom_skill_names, r.disabled_builtin_skills, r.prompts, r.models, r.name_i18n,
               r.description_i18n, r.prompts_i18n, r.created_at, r.updated_at),
      ROW_CASE(AssistantOverrideRow, r.assistant_id, r.enabled, r.sort_order, r.last_used_at,
               r.preset_agent_type, r.updated_at),
      ROW_CASE(AssistantDefinitionRow, r.definition_id, r.assistant_key, r.source, r.owner_type, r.source_ref,
               r.source_version, r.source_hash, r.name, r.name_i18n, r.description, r.description_i18n,
               r.avatar_type, r.avatar_value, r.agent_backend, r.rule_resource_type, r.rule_resource_ref,
               r.rule_inline_content, r.recommended_prompts, r.recommended_prompts_i18n, r.default_model_mode,
               r.default_model_value, r.default_permission_mode, r.default_permission_value,
               r.default_skills_mode, r.default_skill_ids, r.custom_skill_names,
               r.default_disabled_builtin_skill_ids, r.default_mcps_mode, r.default_mcp_ids, r.created_at,
               r.updated_at, r.deleted_at),
      ROW_CASE(AssistantOverlayRow, r.definition_id, r.enabled, r.sort_order, r.agent_backend_override,
               r.last_used_at, r.created_at, r.updated_at),
      ROW_CASE(AssistantPreferenceRow, r.definition_id, r.last_model_id, r.last_permission_value,
               r.last_skill_ids, r.last_disabled_builtin_skill_ids, r.last_mcp_ids, r.created_at,
               r.updated_at),
      ROW_CASE(User, r.id, r.username, r.email, r.password_hash, r.avatar_path, r.jwt_secret, r.created_at,
               r.updated_at, r.last_login),
      ROW_CASE(ClientPreference, r.key, r.value, r.updated_at),
      ROW_CASE(SystemSettingsRow, r.id, r.language, r.notification_enabled, r.cron_notification_enabled,
               r.command_queue_enabled, r.save_upload_to_workspace, r.updated_at),
      ROW_CASE(CronJobRow, r.id, r.name, r.enabled, r.schedule_kind, r.schedule_value, r.schedule_tz,
               r.schedule_description, r.payload_message, r.execution_mode, r.agent_config, r.notify_target,
               r.conversation_id, r.conversation_title, r.agent_type, r.created_by, r.skill_content,
               r.description, r.created_at, r.updated_at, r.next_run_at, r.last_run_at, r.last_status,
               r.last_error, r.run_count, r.retry_count, r.max_retries),
      ROW_CASE(ChannelPluginRow, r.id, r.type, r.name, r.enabled, r.config, r.status, r.last_connected,
               r.created_at, r.updated_at),
      ROW_CASE(AssistantUserRow, r.id, r.platform_user_id, r.platform_type, r.display_name, r.authorized_at,
               r.last_active, r.session_id),
      ROW_CASE(AssistantSessionRow, r.id, r.user_id, r.agent_type, r.conversation_id, r.workspace, r.chat_id,
               r.created_at, r.last_activity),
      ROW_CASE(PairingCodeRow, r.code, r.platform_user_id, r.platform_type, r.display_name, r.requested_at,
               r.expires_at, r.status),
      ROW_CASE(TeamRow, r.id, r.user_id, r.name, r.workspace, r.workspace_mode, r.agents, r.lead_agent_id,
               r.session_mode, r.agents_version, r.created_at, r.updated_at),
      ROW_CASE(TeamTaskRow, r.id, r.team_id, r.subject, r.description, r.status, r.owner, r.blocked_by,
               r.blocks, r.metadata, r.created_at, r.updated_at),
      ROW_CASE(MailboxMessageRow, r.id, r.team_id, r.to_agent_id, r.from_agent_id, r.type, r.content,
               r.summary, r.files, r.read, r.created_at),
      ROW_CASE(TunnelEndpointRow, r.enabled, r.static_key_enc, r.desktop_name, r.created_at, r.updated_at),
      ROW_CASE(TunnelDeviceRow, r.device_id, r.public_key, r.name, r.platform, r.app_version, r.status,
               r.in_roster, r.push_provider, r.push_token, r.push_env, r.created_at, r.last_active_at,
               r.status_changed_at, r.updated_at, r.removed_by, r.removed_at),
      ROW_CASE(TunnelAuditRow, r.id, r.at_ms, r.device_ref, r.method, r.access, r.outcome, r.session_id,
               r.object_id, r.flag, r.path, r.create_assistant_id, r.create_workspace_id, r.create_model_id,
               r.always_scope),
      ROW_CASE(TunnelWorkspaceRow, r.id, r.real_path, r.position, r.created_at),
      ROW_CASE(MarketInstallRow, r.kind, r.item_id, r.assistant_key, r.version, r.package_sha256,
               r.package_size, r.tier, r.author_id, r.author_name, r.catalog_cert_serial, r.catalog_sequence,
               r.catalog_issued_at, r.installed_at, r.updated_at, r.status, r.revocation_reason, r.revoked_at,
               r.revocation_applied_at, r.pending_update, r.rule_locales),
      ROW_CASE(MarketCatalogStateRow, r.brand, r.cert_serial, r.sequence, r.payload_sha256, r.envelope,
               r.accepted_at),
      ROW_CASE(MarketConversationHoldRow, r.conversation_id, r.assistant_key, r.item_id, r.version, r.reason,
               r.held_at, r.acknowledged_at, r.assistant_uninstalled_at),
  };
}

// ---------------------------------------------------------------------------
// Result rows built by a SELECT of bound values on an in-memory database.

enum class Cell { Good, Null, Missing, WrongClass, Zero, UnknownText };

constexpr std::string_view kUnknownText = "no-such-value";

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

  // The good value of column `i` of a record: distinct per column, integers
  // beyond 32 bits (except sort_order), non-zero flags other than 1, a name
  // other than the default one for enumerations.
  static void bind_good(sqlite3_stmt* s, int slot, const RecordCase& c, int i) {
    const Kind kind = c.kinds[i];
    const std::string& column = c.columns[i];
    switch (kind) {
      case Kind::Enum:
      case Kind::OptEnum:
        sqlite3_bind_text(s, slot, c.samples[i].data(), static_cast<int>(c.samples[i].size()),
                          SQLITE_TRANSIENT);
        break;
      case Kind::Text:
      case Kind::OptText: {
        const std::string text = column + text_suffix();
        sqlite3_bind_text(s, slot, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        break;
      }
      case Kind::Int:
      case Kind::OptInt:
        sqlite3_bind_int64(s, slot, good_int(i));
        break;
      case Kind::Int32:
        sqlite3_bind_int64(s, slot, 2147483647 - i);
        break;
      case Kind::Bool:
        sqlite3_bind_int64(s, slot, 2);
        break;
      case Kind::Bytes: {
        const std::uint8_t bytes[] = {0x00, 0xFF, static_cast<std::uint8_t>(i), 0x00};
        sqlite3_bind_blob(s, slot, bytes, sizeof bytes, SQLITE_TRANSIENT);
        break;
      }
    }
  }
  // Non-ASCII and an embedded NUL must survive.
  static std::string text_suffix() { return std::string("-\xC3\xA9\x00x", 5); }
  static std::int64_t good_int(int i) { return 5'000'000'000'000 + i; }

  static Value expected_good(const RecordCase& c, int i) {
    const Kind kind = c.kinds[i];
    const std::string& column = c.columns[i];
    switch (kind) {
      case Kind::Enum:
      case Kind::OptEnum:
        return {kind, false, c.samples[i], 0, {}, c.samples[i]};
      case Kind::Text:
        return {kind, false, column + text_suffix()};
      case Kind::OptText:
        return {kind, false, column + text_suffix()};
      case Kind::Int:
      case Kind::OptInt:
        return {kind, false, {}, good_int(i)};
      case Kind::Int32:
        return {kind, false, {}, 2147483647 - i};
      case Kind::Bool:
        return {kind, false, {}, 1};
      case Kind::Bytes:
        return {kind, false, {}, 0, {0x00, 0xFF, static_cast<std::uint8_t>(i), 0x00}};
    }
    return {};
  }

  // A value of a storage class the field does not accept.
  static void bind_wrong(sqlite3_stmt* s, int slot, Kind kind) {
    switch (kind) {
      case Kind::Text:
      case Kind::OptText:
      case Kind::Bytes:
      case Kind::Enum:
      case Kind::OptEnum:
        sqlite3_bind_int64(s, slot, 7);
        break;
      case Kind::Int:
      case Kind::OptInt:
      case Kind::Int32:
      case Kind::Bool:
        sqlite3_bind_text(s, slot, "7", 1, SQLITE_STATIC);
        break;
    }
  }

  // Selects one row with a column per field of `c` (in reverse order, after an
  // unknown column), each cell as `cells` says (Good when not given), and
  // decodes it.
  Decoded select_and_decode(const RecordCase& c, const std::vector<Cell>& cells) {
    std::string sql = "SELECT 'ignored' AS unknown_column";
    std::vector<int> order;
    for (int i = static_cast<int>(c.columns.size()) - 1; i >= 0; --i) {
      const Cell cell = i < static_cast<int>(cells.size()) ? cells[i] : Cell::Good;
      if (cell == Cell::Missing) continue;
      sql += ", ? AS \"" + c.columns[i] + "\"";
      order.push_back(i);
    }
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    int slot = 1;
    for (int i : order) {
      const Cell cell = i < static_cast<int>(cells.size()) ? cells[i] : Cell::Good;
      switch (cell) {
        case Cell::Good:
          bind_good(stmt_, slot, c, i);
          break;
        case Cell::Null:
          sqlite3_bind_null(stmt_, slot);
          break;
        case Cell::WrongClass:
          bind_wrong(stmt_, slot, c.kinds[i]);
          break;
        case Cell::Zero:
          sqlite3_bind_int64(stmt_, slot, 0);
          break;
        case Cell::UnknownText:
          sqlite3_bind_text(stmt_, slot, kUnknownText.data(), static_cast<int>(kUnknownText.size()),
                            SQLITE_STATIC);
          break;
        case Cell::Missing:
          break;
      }
      ++slot;
    }
    EXPECT_EQ(sqlite3_step(stmt_), SQLITE_ROW);
    return c.decode(Row(stmt_));
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

TEST_F(RowsTest, EveryRecordReadsEachFieldFromItsColumn) {
  for (const auto& c : all_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.columns.size(), c.kinds.size());
    auto d = select_and_decode(c, {});
    ASSERT_FALSE(d.error) << d.error->to_string();
    ASSERT_EQ(d.fields.size(), c.columns.size());
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      EXPECT_EQ(d.fields[i], expected_good(c, static_cast<int>(i))) << c.columns[i];
    }
  }
}

// A name is matched whole and to the first column that carries it, however
// many lookups the row has seen before.
TEST_F(RowsTest, ColumnsAreFoundByTheirWholeNameFirstOneFirst) {
  ASSERT_EQ(
      sqlite3_prepare_v2(db_, "SELECT 1 AS ids, 2 AS id, 3 AS id, 4 AS \"\", 5 AS i", -1, &stmt_, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt_), SQLITE_ROW);
  const Row row(stmt_);
  struct Lookup {
    std::string_view column;
    int index;
  };
  for (const auto& [column, index] : {Lookup{"i", 4}, Lookup{"id", 1}, Lookup{"ids", 0}, Lookup{"", 3},
                                      Lookup{"idx", -1}, Lookup{"ID", -1}, Lookup{"id", 1}}) {
    SCOPED_TRACE(std::string(column));
    EXPECT_EQ(row.column_index(column), index);
  }
  EXPECT_EQ(row.get<std::int64_t>("id").value(), 2);
  EXPECT_EQ(row.get<std::int64_t>("i").value(), 5);
  const auto missing = row.get<std::int64_t>("idx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("no column found for name: idx"), std::string::npos);
}

TEST_F(RowsTest, NullReadsAsAbsentAndZeroFlagAsFalse) {
  for (const auto& c : all_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<Cell> cells;
    for (Kind k : c.kinds)
      cells.push_back(is_optional(k) ? Cell::Null : k == Kind::Bool ? Cell::Zero : Cell::Good);
    auto d = select_and_decode(c, cells);
    ASSERT_FALSE(d.error) << d.error->to_string();
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      if (is_optional(c.kinds[i])) {
        EXPECT_TRUE(d.fields[i].absent) << c.columns[i];
      }
      if (c.kinds[i] == Kind::Bool) {
        EXPECT_EQ(d.fields[i].number, 0) << c.columns[i];
      }
    }
  }
}

// A column left out, NULL in a non-optional field, or a value of another
// storage class fails the whole read with a Query error naming the column.
TEST_F(RowsTest, UndecodableColumnFailsTheReadAsQuery) {
  int checked = 0;
  for (const auto& c : all_cases()) {
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      for (Cell bad : {Cell::Missing, Cell::Null, Cell::WrongClass}) {
        if (bad == Cell::Null && is_optional(c.kinds[i])) continue;
        SCOPED_TRACE(c.name + "." + c.columns[i] + " case " + std::to_string(static_cast<int>(bad)));
        std::vector<Cell> cells(c.columns.size(), Cell::Good);
        cells[i] = bad;
        auto d = select_and_decode(c, cells);
        ASSERT_TRUE(d.error);
        EXPECT_TRUE(d.error->is_query());
        EXPECT_NE(d.error->to_string().find(c.columns[i]), std::string::npos) << d.error->to_string();
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 900);
}

// The first column that cannot be read is the one reported.
TEST_F(RowsTest, FirstFailingFieldIsReported) {
  const auto cases = all_cases();
  const auto& c = cases.front();  // ConversationRow
  ASSERT_EQ(c.name, "ConversationRow");
  std::vector<Cell> cells(c.columns.size(), Cell::Good);
  cells[1] = Cell::Missing;      // user_id
  cells[12] = Cell::WrongClass;  // updated_at
  auto d = select_and_decode(c, cells);
  ASSERT_TRUE(d.error);
  EXPECT_NE(d.error->to_string().find("user_id"), std::string::npos);
  EXPECT_EQ(d.error->to_string().find("updated_at"), std::string::npos);
}

// A stored text outside a column's enumeration fails the read as Query,
// naming the column and the text.
TEST_F(RowsTest, TextOutsideAnEnumerationFailsNamingColumnAndText) {
  std::set<std::string> checked;
  for (const auto& c : all_cases()) {
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      if (!is_enum(c.kinds[i])) continue;
      SCOPED_TRACE(c.name + "." + c.columns[i]);
      std::vector<Cell> cells(c.columns.size(), Cell::Good);
      cells[i] = Cell::UnknownText;
      auto d = select_and_decode(c, cells);
      ASSERT_TRUE(d.error);
      EXPECT_TRUE(d.error->is_query());
      const std::string text = d.error->to_string();
      EXPECT_NE(text.find("column \"" + c.columns[i] + "\""), std::string::npos) << text;
      EXPECT_NE(text.find("unknown variant `" + std::string(kUnknownText) + "`"), std::string::npos) << text;
      checked.insert(c.name + "." + c.columns[i]);
    }
  }
  EXPECT_EQ(checked,
            (std::set<std::string>{"ConversationRow.status", "MessageRow.position", "MessageRow.status",
                                   "ConversationArtifactRow.kind", "ConversationArtifactRow.status"}));
}

// ---------------------------------------------------------------------------
// The records against the tables of a freshly migrated database: every field
// names a column of its table with a matching declared type and nullability,
// every column of the table has a field (but for the few a record leaves to
// its repository), and a row stored in each table reads back through SELECT *.

struct TableOf {
  const char* table;
  std::set<std::string> columns_without_field;
};

const std::map<std::string, TableOf>& tables_of_records() {
  static const std::map<std::string, TableOf> tables = {
      {"ConversationRow",
       {"conversations",
        {"last_turn_id", "last_turn_outcome", "last_turn_ended_at", "last_turn_boot", "last_turn_seq",
         "running_turn_id"}}},
      {"MessageRow", {"messages", {}}},
      {"ConversationArtifactRow", {"conversation_artifacts", {}}},
      {"ConversationAssistantSnapshotRow", {"conversation_assistant_snapshots", {}}},
      {"McpServerRow", {"mcp_servers", {}}},
      {"OAuthTokenRow", {"oauth_tokens", {}}},
      {"Provider", {"providers", {}}},
      {"AgentMetadataRow", {"agent_metadata", {}}},
      {"AcpSessionRow", {"acp_session", {}}},
      {"RemoteAgentRow", {"remote_agents", {}}},
      {"TokenUsageRow", {"token_usage", {}}},
      {"AssistantRow", {"assistants", {}}},
      {"AssistantOverrideRow", {"assistant_overrides", {}}},
      {"AssistantDefinitionRow", {"assistant_definitions", {}}},
      {"AssistantOverlayRow", {"assistant_overlays", {}}},
      {"AssistantPreferenceRow", {"assistant_preferences", {}}},
      {"User", {"users", {}}},
      {"ClientPreference", {"client_preferences", {}}},
      {"SystemSettingsRow", {"system_settings", {}}},
      {"CronJobRow", {"cron_jobs", {"approved_by_device"}}},
      {"ChannelPluginRow", {"assistant_plugins", {}}},
      {"AssistantUserRow", {"assistant_users", {}}},
      {"AssistantSessionRow", {"assistant_sessions", {}}},
      {"PairingCodeRow", {"assistant_pairing_codes", {}}},
      {"TeamRow", {"teams", {}}},
      {"TeamTaskRow", {"team_tasks", {}}},
      {"MailboxMessageRow", {"mailbox", {}}},
      {"TunnelEndpointRow", {"tunnel_endpoint", {"id"}}},
      {"TunnelDeviceRow", {"tunnel_devices", {"lang"}}},
      {"TunnelAuditRow", {"tunnel_audit", {}}},
      {"TunnelWorkspaceRow", {"tunnel_workspaces", {}}},
      {"MarketInstallRow", {"market_installs", {}}},
      {"MarketCatalogStateRow", {"market_catalog_state", {}}},
      {"MarketConversationHoldRow", {"market_conversation_holds", {}}},
  };
  return tables;
}

struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null = false;
  bool primary_key = false;
};

// A freshly migrated database file and one of its connections, on which rows
// only need the right storage classes, not valid references or value sets.
class ModelsSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(dir_.path / "mirbex-backend.db");
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
    auto migrated = run_migrations_staged(*db_);
    ASSERT_TRUE(migrated) << migrated.error().to_string();
    auto acquired = detail::acquire(*db_);
    ASSERT_TRUE(acquired) << acquired.error().to_string();
    conn_.emplace(std::move(*acquired));
    ASSERT_TRUE(conn().execute_script("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;"));
  }

  Connection& conn() { return **conn_; }

 private:
  TempDir dir_;
  std::optional<Database> db_;
  std::optional<PooledConnection> conn_;
};

TEST_F(ModelsSchema, RecordsMatchTheMigratedTables) {
  std::size_t tables_checked = 0;
  for (const auto& c : all_cases()) {
    const auto it = tables_of_records().find(c.name);
    if (it == tables_of_records().end()) {
      EXPECT_EQ(c.name, "TokenUsageSummaryRow");  // the only record read from a query, not a table
      continue;
    }
    const std::string table = it->second.table;
    SCOPED_TRACE(c.name + " / " + table);

    auto info = conn().fetch_all(
        "SELECT name, type, \"notnull\" AS not_null, pk FROM pragma_table_info(?)",
        [](const Row& row) -> std::expected<ColumnInfo, DbError> {
          auto name = row.get<std::string>("name");
          auto type = row.get<std::string>("type");
          auto not_null = row.get<bool>("not_null");
          auto pk = row.get<std::int64_t>("pk");
          if (!name || !type || !not_null || !pk) return std::unexpected(DbError::query("pragma_table_info"));
          return ColumnInfo{*name, *type, *not_null, *pk > 0};
        },
        table);
    ASSERT_TRUE(info) << info.error().to_string();
    ASSERT_FALSE(info->empty()) << "no table " << table;
    std::map<std::string, ColumnInfo> by_name;
    for (const auto& col : *info) by_name[col.name] = col;

    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      const auto& name = c.columns[i];
      const auto col = by_name.find(name);
      ASSERT_NE(col, by_name.end()) << "no column " << name;
      const Kind k = c.kinds[i];
      const char* want_type = is_text(k) ? "TEXT" : k == Kind::Bytes ? "BLOB" : "INTEGER";
      EXPECT_EQ(col->second.type, want_type) << name;
      if (is_optional(k)) {
        // `status` of conversations is NOT NULL, yet the record keeps it optional.
        if (!(c.name == "ConversationRow" && name == "status")) {
          EXPECT_FALSE(col->second.not_null) << name << " is NOT NULL but optional in the record";
        }
      } else {
        // Text primary keys declared without NOT NULL are still read as required.
        EXPECT_TRUE(col->second.not_null || col->second.primary_key) << name << " is nullable";
      }
    }
    for (const auto& col : *info) {
      const bool named = std::find(c.columns.begin(), c.columns.end(), col.name) != c.columns.end();
      EXPECT_NE(named, it->second.columns_without_field.contains(col.name)) << col.name;
    }

    // A stored row reads back through SELECT *.
    std::string sql = "INSERT INTO " + table + " (";
    std::string params;
    for (const auto& col : *info) {
      sql += (params.empty() ? "" : ", ") + ("\"" + col.name + "\"");
      params += params.empty() ? "?" : ", ?";
    }
    sql += ") VALUES (" + params + ")";
    auto st = conn().prepare(sql);
    ASSERT_TRUE(st) << st.error().to_string();
    int slot = 0;
    for (const auto& col : *info) {
      ++slot;
      const auto field = std::find(c.columns.begin(), c.columns.end(), col.name);
      const auto index = static_cast<std::size_t>(field - c.columns.begin());
      if (field != c.columns.end() && is_enum(c.kinds[index])) {
        ASSERT_TRUE(st->bind(slot, c.samples[index]));
      } else if (col.type == "TEXT") {
        ASSERT_TRUE(st->bind(slot, "{}"));  // valid JSON for the expression indexes
      } else if (col.type == "BLOB") {
        ASSERT_TRUE(st->bind(slot, std::vector<std::uint8_t>{0x00, 0x01}));
      } else {
        ASSERT_TRUE(st->bind(slot, std::int64_t{1}));
      }
    }
    auto inserted = st->execute();
    ASSERT_TRUE(inserted) << inserted.error().to_string();
    Decoded decoded;
    auto walked = conn().for_each("SELECT * FROM " + table + " WHERE rowid = last_insert_rowid()",
                                  [&](const Row& row) { decoded = c.decode(row); });
    ASSERT_TRUE(walked) << walked.error().to_string();
    ASSERT_FALSE(decoded.error) << decoded.error->to_string();
    ASSERT_EQ(decoded.fields.size(), c.columns.size());
    ++tables_checked;
  }
  EXPECT_EQ(tables_checked, tables_of_records().size());
}

// Every record written through its own column list into a freshly migrated
// table reads back field for field. The values differ from column to column
// (flags alternate), so a member bound to another column's parameter shows.
TEST_F(ModelsSchema, WholeRowWritesReadBackFieldForField) {
  std::size_t written = 0;
  for (const auto& c : all_cases()) {
    SCOPED_TRACE(c.name);
    const auto it = tables_of_records().find(c.name);
    if (it == tables_of_records().end()) {
      EXPECT_FALSE(c.write_back);  // a query row has no write
      continue;
    }
    ASSERT_TRUE(c.write_back);
    EXPECT_EQ(c.write_columns, c.columns);

    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < c.columns.size(); ++i)
      sql += (i ? ", ? AS \"" : "? AS \"") + c.columns[i] + "\"";
    auto source = conn().prepare(sql);
    ASSERT_TRUE(source) << source.error().to_string();
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      const int slot = static_cast<int>(i) + 1;
      const auto n = static_cast<std::int64_t>(i);
      std::expected<void, DbError> bound;
      switch (c.kinds[i]) {
        case Kind::Text:
        case Kind::OptText:
          // A JSON string, so that the expression index over `extra` can read it.
          bound = source->bind(slot, "\"" + c.columns[i] + "-\xC3\xA9\"");
          break;
        case Kind::Int:
        case Kind::OptInt:
          bound = source->bind(slot, 5'000'000'000'000 + n);
          break;
        case Kind::Int32:
          bound = source->bind(slot, std::int64_t{-2147483648LL} + n);
          break;
        case Kind::Bool:
          bound = source->bind(slot, std::int64_t{n % 2 == 0 ? 3 : 0});
          break;
        case Kind::Bytes:
          bound = source->bind(slot, std::vector<std::uint8_t>{0x00, static_cast<std::uint8_t>(n), 0xFF});
          break;
        case Kind::Enum:
        case Kind::OptEnum:
          bound = source->bind(slot, c.samples[i]);
          break;
      }
      ASSERT_TRUE(bound) << bound.error().to_string();
    }
    auto stepped = source->step();
    ASSERT_TRUE(stepped && *stepped);
    const Decoded want = c.decode(source->row());
    ASSERT_FALSE(want.error) << want.error->to_string();
    const Decoded back = c.write_back(source->row(), conn(), it->second.table);
    ASSERT_FALSE(back.error) << back.error->to_string();
    EXPECT_EQ(back.fields, want.fields);
    ++written;
  }
  EXPECT_EQ(written, tables_of_records().size());
}

}  // namespace
}  // namespace mirbex::db
