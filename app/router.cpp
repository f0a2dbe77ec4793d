/*
 * Carries a named call from lookup to its answer. Router::route finds the table entry and queues
 * the work on the pool, or answers one command on the spot; route_here does the work on the
 * calling thread. In both, run_command checks the arguments, runs the body and turns exceptions
 * into error replies, and the reply goes to the call's resolver unless the body deferred it.
 */
#include "app/router.h"

#include <algorithm>
#include <fmt/format.h>

#include "app/errors.h"
#include "app/log.h"
#include "app/runtime.h"
#include "core/text.h"

namespace zv::app {

Reply Reply::error(const core::Error& e) { return Reply{false, into_invoke_error(e)}; }

Reply Reply::text(std::string_view text) {
  std::string out;
  core::json::write_escaped(out, text);
  return Reply{false, std::move(out)};
}

Reply command_not_found(std::string_view name) {
  return Reply::text(fmt::format("Command {} not found", core::message_excerpt(name)));
}

const Command* find_command(std::string_view name) {
  for (const Command& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool is_not_built(std::string_view name) {
  auto list = commands_not_built();
  return std::find(list.begin(), list.end(), name) != list.end();
}

Reply run_command(App& app, const Command& command, const ArgBody& body, Resolver later) {
  try {
    CommandContext ctx{app, Args(command.name, body), std::move(later)};
    for (const ArgSpec& spec : command.args) {
      auto v = spec.required ? ctx.args.required_value(spec.key) : ctx.args.optional_value(spec.key);
      if (!v) return Reply::text(v.error());
      // An optional argument that is absent leaves an empty value with no error, so there is
      // nothing to check.
      if (!*v || !spec.check) continue;
      auto r = spec.check(**v);
      if (!r) return Reply::text(wrap_arg_error(spec.key, command.name, r.error().bare()));
    }
    // Comes after the argument loop, so a bad argument is reported even for a command that is not
    // built. The list wins over a body that is present.
    if (!command.body || is_not_built(command.name)) return Reply::error(not_built(command.name));
    return command.body(ctx);
  } catch (const std::exception& e) {
    log("zorvantis_lib::router", LogLevel::error, "command {} failed: {}", command.name, e.what());
    return Reply::error(core::Error::internal(fmt::format("The command failed: {}", e.what())));
  } catch (...) {
    log("zorvantis_lib::router", LogLevel::error, "command {} failed", command.name);
    return Reply::error(core::Error::internal("The command failed."));
  }
}

namespace {

void deliver(const Resolver& resolve, Reply reply) {
  try {
    resolve(std::move(reply));
  } catch (...) {
    // The transport went away; the call has no one left to answer.
  }
}

void run_call(App& app, const Command& command, Call& call) {
  // Copies the resolver instead of moving it, because a reply that is not deferred still goes out
  // through call.resolve below.
  Resolver later = [resolve = call.resolve](Reply reply) { deliver(resolve, std::move(reply)); };
  Reply reply = run_command(app, command, call.body, std::move(later));
  if (!reply.deferred) deliver(call.resolve, std::move(reply));
}

}  // namespace

bool Router::route(Call call) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  // ai_providers only writes a small fixed table, so it is answered here.
  if (command->name == "ai_providers" && !is_not_built(command->name)) {
    deliver(call.resolve, run_command(app_, *command, call.body));
    return true;
  }
  App* app = &app_;
  // The task holds pointers to the router's own App and to a table entry, so both must outlive it.
  app_.runtime->spawn([app, command, call = std::move(call)]() mutable { run_call(*app, *command, call); });
  return true;
}

bool Router::route_here(Call call) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  run_call(app_, *command, call);
  return true;
}

}  // namespace zv::app
