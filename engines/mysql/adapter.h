#pragma once

// The MySQL family's adapters: one per kind (mysql, mariadb, singlestore),
// all opening MysqlSessions; the flavour is the server's, found at connect.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::mysql {

/// The adapter for `kind`; a kind outside the family serves as mysql.
std::shared_ptr<core::Adapter> make_adapter(core::EngineKind kind);

/// The features of the family (the same for its three kinds).
core::EngineFeatures mysql_features();

}  // namespace zv::engines::mysql
