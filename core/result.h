#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "core/error.h"

namespace zv::core {

/// The outcome of an operation that can fail: a value or exactly one `Error`.
/// A thin wrapper over std::expected so that dropping a result is a warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design
  Result(Base b) : Base(std::move(b)) {}                   // NOLINT
};

/// `Status` is the result of an operation that yields nothing on success.
using Status = Result<void>;

inline Status ok() { return Status(); }

/// Succeeds when no count was expected or the counts agree; otherwise a
/// `constraint` error saying that nothing was saved.
Status check_expected_rows(std::optional<std::uint64_t> expected, std::uint64_t matched);

}  // namespace zv::core

#define ZV_CONCAT_INNER(a, b) a##b
#define ZV_CONCAT(a, b) ZV_CONCAT_INNER(a, b)

/// Returns the error of `expr` (a Result or Status) from the enclosing function.
/// Expands into several statements: do not use it as the body of an unbraced if.
#define ZV_TRY(expr)                                                     \
  do {                                                                   \
    auto&& zv_try_result_ = (expr);                                      \
    if (!zv_try_result_.has_value()) {                                   \
      return ::zv::core::Error(std::move(zv_try_result_).error());       \
    }                                                                    \
  } while (false)

#define ZV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                         \
  auto tmp = (expr);                                                     \
  if (!tmp.has_value()) return ::zv::core::Error(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

/// Declares or assigns `lhs` from the value of `expr`, returning its error instead.
/// Expands into several statements in the enclosing scope.
#define ZV_ASSIGN_OR_RETURN(lhs, expr) \
  ZV_ASSIGN_OR_RETURN_IMPL(ZV_CONCAT(zv_assign_tmp_, __LINE__), lhs, expr)
