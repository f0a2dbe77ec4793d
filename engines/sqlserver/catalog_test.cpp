// The catalog's row readers as pure functions, and its statements against the
// fake TDS peer scripted with canned catalog rows keyed by the exact texts.

#include "engines/sqlserver/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;
using core::ObjectKind;
using core::TextRow;
using testing::FakeTdsTest;
using zv::testing::ErrorIs;
namespace ft = zv::testing::fake_tds;

TEST(SqlServerCatalogRows, KindForTypeCode) {
  const std::vector<std::pair<std::string, ObjectKind>> cases = {
      {"V ", ObjectKind::view},      {"P ", ObjectKind::procedure}, {"PC", ObjectKind::procedure},
      {"SO", ObjectKind::sequence},  {"FN", ObjectKind::function},  {"IF", ObjectKind::function},
      {"TF", ObjectKind::function},  {"FS", ObjectKind::function},  {"FT", ObjectKind::function},
      {"TR", ObjectKind::trigger},   {"U ", ObjectKind::table},     {"SN", ObjectKind::table},
      {"", ObjectKind::table},       {"VVV", ObjectKind::table},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(object_kind_for_type(code), kind) << code;
}

}  // namespace
}  // namespace zv::engines::sqlserver
