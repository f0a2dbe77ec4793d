// A table's definition: the members it is created from, rebuilt from its
// description, and a comment line when time to live is on.

#include "core/redact.h"
#include "engines/dynamodb/catalog.h"
#include "engines/dynamodb/session.h"
#include "engines/dynamodb/structure.h"

namespace zv::engines::dynamodb {
namespace {

namespace json = core::json;
using json::Value;

// Treats an absent member and an explicit JSON null alike, so neither is copied into a definition.
bool present(const Value* v) { return v && !v->is_null(); }

// Works out the mode from two sources, in order. An explicit PAY_PER_REQUEST in the summary wins;
// without it, a read capacity of exactly 0 also counts as on demand. Anything else, such as 5 read
// units or no throughput at all, gives PROVISIONED.
std::string billing_mode(const Value& table) {
  const Value* summary = member(table, "BillingModeSummary");
  const Value* mode = summary ? member(*summary, "BillingMode") : nullptr;
  if (mode && mode->is_string() && mode->as_string() == "PAY_PER_REQUEST") return "PAY_PER_REQUEST";
  const Value* throughput = member(table, "ProvisionedThroughput");
  const Value* read = throughput ? member(*throughput, "ReadCapacityUnits") : nullptr;
  if (read && read->is_integer() && read->as_int64() == 0) return "PAY_PER_REQUEST";
  return "PROVISIONED";
}

// Copies just the members an index is created from, which drops the state a description adds, such
// as IndexStatus or ItemCount.
Value index_object(const Value& index, bool with_throughput) {
  std::vector<json::Member> m;
  for (std::string_view key : {"IndexName", "KeySchema", "Projection"})
    if (const Value* v = member(index, key); present(v)) m.push_back({std::string(key), *v});
  if (with_throughput) m.push_back({"ProvisionedThroughput", throughput_object(index)});
  return Value::object(std::move(m));
}

}  // namespace

// Works on a table or an index, since both keep their units under the same member name. A missing
// unit is written as null, so both names appear in the result in any case.
Value throughput_object(const Value& value) {
  const Value* t = member(value, "ProvisionedThroughput");
  std::vector<json::Member> m;
  for (std::string_view key : {"ReadCapacityUnits", "WriteCapacityUnits"}) {
    const Value* v = t ? member(*t, key) : nullptr;
    m.push_back({std::string(key), v ? *v : Value::null()});
  }
  return Value::object(std::move(m));
}

std::string definition_text(const Value& table, const Value& ttl) {
  std::vector<json::Member> m;
  for (std::string_view key : {"TableName", "KeySchema", "AttributeDefinitions"})
    if (const Value* v = member(table, key); present(v)) m.push_back({std::string(key), *v});
  const std::string mode = billing_mode(table);
  const bool provisioned = mode == "PROVISIONED";
  m.push_back({"BillingMode", Value::string(mode)});
  if (provisioned) m.push_back({"ProvisionedThroughput", throughput_object(table)});
  for (std::string_view key : {"GlobalSecondaryIndexes", "LocalSecondaryIndexes"}) {
    const Value* list = member(table, key);
    // An absent or empty list is left out altogether instead of being written as an empty array.
    if (!list || !list->is_array() || list->items().empty()) continue;
    std::vector<Value> indexes;
    // Only global indexes of a provisioned table carry their own throughput; local ones share the
    // table's.
    for (const Value& i : list->items())
      indexes.push_back(index_object(i, provisioned && key == "GlobalSecondaryIndexes"));
    m.push_back({std::string(key), Value::array(std::move(indexes))});
  }
  if (const Value* stream = member(table, "StreamSpecification")) {
    const Value* enabled = member(*stream, "StreamEnabled");
    if (enabled && enabled->is_bool() && enabled->as_bool())
      m.push_back({"StreamSpecification", *stream});
  }
  // The description and the create request differ in shape here, so the member is rebuilt: an
  // SSEType of "KMS" becomes {"Enabled": true, "SSEType": "KMS"}. Without a string type nothing is
  // written.
  if (const Value* sse = member(table, "SSEDescription")) {
    if (const Value* type = member(*sse, "SSEType"); type && type->is_string())
      m.push_back({"SSESpecification",
                   Value::object({{"Enabled", Value::boolean(true)}, {"SSEType", *type}})});
  }
  if (const Value* p = member(table, "DeletionProtectionEnabled");
      p && p->is_bool() && p->as_bool())
    m.push_back({"DeletionProtectionEnabled", Value::boolean(true)});
  std::string text = json::to_string(Value::object(std::move(m)), true);
  const Value* status = member(ttl, "TimeToLiveStatus");
  // CreateTable has no member for time to live, hence a comment after the JSON. Other states, such
  // as ENABLING or DISABLED, add no line.
  if (status && status->is_string() && status->as_string() == "ENABLED") {
    const Value* name = member(ttl, "AttributeName");
    // Written as a JSON string: a quote or a line feed in the name cannot
    // break the comment line.
    text += "\n\n// Time to live: UpdateTimeToLive on attribute ";
    text += json::to_string(Value::string(name && name->is_string() ? name->as_string() : ""));
  }
  return text;
}

core::Result<std::string> DynamoSession::table_ddl(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(Value table, describe_table(*client_, object.name));
  // Stays null when the call fails or its answer lacks the description; the definition then comes
  // out without the time to live line instead of failing.
  Value ttl;
  if (auto answer = call_api(*client_, "DescribeTimeToLive",
                             Value::object({{"TableName", Value::string(object.name)}})))
    if (const Value* d = member(*answer, "TimeToLiveDescription")) ttl = *d;
  // describe_table reports a missing table as a null value, not as an error, so it has to be
  // tested separately.
  if (table.is_null()) return core::Error::not_found("The table was not found.");
  return definition_text(table, ttl);
}

}  // namespace zv::engines::dynamodb
