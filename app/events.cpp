/*
 * Delivers named JSON events to registered listeners and builds two of the JSON texts. One mutex
 * guards the list and the id counter, while emit calls the listeners on its caller's thread, in
 * the order they were added.
 */
#include "app/events.h"

#include "core/json/json.h"

namespace zv::app {

int EventHub::add(Listener listener) {
  std::lock_guard lock(mu_);
  int id = next_id_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void EventHub::remove(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const auto& p) { return p.first == id; });
}

void EventHub::emit(std::string_view name, std::string payload) {
  std::vector<Listener> copy;
  {
    // A listener removed just after this copy is made may still get the event.
    std::lock_guard lock(mu_);
    for (auto& [id, l] : listeners_) copy.push_back(l);
  }
  // No lock is held while an event is sent.
  for (auto& l : copy) {
    try {
      l(name, payload);
    } catch (...) {
      // A failure to send an event is ignored.
    }
  }
}

std::string session_closed_payload(std::string_view session_id) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().member("session_id", session_id).member("reason", "idle").end_object();
  return out;
}

std::string event_frame(std::string_view name, std::string_view payload) {
  std::string out;
  core::json::Writer w(out);
  // payload goes in unescaped, so it must already be one complete JSON value.
  w.begin_object().member("event", name).key("payload").raw(payload).end_object();
  return out;
}

}  // namespace zv::app
