/*
 * Converts BSON values into the shapes used for showing results: relaxed Extended JSON, single
 * cells, expandable nodes and tables. write_value and write_container call each other to walk
 * nested data, and value_to_cell uses that JSON for documents and arrays. value_to_node and
 * document_fields combine such cells with type names, and tabulate_page builds on document_fields.
 * The values are borrowed from the caller's BSON and copied into the results. The last functions
 * strip bookkeeping fields from command replies and read counts out of them.
 */
#include "engines/mongodb/values.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/profile/base64.h"
#include "engines/mongodb/shell_printer.h"

namespace zv::engines::mongodb {
namespace {

std::string_view utf8_of(const bson_value_t& v) {
  // The stored length is used instead of a terminator, so strings with embedded NUL characters
  // stay whole.
  return std::string_view(v.value.v_utf8.str, v.value.v_utf8.len);
}

std::string oid_hex(const bson_oid_t& oid) {
  // 24 hex digits and the terminating NUL that libbson writes.
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return std::string(hex, 24);
}

std::string shell_text(const bson_value_t& v) {
  std::string out;
  write_shell_value(out, v, false, 0);
  return out;
}

// Sets up a read-only view over the value's bytes without copying, so v must outlive out and there
// is nothing to destroy. Returns false when the length does not fit the data. Arrays and documents
// share the v_doc member.
bool init_container(const bson_value_t& v, bson_t& out) {
  return bson_init_static(&out, v.value.v_doc.data, v.value.v_doc.data_len);
}

void write_value(core::json::Writer& w, const bson_value_t& v);

void write_container(core::json::Writer& w, const bson_value_t& v, bool array) {
  bson_t doc;
  if (!init_container(v, doc)) {
    // The caller may already have written a key, so something must follow it: unreadable bytes
    // become an empty container of the right kind.
    array ? w.begin_array().end_array() : w.begin_object().end_object();
    return;
  }
  array ? w.begin_array() : w.begin_object();
  bson_iter_t it;
  for (bson_iter_init(&it, &doc); bson_iter_next(&it);) {
    // BSON arrays store their positions as keys ("0", "1", ...), which JSON arrays have no place
    // for.
    if (!array) w.key(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
    // The value belongs to the iterator and is valid until the next step; a nested container is
    // walked with an iterator of its own.
    write_value(w, *bson_iter_value(&it));
  }
  array ? w.end_array() : w.end_object();
}

// Writes exactly one JSON value in every branch, which write_container relies on after it has
// written a key. Types without a JSON counterpart become an object with a "$" key.
void write_value(core::json::Writer& w, const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_DOUBLE: {
      double d = v.value.v_double;
      // JSON has no literal for infinity or NaN, so those are written as text inside
      // "$numberDouble".
      if (std::isfinite(d)) {
        w.float64(d);
      } else {
        w.begin_object().member("$numberDouble", format_shell_double(d)).end_object();
      }
      return;
    }
    case BSON_TYPE_UTF8:
      w.string(utf8_of(v));
      return;
    case BSON_TYPE_DOCUMENT:
      write_container(w, v, false);
      return;
    case BSON_TYPE_ARRAY:
      write_container(w, v, true);
      return;
    case BSON_TYPE_BINARY: {
      std::string_view bytes(reinterpret_cast<const char*>(v.value.v_binary.data),
                             v.value.v_binary.data_len);
      w.begin_object().key("$binary").begin_object();
      w.member("base64", core::base64_encode(bytes));
      // Always two lowercase hex digits: subtype 4 gives "04" and subtype 128 gives "80".
      w.member("subType", fmt::format("{:02x}", static_cast<unsigned>(v.value.v_binary.subtype)));
      w.end_object().end_object();
      return;
    }
    case BSON_TYPE_UNDEFINED:
      w.begin_object().member("$undefined", true).end_object();
      return;
    case BSON_TYPE_OID:
      w.begin_object().member("$oid", oid_hex(v.value.v_oid)).end_object();
      return;
    case BSON_TYPE_BOOL:
      w.boolean(v.value.v_bool);
      return;
    case BSON_TYPE_DATE_TIME: {
      const std::int64_t ms = v.value.v_datetime;
      std::optional<std::string> iso = format_iso_millis(ms);
      // Relaxed form only for years 1970 to 9999; others keep the number.
      if (iso && ms >= 0) {
        w.begin_object().member("$date", *iso).end_object();
      } else {
        // The number is written as a string: one millisecond before 1970 becomes {"$date":
        // {"$numberLong": "-1"}}.
        w.begin_object()
            .key("$date")
            .begin_object()
            .member("$numberLong", std::to_string(ms))
            .end_object()
            .end_object();
      }
      return;
    }
    case BSON_TYPE_NULL:
      w.null();
      return;
    case BSON_TYPE_REGEX:
      w.begin_object().key("$regularExpression").begin_object();
      // A null pattern or options pointer is written as an empty string, so both members are
      // present.
      w.member("pattern", v.value.v_regex.regex ? v.value.v_regex.regex : "");
      w.member("options", v.value.v_regex.options ? v.value.v_regex.options : "");
      w.end_object().end_object();
      return;
    case BSON_TYPE_DBPOINTER:
      w.begin_object().key("$dbPointer").begin_object();
      w.member("$ref", std::string_view(v.value.v_dbpointer.collection,
                                        v.value.v_dbpointer.collection_len));
      w.key("$id").begin_object().member("$oid", oid_hex(v.value.v_dbpointer.oid)).end_object();
      w.end_object().end_object();
      return;
    case BSON_TYPE_CODE:
      w.begin_object()
          .member("$code", std::string_view(v.value.v_code.code, v.value.v_code.code_len))
          .end_object();
      return;
    case BSON_TYPE_SYMBOL:
      w.begin_object()
          .member("$symbol", std::string_view(v.value.v_symbol.symbol, v.value.v_symbol.len))
          .end_object();
      return;
    case BSON_TYPE_CODEWSCOPE: {
      w.begin_object().member(
          "$code", std::string_view(v.value.v_codewscope.code, v.value.v_codewscope.code_len));
      // The scope is stored as raw document bytes. Wrapping them in a borrowed document value lets
      // write_container handle them; scope owns nothing and must not be destroyed.
      bson_value_t scope{};
      scope.value_type = BSON_TYPE_DOCUMENT;
      scope.value.v_doc.data = v.value.v_codewscope.scope_data;
      scope.value.v_doc.data_len = v.value.v_codewscope.scope_len;
      w.key("$scope");
      write_container(w, scope, false);
      w.end_object();
      return;
    }
    case BSON_TYPE_INT32:
      w.int64(v.value.v_int32);
      return;
    case BSON_TYPE_TIMESTAMP:
      w.begin_object().key("$timestamp").begin_object();
      w.member_u64("t", v.value.v_timestamp.timestamp)
          .member_u64("i", v.value.v_timestamp.increment);
      w.end_object().end_object();
      return;
    case BSON_TYPE_INT64:
      // Written as a bare number like an int32, so the two integer types cannot be told apart in
      // this output.
      w.int64(v.value.v_int64);
      return;
    case BSON_TYPE_DECIMAL128: {
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&v.value.v_decimal128, text);
      w.begin_object().member("$numberDecimal", std::string_view(text)).end_object();
      return;
    }
    case BSON_TYPE_MAXKEY:
      w.begin_object().member_i64("$maxKey", 1).end_object();
      return;
    case BSON_TYPE_MINKEY:
      w.begin_object().member_i64("$minKey", 1).end_object();
      return;
    default:
      // An unknown type still has to yield a value, or the surrounding JSON would be malformed.
      w.null();
      return;
  }
}

core::Cell cut_text(std::string_view text, std::optional<std::size_t> limit) {
  return core::Cell::text_limited(text, limit);
}

}  // namespace

// These spellings are also what typed_value compares column types with, case included, so the two
// lists must stay in step. The mapping cannot be reversed in full: code with and without a scope
// share "JavaScript", and unknown types share "Undefined" with the real undefined type.
std::string_view value_type_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "Double";
    case BSON_TYPE_UTF8:
      return "String";
    case BSON_TYPE_DOCUMENT:
      return "Object";
    case BSON_TYPE_ARRAY:
      return "Array";
    case BSON_TYPE_BINARY:
      return "Binary";
    case BSON_TYPE_UNDEFINED:
      return "Undefined";
    case BSON_TYPE_OID:
      return "ObjectId";
    case BSON_TYPE_BOOL:
      return "Boolean";
    case BSON_TYPE_DATE_TIME:
      return "Date";
    case BSON_TYPE_NULL:
      return "Null";
    case BSON_TYPE_REGEX:
      return "Regex";
    case BSON_TYPE_DBPOINTER:
      return "DbPointer";
    case BSON_TYPE_CODE:
      return "JavaScript";
    case BSON_TYPE_SYMBOL:
      return "Symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "JavaScript";
    case BSON_TYPE_INT32:
      return "Int32";
    case BSON_TYPE_TIMESTAMP:
      return "Timestamp";
    case BSON_TYPE_INT64:
      return "Int64";
    case BSON_TYPE_DECIMAL128:
      return "Decimal128";
    case BSON_TYPE_MAXKEY:
      return "MaxKey";
    case BSON_TYPE_MINKEY:
      return "MinKey";
    default:
      return "Undefined";
  }
}

void write_relaxed_json(std::string& out, const bson_value_t& value) {
  core::json::Writer w(out);
  write_value(w, value);
}

std::string relaxed_json(const bson_t& document) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOCUMENT;
  // The cast only satisfies the struct's non-const pointer. The bytes stay owned by document and
  // are only read, so v is never destroyed.
  v.value.v_doc.data = const_cast<std::uint8_t*>(bson_get_data(&document));
  v.value.v_doc.data_len = document.len;
  std::string out;
  write_relaxed_json(out, v);
  return out;
}

// Numbers travel as text, so an int64 or Decimal128 keeps all its digits. The limits apply to
// text, JSON and binary content; numbers, booleans, dates in ISO form and nulls are passed without
// one.
core::Cell value_to_cell(const bson_value_t& v, std::optional<std::size_t> text_limit,
                         std::optional<std::size_t> binary_limit) {
  switch (v.value_type) {
    case BSON_TYPE_DOUBLE:
      if (std::isfinite(v.value.v_double))
        return core::Cell::number(format_shell_double(v.value.v_double));
      // Infinity and NaN are shown as text, because a number cell is kept for finite doubles.
      return cut_text(format_shell_double(v.value.v_double), text_limit);
    case BSON_TYPE_UTF8:
      return cut_text(utf8_of(v), text_limit);
    case BSON_TYPE_SYMBOL:
      return cut_text(std::string_view(v.value.v_symbol.symbol, v.value.v_symbol.len), text_limit);
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      // The whole JSON text is built before it is cut, so the cost follows the size of the
      // container and not the limit.
      std::string json;
      write_relaxed_json(json, v);
      return core::Cell::json_limited(json, text_limit);
    }
    case BSON_TYPE_BOOL:
      return core::Cell::boolean(v.value.v_bool);
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return core::Cell::null();
    case BSON_TYPE_INT32:
      return core::Cell::number(std::to_string(v.value.v_int32));
    case BSON_TYPE_INT64:
      return core::Cell::number(std::to_string(v.value.v_int64));
    case BSON_TYPE_DECIMAL128: {
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&v.value.v_decimal128, text);
      return core::Cell::number(text);
    }
    case BSON_TYPE_BINARY:
      return core::binary_cell(
          std::span<const std::uint8_t>(v.value.v_binary.data, v.value.v_binary.data_len),
          binary_limit);
    case BSON_TYPE_OID:
      return cut_text(oid_hex(v.value.v_oid), text_limit);
    case BSON_TYPE_DATE_TIME:
      if (std::optional<std::string> iso = format_iso_millis(v.value.v_datetime)) {
        return core::Cell::temporal(*iso, true);
      }
      // A date that has no ISO text falls back to its shell form as plain text.
      return cut_text(shell_text(v), text_limit);
    default:
      // Covers the remaining types, such as regular expressions, timestamps and code, which are
      // shown the way the shell writes them.
      return cut_text(shell_text(v), text_limit);
  }
}

// Builds the node for one value and, when expand is set, the tree below it. Containers carry their
// JSON cell in addition to their children.
core::ValueNode value_to_node(std::string_view name, const bson_value_t& value, bool expand,
                              std::optional<std::size_t> text_limit,
                              std::optional<std::size_t> binary_limit) {
  core::ValueNode node;
  node.key = std::string(name);
  node.type_label = std::string(value_type_name(value.value_type));
  node.value = value_to_cell(value, text_limit, binary_limit);
  const bool array = value.value_type == BSON_TYPE_ARRAY;
  if (!expand || (!array && value.value_type != BSON_TYPE_DOCUMENT)) return node;
  bson_t doc;
  // A container that cannot be read is still returned with its label and cell, just without
  // children.
  if (!init_container(value, doc)) return node;
  bson_iter_t it;
  std::uint64_t index = 0;
  for (bson_iter_init(&it, &doc); bson_iter_next(&it); ++index) {
    // Iteration goes on past the limit just to count what is left out: with ten elements over the
    // limit, more ends at 10. Skipped elements are not converted.
    if (node.children.size() >= kMaxExpandedChildren) {
      ++node.more;
      continue;
    }
    // Array children are named by their position and not by the key stored in the BSON, so the
    // names run from 0 without gaps.
    std::string key =
        array ? std::to_string(index) : std::string(bson_iter_key(&it), bson_iter_key_len(&it));
    // Passes true, so nested containers are expanded at every depth, with the child limit applied
    // to each of them separately.
    node.children.push_back(
        value_to_node(key, *bson_iter_value(&it), true, text_limit, binary_limit));
  }
  return node;
}

core::Document document_fields(const bson_t& document, std::optional<std::size_t> text_limit,
                               std::optional<std::size_t> binary_limit) {
  core::Document out;
  bson_iter_t it;
  // An unreadable document gives an empty field list and no error.
  if (!bson_iter_init(&it, &document)) return out;
  while (bson_iter_next(&it)) {
    // The pointer refers to storage inside the iterator, so the name, type and cell are all copied
    // before the next step.
    const bson_value_t* v = bson_iter_value(&it);
    core::DocumentField f;
    f.name = std::string(bson_iter_key(&it), bson_iter_key_len(&it));
    f.type_name = std::string(value_type_name(v->value_type));
    f.value = value_to_cell(*v, text_limit, binary_limit);
    out.push_back(std::move(f));
  }
  return out;
}

core::DocumentTable tabulate_page(std::span<const Document> documents) {
  std::vector<core::Document> fields;
  fields.reserve(documents.size());
  for (const Document& d : documents) {
    // Dereferences each document, so the page must not contain null ones. The fixed page limits
    // apply to long text and binary fields.
    fields.push_back(document_fields(*d, core::kPageTextLimit, core::kPageBinaryHead));
  }
  return core::tabulate_documents(std::move(fields));
}

Document clean_reply(const bson_t& reply) {
  Document out = new_document();
  // The noinit variant appends to a document that already exists, which is why out is created
  // first. The argument list must end with nullptr, so new names go before it.
  bson_copy_to_excluding_noinit(&reply, out.get(), "ok", "$clusterTime", "operationTime",
                                "$gleStats", "lastCommittedOpTime", "electionId", "$configTime",
                                "$topologyTime", nullptr);
  return out;
}

// Accepts the three numeric types a reply may use for a count. A missing field and a field of
// another type both give nullopt, so callers cannot tell them apart.
std::optional<std::int64_t> reply_integer(const bson_t& reply, const char* field) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, field)) return std::nullopt;
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
  if (BSON_ITER_HOLDS_INT64(&it)) return bson_iter_int64(&it);
  if (BSON_ITER_HOLDS_DOUBLE(&it)) {
    double d = bson_iter_double(&it);
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, one above the int64 maximum. Comparing with >=
    // therefore catches every value too large for the cast below, which would be undefined
    // behaviour.
    constexpr double kMax = 9223372036854775807.0;
    if (d >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (d <= -kMax) return std::numeric_limits<std::int64_t>::min();
    // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

std::uint64_t affected_count(const bson_t& reply) {
  std::optional<std::int64_t> n = reply_integer(reply, "n");
  // The sign is checked before the cast, since -1 would otherwise turn into a huge unsigned count.
  // A missing or non-numeric "n" counts as 0.
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

}  // namespace zv::engines::mongodb
