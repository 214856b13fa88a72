// Record behaviour beyond plain decoding: 32-bit sort orders, rows stored in
// real tables, enumerations in rows, whole-row writes, update records, rule
// locales of market installs, the JSON form of a user and the log form of a
// tunnel device.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mirbex/db/connection.hpp"
#include "mirbex/db/models/assistant.hpp"
#include "mirbex/db/models/client_preference.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/models/market.hpp"
#include "mirbex/db/models/tunnel.hpp"
#include "mirbex/db/models/user.hpp"
#include "mirbex/db/row.hpp"
#include "mirbex/db/statement.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {

// Owns one in-memory database and at most one live statement for the tests that decode rows
// straight from SQL. query() replaces that statement each time, so a record must be decoded from
// its Row before the next query() call; the tests do this by passing the Row directly to from_row.
class Sqlite {
 public:
  Sqlite() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Sqlite() {
    // The statement is finalized before the close because sqlite3_close refuses with SQLITE_BUSY
    // while a prepared statement is outstanding, which would leave the database open.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  // One call may carry several statements separated by semicolons, which lets a test create a
  // table and fill it together. A failing ASSERT here returns from exec() only; the calling test
  // runs on.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // Steps `sql` to its first row; the Row stays valid until the next query.
  Row query(const std::string& sql) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    // These checks are EXPECT rather than ASSERT because the fatal form returns without a value
    // and does not compile in a method that returns a Row.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    EXPECT_EQ(sqlite3_step(stmt_), SQLITE_ROW);
    return Row(stmt_);
  }
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// sort_order of overlays and of legacy overrides must fit in 32 bits.
TEST(ModelsRecords, SortOrderIsSigned32Bit) {
  struct Case {
    std::int64_t stored;
    bool ok;
  };
  // Each limit is paired with its neighbour just outside: 2147483647 passes and 2147483648 fails,
  // -2147483648 passes and -2147483649 fails. A plain narrowing cast would let the bad values
  // through changed: the 64-bit maximum would become -1 and 2147483648 would become -2147483648.
  // Refusal is therefore the required result, not wrapping.
  const Case cases[] = {{0, true},
                        {2147483647, true},
                        {-2147483648LL, true},
                        {2147483648LL, false},
                        {-2147483649LL, false},
                        {std::numeric_limits<std::int64_t>::max(), false}};
  Sqlite db;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string n = std::to_string(c.stored);
    auto overlay = AssistantOverlayRow::from_row(
        db.query("SELECT 'd' AS definition_id, 1 AS enabled, " + n +
                 " AS sort_order, NULL AS agent_backend_override, NULL AS last_used_at, 1 AS created_at, "
                 "2 AS updated_at"));
    ASSERT_EQ(overlay.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(overlay->sort_order, c.stored);
    } else {
      // A number out of range is reported as a query error that names its column, in the same way
      // as a value of the wrong storage class.
      EXPECT_TRUE(overlay.error().is_query());
      EXPECT_NE(overlay.error().to_string().find("sort_order"), std::string::npos);
    }
    auto override_row = AssistantOverrideRow::from_row(
        db.query("SELECT 'a' AS assistant_id, 0 AS enabled, " + n +
                 " AS sort_order, NULL AS last_used_at, NULL AS preset_agent_type, 3 AS updated_at"));
    ASSERT_EQ(override_row.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(override_row->sort_order, c.stored);
    }
  }
}

// Rows stored in real tables, read back with SELECT *: extra columns (such as
// the turn state of conversations) are ignored, flags of any non-zero value
// are true, a BLOB keeps every byte.
TEST(ModelsRecords, RowsReadBackFromStoredTables) {
  Sqlite db;
  // The INSERT leaves out extra and status, so the table defaults '{}' and 'pending' are what gets
  // decoded. It stores pinned as 3 to show that the flag is tested against zero, not against 1.
  db.exec(
      "CREATE TABLE conversations (id TEXT PRIMARY KEY NOT NULL, user_id TEXT NOT NULL, name TEXT NOT NULL,"
      " type TEXT NOT NULL, extra TEXT NOT NULL DEFAULT '{}', model TEXT,"
      " status TEXT NOT NULL DEFAULT 'pending', source TEXT, channel_chat_id TEXT,"
      " pinned INTEGER NOT NULL DEFAULT 0, pinned_at INTEGER, created_at INTEGER NOT NULL,"
      " updated_at INTEGER NOT NULL, last_turn_id TEXT, last_turn_outcome TEXT, last_turn_ended_at INTEGER,"
      " last_turn_boot TEXT, last_turn_seq INTEGER, running_turn_id TEXT);"
      "INSERT INTO conversations (id, user_id, name, type, pinned, created_at, updated_at, last_turn_id,"
      " running_turn_id) VALUES ('c1', 'u1', 'Chat', 'acp', 3, 10, 20, 't1', 't2');");
  auto conv = ConversationRow::from_row(db.query("SELECT * FROM conversations"));
  ASSERT_TRUE(conv) << conv.error().to_string();
  // Columns left NULL in the row (model, source, channel_chat_id, pinned_at) are not set here. The
  // whole-record comparison then also proves that NULL decodes to the default state of those
  // fields.
  ConversationRow want;
  want.id = "c1";
  want.user_id = "u1";
  want.name = "Chat";
  want.type = "acp";
  want.extra = "{}";
  want.status = common::ConversationStatus::Pending;
  want.pinned = true;
  want.created_at = 10;
  want.updated_at = 20;
  EXPECT_EQ(*conv, want);

  db.exec(
      "CREATE TABLE market_catalog_state (brand TEXT PRIMARY KEY, cert_serial INTEGER NOT NULL,"
      " sequence INTEGER NOT NULL, payload_sha256 TEXT NOT NULL, envelope BLOB NOT NULL,"
      " accepted_at INTEGER NOT NULL);"
      "INSERT INTO market_catalog_state VALUES ('b', 9, 10, 'ab', X'0000FF7F00', 11);"
      "INSERT INTO market_catalog_state VALUES ('empty', 1, 1, 'cd', X'', 2);");
  auto state =
      MarketCatalogStateRow::from_row(db.query("SELECT * FROM market_catalog_state WHERE brand = 'b'"));
  ASSERT_TRUE(state) << state.error().to_string();
  // The blob starts and ends with zero bytes and has more inside, so any reading that stops at a
  // zero would lose data. All five bytes have to come back, which requires taking the length from
  // SQLite.
  EXPECT_EQ(state->envelope, (std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0x7F, 0x00}));
  EXPECT_EQ(state->cert_serial, 9);
  EXPECT_EQ(state->sequence, 10);
  auto empty =
      MarketCatalogStateRow::from_row(db.query("SELECT * FROM market_catalog_state WHERE brand = 'empty'"));
  ASSERT_TRUE(empty) << empty.error().to_string();
  // X'' is a blob of length zero, not NULL. SQLite returns a null data pointer for it, yet the
  // decode must succeed with an empty vector even though the column is NOT NULL.
  EXPECT_TRUE(empty->envelope.empty());

  // A text stored in an INTEGER column (no STRICT tables) is a wrong storage class.
  db.exec("UPDATE market_catalog_state SET accepted_at = 'soon' WHERE brand = 'b'");
  // INTEGER affinity converts text only when it looks like a number, so 'soon' stays text in the
  // column. A value such as '12' would have been stored as an integer and would not exercise this
  // error.
  auto bad =
      MarketCatalogStateRow::from_row(db.query("SELECT * FROM market_catalog_state WHERE brand = 'b'"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_query());
  EXPECT_NE(bad.error().to_string().find("accepted_at"), std::string::npos);
}

// The agent type and source of a conversation read as the text they hold,
// known or not; its status, fixed by a CHECK, reads as its enumeration and
// refuses any other text, naming the column and the text.
TEST(ModelsRecords, ConversationTypeAndSourceKeepTheirTextAndStatusIsAnEnumeration) {
  using common::ConversationStatus;
  // type is pasted between quotes by the query below, while status and source are pasted as they
  // stand so that they can be NULL. A null error means the row must decode; when error is set, the
  // two want_ fields are not looked at.
  struct Case {
    const char* type;
    const char* status;  // SQL literal
    const char* source;  // SQL literal
    std::optional<ConversationStatus> want_status;
    std::optional<std::string> want_source;
    const char* error;  // expected in the failure text
  };
  // The empty text separates the two kinds of column: as a source it is kept as a present, empty
  // string distinct from NULL, but as a status it is refused. 'ACP' keeps its capitals, and
  // 'finish' is refused although it is a prefix of 'finished', so status matching is exact.
  const Case cases[] = {
      {"acp", "'pending'", "NULL", ConversationStatus::Pending, std::nullopt, nullptr},
      {"openclaw-gateway", "'finished'", "'wecom'", ConversationStatus::Finished, "wecom", nullptr},
      {"tolvrs", "NULL", "'zaredo'", std::nullopt, "zaredo", nullptr},
      {"claude", "'running'", "'whatsapp'", ConversationStatus::Running, "whatsapp", nullptr},
      {"ACP", "'pending'", "''", ConversationStatus::Pending, "", nullptr},
      {"acp", "''", "NULL", {}, {}, "column \"status\": unknown variant ``"},
      {"acp", "'finish'", "NULL", {}, {}, "column \"status\": unknown variant `finish`"},
  };
  Sqlite db;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.status + " " + c.source);
    auto row = ConversationRow::from_row(
        db.query(std::string("SELECT 'c' AS id, 'u' AS user_id, 'n' AS name, '") + c.type +
                 "' AS type, '{}' AS extra, NULL AS model, " + c.status + " AS status, " + c.source +
                 " AS source, NULL AS channel_chat_id, 0 AS pinned, NULL AS pinned_at, 1 AS created_at, "
                 "2 AS updated_at"));
    if (c.error != nullptr) {
      ASSERT_FALSE(row);
      EXPECT_TRUE(row.error().is_query());
      EXPECT_NE(row.error().to_string().find(c.error), std::string::npos) << row.error().to_string();
      continue;
    }
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(row->type, c.type);
    EXPECT_EQ(row->status, c.want_status);
    EXPECT_EQ(row->source, c.want_source);
  }

  // Messages mix both treatments in one row: type stays free text, while position is an
  // enumeration. A NULL status decodes to no value instead of failing as an unknown variant.
  auto message = MessageRow::from_row(
      db.query("SELECT 'm' AS id, 'c' AS conversation_id, NULL AS msg_id, 'acp_tool_call' AS type, '{}' AS "
               "content, 'pop' AS position, NULL AS status, 1 AS hidden, 3 AS created_at"));
  ASSERT_TRUE(message) << message.error().to_string();
  EXPECT_EQ(message->type, "acp_tool_call");
  EXPECT_EQ(message->position, common::MessagePosition::Pop);
  EXPECT_EQ(message->status, std::nullopt);

  // In artifacts the kind is an enumeration too, unlike the type of conversations and messages,
  // and its stored form is lower case with underscores: 'skill_suggest' for SkillSuggest.
  auto artifact = ConversationArtifactRow::from_row(
      db.query("SELECT 'a' AS id, 'c' AS conversation_id, NULL AS cron_job_id, 'skill_suggest' AS kind, "
               "'dismissed' AS status, '{}' AS payload, 1 AS created_at, 2 AS updated_at"));
  ASSERT_TRUE(artifact) << artifact.error().to_string();
  EXPECT_EQ(artifact->kind, common::ConversationArtifactKind::SkillSuggest);
  EXPECT_EQ(artifact->status, common::ConversationArtifactStatus::Dismissed);
}

// The column list of a whole-row write, and binding from a later parameter
// for a statement that names a column of its own first.
TEST(ModelsRecords, WholeRowWriteColumnsAndBindingOffset) {
  // The order of this list is a contract: placeholders are positional, so bind_columns must supply
  // the values in the same order. password_hash and jwt_secret belong here because a whole-row
  // write stores them, although the JSON form leaves them out.
  EXPECT_EQ(
      User::columns().list(),
      "id, username, email, password_hash, avatar_path, jwt_secret, created_at, updated_at, last_login");
  EXPECT_EQ(User::columns().placeholders(), "?, ?, ?, ?, ?, ?, ?, ?, ?");
  EXPECT_EQ(User::columns().size(), 9u);
  EXPECT_EQ(ClientPreference::columns().insert_into("client_preferences"),
            "INSERT INTO client_preferences (key, value, updated_at) VALUES (?, ?, ?)");

  // dir is declared before conn, so conn is destroyed first and the directory object outlives the
  // open database.
  testing::TempDir dir;
  ConnectOptions options;
  options.path = dir.path / "rows.db";
  auto conn = Connection::open(options);
  ASSERT_TRUE(conn) << conn.error().to_string();
  ASSERT_TRUE(conn->execute_script(
      "CREATE TABLE tunnel_endpoint (id INTEGER PRIMARY KEY CHECK (id = 1), enabled INTEGER NOT NULL,"
      " static_key_enc TEXT NOT NULL, desktop_name TEXT NOT NULL, created_at INTEGER NOT NULL,"
      " updated_at INTEGER NOT NULL)"));
  TunnelEndpointRow endpoint;
  endpoint.enabled = true;
  endpoint.static_key_enc = "sealed";
  endpoint.desktop_name = "Desk";
  endpoint.created_at = 10;
  endpoint.updated_at = 20;
  // The record has no `id`: the statement binds it first, the record the rest.
  auto st = conn->prepare("INSERT INTO tunnel_endpoint (id, " + TunnelEndpointRow::columns().list() +
                          ") VALUES (?, " + TunnelEndpointRow::columns().placeholders() + ")");
  ASSERT_TRUE(st) << st.error().to_string();
  ASSERT_TRUE(st->bind(1, std::int64_t{1}));
  // SQLite numbers parameters from 1. With id in parameter 1, the record's five columns take 2 to
  // 6; starting at 1 would overwrite id and leave the last parameter unbound, hence NULL.
  ASSERT_TRUE(endpoint.bind_columns(*st, 2));
  auto done = st->execute();
  ASSERT_TRUE(done) << done.error().to_string();
  auto back =
      conn->fetch_optional("SELECT * FROM tunnel_endpoint WHERE id = 1", &TunnelEndpointRow::from_row);
  // The fetch has two layers: the outer result says whether the query worked, the inner optional
  // whether a row was found. Both are checked before the double dereference below.
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, endpoint);

  // An enumeration value outside its table has no text to store: the binding
  // fails naming the column instead of writing an empty text.
  ConversationArtifactRow artifact;
  artifact.kind = static_cast<common::ConversationArtifactKind>(42);
  // The table must exist before the prepare, since SQLite resolves table and column names when it
  // compiles a statement. Its columns carry no constraints and the insert is never executed, so
  // the failure can come only from the binding.
  ASSERT_TRUE(
      conn->execute_script("CREATE TABLE artifacts (id TEXT, conversation_id TEXT, cron_job_id TEXT,"
                           " kind TEXT, status TEXT, payload TEXT, created_at INTEGER,"
                           " updated_at INTEGER)"));
  auto insert = conn->prepare(ConversationArtifactRow::columns().insert_into("artifacts"));
  ASSERT_TRUE(insert) << insert.error().to_string();
  auto bound = artifact.bind_columns(*insert);
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().is_query());
  EXPECT_NE(bound.error().to_string().find("\"kind\""), std::string::npos) << bound.error().to_string();
}

// Absent leaves a column alone, null writes NULL, a value writes the value; a
// record is empty only when every field is absent.
TEST(ModelsRecords, UpdateRecordsTellAbsentFromNull) {
  using common::record::TriState;
  ConversationRowUpdate conv;
  EXPECT_TRUE(conv.empty());
  EXPECT_TRUE(conv.model.is_missing());
  // Null counts as a change because it has to reach the database as NULL. That is why the record
  // stops being empty here and becomes empty again only after set_missing() withdraws the field.
  conv.model = TriState<std::string>::null();
  EXPECT_TRUE(conv.model.is_null());
  // get() gives nullopt for null, so code that builds an update must ask is_missing() to learn
  // whether the column is to be written at all.
  EXPECT_EQ(conv.model.get(), std::nullopt);  // bound as NULL
  EXPECT_FALSE(conv.empty());
  conv.model.set_missing();
  EXPECT_TRUE(conv.empty());
  conv.model.set_null();
  EXPECT_FALSE(conv.empty());
  conv.pinned_at = std::int64_t{5};
  ASSERT_TRUE(conv.pinned_at.has_value());
  EXPECT_EQ(conv.pinned_at.get(), std::optional<std::int64_t>(5));
  EXPECT_NE(conv, ConversationRowUpdate{});

  // Each function sets one field of a fresh record, and several use false, 0 or an empty string on
  // purpose: presence decides, not the value. A new field needs an entry here, or an empty() that
  // forgets it would go unnoticed and its update could be taken for no change.
  const std::vector<void (*)(ConversationRowUpdate&)> conv_fields = {
      [](ConversationRowUpdate& u) { u.name = "n"; },
      [](ConversationRowUpdate& u) { u.pinned = false; },
      [](ConversationRowUpdate& u) { u.pinned_at.set_null(); },
      [](ConversationRowUpdate& u) { u.pinned_at = std::int64_t{0}; },
      [](ConversationRowUpdate& u) { u.model.set_null(); },
      [](ConversationRowUpdate& u) { u.model = std::string(); },
      [](ConversationRowUpdate& u) { u.extra = "{}"; },
      [](ConversationRowUpdate& u) { u.status = common::ConversationStatus::Running; },
      [](ConversationRowUpdate& u) { u.updated_at = 0; },
  };
  // The index goes into the failure text because a function pointer gives no readable name; it is
  // the position in the list above.
  for (std::size_t i = 0; i < conv_fields.size(); ++i) {
    ConversationRowUpdate u;
    conv_fields[i](u);
    EXPECT_FALSE(u.empty()) << "field " << i;
  }

  const std::vector<void (*)(MessageRowUpdate&)> msg_fields = {
      [](MessageRowUpdate& u) { u.content = "{}"; },
      [](MessageRowUpdate& u) { u.status.set_null(); },
      [](MessageRowUpdate& u) { u.status = common::MessageStatus::Finish; },
      [](MessageRowUpdate& u) { u.hidden = false; },
  };
  EXPECT_TRUE(MessageRowUpdate{}.empty());
  for (std::size_t i = 0; i < msg_fields.size(); ++i) {
    MessageRowUpdate u;
    msg_fields[i](u);
    EXPECT_FALSE(u.empty()) << "field " << i;
  }
  // Null and a value are different updates of the same field.
  MessageRowUpdate to_null;
  to_null.status.set_null();
  MessageRowUpdate to_finish;
  to_finish.status = common::MessageStatus::Finish;
  // Neither record is empty, so empty() cannot tell them apart; the comparison has to look at the
  // state as well as the value.
  EXPECT_NE(to_null, to_finish);
}

// The list is split at commas and each piece is compared exactly, with no trimming, case folding
// or prefix match. "en-US, zh-CN" yields "en-US" and " zh-CN", so the second is found only with
// its leading space. Empty pieces never match, even for an empty locale, and a locale that itself
// contains a comma cannot match.
TEST(ModelsRecords, ListsRuleLocale) {
  struct Case {
    const char* rule_locales;
    const char* locale;
    bool listed;
  };
  const Case cases[] = {
      {"en-US,zh-CN", "en-US", true},
      {"en-US,zh-CN", "zh-CN", true},
      {"en-US,zh-CN", "en", false},
      {"en-US,zh-CN", "zh-cn", false},
      {"en-US, zh-CN", "en-US", true},
      {"en-US, zh-CN", " zh-CN", true},
      {"en-US, zh-CN", "zh-CN", false},
      {"en-US,zh-CN", "en-US,zh-CN", false},
      {"", "en-US", false},
      {"", "", false},
      {",", "", false},
      {"en-US,zh-CN", "", false},
      {"en-US", "en-US", true},
      {",en-US,", "en-US", true},
      {"en-US", "en-US ", false},
      {"en-USX", "en-US", false},
  };
  for (const auto& c : cases) {
    MarketInstallRow row;
    row.rule_locales = c.rule_locales;
    EXPECT_EQ(row.lists_rule_locale(c.locale), c.listed)
        << '"' << c.rule_locales << "\" / \"" << c.locale << '"';
  }
}

TEST(ModelsRecords, UserJsonFormWritesNullsAndNoSecrets) {
  User bare;
  bare.id = "system_default_user";
  bare.username = "admin";
  bare.password_hash = "";
  bare.created_at = 1;
  bare.updated_at = 2;
  // The exact text fixes the key order as well as the content. Unset optional fields are written
  // as null rather than dropped, so a reader finds the same keys for each user.
  EXPECT_EQ(common::record::write_text(bare),
            R"({"id":"system_default_user","username":"admin","email":null,"avatar_path":null,)"
            R"("created_at":1,"updated_at":2,"last_login":null})");

  // Starting from a copy keeps id and both timestamps, so the second text differs only in the
  // fields set below. The quote in the username checks escaping, and last_login is too large for
  // 32 bits.
  User full = bare;
  full.username = "a\"b";
  full.email = "x@example.com";
  full.avatar_path = "/a.png";
  // Both secret values contain the word "secret" and no public field does, so the single search
  // below catches a leak of either one, and of the jwt_secret key as well.
  full.password_hash = "$2b$12$secrethashvalue";
  full.jwt_secret = "jwt-secret-value";
  full.last_login = 1700000000000;
  const std::string text = common::record::write_text(full);
  EXPECT_EQ(text,
            R"({"id":"system_default_user","username":"a\"b","email":"x@example.com","avatar_path":"/a.png",)"
            R"("created_at":1,"updated_at":2,"last_login":1700000000000})");
  EXPECT_EQ(text.find("secret"), std::string::npos);

  const Json value = common::record::write_json(full);
  // Seven is the nine stored columns less password_hash and jwt_secret. A column added to User
  // changes this count if it is also written to JSON, which makes its exposure a deliberate
  // choice.
  EXPECT_EQ(value.size(), 7u);
  EXPECT_FALSE(value.contains("password_hash"));
  EXPECT_FALSE(value.contains("jwt_secret"));
  EXPECT_TRUE(common::record::write_json(bare).at("email").is_null());
}

TEST(ModelsRecords, TunnelDeviceLogFormLeavesOutKeysAndPush) {
  // Nearly every field gets a distinct, recognizable value so that a leak shows up in the text.
  // The device id has 43 characters, of which the log form keeps the first eight.
  TunnelDeviceRow d;
  d.device_id = "ABCDEFGHijklmnopqrstuvwxyz0123456789-_abcde";
  d.public_key = "PUBLICKEYpublickeyPUBLICKEYpublickeyPUBLICK";
  d.name = "My phone";
  d.platform = "ios";
  d.app_version = "1.2.3";
  d.status = "active";
  d.in_roster = true;
  d.push_provider = "apns";
  d.push_token = "push-token-value";
  d.push_env = "prod";
  d.created_at = 10;
  d.status_changed_at = 30;
  d.updated_at = 40;
  d.removed_by = "user";
  d.removed_at = 50;
  const std::string text = to_log_text(d);
  // The closing ".." stands for the fields left out. The push data is reduced to has_push, which
  // tells whether push is set up without showing the provider or the token.
  EXPECT_EQ(text,
            "TunnelDeviceRow { device_id: \"ABCDEFGH\", status: \"active\", in_roster: true, has_push: true, "
            "created_at: 10, last_active_at: None, status_changed_at: 30, .. }");
  // "40" and "50" are updated_at and removed_at. They can be searched for as plain text because
  // the numbers that are printed, 10 and 30, do not contain them.
  for (const char* hidden :
       {"PUBLICKEY", "My phone", "ios", "1.2.3", "apns", "push-token", "prod", "40", "50"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }

  // An id shorter than eight characters is printed whole, without padding. push_env keeps its
  // value here while has_push turns false, so the environment alone does not count as push being
  // set up.
  d.device_id = "short";
  d.push_provider.reset();
  d.push_token.reset();
  d.last_active_at = 20;
  d.in_roster = false;
  d.status = "revoked";
  EXPECT_EQ(to_log_text(d),
            "TunnelDeviceRow { device_id: \"short\", status: \"revoked\", in_roster: false, has_push: false, "
            "created_at: 10, last_active_at: Some(20), status_changed_at: 30, .. }");

  // Cut by characters, never inside one.
  d.device_id = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  // The id is nine two-byte characters, 18 bytes in all, and the expected text keeps eight of
  // them, 16 bytes. Counting bytes would have kept only four. The closing quote in the searched
  // text proves that nothing follows the eighth character.
  EXPECT_NE(
      to_log_text(d).find("device_id: \"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\","),
      std::string::npos);
}

}  // namespace
}  // namespace mirbex::db
