#pragma once

// The CQL native protocol, version 4: frames, request bodies, response
// bodies and the wire form of values. Pure functions over bytes; every
// length read from the peer is checked against the bytes left before
// anything is allocated for it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/cassandra/value.h"

namespace zv::engines::cassandra {

/// A decoding or encoding failure: the reason, in a few words.
template <class T>
using Decoded = std::expected<T, std::string>;

inline constexpr std::uint8_t kProtocolVersion = 4;
inline constexpr std::uint8_t kResponseBit = 0x80;
inline constexpr std::size_t kHeaderBytes = 9;
/// The protocol's upper bound on a frame body.
inline constexpr std::uint32_t kMaxFrameBody = 256u * 1024 * 1024;
/// The bound on a frame body while connecting (SUPPORTED, READY, the sign-in
/// and the version query): their answers are small, so a hostile peer's huge
/// length is refused before its body is read.
inline constexpr std::uint32_t kMaxHandshakeFrameBody = 1024u * 1024;
/// Types nest no deeper than this (a peer could otherwise exhaust the stack).
inline constexpr int kMaxTypeDepth = 32;

enum class Opcode : std::uint8_t {
  error = 0x00,
  startup = 0x01,
  ready = 0x02,
  authenticate = 0x03,
  options = 0x05,
  supported = 0x06,
  query = 0x07,
  result = 0x08,
  prepare = 0x09,
  execute = 0x0A,
  register_ = 0x0B,
  event = 0x0C,
  batch = 0x0D,
  auth_challenge = 0x0E,
  auth_response = 0x0F,
  auth_success = 0x10,
};

namespace frame_flag {
inline constexpr std::uint8_t compression = 0x01;
inline constexpr std::uint8_t tracing = 0x02;
inline constexpr std::uint8_t custom_payload = 0x04;
inline constexpr std::uint8_t warning = 0x08;
}  // namespace frame_flag

enum class Consistency : std::uint16_t {
  any = 0,
  one = 1,
  two = 2,
  three = 3,
  quorum = 4,
  all = 5,
  local_quorum = 6,
  each_quorum = 7,
  serial = 8,
  local_serial = 9,
  local_one = 10,
};

struct FrameHeader {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t flags = 0;
  std::int16_t stream = 0;
  Opcode opcode = Opcode::options;
  std::uint32_t length = 0;
};

/// A whole frame: the nine header bytes and the body.
std::string encode_frame(std::int16_t stream, Opcode op, std::string_view body,
                         std::uint8_t flags = 0);
/// Reads the nine header bytes of a response frame. Fails on a short
/// header, a request frame, a version other than 4 or a body over `max_body`.
Decoded<FrameHeader> decode_response_header(std::string_view nine_bytes,
                                            std::uint32_t max_body = kMaxFrameBody);

// ---- Requests ------------------------------------------------------------

/// The options of QUERY and EXECUTE. Values are in wire form; none is null.
struct QueryParams {
  Consistency consistency = Consistency::local_quorum;
  std::vector<std::optional<std::string>> values;
  /// When given, one name per value.
  std::vector<std::string> names;
  bool skip_metadata = false;
  std::optional<std::int32_t> page_size;
  std::optional<std::string> paging_state;
  std::optional<Consistency> serial_consistency;
  std::optional<std::int64_t> default_timestamp;
};

std::string startup_body(const std::vector<std::pair<std::string, std::string>>& options);
/// The SASL PLAIN token: NUL, user, NUL, password.
std::string plain_sasl_token(std::string_view user, std::string_view password);
std::string auth_response_body(std::string_view token);
std::string query_body(std::string_view cql, const QueryParams& p);
std::string prepare_body(std::string_view cql);
std::string execute_body(std::string_view prepared_id, const QueryParams& p);

struct BatchStatement {
  bool prepared = false;
  /// The statement text, or the prepared id when `prepared`.
  std::string text_or_id;
  std::vector<std::optional<std::string>> values;
};
enum class BatchType : std::uint8_t { logged = 0, unlogged = 1, counter = 2 };
struct BatchParams {
  BatchType type = BatchType::logged;
  Consistency consistency = Consistency::local_quorum;
  std::optional<Consistency> serial_consistency;
  std::optional<std::int64_t> default_timestamp;
};
std::string batch_body(const std::vector<BatchStatement>& statements, const BatchParams& p);

// ---- Responses -----------------------------------------------------------

struct ColumnSpec {
  std::string keyspace;
  std::string table;
  std::string name;
  CqlType type;
};

struct RowsMetadata {
  std::vector<ColumnSpec> columns;
  /// Set when more pages follow.
  std::optional<std::string> paging_state;
  /// Prepared bind metadata only: the partition key's marker positions.
  std::vector<std::uint16_t> pk_indexes;
  /// Set when the server left the column specifications out.
  bool no_metadata = false;
  std::int32_t column_count = 0;
};

/// Rows as sent: one optional wire value per column (none for null).
struct RowsResult {
  RowsMetadata metadata;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

struct PreparedResult {
  std::string id;
  RowsMetadata bind;
  RowsMetadata result;
};

struct SchemaChange {
  std::string change;  // CREATED, UPDATED, DROPPED
  std::string target;  // KEYSPACE, TABLE, TYPE, FUNCTION, AGGREGATE
  std::string keyspace;
  std::string name;
  std::vector<std::string> arg_types;
};

struct ResultBody {
  enum class Kind : std::int32_t {
    void_ = 1,
    rows = 2,
    set_keyspace = 3,
    prepared = 4,
    schema_change = 5
  };
  Kind kind = Kind::void_;
  RowsResult rows;
  std::string keyspace;
  PreparedResult prepared;
  SchemaChange schema_change;
};

/// ERROR with the extra fields its code carries.
struct ServerError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Consistency> consistency;
  std::int32_t received = 0;
  std::int32_t block_for = 0;
  std::int32_t alive = 0;
  std::int32_t num_failures = 0;
  bool data_present = false;
  std::string write_type;
  std::string keyspace;
  std::string table;  // also the function name of a function failure
  std::vector<std::string> arg_types;
  std::string unprepared_id;
};

namespace error_code {
inline constexpr std::int32_t server_error = 0x0000;
inline constexpr std::int32_t protocol_error = 0x000A;
inline constexpr std::int32_t bad_credentials = 0x0100;
inline constexpr std::int32_t unavailable = 0x1000;
inline constexpr std::int32_t overloaded = 0x1001;
inline constexpr std::int32_t is_bootstrapping = 0x1002;
inline constexpr std::int32_t truncate_error = 0x1003;
inline constexpr std::int32_t write_timeout = 0x1100;
inline constexpr std::int32_t read_timeout = 0x1200;
inline constexpr std::int32_t read_failure = 0x1300;
inline constexpr std::int32_t function_failure = 0x1400;
inline constexpr std::int32_t write_failure = 0x1500;
inline constexpr std::int32_t syntax_error = 0x2000;
inline constexpr std::int32_t unauthorized = 0x2100;
inline constexpr std::int32_t invalid = 0x2200;
inline constexpr std::int32_t config_error = 0x2300;
inline constexpr std::int32_t already_exists = 0x2400;
inline constexpr std::int32_t unprepared = 0x2500;
}  // namespace error_code

struct Response {
  FrameHeader header;
  std::optional<std::string> tracing_id;  // 16 bytes
  std::vector<std::string> warnings;
  Opcode opcode = Opcode::ready;
  ResultBody result;
  ServerError error;
  std::string authenticator;         // AUTHENTICATE
  std::optional<std::string> token;  // AUTH_CHALLENGE, AUTH_SUCCESS
  std::vector<std::pair<std::string, std::vector<std::string>>> supported;
};

/// Decodes a response body under its header. Compressed bodies are refused
/// (compression is never asked for).
Decoded<Response> decode_response(const FrameHeader& header, std::string_view body);

/// Reads a RESULT body alone (as `decode_response` does for one).
Decoded<ResultBody> decode_result(std::string_view body);

// ---- Values --------------------------------------------------------------

/// A value of `type` from its wire bytes (present, possibly empty). Zero
/// bytes give the empty value for every type but text, ascii and blob.
Decoded<CqlValue> decode_value(const CqlType& type, std::string_view bytes);
/// The wire bytes of a value of `type`; fails when the value's kind does not
/// fit the type.
Decoded<std::string> encode_value(const CqlType& type, const CqlValue& value);

/// Reads a marshal class name as servers name custom types
/// ("org.apache.cassandra.db.marshal.VectorType(...FloatType,3)"). An unknown
/// class reads as blob.
Decoded<CqlType> parse_marshal_type(std::string_view name);

/// Cassandra's variable-length integers (durations, vector element lengths).
void put_unsigned_vint(std::string& out, std::uint64_t v);
void put_signed_vint(std::string& out, std::int64_t v);

}  // namespace zv::engines::cassandra
