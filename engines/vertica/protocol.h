#pragma once

// Vertica's frontend/backend messages: version 3 of the message protocol with
// Vertica's extensions (a requested protocol version in the start-up packet,
// type pools in row and parameter descriptions, salted password requests,
// complex-type columns). Builders, the decoder of one frame's payload, the
// framing bounds and the text encoding of parameters. No state, no I/O.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zv::engines::vertica {

using Bytes = std::vector<std::uint8_t>;

/// The length field of a frame counts itself: 4 to 512 MiB.
inline constexpr std::int64_t kMinFrameLength = 4;
inline constexpr std::int64_t kMaxFrameLength = 536'870'912;
/// Sign-in messages (authentication requests, parameters, the key, an
/// error) are small: a longer frame before ReadyForQuery is refused unread.
inline constexpr std::int64_t kMaxSignInFrameLength = 64 * 1024;
/// An error or notice frame carries a few short texts and the statement's
/// position: a longer one is refused unread.
inline constexpr std::int64_t kMaxErrorFrameLength = 1024 * 1024;
/// The payload buffer is reserved up to this size before bytes arrive; it
/// grows as they do, so a lying length costs no memory.
inline constexpr std::size_t kPayloadReserveBytes = 1024 * 1024;
/// Type pools are trusted for this many entries of up-front allocation.
inline constexpr std::size_t kPoolReserveEntries = 1024;

inline constexpr std::int32_t kProtocolVersion = 0x00030005;
inline constexpr std::int32_t kRequestedProtocolVersion = 0x00030010;
inline constexpr std::int32_t kSslRequestCode = 80877103;
inline constexpr std::int32_t kCancelRequestCode = 80877102;

// ---- frontend -------------------------------------------------------------

Bytes startup_message(const std::vector<std::pair<std::string, std::string>>& params);
Bytes ssl_request();
Bytes cancel_request(std::uint32_t pid, std::uint32_t key);
Bytes password_message(std::string_view answer);
Bytes query_message(std::string_view sql);
Bytes parse_message(std::string_view sql);
Bytes describe_message();
/// NULL values (nullopt) are sent as length -1; the others as given (already
/// encoded with `encode_parameter`).
Bytes bind_message(const std::vector<std::uint32_t>& type_oids,
                   const std::vector<std::optional<Bytes>>& values);
Bytes execute_message();
Bytes flush_message();
Bytes sync_message();
Bytes copy_fail_message(std::string_view reason);
Bytes terminate_message();

/// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string text_of(std::span<const std::uint8_t> bytes);

/// The bytes sent for one non-NULL parameter value of the described type.
Bytes encode_parameter(std::string_view text, std::uint32_t type_oid);

// ---- backend --------------------------------------------------------------

struct AuthRequest {
  std::uint32_t code = 0;
  Bytes salt;
  Bytes user_salt;
  bool operator==(const AuthRequest&) const = default;
};

struct Column {
  std::string name;
  std::uint64_t table_oid = 0;
  std::uint32_t type_oid = 0;
  /// Present only for a type taken from the message's type pool.
  std::optional<std::string> type_name;
  std::int32_t type_modifier = 0;
  bool nullable = false;
  bool operator==(const Column&) const = default;
};

struct Param {
  std::uint32_t type_oid = 0;
  bool operator==(const Param&) const = default;
};

/// The (code, text) pairs of an error or notice, in arrival order.
struct Fields {
  std::vector<std::pair<char, std::string>> items;
  /// The text of the first field with `code`; nullopt when there is none.
  std::optional<std::string_view> get(char code) const;
  bool operator==(const Fields&) const = default;
};

using Value = std::optional<Bytes>;

namespace msg {
struct Authentication {
  AuthRequest request;
  bool operator==(const Authentication&) const = default;
};
struct ParameterStatus {
  std::string name, value;
  bool operator==(const ParameterStatus&) const = default;
};
struct KeyData {
  std::uint32_t pid = 0, key = 0;
  bool operator==(const KeyData&) const = default;
};
struct ReadyForQuery {
  std::uint8_t status = 0;
  bool operator==(const ReadyForQuery&) const = default;
};
struct RowDescription {
  std::vector<Column> columns;
  bool operator==(const RowDescription&) const = default;
};
struct DataRow {
  std::vector<Value> values;
  bool operator==(const DataRow&) const = default;
};
struct CommandComplete {
  std::string tag;
  bool operator==(const CommandComplete&) const = default;
};
struct EmptyQuery {
  bool operator==(const EmptyQuery&) const = default;
};
struct Error {
  Fields fields;
  bool operator==(const Error&) const = default;
};
struct Notice {
  Fields fields;
  bool operator==(const Notice&) const = default;
};
struct ParseComplete {
  bool operator==(const ParseComplete&) const = default;
};
struct BindComplete {
  bool operator==(const BindComplete&) const = default;
};
struct CloseComplete {
  bool operator==(const CloseComplete&) const = default;
};
struct NoData {
  bool operator==(const NoData&) const = default;
};
struct PortalSuspended {
  bool operator==(const PortalSuspended&) const = default;
};
struct ParameterDescription {
  std::vector<Param> params;
  bool operator==(const ParameterDescription&) const = default;
};
struct CommandDescription {
  std::string tag;
  bool operator==(const CommandDescription&) const = default;
};
struct CopyIn {
  bool operator==(const CopyIn&) const = default;
};
struct Other {
  std::uint8_t type = 0;
  bool operator==(const Other&) const = default;
};
}  // namespace msg

using BackendMessage =
    std::variant<msg::Authentication, msg::ParameterStatus, msg::KeyData, msg::ReadyForQuery,
                 msg::RowDescription, msg::DataRow, msg::CommandComplete, msg::EmptyQuery,
                 msg::Error, msg::Notice, msg::ParseComplete, msg::BindComplete, msg::CloseComplete,
                 msg::NoData, msg::PortalSuspended, msg::ParameterDescription,
                 msg::CommandDescription, msg::CopyIn, msg::Other>;

/// One of "message ended early", "string without terminator", "type pool
/// index out of range", "unexpected user salt size {}".
using DecodeResult = std::expected<BackendMessage, std::string>;

/// Decodes the payload of one frame (without type byte and length).
/// `complex_types` selects the RowDescription layout with a complex-type
/// field. Bytes after the expected content are ignored.
DecodeResult decode_message(std::uint8_t type, std::span<const std::uint8_t> payload,
                            bool complex_types);

/// The structured debug rendering used in errors about unexpected messages.
std::string debug_text(const BackendMessage& m);

/// "message of {} bytes" when the declared frame length is out of bounds.
std::optional<std::string> frame_length_error(std::int64_t declared_length);
/// The cap on a frame of `type`: sign-in frames and error or notice frames
/// have tighter bounds than rows.
std::int64_t frame_length_cap(std::uint8_t type, bool signed_in);

}  // namespace zv::engines::vertica
