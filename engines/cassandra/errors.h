#pragma once

// The one mapping of CQL failures to `Error`: statements on an open session
// and the opening of a session.

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"
#include "engines/cassandra/protocol.h"

namespace zv::engines::cassandra {

/// A statement's failure as the client reports it.
struct StatementFailure {
  enum class Category : std::uint8_t {
    /// Refused before sending (values too long, too many statements).
    unsendable,
    /// No node could be chosen, or it had no usable connection.
    no_node,
    /// The last attempt failed: `server` holds the ERROR answer, if any.
    attempt,
    /// Preparing failed: `server` holds its first attempt's ERROR, if any.
    prepare,
    /// The client's own deadline passed (`timeout`).
    request_timeout,
    keyspace_switch,
    schema_agreement,
    other,
  };
  Category category = Category::other;
  std::optional<ServerError> server;
  /// The client's full text of the failure.
  std::string text;
  std::chrono::milliseconds timeout{0};
};

/// Opening a session failed: the client's text, and whether it was the
/// selection of the starting keyspace that failed.
struct ConnectFailure {
  std::string text;
  bool keyspace_selection = false;
};

/// Never fails. Messages are masked with `redact_secrets`.
core::Error cql_execution_error(const StatementFailure& failure);
core::Error cql_connect_error(const ConnectFailure& failure);

inline constexpr char kCredentialsAdvice[] =
    "Check the username and password. The saved password was not changed.";
inline constexpr char kReachabilityAdvice[] =
    "Check the host, port and that the server is reachable from this machine.";
inline constexpr char kTlsAdvice[] = "Check the SSL mode and the server certificate.";
inline constexpr char kClientTimeoutAdvice[] =
    "The server did not answer in time. Try again or raise the timeout.";
inline constexpr char kReplicaTimeoutAdvice[] =
    "The replicas did not answer within the server timeout. Narrow the query to fewer partitions.";
inline constexpr char kReplicaAvailabilityAdvice[] =
    "Not enough replicas are up for this consistency level. Lower the consistency or check the "
    "cluster.";

}  // namespace zv::engines::cassandra
