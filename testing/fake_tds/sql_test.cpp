// The SQL side of the fake without the wire: what a batch answers when
// several connections use one database at once.

#include "testing/fake_tds/sql.h"

#include <gtest/gtest.h>

#include <atomic>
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

struct Connection {
  explicit Connection(Store& store, int spid) : session(store, LiveSession{.spid = spid}) {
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
        const std::string t = "zv_race_" + std::to_string(w) + "_" + std::to_string(i % 4);
        for (const std::string& sql :
             {"CREATE TABLE " + t + " (id int PRIMARY KEY, name nvarchar(20))",
              "INSERT INTO " + t + " VALUES (1, N'a')", "ALTER TABLE " + t + " ADD extra int",
              "DROP TABLE " + t}) {
          const std::string e = first_error(c.run(sql));
          // Another writer's lock may time out; that is no catalog fault.
          if (!e.empty() && e.rfind("1222 ", 0) != 0 && writer_errors++ == 0) writer_error = e;
        }
      }
    });
  Connection reader(store, 70);
  ASSERT_TRUE(reader.ok);
  std::string failure;
  for (int i = 0; i < 150 && failure.empty(); ++i)
    failure = first_error(reader.run(
        "SELECT t.name, c.name FROM sys.tables t JOIN sys.columns c ON c.object_id = "
        "t.object_id ORDER BY t.name; SELECT TABLE_NAME FROM INFORMATION_SCHEMA.COLUMNS"));
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(writer_errors.load(), 0) << writer_error;
}

}  // namespace
}  // namespace zv::testing::fake_tds
