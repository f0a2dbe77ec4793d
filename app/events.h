#pragma once

// Events pushed to the front end: a name and a JSON payload, delivered to
// every window (and every serve-mode subscriber). A failure to deliver is
// ignored by every sender.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app {

inline constexpr std::string_view kSessionClosedEvent = "session-closed";
inline constexpr std::string_view kSyncStatusEvent = "sync-status";
inline constexpr std::string_view kScriptsFolderEvent = "scripts-folder";
inline constexpr std::string_view kTransferProgressEvent = "transfer-progress";

class EventSink {
 public:
  virtual ~EventSink() = default;
  /// `payload` is one complete JSON value. Never fails; never blocks on a listener.
  virtual void emit(std::string_view name, std::string payload) = 0;
};

/// Fans an event out to every registered listener (the window, the serve
/// transport). Listeners must not call back into the hub.
class EventHub final : public EventSink {
 public:
  using Listener = std::function<void(std::string_view name, const std::string& payload)>;
  /// Returns an id for `remove`.
  int add(Listener listener);
  void remove(int id);
  void emit(std::string_view name, std::string payload) override;

 private:
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::pair<int, Listener>> listeners_;
  int next_id_ = 1;
};

/// {"session_id":ID,"reason":"idle"}
std::string session_closed_payload(std::string_view session_id);

/// {"event":NAME,"payload":PAYLOAD}: the frame a serve-mode subscriber receives.
std::string event_frame(std::string_view name, std::string_view payload);

}  // namespace zv::app
