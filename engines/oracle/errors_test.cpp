/*
 * Pins the mapping of driver failures to errors, and the rule for when a session counts as ended.
 * Both tests walk a table of hand-made failures, so no client library or server takes part. The
 * first compares each field that map_oracle_error fills, including the exact wording of message
 * and advice, so a change of text in the mapping must be made here too. The second asks
 * session_ended about failures that do and do not end a session.
 */
#include "engines/oracle/errors.h"

#include <gtest/gtest.h>

namespace zv::engines::oracle {
namespace {

using core::ErrorKind;
using Origin = DbError::Origin;

TEST(OracleErrors, MapsEveryFamilyAsTheTableSays) {
  const struct {
    // Written as code, offset, message and origin. Code 0 sends the failure down the path that
    // sorts by text. There a layer failure shows its message behind "DPI Error: ", while one of
    // origin other shows it bare.
    DbError in;
    // Empty where masking plays no part. "s3cr3tpw" is replaced by ***, while "ab" stays readable
    // because a secret under three bytes is ignored. The last row passes no secret, yet its
    // password=hunter22 is masked by the general patterns.
    std::string_view secret;
    ErrorKind kind;
    // Built from the number, padded to five digits, so 54 gives ORA-00054. It does not come from
    // the text: the row with 6550 expects ORA-06550 although its message begins with PLS-00201.
    // Rows with code 0 expect none.
    std::optional<std::string> code;
    // For a coded failure this is the sentence after the prefix, with the trailing newline some
    // inputs carry removed. Without a code it is the whole display text.
    std::string message;
    // Absent, not an empty string, for kinds that come without advice, such as syntax and
    // constraint.
    std::optional<std::string> action;
    // One more than the offset, and only for syntax errors: 904 at offset 7 expects 8, and 6550 at
    // offset 12 expects 13. 904 at offset 0 expects none, and so do 942 at offset 14 and 1555 at
    // offset 3, since their families take no position.
    std::optional<std::uint32_t> position;
  } cases[] = {
      {{0, 0,
        "DPI-1047: Cannot locate a 64-bit Oracle Client library: \"libclntsh.so: cannot open\"",
        Origin::layer},
       {},
       ErrorKind::unsupported,
       std::nullopt,
       "DPI Error: DPI-1047: Cannot locate a 64-bit Oracle Client library: \"libclntsh.so: cannot "
       "open\"",
       "Install Oracle Instant Client and connect again.",
       std::nullopt},
      // Both markers: the first test wins.
      {{0, 0, "DPI-1047: x DPI-1080: y", Origin::layer},
       {},
       ErrorKind::unsupported,
       std::nullopt,
       "DPI Error: DPI-1047: x DPI-1080: y",
       "Install Oracle Instant Client and connect again.",
       std::nullopt},
      {{0, 0, "DPI-1080: connection was closed by ORA-03113", Origin::layer},
       {},
       ErrorKind::network,
       std::nullopt,
       "DPI Error: DPI-1080: connection was closed by ORA-03113",
       "The connection was lost. Run the statement again to reconnect.",
       std::nullopt},
      {DbError::layer(std::string(kNotConnected)),
       {},
       ErrorKind::network,
       std::nullopt,
       "DPI Error: DPI-1010: not connected",
       "The connection was lost. Run the statement again to reconnect.",
       std::nullopt},
      {{0, 0, "DPI-1067: call timeout of 5000 ms exceeded with ORA-03156", Origin::layer},
       {},
       ErrorKind::timeout,
       std::nullopt,
       "DPI Error: DPI-1067: call timeout of 5000 ms exceeded with ORA-03156",
       "Narrow the query or raise the statement timeout in Settings.",
       std::nullopt},
      {DbError::other("unknown Oracle type number 999"),
       {},
       ErrorKind::server,
       std::nullopt,
       "unknown Oracle type number 999",
       std::nullopt,
       std::nullopt},
      {{942, 14, "ORA-00942: table or view does not exist\n", Origin::client},
       {},
       ErrorKind::not_found,
       "ORA-00942",
       "table or view does not exist",
       "Check the object name and its schema.",
       std::nullopt},
      {{904, 7, "ORA-00904: \"NOSUCH\": invalid identifier", Origin::client},
       {},
       ErrorKind::syntax,
       "ORA-00904",
       "\"NOSUCH\": invalid identifier",
       std::nullopt,
       8u},
      {{904, 0, "ORA-00904: \"NOSUCH\": invalid identifier", Origin::client},
       {},
       ErrorKind::syntax,
       "ORA-00904",
       "\"NOSUCH\": invalid identifier",
       std::nullopt,
       std::nullopt},
      {{1017, 0, "ORA-01017: invalid username/password; logon denied\n", Origin::client},
       {},
       ErrorKind::auth,
       "ORA-01017",
       "invalid username/password; logon denied",
       "Check the username and password. The saved password was not changed.",
       std::nullopt},
      {{28001, 0, "ORA-28001: the password has expired", Origin::client},
       {},
       ErrorKind::auth,
       "ORA-28001",
       "the password has expired",
       "Check the username and password. The saved password was not changed.",
       std::nullopt},
      {{12541, 0, "ORA-12541: Cannot connect. No listener at host 10.0.0.1 port 1521.",
        Origin::client},
       {},
       ErrorKind::network,
       "ORA-12541",
       "Cannot connect. No listener at host 10.0.0.1 port 1521.",
       "Check the host, port and that the server is reachable from this machine.",
       std::nullopt},
      {{1013, 0, "ORA-01013: user requested cancel of current operation", Origin::client},
       {},
       ErrorKind::cancelled,
       "ORA-01013",
       "user requested cancel of current operation",
       std::nullopt,
       std::nullopt},
      {{2291, 0, "ORA-02291: integrity constraint (ZV.FK) violated - parent key not found",
        Origin::client},
       {},
       ErrorKind::constraint,
       "ORA-02291",
       "integrity constraint (ZV.FK) violated - parent key not found",
       std::nullopt,
       std::nullopt},
      // A PLS- message keeps its whole text; so does an ORA- message without ": ".
      {{6550, 12, "PLS-00201: identifier 'X' must be declared", Origin::client},
       {},
       ErrorKind::syntax,
       "ORA-06550",
       "PLS-00201: identifier 'X' must be declared",
       std::nullopt,
       13u},
      {{600, 0, "ORA-00600 internal error", Origin::client},
       {},
       ErrorKind::server,
       "ORA-00600",
       "ORA-00600 internal error",
       std::nullopt,
       std::nullopt},
      {{1555, 3, "ORA-01555: snapshot too old\n", Origin::client},
       {},
       ErrorKind::server,
       "ORA-01555",
       "snapshot too old",
       std::nullopt,
       std::nullopt},
      {{54, 0, "ORA-00054: resource busy", Origin::client},
       {},
       ErrorKind::timeout,
       "ORA-00054",
       "resource busy",
       "Another session holds a lock on this data. Retry, or check Monitoring.",
       std::nullopt},
      // The coded ORA-03156 is not a timeout; only the layer's text is.
      {{3156, 0, "ORA-03156: OCI call timed out", Origin::client},
       {},
       ErrorKind::server,
       "ORA-03156",
       "OCI call timed out",
       std::nullopt,
       std::nullopt},
      {{1017, 0, "ORA-01017: logon as ZV/s3cr3tpw denied", Origin::client},
       "s3cr3tpw",
       ErrorKind::auth,
       "ORA-01017",
       "logon as ZV/*** denied",
       "Check the username and password. The saved password was not changed.",
       std::nullopt},
      {{0, 0, "DPI-1080: lost while sending ab", Origin::layer},
       "ab",
       ErrorKind::network,
       std::nullopt,
       "DPI Error: DPI-1080: lost while sending ab",
       "The connection was lost. Run the statement again to reconnect.",
       std::nullopt},
      {{0, 0, "bad connect string password=hunter22", Origin::other},
       {},
       ErrorKind::server,
       std::nullopt,
       "bad connect string password=***",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the input message to a failed expectation, which would otherwise not tell which row of
    // the table it belongs to.
    SCOPED_TRACE(c.in.message);
    const core::Error e = map_oracle_error(c.in, c.secret);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.position, c.position);
    // The mapping never fills detail or hint; what it has to say goes into message and action.
    EXPECT_FALSE(e.detail);
    EXPECT_FALSE(e.hint);
  }
}

// The distinction matters to callers that would otherwise drop an error: a cancelled or faulty
// statement leaves the session usable, while a lost, killed or logged-off one can run nothing
// more.
TEST(OracleErrors, OnlyALostKilledOrLoggedOffSessionHasEnded) {
  using Origin = DbError::Origin;
  // 28 and 1012 are recognised by their code, 3113 and the two DPI texts through the network kind.
  // The last row has 28 only in its text and origin other, so it must not be read as a killed
  // session.
  const std::pair<DbError, bool> cases[] = {
      {{28, 0, "ORA-00028: your session has been killed", Origin::client}, true},
      {{1012, 0, "ORA-01012: not logged on", Origin::client}, true},
      {{3113, 0, "ORA-03113: end-of-file on communication channel", Origin::client}, true},
      {DbError::layer("DPI-1080: connection was closed by ORA-03113"), true},
      {DbError::layer("DPI-1010: not connected"), true},
      {{942, 0, "ORA-00942: table or view does not exist", Origin::client}, false},
      {{1013, 0, "ORA-01013: user requested cancel of current operation", Origin::client}, false},
      {{6550, 0, "ORA-06550: line 1, column 7", Origin::client}, false},
      {DbError::other("value 28 is out of range"), false},
  };
  // The message labels a failure, and EXPECT lets the remaining rows run after one.
  for (const auto& [error, ended] : cases) EXPECT_EQ(session_ended(error), ended) << error.message;
}

}  // namespace
}  // namespace zv::engines::oracle
