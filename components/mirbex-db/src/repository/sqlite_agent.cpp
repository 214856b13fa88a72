// Remote agents, ACP sessions, the agent catalogue and token usage.

#include "mirbex/db/repository/sqlite_agent.hpp"

#include <fmt/format.h>

#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "repository/outcome.hpp"

namespace mirbex::db {
namespace {

using repository::changed_any;
using repository::require_changed;

template <class T>
using Result = std::expected<T, DbError>;

// Returns a callable that builds the message, so formatting can wait until the message is needed.
// It holds `id` by reference, so the string must outlive it; below, `id` is a coroutine parameter
// and lives in the coroutine frame.
auto remote_agent_not_found(const std::string& id) {
  return [&id] { return fmt::format("Remote agent '{}' not found", id); };
}

template <class T>
void merge(std::optional<T>& field, const common::record::TriState<T>& given) {
  // Three states are told apart: a missing field keeps the row's value, null clears it and a value
  // replaces it.
  if (!given.is_missing()) field = given.get();
}

}  // namespace

// ---- remote agents ----

DbAwaitable<std::vector<RemoteAgentRow>> SqliteRemoteAgentRepository::list() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM remote_agents ORDER BY created_at ASC", &RemoteAgentRow::from_row);
  };
  co_return co_await db_.run(work);
}

// `id` is taken by value because a coroutine copies its parameters into its frame; the lambda's
// reference to it thus stays valid while db_.run is suspended. An unknown id is a success with an
// empty optional, which update turns into a not-found error.
DbAwaitable<std::optional<RemoteAgentRow>> SqliteRemoteAgentRepository::find_by_id(std::string id) const {
  auto work = [&id](Connection& c) {
    return c.fetch_optional("SELECT * FROM remote_agents WHERE id = ?", &RemoteAgentRow::from_row, id);
  };
  co_return co_await db_.run(work);
}

// Builds the complete row in memory, inserts it and returns that same row, without reading it back
// from the database.
DbAwaitable<RemoteAgentRow> SqliteRemoteAgentRepository::create(CreateRemoteAgentParams p) const {
  RemoteAgentRow row;
  row.id = common::generate_prefixed_id("ra");
  // One reading of the clock serves both columns, so a new row has equal times.
  row.created_at = row.updated_at = common::now_ms();
  row.name = std::move(p.name);
  row.protocol = std::move(p.protocol);
  row.url = std::move(p.url);
  row.auth_type = std::move(p.auth_type);
  row.auth_token = std::move(p.auth_token);
  row.allow_insecure = p.allow_insecure;
  row.avatar = std::move(p.avatar);
  row.description = std::move(p.description);
  row.device_id = std::move(p.device_id);
  row.device_public_key = std::move(p.device_public_key);
  row.device_private_key = std::move(p.device_private_key);
  row.device_token = std::move(p.device_token);
  // Stays so until update_status stores another status; the caller cannot choose the first one.
  row.status = "unknown";
  // Built on first use and kept for the life of the process; being static, it needs no capture in
  // the lambda. The column list and bind_columns both come from RemoteAgentRow, and their order
  // has to agree.
  static const std::string sql = RemoteAgentRow::columns().insert_into("remote_agents");
  auto work = [&row](Connection& c) -> Result<RemoteAgentRow> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = row.bind_columns(*st); !b) return std::unexpected(std::move(b.error()));
    if (auto done = st->execute(); !done) return std::unexpected(std::move(done.error()));
    return row;
  };
  co_return co_await db_.run(work);
}

// Reads the row first, because the UPDATE sets all the editable columns and needs the current
// value for the fields the caller left out. The read also supplies the not-found error for an
// unknown id.
DbAwaitable<RemoteAgentRow> SqliteRemoteAgentRepository::update(std::string id,
                                                                UpdateRemoteAgentParams p) const {
  auto found = co_await find_by_id(id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(DbError::not_found(remote_agent_not_found(id)()));
  RemoteAgentRow row = std::move(**found);
  // Fields given as a plain optional can be replaced but not cleared. Those that go through merge
  // can also be set to null.
  if (p.name) row.name = std::move(*p.name);
  if (p.protocol) row.protocol = std::move(*p.protocol);
  if (p.url) row.url = std::move(*p.url);
  if (p.auth_type) row.auth_type = std::move(*p.auth_type);
  merge(row.auth_token, p.auth_token);
  if (p.allow_insecure) row.allow_insecure = *p.allow_insecure;
  merge(row.avatar, p.avatar);
  merge(row.description, p.description);
  row.updated_at = common::now_ms();
  auto work = [&row](Connection& c) -> Result<RemoteAgentRow> {
    // The device columns, status and last_connected_at are not part of the statement, so the
    // returned row shows them as they were read above.
    auto done = c.execute(
        "UPDATE remote_agents SET name = ?, protocol = ?, url = ?, auth_type = ?, auth_token = ?, "
        "allow_insecure = ?, "
        "avatar = ?, description = ?, updated_at = ? WHERE id = ?",
        row.name, row.protocol, row.url, row.auth_type, row.auth_token, row.allow_insecure, row.avatar,
        row.description, row.updated_at, row.id);
    if (!done) return std::unexpected(std::move(done.error()));
    return row;
  };
  co_return co_await db_.run(work);
}

// Deleting an unknown id is an error here, unlike in the remove methods of the session and
// metadata repositories, which answer with a bool.
DbAwaitable<void> SqliteRemoteAgentRepository::remove(std::string id) const {
  auto work = [&id](Connection& c) {
    return require_changed(c.execute("DELETE FROM remote_agents WHERE id = ?", id),
                           remote_agent_not_found(id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteRemoteAgentRepository::update_status(
    std::string id, std::string status, std::optional<std::int64_t> last_connected_at) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    // COALESCE keeps the stored last_connected_at when none is given, so a change to a
    // disconnected state does not lose the time of the last connection. It also means that this
    // method cannot clear that time.
    return require_changed(
        c.execute("UPDATE remote_agents SET status = ?, last_connected_at = COALESCE(?, last_connected_at), "
                  "updated_at = ? WHERE id = ?",
                  status, last_connected_at, now, id),
        remote_agent_not_found(id));
  };
  co_return co_await db_.run(work);
}

// ---- ACP sessions ----

DbAwaitable<std::optional<AcpSessionRow>> SqliteAcpSessionRepository::get(std::string conversation_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM acp_session WHERE conversation_id = ?", &AcpSessionRow::from_row,
                            conversation_id);
  };
  co_return co_await db_.run(work);
}

// Inserts the row and then reads it back through get, so the caller receives what the database
// holds, including columns that the INSERT does not name.
DbAwaitable<AcpSessionRow> SqliteAcpSessionRepository::create(CreateAcpSessionParams p) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) -> Result<void> {
    // A session starts without a session_id, as idle and with an empty config object.
    // update_session_id and save_runtime_state fill in the rest later.
    auto done = c.execute(
        "INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, session_id, "
        "session_status, session_config, last_active_at, suspended_at) VALUES (?, ?, ?, ?, NULL, 'idle', "
        "'{}', ?, "
        "NULL)",
        p.conversation_id, p.agent_backend, p.agent_source, p.agent_id, now);
    // The message is for the case that the conversation already has a row; an existing session is
    // not overwritten.
    if (!done)
      return std::unexpected(repository::conflict_on_unique_or_key(std::move(done.error()), [&p] {
        return fmt::format("acp_session row for conversation '{}' already exists", p.conversation_id);
      }));
    return {};
  };
  if (auto done = co_await db_.run(work); !done) co_return std::unexpected(std::move(done.error()));
  auto row = co_await get(p.conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // The insert has succeeded by now, so a missing row is unexpected. It is reported as an error,
  // since the return type has no room for an absent row.
  if (!*row)
    co_return std::unexpected(
        DbError::init(fmt::format("create did not produce acp_session row for '{}'", p.conversation_id)));
  co_return std::move(**row);
}

// SQLite counts a matched row as changed even if it gets the same values, so false means that the
// conversation has no row. None is created in that case.
DbAwaitable<bool> SqliteAcpSessionRepository::update_session_id(std::string conversation_id,
                                                                std::string session_id) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("UPDATE acp_session SET session_id = ?, last_active_at = ? WHERE conversation_id = ?",
                  session_id, now, conversation_id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<bool> SqliteAcpSessionRepository::remove(std::string conversation_id) const {
  auto work = [&](Connection& c) {
    return changed_any(c.execute("DELETE FROM acp_session WHERE conversation_id = ?", conversation_id));
  };
  co_return co_await db_.run(work);
}

namespace {
// Shared by load and save. The outer result carries a database error, and an empty optional inside
// it means that no config was found for the conversation.
Result<std::optional<std::string>> session_config_of(Connection& c, const std::string& conversation_id) {
  return c.query_scalar<std::string>("SELECT session_config FROM acp_session WHERE conversation_id = ?",
                                     conversation_id);
}
}  // namespace

// The results differ by case: no stored config gives an empty optional, a config without a runtime
// object gives a state with no fields set, and text that is not JSON gives an error.
DbAwaitable<std::optional<PersistedSessionState>> SqliteAcpSessionRepository::load_runtime_state(
    std::string conversation_id) const {
  auto work = [&](Connection& c) { return session_config_of(c, conversation_id); };
  auto stored = co_await db_.run(work);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::optional<PersistedSessionState>{};
  auto config = common::json::parse(**stored);
  if (!config) co_return std::unexpected(DbError::init("invalid session_config JSON: " + config.error()));
  PersistedSessionState state;
  if (!config->is_object()) co_return state;
  const auto runtime = config->find("runtime");
  if (runtime == config->end() || !runtime->is_object()) co_return state;
  // A member that is not a string reads as absent, so one odd value does not spoil the rest of the
  // state.
  const auto text_of = [&](const char* name) -> std::optional<std::string> {
    const auto it = runtime->find(name);
    if (it == runtime->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Gives the member back as JSON text, whatever its kind. A stored null therefore becomes the
  // text "null" and not an absent field.
  const auto json_of = [&](const char* name) -> std::optional<std::string> {
    const auto it = runtime->find(name);
    if (it == runtime->end()) return std::nullopt;
    return common::json::to_text(*it);
  };
  state.current_mode_id = text_of("current_mode_id");
  state.current_model_id = text_of("current_model_id");
  state.config_selections = json_of("config_selections");
  state.context_usage = json_of("context_usage");
  co_return state;
}

DbAwaitable<bool> SqliteAcpSessionRepository::save_runtime_state(std::string conversation_id,
                                                                 SaveRuntimeStateParams p) const {
  // With nothing to change the database is not asked at all. True then does not prove that the
  // conversation has a row, and last_active_at stays as it was.
  if (p.current_mode_id.is_missing() && p.current_model_id.is_missing() && p.config_selections.is_missing() &&
      p.context_usage.is_missing())
    co_return true;
  auto read = [&](Connection& c) { return session_config_of(c, conversation_id); };
  auto stored = co_await db_.run(read);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return false;
  auto parsed = common::json::parse(**stored);
  // Text that does not parse is replaced by a new object, whereas load_runtime_state reports it as
  // an error. Valid JSON of another kind, such as an array, is refused on the next line and not
  // overwritten.
  Json config = parsed ? std::move(*parsed) : Json::object();
  if (!config.is_object()) co_return std::unexpected(DbError::init("session_config is not a JSON object"));
  // Just the runtime member is edited. Other members of the config stay in the document and are
  // written back with it.
  if (!config.contains("runtime")) config["runtime"] = Json::object();
  // A reference into `config`: the two lambdas below edit the document that is serialised later.
  Json& runtime = config["runtime"];
  if (!runtime.is_object())
    co_return std::unexpected(DbError::init("session_config.runtime is not a JSON object"));
  // A missing field meets neither condition, so the stored member remains; null removes the member
  // instead of storing a JSON null.
  const auto apply_text = [&runtime](const char* name, const common::record::TriState<std::string>& v) {
    if (v.has_value()) runtime[name] = v.value();
    if (v.is_null()) runtime.erase(name);
  };
  const auto apply_json = [&runtime](const char* name,
                                     const common::record::TriState<std::string>& v) -> Result<void> {
    if (v.is_null()) runtime.erase(name);
    if (!v.has_value()) return {};
    // The text is parsed so that it is stored as nested JSON and not as a quoted string: {"a":1}
    // becomes an object under `name`, which json_of in load_runtime_state turns back into text.
    auto value = common::json::parse(v.value());
    if (!value)
      return std::unexpected(DbError::init(fmt::format("invalid {} JSON: {}", name, value.error())));
    runtime[name] = std::move(*value);
    return {};
  };
  apply_text("current_mode_id", p.current_mode_id);
  apply_text("current_model_id", p.current_model_id);
  // The edits so far exist in memory alone. Invalid JSON in either field returns before the write,
  // so no part of the update reaches the row.
  if (auto r = apply_json("config_selections", p.config_selections); !r) co_return std::unexpected(r.error());
  if (auto r = apply_json("context_usage", p.context_usage); !r) co_return std::unexpected(r.error());
  const std::string text = common::json::to_text(config);
  const std::int64_t now = common::now_ms();
  auto write = [&](Connection& c) {
    // False here means that the row vanished after it was read above.
    return changed_any(
        c.execute("UPDATE acp_session SET session_config = ?, last_active_at = ? WHERE conversation_id = ?",
                  text, now, conversation_id));
  };
  co_return co_await db_.run(write);
}

// ---- the agent catalogue ----

namespace {
// Returns the row with env as stored, secrets still sealed. The writing methods need this form to
// give seal_json its stored value; readers go through get, which opens env.
Result<std::optional<AgentMetadataRow>> get_sealed(Connection& c, const std::string& id) {
  return c.fetch_optional("SELECT * FROM agent_metadata WHERE id = ?", &AgentMetadataRow::from_row, id);
}
}  // namespace

// Applied to rows on their way to the caller. A secret that cannot be opened becomes an empty
// string within env, and the rest of the row stays usable. The result must not be written back, as
// its env holds clear text.
AgentMetadataRow SqliteAgentMetadataRepository::open(AgentMetadataRow row) const {
  if (row.env)
    row.env = open_json(*row.env, SecretShape::AgentEnv, data_key_, RowRef{"agent_metadata", row.id});
  return row;
}

DbAwaitable<std::vector<AgentMetadataRow>> SqliteAgentMetadataRepository::list_all() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM agent_metadata ORDER BY sort_order ASC, name ASC",
                       &AgentMetadataRow::from_row);
  };
  auto rows = co_await db_.run(work);
  // Runs after the query has finished. A database error skips the loop and is returned as it came.
  if (rows)
    for (auto& row : *rows) row = open(std::move(row));
  co_return rows;
}

DbAwaitable<std::optional<AgentMetadataRow>> SqliteAgentMetadataRepository::get(std::string id) const {
  auto work = [&id](Connection& c) { return get_sealed(c, id); };
  auto row = co_await db_.run(work);
  // The first test rules out a database error and the second an unknown id; both are passed on
  // unchanged.
  if (row && *row) *row = open(std::move(**row));
  co_return row;
}

DbAwaitable<std::optional<AgentMetadataRow>> SqliteAgentMetadataRepository::find_by_source_and_name(
    std::string agent_source, std::string name) const {
  auto work = [&](Connection& c) {
    // There is no ORDER BY, so which row is returned is defined as long as source and name
    // together belong to a single row.
    return c.fetch_optional("SELECT * FROM agent_metadata WHERE agent_source = ? AND name = ? LIMIT 1",
                            &AgentMetadataRow::from_row, agent_source, name);
  };
  auto row = co_await db_.run(work);
  if (row && *row) *row = open(std::move(**row));
  co_return row;
}

DbAwaitable<std::optional<AgentMetadataRow>> SqliteAgentMetadataRepository::find_builtin_by_backend(
    std::string backend) const {
  auto work = [&](Connection& c) {
    // Several builtin rows may share a backend; the lowest sort_order wins, and the name decides
    // between equal ones, so repeated calls agree.
    return c.fetch_optional(
        "SELECT * FROM agent_metadata WHERE agent_source = 'builtin' AND backend = ? ORDER BY sort_order "
        "ASC, "
        "name ASC LIMIT 1",
        &AgentMetadataRow::from_row, backend);
  };
  auto row = co_await db_.run(work);
  if (row && *row) *row = open(std::move(**row));
  co_return row;
}

// Reads the stored row, seals env, writes and reads back. The read has to come before the write
// because seal_json needs the stored env to turn masks back into the secrets they stand for.
DbAwaitable<AgentMetadataRow> SqliteAgentMetadataRepository::upsert(UpsertAgentMetadataParams p) const {
  const std::int64_t now = common::now_ms();
  auto read = [&p](Connection& c) { return get_sealed(c, p.id); };
  auto stored = co_await db_.run(read);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Stays empty when the caller gives no env, and the statement then writes null over an existing
  // env too. update_launch_config differs here: without a given env it keeps the stored one.
  std::optional<std::string> env;
  if (p.env) {
    std::optional<std::string_view> current;
    // `current` is a view into `stored`, which therefore has to stay unchanged until seal_json has
    // returned.
    if (*stored && (*stored)->env) current = *(*stored)->env;
    auto sealed = seal_json(*p.env, SecretShape::AgentEnv, data_key_, current);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    env = std::move(*sealed);
  }
  auto write = [&](Connection& c) -> Result<void> {
    // `now` is bound to both created_at and updated_at, but the conflict branch leaves created_at
    // out, so an existing row keeps its creation time. auth_failed_at is not named at all and
    // survives the upsert as well.
    return repository::any_count(c.execute(
        "INSERT INTO agent_metadata (id, name, agent_type, agent_source, icon, name_i18n, description, "
        "description_i18n, backend, agent_source_info, command, args, env, native_skills_dirs, "
        "behavior_policy, "
        "yolo_id, agent_capabilities, auth_methods, config_options, available_modes, available_models, "
        "available_commands, sort_order, enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "agent_type = excluded.agent_type, agent_source = excluded.agent_source, icon = excluded.icon, "
        "name_i18n = excluded.name_i18n, description = excluded.description, "
        "description_i18n = excluded.description_i18n, backend = excluded.backend, "
        "agent_source_info = excluded.agent_source_info, command = excluded.command, args = excluded.args, "
        "env = excluded.env, native_skills_dirs = excluded.native_skills_dirs, "
        "behavior_policy = excluded.behavior_policy, yolo_id = excluded.yolo_id, "
        "agent_capabilities = excluded.agent_capabilities, auth_methods = excluded.auth_methods, "
        "config_options = excluded.config_options, available_modes = excluded.available_modes, "
        "available_models = excluded.available_models, available_commands = excluded.available_commands, "
        "sort_order = excluded.sort_order, enabled = excluded.enabled, updated_at = excluded.updated_at",
        p.id, p.name, p.agent_type, p.agent_source, p.icon, p.name_i18n, p.description, p.description_i18n,
        p.backend, p.agent_source_info, p.command, p.args, env, p.native_skills_dirs, p.behavior_policy,
        p.yolo_id, p.agent_capabilities, p.auth_methods, p.config_options, p.available_modes,
        p.available_models, p.available_commands, p.sort_order, p.enabled, now, now));
  };
  if (auto done = co_await db_.run(write); !done) co_return std::unexpected(std::move(done.error()));
  // Goes through get and not get_sealed, so the caller receives env with its secrets opened.
  auto row = co_await get(p.id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row)
    co_return std::unexpected(DbError::init(fmt::format("upsert did not produce row for id '{}'", p.id)));
  co_return std::move(**row);
}

// Stores what an agent reported about itself, leaving the launch settings alone. An unknown id
// gives an empty optional and writes nothing.
DbAwaitable<std::optional<AgentMetadataRow>> SqliteAgentMetadataRepository::apply_handshake(
    std::string id, ApplyHandshakeParams p) const {
  // get returns env in clear text. That does no harm because the UPDATE below does not name env;
  // if env were added there, the row would have to come from get_sealed.
  auto found = co_await get(id);
  if (!found || !*found) co_return found;
  AgentMetadataRow& row = **found;
  // Fields that the handshake did not mention keep the value of an earlier one, while an explicit
  // null clears them.
  merge(row.agent_capabilities, p.agent_capabilities);
  merge(row.auth_methods, p.auth_methods);
  merge(row.config_options, p.config_options);
  merge(row.available_modes, p.available_modes);
  merge(row.available_models, p.available_models);
  merge(row.available_commands, p.available_commands);
  const std::int64_t now = common::now_ms();
  auto write = [&](Connection& c) -> Result<void> {
    return repository::any_count(
        c.execute("UPDATE agent_metadata SET agent_capabilities = ?, auth_methods = ?, config_options = ?, "
                  "available_modes = ?, "
                  "available_models = ?, available_commands = ?, updated_at = ? WHERE id = ?",
                  row.agent_capabilities, row.auth_methods, row.config_options, row.available_modes,
                  row.available_models, row.available_commands, now, id));
  };
  if (auto done = co_await db_.run(write); !done) co_return std::unexpected(std::move(done.error()));
  // Read again so that the result carries the new updated_at, which was not set on `row`.
  co_return co_await get(id);
}

// False means that the id is unknown; setting the value the row already has still counts as a
// change and renews updated_at.
DbAwaitable<bool> SqliteAgentMetadataRepository::set_enabled(std::string id, bool enabled) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return changed_any(
        c.execute("UPDATE agent_metadata SET enabled = ?, updated_at = ? WHERE id = ?", enabled, now, id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<bool> SqliteAgentMetadataRepository::set_auth_failed(std::string id, bool failed) const {
  const std::int64_t now = common::now_ms();
  // The column holds the time of the failure, and null stands for "not failed".
  const std::optional<std::int64_t> at = failed ? std::optional<std::int64_t>(now) : std::nullopt;
  auto work = [&](Connection& c) {
    // IS NULL yields 1 or 0 and is compared with `failed`, so the row matches when its state
    // really changes: true needs a row without a failure time, false one that has it. A repeated
    // failure thus keeps the time of the first. A false result covers both an unknown id and a
    // state that was already set.
    return changed_any(
        c.execute("UPDATE agent_metadata SET auth_failed_at = ?, updated_at = ? WHERE id = ? AND "
                  "(auth_failed_at IS NULL) = ?",
                  at, now, id, failed));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<AgentMetadataRow>> SqliteAgentMetadataRepository::update_launch_config(
    std::string id, UpdateLaunchConfigParams p) const {
  // Takes the sealed row because env is written back even when the caller did not give one. With a
  // row from get, the opened secrets would then be stored in clear text.
  auto read = [&id](Connection& c) { return get_sealed(c, id); };
  auto stored = co_await db_.run(read);
  if (!stored || !*stored) co_return stored;
  AgentMetadataRow& row = **stored;
  // command can be cleared with null; args and env can be replaced, but leaving them out keeps the
  // stored value.
  merge(row.command, p.command);
  if (p.args) row.args = std::move(p.args);
  if (p.env) {
    std::optional<std::string_view> current;
    // The view points into row.env, so row.env may be assigned again just after seal_json has
    // returned a string of its own.
    if (row.env) current = *row.env;
    auto sealed = seal_json(*p.env, SecretShape::AgentEnv, data_key_, current);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    row.env = std::move(*sealed);
  }
  const std::int64_t now = common::now_ms();
  auto write = [&](Connection& c) -> Result<void> {
    auto done =
        c.execute("UPDATE agent_metadata SET command = ?, args = ?, env = ?, updated_at = ? WHERE id = ?",
                  row.command, row.args, row.env, now, id);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  };
  if (auto done = co_await db_.run(write); !done) co_return std::unexpected(std::move(done.error()));
  // `row` still holds sealed secrets at this point, so the result is fetched through get, which
  // opens them.
  co_return co_await get(id);
}

// Returns false for an unknown id instead of an error, so deleting twice is harmless to the
// caller.
DbAwaitable<bool> SqliteAgentMetadataRepository::remove(std::string id) const {
  auto work = [&id](Connection& c) {
    return changed_any(c.execute("DELETE FROM agent_metadata WHERE id = ?", id));
  };
  co_return co_await db_.run(work);
}

// ---- token usage ----

DbAwaitable<void> SqliteTokenUsageRepository::insert(InsertTokenUsageParams p) const {
  // The time is taken here and not from the caller; summary filters on it and list sorts by it.
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) -> Result<void> {
    return repository::any_count(c.execute(
        "INSERT INTO token_usage (conversation_id, provider_id, provider_name, model, input_tokens, "
        "output_tokens, "
        "cache_creation_tokens, cache_read_tokens, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        p.conversation_id, p.provider_id, p.provider_name, p.model, p.input_tokens, p.output_tokens,
        p.cache_creation_tokens, p.cache_read_tokens, now));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<TokenUsageSummaryRow>> SqliteTokenUsageRepository::summary(
    std::optional<std::int64_t> earliest, std::optional<std::int64_t> latest) const {
  // An absent bound makes COALESCE compare created_at with itself, which holds, so one statement
  // serves all four combinations of bounds. Both bounds are inclusive: a row stamped exactly
  // `latest` is counted.
  auto work = [&](Connection& c) {
    // Rows are grouped by provider_name and model, not by provider_id, so one name used under the
    // ids "p1" and "p2" gives one line, for which MIN picks "p1". The order goes by input plus
    // output tokens: 100 + 50 comes before 120 + 20. Cache tokens are summed but do not affect the
    // order.
    return c.fetch_all(
        "SELECT MIN(provider_id) AS provider_id, provider_name, model, SUM(input_tokens) AS input_tokens, "
        "SUM(output_tokens) AS output_tokens, SUM(cache_creation_tokens) AS cache_creation_tokens, "
        "SUM(cache_read_tokens) AS cache_read_tokens, COUNT(*) AS requests, MAX(created_at) AS last_used_at "
        "FROM token_usage WHERE created_at >= COALESCE(?, created_at) AND created_at <= COALESCE(?, "
        "created_at) "
        "GROUP BY provider_name, model ORDER BY SUM(input_tokens) + SUM(output_tokens) DESC",
        &TokenUsageSummaryRow::from_row, earliest, latest);
  };
  co_return co_await db_.run(work);
}

// Returns one page, newest first, together with the count of all rows. With 45 rows and a limit of
// 20 the pages hold 20, 20 and 5 rows, and each comes with 45, from which a caller can work out
// the number of pages.
DbAwaitable<std::pair<std::vector<TokenUsageRow>, std::int64_t>> SqliteTokenUsageRepository::list(
    std::int64_t limit, std::int64_t offset) const {
  auto work = [&](Connection& c) -> Result<std::pair<std::vector<TokenUsageRow>, std::int64_t>> {
    // The id settles the order of rows with the same created_at. Without it their order could
    // differ between calls, and a row could show up on two pages or on none.
    auto rows = c.fetch_all("SELECT * FROM token_usage ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                            &TokenUsageRow::from_row, limit, offset);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto count = c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM token_usage");
    if (!count) return std::unexpected(std::move(count.error()));
    // COUNT(*) returns a row even for an empty table, so the 0 is just a fallback for an empty
    // optional.
    return std::pair{std::move(*rows), count->value_or(0)};
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
