#pragma once

// Classification of MongoDB shell statements (db.coll.method(...) chains).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/sql/analyze.h"
#include "core/sql/lexer.h"

namespace zv::core {

/// One ".name(" triple of a statement: the method's name and the index of its "(".
struct MongoMethodCall {
  std::string_view name;
  std::size_t open_paren = 0;
};

/// The next ".", word, "(" triple at or after `*pos` (token index); advances
/// `*pos` one past the triple's start. Nullopt when no triple remains.
std::optional<MongoMethodCall> next_mongo_method_call(std::string_view text, std::span<const Token> tokens,
                                                      std::size_t* pos);

/// Every method call of the statement in text order, nested calls included.
std::vector<MongoMethodCall> mongo_method_calls(std::string_view text, std::span<const Token> tokens);

/// The first call that is not getMongo, getSiblingDB or getCollection.
std::optional<MongoMethodCall> first_non_accessor_call(std::span<const MongoMethodCall> calls);

/// True when the call whose "(" is token `open_paren` has an empty first
/// argument: nothing, or exactly "{}", before its first top-level "," or ")".
bool mongo_first_argument_is_empty(std::string_view text, std::span<const Token> tokens, std::size_t open_paren);

/// True when a token is "$out" or "$merge", bare or in any quotes.
bool mentions_output_stage(std::string_view text, std::span<const Token> tokens);

/// The MongoDB shell rules of `classify_statement`. A writing method anywhere
/// in the statement (a nested call, a callback, a later link of the chain)
/// makes it write.
Classification classify_mongo(std::string_view text, std::span<const Token> tokens);

}  // namespace zv::core
