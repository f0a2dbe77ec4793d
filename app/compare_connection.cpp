#include "app/compare_connection.h"

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/commands/connections.h"
#include "app/connector.h"
#include "app/state.h"

namespace zv::app {

namespace {

// Overwrites the secret texts before they are freed.
void scrub(ConnectionSecrets& secrets) {
  auto wipe = [](std::optional<std::string>& s) {
    if (!s) return;
    volatile char* p = s->data();
    for (std::size_t i = 0; i < s->size(); ++i) p[i] = 0;
    s.reset();
  };
  wipe(secrets.password);
  for (auto& hop : secrets.ssh) wipe(hop);
}

core::Result<CompareConnection> open_guarded(App& app, std::string_view connection_id) {
  try {
    return open_compare_connection(app, connection_id);
  } catch (const std::exception& e) {
    return core::Error::internal(std::string("background task failed: ") + e.what());
  } catch (...) {
    return core::Error::internal("background task failed: unknown exception");
  }
}

}  // namespace

CompareConnection::CompareConnection(ConnectionSummary saved, std::shared_ptr<core::Session> session,
                                     std::shared_ptr<Tunnel> tunnel)
    : saved_(std::move(saved)), session_(std::move(session)), tunnel_(std::move(tunnel)) {}

CompareConnection& CompareConnection::operator=(CompareConnection&& other) noexcept {
  if (this != &other) {
    close_now();
    saved_ = std::move(other.saved_);
    session_ = std::move(other.session_);
    tunnel_ = std::move(other.tunnel_);
  }
  return *this;
}

CompareConnection::~CompareConnection() { close_now(); }

void CompareConnection::close_now() {
  if (session_) {
    try {
      (void)session_->close();
    } catch (...) {
      // Closing never changes a command's answer.
    }
    session_.reset();
  }
  if (tunnel_) {
    tunnel_->close();
    tunnel_.reset();
  }
}

core::Result<CompareConnection> open_compare_connection(App& app, std::string_view connection_id) {
  ZV_ASSIGN_OR_RETURN(ConnectionSummary saved, saved_connection(app, connection_id));
  auto secrets = load_connection_secrets(app, saved);
  if (!secrets) return std::move(secrets).error();
  auto opened = connect_with_retry(app, saved.config, *secrets);
  scrub(*secrets);
  if (!opened) return std::move(opened).error();
  return CompareConnection(std::move(saved), std::move(opened->session), std::move(opened->tunnel));
}

void close_compare_connection(CompareConnection connection) { connection.close_now(); }

core::Result<ComparePair> open_compare_pair(App& app, std::string_view source_id,
                                            std::string_view target_id) {
  // The target opens on a thread of its own: a command-pool task waiting for
  // another pool task could starve a busy pool.
  std::optional<core::Result<CompareConnection>> target;
  std::thread other([&] { target.emplace(open_guarded(app, target_id)); });
  core::Result<CompareConnection> source = open_guarded(app, source_id);
  other.join();
  // A side that opened while the other failed is closed by its destructor.
  if (!source) return std::move(source).error();
  if (!*target) return std::move(*target).error();
  return ComparePair{std::move(*source), std::move(**target)};
}

void close_compare_pair(ComparePair pair) {
  std::thread other([t = std::move(pair.target)]() mutable { close_compare_connection(std::move(t)); });
  close_compare_connection(std::move(pair.source));
  other.join();
}

}  // namespace zv::app
