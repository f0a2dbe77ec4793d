#include "core/sql/mongo.h"

#include <algorithm>
#include <array>

#include "core/sql/text_internal.h"

namespace zv::core {
namespace {

using namespace sql_internal;
using K = StatementKind;
using R = StatementRisk;

template <std::size_t N>
bool in(std::string_view w, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

constexpr std::array<std::string_view, 26> kReads = {
    "find", "findOne", "count", "countDocuments", "estimatedDocumentCount", "distinct", "stats", "dataSize",
    "storageSize", "totalIndexSize", "indexes", "getIndexes", "getIndexKeys", "getName", "getCollectionNames",
    "getCollectionInfos", "listCollections", "hello", "isMaster", "version", "hostInfo", "serverStatus",
    "currentOp", "getUsers", "getRoles", "validate"};

constexpr std::array<std::string_view, 3> kAccessors = {"getMongo", "getSiblingDB", "getCollection"};

// Cursor and value helpers that change nothing on the server.
constexpr std::array<std::string_view, 41> kHarmless = {
    "limit", "skip", "sort", "toArray", "pretty", "hint", "batchSize", "project", "projection", "map", "forEach",
    "itcount", "size", "hasNext", "next", "collation", "comment", "maxTimeMS", "readConcern", "readPref",
    "allowDiskUse", "min", "max", "returnKey", "showRecordId", "noCursorTimeout", "tailable", "explain",
    "aggregate", "getDB", "toString", "toJSON", "valueOf", "getTime", "toISOString", "now", "length",
    "objsLeftInBatch", "isExhausted", "close", "getCollectionName"};

// Writes that explain() describes without running them.
constexpr std::array<std::string_view, 13> kExplainable = {
    "remove", "update", "updateOne", "updateMany", "deleteOne", "deleteMany", "findAndModify",
    "findOneAndUpdate", "findOneAndDelete", "findOneAndReplace", "replaceOne", "insert", "bulkWrite"};

bool harmless(std::string_view name) { return in(name, kReads) || in(name, kAccessors) || in(name, kHarmless); }

struct MethodRule {
  K kind;
  bool writes;
  std::optional<R> risk;
};

MethodRule method_rule(std::string_view text, std::span<const Token> toks, const MongoMethodCall& c,
                       bool output_stage) {
  std::string_view m = c.name;
  if (in(m, kReads)) return {K::select, false, std::nullopt};
  if (m == "aggregate") return {output_stage ? K::insert : K::select, output_stage, std::nullopt};
  if (m == "insert" || m == "insertOne" || m == "insertMany") return {K::insert, true, std::nullopt};
  if (m == "update" || m == "updateMany")
    return {K::update, true,
            mongo_first_argument_is_empty(text, toks, c.open_paren) ? std::optional(R::update_all_documents)
                                                                    : std::nullopt};
  if (m == "updateOne" || m == "replaceOne" || m == "findOneAndUpdate" || m == "findOneAndReplace")
    return {K::update, true, std::nullopt};
  if (m == "remove" || m == "deleteMany")
    return {K::delete_, true,
            mongo_first_argument_is_empty(text, toks, c.open_paren) ? std::optional(R::delete_all_documents)
                                                                    : std::nullopt};
  if (m == "deleteOne" || m == "findOneAndDelete") return {K::delete_, true, std::nullopt};
  if (m == "bulkWrite") return {K::merge, true, std::nullopt};
  if (m == "createIndex" || m == "createIndexes" || m == "createCollection" || m == "createView" ||
      m == "createUser")
    return {K::create, true, std::nullopt};
  if (m == "dropIndex" || m == "dropIndexes") return {K::alter, true, R::alter_drop};
  if (m == "hideIndex" || m == "unhideIndex" || m == "renameCollection") return {K::alter, true, std::nullopt};
  if (m == "drop" || m == "dropDatabase") return {K::drop, true, R::drop};
  return {K::other, true, std::nullopt};
}

bool is_sym(std::string_view text, const Token& t, char c) {
  return t.kind == TokenKind::Symbol && t.end == t.start + 1 && text[t.start] == c;
}

}  // namespace

std::optional<MongoMethodCall> next_mongo_method_call(std::string_view text, std::span<const Token> toks,
                                                      std::size_t* pos) {
  for (std::size_t i = *pos; i + 2 < toks.size(); ++i) {
    if (is_sym(text, toks[i], '.') && toks[i + 1].kind == TokenKind::Word &&
        toks[i + 2].kind == TokenKind::OpenParen) {
      *pos = i + 1;
      return MongoMethodCall{token_text(text, toks[i + 1]), i + 2};
    }
  }
  *pos = toks.size();
  return std::nullopt;
}

std::vector<MongoMethodCall> mongo_method_calls(std::string_view text, std::span<const Token> toks) {
  std::vector<MongoMethodCall> calls;
  std::size_t pos = 0;
  while (auto c = next_mongo_method_call(text, toks, &pos)) calls.push_back(*c);
  return calls;
}

std::optional<MongoMethodCall> first_non_accessor_call(std::span<const MongoMethodCall> calls) {
  for (const auto& c : calls)
    if (!in(c.name, kAccessors)) return c;
  return std::nullopt;
}

bool mongo_first_argument_is_empty(std::string_view text, std::span<const Token> toks, std::size_t open) {
  // The argument is empty only when its text is blank or exactly "{}", so a few
  // tokens after "(" decide; nothing longer needs scanning.
  auto ends_arg = [&](std::size_t i) { return toks[i].kind == TokenKind::CloseParen || is_sym(text, toks[i], ','); };
  auto gap = [&](std::size_t from, std::size_t to) { return text.substr(from, to - from); };
  std::size_t a = toks[open].end;
  if (open + 1 >= toks.size()) return trim_unicode(text.substr(a)).empty();
  if (ends_arg(open + 1)) return trim_unicode(gap(a, toks[open + 1].start)).empty();
  if (!is_sym(text, toks[open + 1], '{')) return false;
  if (open + 2 >= toks.size() || !is_sym(text, toks[open + 2], '}')) return false;
  std::size_t b = open + 3 < toks.size() ? toks[open + 3].start : text.size();
  if (open + 3 < toks.size() && !ends_arg(open + 3)) return false;
  return trim_unicode(gap(a, b)) == "{}";
}

bool mentions_output_stage(std::string_view text, std::span<const Token> toks) {
  for (const auto& t : toks) {
    std::string_view s = token_text(text, t);
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'' || s.front() == '`') && s.back() == s.front())
      s = s.substr(1, s.size() - 2);
    if (s == "$out" || s == "$merge") return true;
  }
  return false;
}

Classification classify_mongo(std::string_view text, std::span<const Token> toks) {
  std::optional<std::string_view> first;
  for (const auto& t : toks)
    if (t.kind == TokenKind::Word) {
      first = token_text(text, t);
      break;
    }
  if (!first) return {K::other, true, std::nullopt};
  if (*first != "db") {
    if (iequals(*first, "USE")) return {K::use, false, std::nullopt};
    if (iequals(*first, "SHOW")) return {K::show, false, std::nullopt};
    if (iequals(*first, "BEGIN") || iequals(*first, "COMMIT") || iequals(*first, "ROLLBACK"))
      return {K::transaction, false, std::nullopt};
    return {K::other, true, std::nullopt};
  }
  std::vector<MongoMethodCall> calls = mongo_method_calls(text, toks);
  const bool output_stage = mentions_output_stage(text, toks);
  bool has_aggregate = false, has_explain = false;
  for (const auto& c : calls) {
    has_aggregate |= c.name == "aggregate";
    has_explain |= c.name == "explain";
  }
  const bool aggregate_writes = has_aggregate && output_stage;
  if (has_explain) {
    bool writes = aggregate_writes;
    for (const auto& c : calls) writes |= !harmless(c.name) && !in(c.name, kExplainable);
    return {K::explain, writes, std::nullopt};
  }
  auto decided = first_non_accessor_call(calls);
  if (!decided) return {K::other, true, std::nullopt};
  MethodRule rule = method_rule(text, toks, *decided, output_stage);
  Classification c{rule.kind, rule.writes, rule.risk};
  // A write anywhere else in the statement (a later link, a nested call, a
  // callback) makes the whole statement write; its risk counts too.
  for (const auto& other : calls) {
    if (other.open_paren == decided->open_paren || harmless(other.name)) continue;
    c.writes = true;
    if (!c.destructive) c.destructive = method_rule(text, toks, other, output_stage).risk;
  }
  c.writes |= aggregate_writes;
  return c;
}

}  // namespace zv::core
