#pragma once

// The command router: the table of the 115 command names, each with the keys
// its wrapper reads (in order) and its body, and the wrapper that reads the
// arguments, runs the body on the command pool and answers exactly once.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/args.h"
#include "core/error.h"
#include "core/json/read.h"

namespace zv::app {

/// How a call ends: resolved with an answer, or rejected with an error object
/// or a JSON string. `json` is one complete JSON value.
struct Reply {
  bool ok = false;
  std::string json;
  /// The body kept the call to answer it later through `CommandContext::later`;
  /// the wrapper sends nothing now.
  bool deferred = false;

  static Reply answer(std::string json) { return Reply{true, std::move(json)}; }
  static Reply error(const core::Error& e);
  /// Rejects with `text` as a JSON string (argument and routing errors).
  static Reply text(std::string_view text);
  static Reply later() { return Reply{false, {}, true}; }
};

/// Answers one call; called exactly once per call, from any thread.
using Resolver = std::function<void(Reply)>;

struct Call {
  std::string name;
  ArgBody body;
  Resolver resolve;
};

struct CommandContext {
  App& app;
  Args args;
  /// Answers the call from elsewhere, for a body that returned Reply::later();
  /// empty when the caller can only take the body's own reply.
  Resolver later = {};
};

/// Checks one argument's value with its type's reader.
using ArgCheck = core::json::Read<void> (*)(const core::json::Value&);

struct ArgSpec {
  std::string_view key;
  bool required = true;
  ArgCheck check = nullptr;
};

/// A command body: reads what it needs from the context and answers.
using Body = Reply (*)(CommandContext&);

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  Body body = nullptr;
};

/// The 115 commands, in table order.
std::span<const Command> command_table();
/// Exact, byte-for-byte lookup; nullptr for any other name.
const Command* find_command(std::string_view name);
/// The commands whose bodies this build does not have yet; they read their
/// arguments and answer unsupported "{name} is not available in this build yet.".
std::span<const std::string_view> commands_not_built();
bool is_not_built(std::string_view name);

/// The wrapper: reads the arguments in table order (the first that fails
/// rejects the call with its text), runs the body, and turns a body error or
/// an exception into the error object. Never throws.
Reply run_command(App& app, const Command& command, const ArgBody& body, Resolver later = {});

/// "Command {name} not found" as a JSON string.
Reply command_not_found(std::string_view name);

class Router {
 public:
  explicit Router(App app) : app_(std::move(app)) {}

  /// Starts the call's work and returns at once. False when the name is not
  /// in the table: nothing ran and the caller rejects with `command_not_found`.
  bool route(Call call);
  /// As `route`, but the call runs on the calling thread, which must be one
  /// that may block for as long as a statement runs (a command-pool task):
  /// for a caller already on the pool, which saves a hand-off per call.
  bool route_here(Call call);
  /// The pool that runs the commands.
  Runtime* runtime() const { return app_.runtime; }

 private:
  App app_;
};

}  // namespace zv::app
