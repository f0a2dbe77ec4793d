#include "engines/redis/commands.h"

#include <gtest/gtest.h>

namespace zv::engines::redis {
namespace {

TEST(CommandRefusals, EditorAndSharedConnections) {
  const struct {
    std::vector<std::string> args;
    bool editor_ok;
    bool shared_ok;
  } cases[] = {
      {{"GET", "k"}, true, true},
      {{"monitor"}, false, false},
      {{"SUBSCRIBE", "c"}, false, false},
      {{"psubscribe", "c*"}, false, false},
      {{"SSUBSCRIBE", "c"}, false, false},
      {{"SYNC"}, false, false},
      {{"psync", "?", "-1"}, false, false},
      {{"REPLCONF", "ACK", "0"}, false, false},
      {{"CLIENT", "REPLY", "off"}, false, false},
      {{"CLIENT", "REPLY", "SKIP"}, false, false},
      {{"CLIENT", "REPLY", "ON"}, true, false},
      {{"CLIENT", "LIST"}, true, true},
      {{"select", "3"}, true, false},
      {{"MULTI"}, true, false},
      {{"EXEC"}, true, false},
      {{"WATCH", "k"}, true, false},
      {{"AUTH", "x"}, true, false},
      {{"HELLO", "3"}, true, false},
      {{"QUIT"}, true, false},
      {{"BLPOP", "k", "0"}, true, false},
      {{"bzpopmax", "z", "1"}, true, false},
      {{"WAIT", "1", "0"}, true, false},
      {{"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, true, false},
      {{"XREAD", "COUNT", "1", "STREAMS", "block", "0"}, true, true},
      {{"XREADGROUP", "GROUP", "g", "c", "BLOCK", "10", "STREAMS", "s", ">"}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refuse_in_editor(c.args).has_value(), c.editor_ok) << c.args[0];
    auto shared = refuse_on_shared(c.args);
    EXPECT_EQ(shared.has_value(), c.shared_ok) << c.args[0];
    if (!shared) {
      EXPECT_EQ(shared.error().message, "Run this command in the editor.");
    }
  }
  auto monitor = refuse_in_editor({"monitor"});
  ASSERT_FALSE(monitor);
  EXPECT_EQ(monitor.error().kind, core::ErrorKind::invalid_input);
  EXPECT_NE(monitor.error().message.find("MONITOR"), std::string::npos);
  auto psync = refuse_in_editor({"psync", "?", "-1"});
  ASSERT_FALSE(psync);
  EXPECT_EQ(psync.error().message,
            "PSYNC cannot run here: it would leave the connection answering later commands out of "
            "turn.");
}

}  // namespace
}  // namespace zv::engines::redis
