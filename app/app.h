#pragma once

// What a command task reaches through its call: the shared state objects
// registered at setup, the event hub and the task runtime.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zv::app {

class AppState;
class FolderSync;
class EventSink;
class Runtime;
struct CompareResult;  // defined by the data compare

/// The open data compares, newest last; at most 4 are kept.
class CompareList {
 public:
  static constexpr std::size_t kKeep = 4;
  void store(std::string id, std::shared_ptr<CompareResult> result);
  std::shared_ptr<CompareResult> find(const std::string& id) const;
  void discard(const std::string& id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;  // "compares lock"
  std::vector<std::pair<std::string, std::shared_ptr<CompareResult>>> items_;  // Guarded by mu_.
};

/// The application handle. Every member is set at setup and lives for the run.
struct App {
  std::shared_ptr<AppState> state;        // `state`
  std::shared_ptr<FolderSync> sync;       // `sync`
  std::shared_ptr<CompareList> compares;  // `compares`
  EventSink* events = nullptr;
  Runtime* runtime = nullptr;
};

}  // namespace zv::app
