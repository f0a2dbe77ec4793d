// The SQL side of the fake without the wire: what a batch answers when
// several connections use one database at once.

#include "testing/fake_tds/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zv::testing::fake_tds {
namespace {

std::string first_error(const Reply& reply) {
  for (const Item& item : reply)
    if (const auto* e = std::get_if<ServerError>(&item))
      return std::to_string(e->number) + " " + e->message;
  return {};
}

// The first row's first value as text ("NULL" for none), or the error.
std::string answer(const Reply& reply) {
  if (std::string e = first_error(reply); !e.empty()) return e;
  for (const Item& item : reply) {
    const auto* set = std::get_if<ResultSet>(&item);
    if (!set || set->rows.empty() || set->rows[0].empty()) continue;
    const Value& v = set->rows[0][0];
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      if (set->columns[0].type == type::moneyn) {
        const std::string digits = std::to_string(*i);
        return digits.substr(0, digits.size() - 4) + "." + digits.substr(digits.size() - 4);
      }
      return std::to_string(*i);
    }
    if (const auto* d = std::get_if<double>(&v)) return "float " + std::to_string(*d);
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* u = std::get_if<Unscaled>(&v)) {
      __extension__ typedef unsigned __int128 U;
      const bool neg = u->value < 0;
      U m = neg ? static_cast<U>(-u->value) : static_cast<U>(u->value);
      std::string digits;
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
      } while (m > 0);
      const std::size_t scale = set->columns[0].scale;
      while (digits.size() <= scale) digits.insert(digits.begin(), '0');
      if (scale > 0) digits.insert(digits.end() - static_cast<long>(scale), '.');
      return (neg ? "-" : "") + digits;
    }
    if (const auto* t = std::get_if<DateTime>(&v)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09u", t->year, t->month,
                    t->day, t->hour, t->minute, t->second, t->nanos);
      return buf;
    }
    return "NULL";
  }
  return "no row";
}

// The first column of the first result, its values joined by commas.
std::string column_text(const Reply& reply) {
  if (std::string e = first_error(reply); !e.empty()) return e;
  for (const Item& item : reply) {
    const auto* set = std::get_if<ResultSet>(&item);
    if (!set) continue;
    std::string out;
    for (const Row& row : set->rows) {
      if (!out.empty()) out += ',';
      if (const auto* i = std::get_if<std::int64_t>(&row[0])) out += std::to_string(*i);
      if (const auto* t = std::get_if<std::string>(&row[0])) out += *t;
    }
    return out;
  }
  return "no result";
}

LiveSession live_session(int spid) {
  LiveSession live;
  live.spid = spid;
  return live;
}

struct Connection {
  explicit Connection(Store& store, int spid) : session(store, live_session(spid)) {
    std::string error;
    ok = session.open("zv_test", error);
  }
  Reply run(const std::string& sql) {
    bool cancelled = false;
    return session.batch(sql, {}, cancelled);
  }
  SqlSession session;
  bool ok = false;
};

// Catalog reads on one connection while others create, fill and drop tables:
// each read sees the catalog of one moment, never an error.
TEST(FakeTdsSql, CatalogReadsBesideOtherConnectionsChangingTheSchema) {
  Store store("", "zv_test");
  ASSERT_TRUE(store.ok());
  std::atomic<bool> stop{false};
  std::atomic<int> writer_errors{0};
  std::string writer_error;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      Connection c(store, 60 + w);
      if (!c.ok) {
        ++writer_errors;
        return;
      }
      for (int i = 0; !stop; ++i) {
        const std::string t = "zv_race_" + std::to_string(w) + "_" + std::to_string(i);
        for (const std::string& sql :
             {"CREATE TABLE " + t + " (id int PRIMARY KEY, name nvarchar(20))",
              "INSERT INTO " + t + " VALUES (1, N'a')", "ALTER TABLE " + t + " ADD extra int",
              "DROP TABLE " + t}) {
          const std::string e = first_error(c.run(sql));
          // Another writer's lock may time out on a busy machine; that is no
          // catalog fault, and the rest of this table's steps are skipped.
          if (e.rfind("1222 ", 0) == 0) break;
          if (!e.empty() && writer_errors++ == 0) writer_error = e;
        }
      }
    });
  Connection reader(store, 70);
  ASSERT_TRUE(reader.ok);
  std::string failure;
  for (int i = 0; i < 100 && failure.empty(); ++i)
    failure = first_error(reader.run(
        "SELECT t.name, c.name FROM sys.tables t JOIN sys.columns c ON c.object_id = "
        "t.object_id ORDER BY t.name; SELECT TABLE_NAME FROM INFORMATION_SCHEMA.COLUMNS"));
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(writer_errors.load(), 0) << writer_error;
}


// A text written into a typed column through CAST, as the engine's grid
// saves send it, converts as the server converts or is refused with the
// server's number and text; exact decimals and money keep every digit.
TEST(FakeTdsSql, CastsConvertAndRefuseAsTheServer) {
  Store store("", "zv_test");
  ASSERT_TRUE(store.ok());
  Connection c(store, 51);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(first_error(c.run(
                "CREATE TABLE zv_cast_t (i int, ti tinyint, si smallint, bi bigint, b bit, "
                "d decimal(38,10), d2 decimal(5,2), m money, sm smallmoney, f float, dt date, "
                "dtm datetime, sdt smalldatetime, dt2 datetime2, g uniqueidentifier, "
                "v varchar(3))")),
            "");
  const struct {
    std::string column, value, type, want;
  } cases[] = {
      {"i", "N'42'", "int", "42"},
      {"i", "N' -7 '", "int", "-7"},
      {"i", "N'abc'", "int",
       "245 Conversion failed when converting the nvarchar value 'abc' to data type int."},
      {"i", "'abc'", "int",
       "245 Conversion failed when converting the varchar value 'abc' to data type int."},
      {"i", "N'12.5'", "int",
       "245 Conversion failed when converting the nvarchar value '12.5' to data type int."},
      {"i", "N'1e3'", "int",
       "245 Conversion failed when converting the nvarchar value '1e3' to data type int."},
      {"i", "N'3000000000'", "int",
       "248 The conversion of the nvarchar value '3000000000' overflowed an int column."},
      {"ti", "N'300'", "tinyint",
       "244 The conversion of the nvarchar value '300' overflowed an INT1 column. Use a larger "
       "integer column."},
      {"ti", "N'-1'", "tinyint",
       "244 The conversion of the nvarchar value '-1' overflowed an INT1 column. Use a larger "
       "integer column."},
      {"ti", "300", "tinyint", "220 Arithmetic overflow error for data type tinyint, value = 300."},
      {"si", "N'40000'", "smallint",
       "244 The conversion of the nvarchar value '40000' overflowed an INT2 column. Use a larger "
       "integer column."},
      {"si", "40000", "smallint",
       "220 Arithmetic overflow error for data type smallint, value = 40000."},
      {"bi", "N'9223372036854775807'", "bigint", "9223372036854775807"},
      {"i", "0x0000010F", "int", "271"},
      {"si", "0xFFFF", "smallint", "-1"},
      {"bi", "N'9223372036854775808'", "bigint", "8114 Error converting data type nvarchar to bigint."},
      {"bi", "N'x'", "bigint", "8114 Error converting data type nvarchar to bigint."},
      {"b", "N'true'", "bit", "1"},
      {"b", "N'5'", "bit", "1"},
      {"b", "N'yes'", "bit",
       "245 Conversion failed when converting the nvarchar value 'yes' to data type bit."},
      {"d", "N'12345678901234567890123456.1234567891'", "decimal(38,10)",
       "12345678901234567890123456.1234567891"},
      {"d", "N'abc'", "decimal(38,10)", "8114 Error converting data type nvarchar to numeric."},
      {"d", "N'1234567890123456789012345678901'", "decimal(38,10)",
       "8115 Arithmetic overflow error converting nvarchar to data type numeric."},
      {"d2", "N'1.005'", "decimal(5,2)", "1.01"},
      {"d2", "N'-1.005'", "decimal(5,2)", "-1.01"},
      {"d2", "N'1000'", "decimal(5,2)",
       "8115 Arithmetic overflow error converting nvarchar to data type numeric."},
      {"m", "N'922337203685477.5807'", "money", "922337203685477.5807"},
      {"m", "N'-922337203685477.5808'", "money", "-922337203685477.5808"},
      {"m", "N'922337203685477.5808'", "money",
       "8115 Arithmetic overflow error converting expression to data type money."},
      {"m", "N'$1,234.5'", "money", "1234.5000"},
      {"m", "N'abc'", "money",
       "235 Cannot convert a char value to money. The char value has incorrect syntax."},
      {"sm", "N'214749'", "smallmoney",
       "8115 Arithmetic overflow error converting expression to data type smallmoney."},
      {"f", "N'1.5e3'", "float", "float 1500.000000"},
      {"f", "N'abc'", "float", "8114 Error converting data type nvarchar to float."},
      {"dt", "N'2024-02-29'", "date", "2024-02-29 00:00:00.000000000"},
      {"dt", "N'2024-02-30'", "date",
       "241 Conversion failed when converting date and/or time from character string."},
      {"dt", "N'2023-02-29'", "date",
       "241 Conversion failed when converting date and/or time from character string."},
      {"dt", "N'2024-04-31'", "date",
       "241 Conversion failed when converting date and/or time from character string."},
      {"dt", "N'abc'", "date",
       "241 Conversion failed when converting date and/or time from character string."},
      {"dt", "N'0001-01-01'", "date", "0001-01-01 00:00:00.000000000"},
      {"dtm", "N'2024-02-30'", "datetime",
       "242 The conversion of a nvarchar data type to a datetime data type resulted in an "
       "out-of-range value."},
      {"dtm", "N'1752-12-31'", "datetime",
       "242 The conversion of a nvarchar data type to a datetime data type resulted in an "
       "out-of-range value."},
      {"dtm", "N'2024-01-01 10:00:00.1234'", "datetime",
       "241 Conversion failed when converting date and/or time from character string."},
      {"sdt", "N'2079-06-07'", "smalldatetime",
       "242 The conversion of a nvarchar data type to a smalldatetime data type resulted in an "
       "out-of-range value."},
      {"dt2", "N'0001-01-01 00:00:00.1234567'", "datetime2", "0001-01-01 00:00:00.123456700"},
      {"g", "N'6f9619ff-8b86-d011-b42d-00c04fc964ff'", "uniqueidentifier",
       "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      // The server cuts a text cast to a shorter type without a word.
      {"v", "N'abcdef'", "varchar(3)", "abc"},
      {"g", "N'not-a-guid'", "uniqueidentifier",
       "8169 Conversion failed when converting from a character string to uniqueidentifier."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.column + " <- " + k.value);
    ASSERT_EQ(first_error(c.run("DELETE FROM zv_cast_t")), "");
    const Reply put = c.run("INSERT INTO zv_cast_t (" + k.column + ") VALUES (CAST(" + k.value +
                            " AS " + k.type + "))");
    if (std::string e = first_error(put); !e.empty()) {
      EXPECT_EQ(e, k.want);
      continue;
    }
    EXPECT_EQ(answer(c.run("SELECT " + k.column + " FROM zv_cast_t")), k.want);
  }
  // Written without a CAST, a value converts as the column's type takes it.
  const struct {
    std::string column, value, want;
  } assigned[] = {
      {"ti", "300", "220 Arithmetic overflow error for data type tinyint, value = 300."},
      {"si", "-40000", "220 Arithmetic overflow error for data type smallint, value = -40000."},
      {"i", "3000000000", "8115 Arithmetic overflow error converting expression to data type int."},
      {"dt", "'2024-02-30'",
       "241 Conversion failed when converting date and/or time from character string."},
      {"dtm", "'2024-02-30'",
       "242 The conversion of a nvarchar data type to a datetime data type resulted in an "
       "out-of-range value."},
      {"m", "'922337203685477.5808'",
       "8115 Arithmetic overflow error converting expression to data type money."},
      {"m", "'922337203685477.5807'", "922337203685477.5807"},
      {"d", "'-12345678901234567890123456.1234567891'", "-12345678901234567890123456.1234567891"},
  };
  for (const auto& k : assigned) {
    SCOPED_TRACE(k.column + " = " + k.value);
    ASSERT_EQ(first_error(c.run("DELETE FROM zv_cast_t")), "");
    const Reply put = c.run("INSERT INTO zv_cast_t (" + k.column + ") VALUES (" + k.value + ")");
    if (std::string e = first_error(put); !e.empty()) {
      EXPECT_EQ(e, k.want);
      continue;
    }
    EXPECT_EQ(answer(c.run("SELECT " + k.column + " FROM zv_cast_t")), k.want);
  }
  // A CAST in a select list goes out in its type.
  const struct {
    std::string sql;
    std::uint8_t type, precision, scale;
    std::string want;
  } typed[] = {
      {"SELECT CAST(N'1.5' AS decimal(38,10)) AS p", type::decimaln, 38, 10, "1.5000000000"},
      {"SELECT CAST(N'922337203685477.5807' AS money)", type::moneyn, 0, 0,
       "922337203685477.5807"},
      {"SELECT CAST(N'2024-02-29' AS date) AS d", type::daten, 0, 0,
       "2024-02-29 00:00:00.000000000"},
      {"SELECT CAST(N'7' AS tinyint) AS t", type::intn, 0, 0, "7"},
  };
  for (const auto& k : typed) {
    SCOPED_TRACE(k.sql);
    const Reply got = c.run(k.sql);
    EXPECT_EQ(answer(got), k.want);
    for (const Item& item : got)
      if (const auto* set = std::get_if<ResultSet>(&item)) {
        ASSERT_EQ(set->columns.size(), 1u);
        EXPECT_EQ(set->columns[0].type, k.type);
        if (k.type == type::decimaln) {
          EXPECT_EQ(set->columns[0].precision, k.precision);
          EXPECT_EQ(set->columns[0].scale, k.scale);
        }
        if (k.type == type::intn) {
          EXPECT_EQ(set->columns[0].max_len, 1u);
        }
      }
  }
  // An exact value stays exact in comparisons and order.
  ASSERT_EQ(first_error(c.run("DELETE FROM zv_cast_t; INSERT INTO zv_cast_t (d, m) VALUES "
                              "(CAST(N'100.5' AS decimal(38,10)), CAST(N'9.5' AS money)), "
                              "(CAST(N'9.25' AS decimal(38,10)), CAST(N'100' AS money))")),
            "");
  EXPECT_EQ(answer(c.run("SELECT TOP 1 d FROM zv_cast_t ORDER BY d")), "9.2500000000");
  EXPECT_EQ(answer(c.run("SELECT TOP 1 m FROM zv_cast_t ORDER BY m DESC")), "100.0000");
  EXPECT_EQ(answer(c.run("SELECT count(*) FROM zv_cast_t WHERE d > 10")), "1");
  EXPECT_EQ(answer(c.run("SELECT count(*) FROM zv_cast_t WHERE d = CAST(N'9.25' AS "
                         "decimal(38,10))")),
            "1");
}

// Number literals keep every digit, as the server's numeric(p,s) literals
// do: a fraction, or more digits than a double holds. A datetime rounds to
// its three-hundredths, into the next day; an N type counts UTF-16 units; a
// unique key takes one NULL.
TEST(FakeTdsSql, LiteralsRoundingLengthsAndUniqueNullsAsTheServer) {
  Store store("", "zv_test");
  ASSERT_TRUE(store.ok());
  Connection c(store, 53);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(
      first_error(c.run("CREATE TABLE zv_lit (id int PRIMARY KEY, d38 decimal(38,10), d12 "
                        "decimal(12,10), m money, at datetime, nv nvarchar(3), u int UNIQUE); "
                        "INSERT INTO zv_lit (id) VALUES (1)")),
      "");
  const struct {
    std::string sql;
    std::string want;  // the first value of the answer, or of `SELECT read`
    std::string read;
  } cases[] = {
      {"UPDATE zv_lit SET d38 = 12345678901234567.5 WHERE id = 1", "12345678901234567.5000000000",
       "d38"},
      {"UPDATE zv_lit SET d38 = 1.5, d12 = -0.0000000001 WHERE id = 1", "-0.0000000001", "d12"},
      {"UPDATE zv_lit SET d12 = 123.5",
       "8115 Arithmetic overflow error converting numeric to data "
       "type numeric.",
       ""},
      {"UPDATE zv_lit SET m = 922337203685477.5807", "922337203685477.5807", "m"},
      {"SELECT CAST(1234567890123456789012345678.1234567890 AS decimal(38,10))",
       "1234567890123456789012345678.1234567890", ""},
      {"SELECT 12345678901234567.5", "12345678901234567.5", ""},
      {"SELECT -99999999999999999999", "-99999999999999999999", ""},
      {"SELECT CAST(-12.7 AS int)", "-12", ""},
      {"SELECT CAST(3000000000.5 AS int)",
       "8115 Arithmetic overflow error converting numeric to "
       "data type int.",
       ""},
      {"SELECT CASE WHEN 2 > 1.5 THEN 1 ELSE 0 END", "1", ""},
      {"SELECT 1 WHERE 2.5 BETWEEN 1.5 AND 3.5", "1", ""},
      {"SELECT 1 WHERE 2.5 IN (1.5, 2.5) AND 0.5 NOT IN (1.5)", "1", ""},
      {"SELECT 1 WHERE 1 = 0", "no row", ""},
      {"SELECT 10 - 0.5", "float 9.500000", ""},
      {"SELECT CAST('2024-12-31 23:59:59.999' AS datetime)", "2025-01-01 00:00:00.000000000", ""},
      {"SELECT CAST('2024-12-31 23:59:59.001' AS datetime)", "2024-12-31 23:59:59.000000000", ""},
      {"SELECT CAST('2024-12-31 23:59:59.005' AS datetime)", "2024-12-31 23:59:59.007000000", ""},
      {"UPDATE zv_lit SET at = '2024-02-28 23:59:59.999'", "2024-02-29 00:00:00.000000000", "at"},
      {"UPDATE zv_lit SET nv = N'\U0001F600\U0001F600'",
       "2628 String or binary data would be truncated in table 'zv_test.dbo.zv_lit', column 'nv'. "
       "Truncated value: '\U0001F600'.",
       ""},
      {"SELECT CAST(N'\U0001F600\U0001F600' AS nvarchar(3))", "\U0001F600", ""},
      {"INSERT INTO zv_lit (id) VALUES (2)",
       "2627 Violation of UNIQUE KEY constraint 'UQ_zv_lit'. Cannot insert duplicate key in "
       "object 'dbo.zv_lit'. The duplicate key value is (<NULL>).",
       ""},
      {"INSERT INTO zv_lit (id, u) VALUES (2, 5); UPDATE zv_lit SET u = NULL WHERE id = 2",
       "2627 Violation of UNIQUE KEY constraint 'UQ_zv_lit'. Cannot insert duplicate key in "
       "object 'dbo.zv_lit'. The duplicate key value is (<NULL>).",
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    const Reply got = c.run(k.sql);
    if (std::string e = first_error(got); !e.empty() || k.read.empty()) {
      EXPECT_EQ(e.empty() ? answer(got) : e, k.want);
      continue;
    }
    EXPECT_EQ(answer(c.run("SELECT " + k.read + " FROM zv_lit WHERE id = 1")), k.want);
  }
}

// GO separates batches in the client's tools; the server never sees it and
// refuses it inside a batch.
TEST(FakeTdsSql, GoInsideABatchIsASyntaxError) {
  Store store("", "zv_test");
  ASSERT_TRUE(store.ok());
  Connection c(store, 52);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(first_error(c.run("SELECT 1\nGO\nSELECT 2")), "102 Incorrect syntax near 'GO'.");
  EXPECT_EQ(first_error(c.run("SELECT 1\nGO")), "102 Incorrect syntax near 'GO'.");
  EXPECT_EQ(first_error(c.run("  GO  \nSELECT 1")), "2812 Could not find stored procedure 'GO'.");
  // Elsewhere it is a name like any other: here a column's alias.
  EXPECT_EQ(first_error(c.run("SELECT 1 GO")), "");
}

// How far an error reaches in a batch: a statement-ending error ends only its
// statement and the batch goes on; a conversion error ends the batch and
// rolls back the transaction, XACT_ABORT OFF or not; under XACT_ABORT ON every
// run-time error does; a compile error ends the batch and keeps the
// transaction. The rollback's ENVCHANGE travels with the error.
TEST(FakeTdsSql, ErrorsEndTheirStatementTheBatchOrTheTransactionAsTheServer) {
  const struct {
    std::string batch;
    std::string error;  // the first error's number, empty for none
    std::string rows;   // the table afterwards
    int trancount;
    bool rolled_back;  // a rollback ENVCHANGE came with the error
  } cases[] = {
      {"INSERT t VALUES (1); INSERT t VALUES (1); INSERT t VALUES (2)", "2627", "1,2", 0, false},
      {"INSERT INTO t VALUES (1)\nINSERT INTO t VALUES (1)\nINSERT INTO t VALUES (2)", "2627",
       "1,2", 0, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", "2627", "1,2",
       1, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); INSERT INTO t VALUES (NULL); INSERT INTO t VALUES (2)", "515",
       "1,2", 1, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); INSERT INTO u (f) VALUES (9); INSERT INTO t VALUES (2)",
       "547", "1,2", 1, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); INSERT INTO u (s) VALUES ('abcd'); INSERT INTO t VALUES (2)",
       "2628", "1,2", 1, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); SELECT 1 / 0; INSERT INTO t VALUES (2)", "8134", "1,2", 1,
       false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); UPDATE t SET n = n / (n - 1); INSERT INTO t VALUES (2)", "8134",
       "1,2", 1, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); RAISERROR('no', 16, 1); INSERT INTO t VALUES (2)", "50000",
       "1,2", 1, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); INSERT INTO t VALUES ('abc'); INSERT INTO t VALUES (2)", "245", "",
       0, true},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); INSERT INTO u (d) VALUES ('2024-02-30'); "
       "INSERT INTO t VALUES (2)",
       "241", "", 0, true},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); SELECT CAST('x' AS decimal(5,2)); INSERT INTO t VALUES (2)",
       "8114", "", 0, true},
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES ('abc'); INSERT INTO t VALUES (2)", "245", "1", 0, false},
      {"SET XACT_ABORT ON; BEGIN TRAN; INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); "
       "INSERT INTO t VALUES (2)",
       "2627", "", 0, true},
      {"SET XACT_ABORT ON; BEGIN TRAN; INSERT INTO t VALUES (1); RAISERROR('no', 16, 1); "
       "INSERT INTO t VALUES (2)",
       "50000", "1,2", 1, false},
      {"SET XACT_ABORT ON; BEGIN TRAN; INSERT INTO t VALUES (1); THROW 50001, 'no', 1; "
       "INSERT INTO t VALUES (2)",
       "50001", "", 0, true},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); THROW 50001, 'no', 1; INSERT INTO t VALUES (2)", "50001", "1",
       1, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); SELECT * FROM zv_nowhere; INSERT INTO t VALUES (2)", "208", "1",
       1, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); BEGIN INSERT INTO t VALUES (1); INSERT INTO t VALUES (2) END; "
       "INSERT INTO t VALUES (3)",
       "2627", "1,2,3", 1, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); IF 1 = 1 INSERT INTO t VALUES ('abc'); INSERT INTO t VALUES (2)",
       "245", "", 0, true},
      {"COMMIT; INSERT INTO t VALUES (1)", "3902", "1", 0, false},
      {"BEGIN TRAN; INSERT INTO t VALUES (1); INSERT INTO t VALUES (2, 3); INSERT INTO t VALUES (4)", "213", "1",
       1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    Store store("", "zv_test");
    ASSERT_TRUE(store.ok());
    Connection conn(store, 80);
    ASSERT_TRUE(conn.ok);
    ASSERT_EQ(first_error(conn.run(
                  "CREATE TABLE p (id int PRIMARY KEY); INSERT INTO p VALUES (1); CREATE TABLE t "
                  "(n int NOT NULL PRIMARY KEY); CREATE TABLE u (s varchar(3), d date, f int "
                  "REFERENCES p (id))")),
              "");
    const Reply reply = conn.run(c.batch);
    std::string error;
    bool rolled_back = false;
    for (std::size_t i = 0; i < reply.size(); ++i) {
      const auto* e = std::get_if<ServerError>(&reply[i]);
      if (e && error.empty()) error = std::to_string(e->number);
      const auto* tx = std::get_if<Transaction>(&reply[i]);
      if (tx && tx->kind == Transaction::rollback && tx->after_error) {
        rolled_back = true;
        EXPECT_TRUE(i > 0 && std::holds_alternative<ServerError>(reply[i - 1]));
      }
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(rolled_back, c.rolled_back);
    EXPECT_EQ(answer(conn.run("SELECT @@TRANCOUNT")), std::to_string(c.trancount));
    EXPECT_EQ(column_text(conn.run("SELECT n FROM t ORDER BY n")), c.rows);
  }
}

// Statements the server takes that SQLite's grammar reads otherwise.
TEST(FakeTdsSql, WithBeforeAWriteOptionalIntoAndFromAndDropIfExists) {
  Store store("", "zv_test");
  ASSERT_TRUE(store.ok());
  Connection c(store, 53);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(first_error(c.run("CREATE TABLE w (n int PRIMARY KEY, v int)")), "");
  const struct {
    std::string sql, rows;
  } cases[] = {
      {"INSERT w VALUES (1, 10)", "1:10"},
      {"INSERT w (n, v) SELECT 2, 20", "1:10,2:20"},
      {"WITH x AS (SELECT 3 AS n, 30 AS v) INSERT INTO w (n, v) SELECT n, v FROM x",
       "1:10,2:20,3:30"},
      {"WITH x AS (SELECT 4 AS n) INSERT w (n, v) SELECT n, 40 FROM x", "1:10,2:20,3:30,4:40"},
      {"WITH x AS (SELECT n FROM w WHERE n > 2) UPDATE w SET v = v + 1 WHERE n IN (SELECT n FROM x)",
       "1:10,2:20,3:31,4:41"},
      {"WITH x AS (SELECT n FROM w WHERE n = 1) DELETE FROM w WHERE n IN (SELECT n FROM x)",
       "2:20,3:31,4:41"},
      {"WITH x AS (SELECT n FROM w WHERE n = 2) DELETE w WHERE n IN (SELECT n FROM x)",
       "3:31,4:41"},
      {"DROP TABLE IF EXISTS zv_never_made; DROP VIEW IF EXISTS zv_never_made", "3:31,4:41"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(first_error(c.run(k.sql)), "");
    EXPECT_EQ(column_text(c.run("SELECT CAST(n AS varchar(10)) + ':' + CAST(v AS varchar(10)) "
                                "FROM w ORDER BY n")),
              k.rows);
  }
}

}  // namespace
}  // namespace zv::testing::fake_tds
