#pragma once

// How long `Session::close` may take, whatever the peer does (the engine
// contract in engines/README.md): the cancel or KILL, the wait for the
// statement to stop and for the server to drop the session all fit in it;
// past it the connection's socket is cut (core/socket_cut.h).

#include <chrono>

namespace zv::core {

inline constexpr std::chrono::milliseconds kCloseDeadline{5'000};

}  // namespace zv::core
