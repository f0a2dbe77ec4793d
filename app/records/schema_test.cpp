/*
 * Checks the exact JSON of a partly filled set of table actions, so that keys left at their
 * defaults are seen to be written too.
 */
#include "app/records/schema.h"

#include <gtest/gtest.h>

#include "core/record_cases.h"

namespace zv::app {
namespace {

TEST(SchemaRecords, TableActionsKeepEveryKey) {
  // `duplicate` is never assigned, so its expected output shows the defaults: unavailable, with a
  // null note.
  core::TableActions a;
  a.truncate = {true, "TRUNCATE commits the open transaction at once."};
  a.truncate_cascade = true;
  a.empty = {true, std::nullopt};
  core::testing::expect_golden(
      to_json(a),
      R"({"truncate":{"available":true,"note":"TRUNCATE commits the open transaction at once."},)"
      R"("truncate_restart_identity":false,"truncate_cascade":true,"truncate_disable_foreign_keys":false,)"
      R"("empty":{"available":true,"note":null},"duplicate":{"available":false,"note":null}})");
}

}  // namespace
}  // namespace zv::app
