#pragma once

// The libSQL and Cloudflare D1 adapters: both open an HttpSqliteSession over
// their own transport.

#include <memory>
#include <string_view>

#include "core/adapter.h"

namespace zv::engines::sqlite_http {

/// One adapter per kind: libsql or d1.
std::shared_ptr<core::Adapter> make_adapter(core::EngineKind kind);

/// Five hex groups of 8, 4, 4, 4 and 12 digits, either case.
bool looks_like_uuid(std::string_view text);

}  // namespace zv::engines::sqlite_http
