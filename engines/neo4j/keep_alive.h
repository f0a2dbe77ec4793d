#pragma once

// The timer that sends "RETURN 1" inside a session's open transaction while
// the session is idle, so the server does not expire it. It holds the state
// weakly and ends on the first tick after the session is gone.

#include <chrono>
#include <memory>

#include "engines/neo4j/client.h"

namespace zv::engines::neo4j {

struct StateBox;

void start_keep_alive(std::weak_ptr<StateBox> state, std::shared_ptr<const QueryApiClient> client,
                      std::chrono::milliseconds period, std::chrono::milliseconds limit);

}  // namespace zv::engines::neo4j
