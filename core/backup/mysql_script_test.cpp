#include "core/backup/mysql_script.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zv::core::backup {
namespace {

// Whether the check refuses `script`, fed whole and fed in pieces of every size
// from one byte up, so that no decision depends on where a piece ends.
bool refuses(std::string_view script) {
  MysqlScriptCheck whole;
  whole.feed(script);
  whole.finish();
  for (std::size_t piece = 1; piece <= 5; ++piece) {
    MysqlScriptCheck parts;
    for (std::size_t i = 0; i < script.size(); i += piece) parts.feed(script.substr(i, piece));
    parts.finish();
    EXPECT_EQ(parts.refused(), whole.refused()) << script << " in pieces of " << piece;
  }
  return whole.refused();
}

TEST(MysqlScriptCheck, EveryClientCommandButDelimiterAndUseIsRefused) {
  const struct {
    std::string_view script;
    bool refused;
  } cases[] = {
      // What dumps write.
      {"/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n/*!40101 SET NAMES "
       "utf8mb4 */;\n",
       false},
      {"-- MariaDB dump\n/*!40101 SET NAMES utf8mb4 */;\nUSE `shop`;\nINSERT INTO t VALUES "
       "('a\\'b','c\\\\');\n",
       false},
      {"DELIMITER ;;\nCREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW BEGIN SET @a = 1; END "
       ";;\nDELIMITER ;\nSELECT 1;\n",
       false},
      {"use shop\nselect 'connect', \"\\\\r\", `\\r`, \\N;\n", false},
      {"select 1; # connect here\nselect 2 /* \\r */;\n", false},
      {"insert into t values ('status');\nselect 1 from status_t;\n", false},
      // Commands that dial or run things, in each form.
      {"connect zv 127.0.0.2\n", true},
      {"select 1;\nCONNECT;\n", true},
      {"select 1; \\r zv 127.0.0.2\n", true},
      {"select 1 \\r\n", true},
      {"\\! touch /tmp/x\n", true},
      {"system touch /tmp/x\n", true},
      {"source /etc/passwd\n", true},
      {"\\. /etc/passwd\n", true},
      {"tee /tmp/out\n", true},
      {"pager sh\n", true},
      {"?\n", true},
      {"help\n", true},
      {"/*!40101 \\r */;\n", true},
      {"DELIMITER //\nselect 1 //\nconnect\n", true},
      {"DELIMITER //\nselect ';' //\n\\r\n", true},
      {"SELECT 'a\\\\'; SELECT 'b';\n", false},
      // A "--" without a space is no comment, so what follows it is read.
      {"select 1 --\\r\n", true},
      {"select 1 --\v\\r\n", true},
      {"select 1 -- \\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refuses(c.script), c.refused) << c.script;
}

}  // namespace
}  // namespace zv::core::backup
