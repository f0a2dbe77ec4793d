#pragma once

// Connects the window shell to the command router and the event hub. Kept
// inline so that the window module does not link the router: the program's
// main compiles it and hands the port to the module.

#include <string>
#include <string_view>
#include <utility>

#include "app/args.h"
#include "app/events.h"
#include "app/router.h"
#include "app/shell/window.h"

namespace zv::app::shell {

inline CommandPort router_port(Router& router, EventHub& events) {
  CommandPort port;
  port.invoke = [&router](std::string name, std::string body, bool json_body, CommandPort::Done done) {
    ArgBody args =
        json_body ? ArgBody::from_json_body(std::move(body)) : ArgBody::from_bytes(std::move(body));
    return router.route(Call{std::move(name), std::move(args),
                             [done = std::move(done)](Reply r) { done(r.ok, std::move(r.json)); }});
  };
  port.not_found = [](std::string_view name) { return command_not_found(name).json; };
  port.subscribe = [&events](std::function<void(std::string_view, const std::string&)> listener) {
    int id = events.add(std::move(listener));
    return std::function<void()>([&events, id] { events.remove(id); });
  };
  return port;
}

}  // namespace zv::app::shell
