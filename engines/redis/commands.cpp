/*
 * Classifies a command from its words alone, with no connection and no state kept between calls.
 * Two checks return an error for commands that don't fit the editor or a shared connection, and a
 * third tells which ones reopen the editor. Each upper-cases the first word and compares it with
 * fixed names, so case doesn't matter, and an empty command passes as harmless.
 */
#include "engines/redis/commands.h"

#include <array>

#include <fmt/format.h>

#include "core/error.h"

namespace zv::engines::redis {
namespace {

// Compares exactly, so the caller must pass a name already through `upper_ascii`; the tables hold
// capitals only.
template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// Commands after which the server sends on the connection unasked (a feed, a
// replication stream) or stops answering in step (REPLCONF ACK gets no reply).
constexpr std::array<std::string_view, 7> kSubscribers = {
    "MONITOR", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "SYNC", "PSYNC", "REPLCONF"};
constexpr std::array<std::string_view, 15> kStateChanging = {
    "SELECT", "MULTI",     "EXEC",       "DISCARD",    "WATCH",   "UNWATCH", "AUTH", "HELLO",
    "RESET",  "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR", "QUIT",    "SYNC"};
constexpr std::array<std::string_view, 12> kBlocking = {
    "BLPOP",    "BRPOP",  "BLMOVE", "BLMPOP",  "BRPOPLPUSH", "BZPOPMIN",
    "BZPOPMAX", "BZMPOP", "WAIT",   "WAITAOF", "PSYNC",      "REPLCONF"};

// With `any_mode`, CLIENT REPLY matches whatever follows, even ON or nothing; otherwise only OFF
// and SKIP match, so the editor still accepts ON.
bool client_reply(const std::vector<std::string>& args, bool any_mode) {
  if (args.size() < 2 || upper_ascii(args[0]) != "CLIENT" || upper_ascii(args[1]) != "REPLY")
    return false;
  if (any_mode) return true;
  return args.size() > 2 && (upper_ascii(args[2]) == "OFF" || upper_ascii(args[2]) == "SKIP");
}

bool has_block_option(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string a = upper_ascii(args[i]);
    if (a == "BLOCK") return true;
    // Stopping here keeps a stream key named "block" from counting as the option: XREAD STREAMS
    // block 0 gives false, XREAD BLOCK 0 STREAMS s $ gives true.
    if (a == "STREAMS") return false;  // keys and ids follow
  }
  return false;
}

}  // namespace

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only a to z move, as in 'g' 103 to 'G' 71; other bytes, UTF-8 included, stay unchanged
    // whatever the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

core::Status refuse_in_editor(const std::vector<std::string>& args) {
  if (args.empty()) return core::ok();
  const std::string name = upper_ascii(args[0]);
  if (one_of(name, kSubscribers)) {
    return core::Error::invalid_input(fmt::format(
        "{} cannot run here: it would leave the connection answering later commands out of turn.",
        name));
  }
  if (client_reply(args, false)) {
    return core::Error::invalid_input(
        "CLIENT REPLY OFF and SKIP cannot run here: later commands would get the wrong replies.");
  }
  return core::ok();
}

bool reopens_editor(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string name = upper_ascii(args[0]);
  return name == "HELLO" || name == "RESET" || name == "QUIT";
}

core::Status refuse_on_shared(const std::vector<std::string>& args) {
  if (args.empty()) return core::ok();
  const std::string name = upper_ascii(args[0]);
  // XREAD and XREADGROUP are refused only with BLOCK, since without it they answer at once.
  const bool refused = one_of(name, kStateChanging) || one_of(name, kBlocking) ||
                       client_reply(args, true) ||
                       ((name == "XREAD" || name == "XREADGROUP") && has_block_option(args));
  if (refused) return core::Error::invalid_input("Run this command in the editor.");
  return core::ok();
}

}  // namespace zv::engines::redis
