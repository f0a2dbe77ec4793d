#pragma once

// Reading one chosen source of another tool: the dispatch by tool, the two
// archive kinds and the JetBrains variants, then the candidates.

#include <optional>
#include <string>

#include "core/result.h"
#include "store/import/candidates.h"
#include "store/import/detect.h"

namespace zv::store::import {

/// Reads nothing but the chosen file (and the files beside it that the tool
/// keeps with it), writes nothing; the candidates are not yet marked against
/// the saved connections.
core::Result<ImportCandidates> read_connection_file(SourceTool tool, const std::string& path,
                                                    const std::optional<std::string>& password,
                                                    const ImportBaseDirs& base);

}  // namespace zv::store::import
