/*
 * Lets a test write an account change as a single expression: chained setters fill an
 * AccountAttributes, and create() wraps it, together with the account, into a UserChange.
 * Attributes that are not set keep their defaults.
 */
#pragma once

// Short forms of account changes for the tests of the account statements.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/requests.h"

namespace zv::core::account_cases {

/// Account attributes set one by one: `Attrs().login().locked(true)`.
struct Attrs {
  AccountAttributes a;

  // Appends, so the flags keep the order of the calls, and one set twice is listed twice;
  // account_attribute_clauses() writes a word for each entry.
  Attrs& flag(AccountFlag f, bool on) {
    a.flags.push_back({f, on});
    return *this;
  }
  Attrs& connection_limit(std::int64_t n) {
    a.connection_limit = n;
    return *this;
  }
  Attrs& valid_until(std::string text) {
    a.valid_until = std::move(text);
    return *this;
  }
  Attrs& locked(bool on) {
    a.locked = on;
    return *this;
  }
  Attrs& expire_password() {
    a.expire_password = true;
    return *this;
  }
  Attrs& limits(std::int64_t queries, std::int64_t updates, std::int64_t connections,
                std::int64_t users) {
    a.limits = ResourceLimits{queries, updates, connections, users};
    return *this;
  }
  // Returns a copy, so a chain can be passed straight to create() and a named Attrs can be used
  // again afterwards.
  operator AccountAttributes() const { return a; }  // NOLINT: implicit by design
};

// A password of nullopt means that none is given, which differs from an empty one. The inner
// braces build the Create, the outer ones the UserChange around it.
inline UserChange create(AccountRef account, bool role, std::optional<std::string> password,
                         AccountAttributes attributes = {},
                         std::vector<AccountRef> member_of = {}) {
  return {UserChange::Create{std::move(account), role, std::move(password), std::move(attributes),
                             std::move(member_of)}};
}

}  // namespace zv::core::account_cases
