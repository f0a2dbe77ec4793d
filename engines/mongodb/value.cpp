/*
 * Implements ownership transfer, comparison and JSON output for the libbson wrappers. Comparison
 * and the JSON form of a single value both go through a temporary document with the one field "v",
 * because libbson encodes and prints whole documents.
 */
#include "engines/mongodb/value.h"

#include <cstring>

namespace zv::engines::mongodb {

Document new_document() { return Document(bson_new()); }

Value Value::adopt_document(Document doc, bool array) {
  std::uint32_t len = 0;
  // release() gives up ownership first, so the buffer is not freed twice. The stolen buffer then
  // belongs to the Value, which frees it in its destructor.
  std::uint8_t* data = bson_destroy_with_steal(doc.release(), true, &len);
  bson_value_t v{};
  v.value_type = array ? BSON_TYPE_ARRAY : BSON_TYPE_DOCUMENT;
  v.value.v_doc.data = data;
  v.value.v_doc.data_len = len;
  return adopt(v);
}

namespace {
Document wrap(const bson_value_t& v) {
  Document d = new_document();
  bson_append_value(d.get(), "v", 1, &v);
  return d;
}
}  // namespace

bool Value::operator==(const Value& o) const {
  // Equal keys leave type and payload as the only possible differences: int32 1 encodes to 12
  // bytes and int64 1 to 16, so they are unequal.
  Document a = wrap(v_), b = wrap(o.v_);
  return a->len == b->len &&
         std::memcmp(bson_get_data(a.get()), bson_get_data(b.get()), a->len) == 0;
}

Document value_as_document(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY) return Document();
  // libbson copies the bytes and returns null when their length is inconsistent, so the result can
  // be null for a container type too.
  return Document(bson_new_from_data(v.value.v_doc.data, v.value.v_doc.data_len));
}

std::string canonical_json(const bson_t& doc) {
  std::size_t len = 0;
  char* s = bson_as_canonical_extended_json(&doc, &len);
  if (s == nullptr) return "<invalid BSON>";
  std::string out(s, len);
  // The string was allocated by libbson and must go back through bson_free once copied.
  bson_free(s);
  return out;
}

std::string canonical_json(const Value& v) { return canonical_json(*wrap(v.get())); }

}  // namespace zv::engines::mongodb
