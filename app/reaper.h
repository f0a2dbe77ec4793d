#pragma once

// The idle-session reaper: every 30 seconds (the first pass at once) it takes
// the sessions that are idle out of the table, closes them one by one and
// announces each with "session-closed".

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::app {

class AppState;
class EventSink;

inline constexpr std::chrono::seconds kReaperPeriod{30};

/// One pass. Removes the idle sessions under one write lock, then (no lock
/// held) closes each in turn, logs "closed idle session" and emits
/// "session-closed" for each, in table order. Returns the closed ids.
std::vector<std::string> reap_idle_sessions(AppState& state, EventSink& events);

/// Runs passes on a thread of its own until stopped or destroyed.
class Reaper {
 public:
  Reaper(AppState& state, EventSink& events, std::chrono::milliseconds period = kReaperPeriod);
  ~Reaper();
  void stop();

 private:
  void loop();
  AppState& state_;
  EventSink& events_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // Guarded by mu_.
  std::thread thread_;
};

/// Closes every open session, each on its own thread, waiting at most
/// `budget` in all; what is still closing then is left to the process exit.
void close_all_sessions(AppState& state, std::chrono::milliseconds budget);

}  // namespace zv::app
