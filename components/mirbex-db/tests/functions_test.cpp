// The SQL functions registered on every connection: json_valid(X, FLAGS) and
// unixepoch with the "subsec" modifier.

#include "database/functions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/database.hpp"

namespace mirbex::db {
namespace {
namespace fs = std::filesystem;

class Functions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir("mirbex-db-fn");
    auto db = Database::open(dir_->path / "fn.db");
    ASSERT_TRUE(db);
    db_ = new Database(std::move(*db));
  }
  static void TearDownTestSuite() {
    db_->close();
    delete db_;
    delete dir_;
  }
  template <class T, class... A>
  static std::expected<std::optional<T>, DbError> scalar(const std::string& sql, const A&... args) {
    return db_->query_scalar<T>(sql, args...);
  }
  static inline common::testing::TempDir* dir_ = nullptr;
  static inline Database* db_ = nullptr;
};

struct JsonCase {
  const char* text;
  int flags;
  bool valid;
};

TEST_F(Functions, JsonValidWithFlagsOnText) {
  const JsonCase cases[] = {
      {R"({"a":[1,2.5e-3,-0,true,false,null,"x\u00e9\n"]})", 1, true},
      {"  [ ]  ", 1, true},
      {"{}", 1, true},
      {"\"\"", 1, true},
      {"12", 1, true},
      {"", 1, false},
      {"{\"a\":1,}", 1, false},
      {"[1,]", 1, false},
      {"{a:1}", 1, false},
      {"'x'", 1, false},
      {"01", 1, false},
      {"1.", 1, false},
      {".5", 1, false},
      {"+1", 1, false},
      {"0x1F", 1, false},
      {"NaN", 1, false},
      {"\"a\tb\"", 1, false},
      {"\"\\x41\"", 1, false},
      {"[1] x", 1, false},
      {"[1 2]", 1, false},
      {"{\"a\" 1}", 1, false},
      {"/*c*/ [1]", 1, false},
      // JSON5 text
      {"{a:1,}", 2, true},
      {"['x', 0x1F, +1, .5, 1., Infinity, -NaN,]", 2, true},
      {"// note\n{\"k\": 'v' /* c */}", 2, true},
      {"\"line\\\ncontinued \\x41\"", 2, true},
      {"{\"a\":1}", 2, true},
      {"{a:1", 2, false},
      {"[1,,]", 2, false},
      {"/* open", 2, false},
      // bits combine: valid when any selected form accepts it
      {"{a:1}", 3, true},
      {"{a:1}", 1 | 4 | 8, false},
      {"[1]", 4, false},  // text is not a JSONB blob
  };
  for (const auto& c : cases) {
    auto v = scalar<std::int64_t>("SELECT json_valid(?, ?)", std::string(c.text), c.flags);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->value_or(-1), c.valid ? 1 : 0) << c.text << " flags " << c.flags;
  }
}

TEST_F(Functions, JsonValidNestingLimit) {
  std::string deep(999, '[');
  deep += std::string(999, ']');
  EXPECT_EQ(scalar<std::int64_t>("SELECT json_valid(?, 1)", deep)->value_or(-1), 1);
  std::string too_deep(1001, '[');
  too_deep += std::string(1001, ']');
  EXPECT_EQ(scalar<std::int64_t>("SELECT json_valid(?, 1)", too_deep)->value_or(-1), 0);
}

TEST_F(Functions, JsonValidNullFlagsAndOneArgumentForm) {
  auto null_arg = scalar<std::optional<std::int64_t>>("SELECT json_valid(NULL, 1)");
  ASSERT_TRUE(null_arg && null_arg->has_value());
  EXPECT_FALSE(null_arg->value().has_value());
  for (int bad : {0, 16, -1}) {
    auto r = scalar<std::int64_t>("SELECT json_valid('[]', ?)", bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("FLAGS parameter to json_valid() must be between 1 and 15"),
              std::string::npos);
  }
  // The built-in one-argument form is untouched.
  EXPECT_EQ(scalar<std::int64_t>("SELECT json_valid('{\"a\":1}')")->value_or(-1), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT json_valid('{a:1')")->value_or(-1), 0);
  // Numbers are judged by their text.
  EXPECT_EQ(scalar<std::int64_t>("SELECT json_valid(42, 1)")->value_or(-1), 1);
}

TEST_F(Functions, JsonValidJsonbBlobs) {
  struct BlobCase {
    const char* hex;
    int flags;
    bool valid;
  };
  const BlobCase cases[] = {
      {"00", 4, true},  // null
      {"00", 8, true},
      {"13 31", 8, true},                     // integer 1
      {"23 2d 35", 8, true},                  // integer -5
      {"13 41", 8, false},                    // integer payload "A"
      {"13 41", 4, true},                     // superficially fine
      {"47 61 62 63 64", 8, true},            // text "abcd"
      {"cb 06 13 31 13 32 00 01", 8, true},   // array [1, 2, null, true] with a one-byte size
      {"cb 07 13 31 13 32 00 01", 4, false},  // declared size beyond the blob
      {"5b 13 31 13 32 01", 8, true},         // array [1, 2, true]
      {"5b 13 31 13 32 01 00", 4, false},     // trailing bytes
      {"5c 17 61 13 31 01", 8, false},        // object with an odd element count
      {"4c 17 61 13 31", 8, true},            // object {"a":1}
      {"4c 13 31 13 31", 8, false},           // object key is not text
      {"2b 13", 4, false},                    // size beyond the blob
      {"0d", 4, false},                       // reserved type
  };
  for (const auto& c : cases) {
    std::string hex;
    for (const char* p = c.hex; *p != 0; ++p) {
      if (*p != ' ') hex += *p;
    }
    auto v = scalar<std::int64_t>(
        "SELECT json_valid(unhex_blob, ?) FROM (SELECT CAST(x'" + hex + "' AS BLOB) AS unhex_blob)", c.flags);
    ASSERT_TRUE(v) << c.hex << ": " << v.error().to_string();
    EXPECT_EQ(v->value_or(-1), c.valid ? 1 : 0) << c.hex << " flags " << c.flags;
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT json_valid(x'1331', 1)")->value_or(-1), 0);  // a blob is never text
}

TEST_F(Functions, UnixepochSubsecAndEverythingElse) {
  // "subsec" as a modifier: a REAL with milliseconds.
  auto v = scalar<double>("SELECT unixepoch('2024-01-01 00:00:00.123', 'subsec')");
  ASSERT_TRUE(v && v->has_value()) << (v ? "" : v.error().to_string());
  EXPECT_DOUBLE_EQ(**v, 1704067200.123);
  EXPECT_DOUBLE_EQ(
      scalar<double>("SELECT unixepoch('2024-01-01 00:00:00.5', 'SUBSECOND', '+1 day')")->value_or(0),
      1704153600.5);
  // Without it: an integer, with the built-in modifiers.
  EXPECT_EQ(scalar<std::int64_t>("SELECT unixepoch('2024-01-01 00:00:00.999')")->value_or(0), 1704067200);
  EXPECT_EQ(scalar<std::int64_t>("SELECT unixepoch('2024-01-01', '+1 day', 'start of month')")->value_or(0),
            1704067200);
  EXPECT_EQ(scalar<std::int64_t>("SELECT unixepoch(1704067200, 'unixepoch')")->value_or(0), 1704067200);
  EXPECT_EQ(scalar<std::int64_t>("SELECT unixepoch(2460310.5)")->value_or(0), 1704067200);
  EXPECT_EQ(scalar<std::int64_t>("SELECT unixepoch('1969-12-31 23:59:59')")->value_or(0), -1);
  // Unparseable values and NULL give NULL.
  EXPECT_EQ(scalar<std::optional<std::int64_t>>("SELECT unixepoch('not a date')")->value(), std::nullopt);
  EXPECT_EQ(scalar<std::optional<std::int64_t>>("SELECT unixepoch(NULL)")->value(), std::nullopt);
  EXPECT_EQ(scalar<std::optional<double>>("SELECT unixepoch('not a date', 'subsec')")->value(), std::nullopt);

  // Now, alone, as "subsec" in place of the time value, and as 'now' with "subsec".
  // Each lies between the clock read before the queries and after them
  // (the integer one rounded down to its second), however long they took.
  const auto wall = [] {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()) /
           1000.0;
  };
  const double before = wall();
  auto now_int = scalar<std::int64_t>("SELECT unixepoch()");
  auto now_sub = scalar<double>("SELECT unixepoch('subsec')");
  auto now_mod = scalar<double>("SELECT unixepoch('now', 'subsec')");
  auto ms = scalar<std::int64_t>("SELECT CAST(unixepoch('subsec') * 1000 AS INTEGER)");
  const double after = wall();
  ASSERT_TRUE(now_int && now_sub && now_mod);
  const auto within = [&](double value, double slack) {
    return value >= before - slack && value <= after + slack;
  };
  EXPECT_TRUE(within(static_cast<double>(**now_int), 1.0)) << **now_int << " " << before << " " << after;
  EXPECT_TRUE(within(**now_sub, 0.01)) << **now_sub << " " << before << " " << after;
  EXPECT_TRUE(within(**now_mod, 0.01)) << **now_mod << " " << before << " " << after;
  // The type is REAL with "subsec" and INTEGER without it.
  EXPECT_EQ(scalar<std::string>("SELECT typeof(unixepoch('subsec'))")->value_or(""), "real");
  EXPECT_EQ(scalar<std::string>("SELECT typeof(unixepoch())")->value_or(""), "integer");
  // The usual form of a stored millisecond time.
  ASSERT_TRUE(ms && ms->has_value());
  EXPECT_TRUE(within(static_cast<double>(**ms) / 1000.0, 0.01)) << **ms << " " << before << " " << after;
}

TEST_F(Functions, NowIsOneInstantPerStatementRun) {
  // Every "now" of one statement is the same instant, however many rows and
  // call sites, as with SQLite's own date functions; the next run reads the
  // clock again.
  ASSERT_TRUE(db_->execute("CREATE TABLE stamps (a INTEGER, b INTEGER, c REAL)"));
  std::string insert = "INSERT INTO stamps VALUES ";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) insert += ",";
    insert +=
        "(CAST(unixepoch('subsec') * 1000 AS INTEGER), unixepoch('now', 'subsec') * 1000, "
        "unixepoch('subsec'))";
  }
  ASSERT_TRUE(db_->execute(insert));
  auto distinct = scalar<std::int64_t>(
      "SELECT count(DISTINCT a) + count(DISTINCT b) + count(DISTINCT c) FROM stamps");
  EXPECT_EQ(distinct->value_or(0), 3);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM stamps WHERE a <> b")->value_or(-1), 0);
  auto first = scalar<std::int64_t>("SELECT a FROM stamps LIMIT 1")->value_or(0);
  const auto clock_moved_on = [&] {
    return scalar<std::int64_t>("SELECT CAST(unixepoch('subsec') * 1000 AS INTEGER)")->value_or(0) > first;
  };
  EXPECT_TRUE(common::testing::wait_until(clock_moved_on));
  ASSERT_TRUE(db_->execute("DROP TABLE stamps"));
}

TEST(JsonValidator, DirectChecks) {
  EXPECT_TRUE(detail::is_json_text("[1, {\"a\": \"\\ud83d\\ude00\"}]", false));
  EXPECT_FALSE(detail::is_json_text("[1, {\"a\": \"\\u12\"}]", false));
  EXPECT_TRUE(detail::is_jsonb(std::string_view("\x00", 1), true));
  EXPECT_FALSE(detail::is_jsonb("", false));
}

}  // namespace
}  // namespace mirbex::db
