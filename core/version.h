#pragma once

// The program's version text: the one place it is written. The window, the
// connection export and the engines' handshakes and user agents read it here.

namespace zv::core {

/// The program's version (semantic versioning). A character array, so that C
/// interfaces can take it as it is.
inline constexpr char kProgramVersion[] = "0.3.2";

}  // namespace zv::core
