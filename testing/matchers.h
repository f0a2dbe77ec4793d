#pragma once

#include <gmock/gmock.h>

#include <ostream>

#include "core/error.h"
#include "core/result.h"

namespace zv::core {
// Printed by gtest when an expectation on an Error fails.
void PrintTo(const Error& e, std::ostream* os);
void PrintTo(ErrorKind k, std::ostream* os);
}  // namespace zv::core

namespace zv::testing {

/// Matches a failed Result (or an Error) of `kind` whose message matches `msg`.
MATCHER_P2(ErrorIs, kind, msg, "") {
  const ::zv::core::Error* e = nullptr;
  if constexpr (std::is_same_v<std::decay_t<arg_type>, ::zv::core::Error>) {
    e = &arg;
  } else {
    if (arg.has_value()) {
      *result_listener << "succeeded";
      return false;
    }
    e = &arg.error();
  }
  *result_listener << "error " << ::zv::core::error_kind_name(e->kind) << ": " << e->message;
  return e->kind == kind && ::testing::Matches(msg)(e->message);
}

MATCHER(IsOk, "") {
  if (arg.has_value()) return true;
  *result_listener << "error " << ::zv::core::error_kind_name(arg.error().kind) << ": "
                   << arg.error().message;
  return false;
}

}  // namespace zv::testing
