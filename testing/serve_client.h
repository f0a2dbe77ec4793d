#pragma once

// For benchmarks through the real binary in serve mode: one kept-alive
// connection to its command channel, as the window keeps one, so that no
// call pays for a connect; and the serve fixture started outside a test for a
// whole benchmark run, with one saved connection opened.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "testing/anchor.h"
#include "testing/array_items.h"
#include "testing/serve_fixture.h"

namespace zv::testing {

class ServeClient {
 public:
  ServeClient(const std::string& port, std::string authority, std::string token)
      : authority_(std::move(authority)), token_(std::move(token)), stream_(ioc_) {
    boost::asio::ip::tcp::resolver resolver(ioc_);
    stream_.connect(resolver.resolve("127.0.0.1", port));
  }

  /// The answer's status and body, read whole and not parsed. A body of a
  /// known length is read straight into its string, as clients with a large
  /// buffer read it: the parser's reads of 64 KiB each into a buffer that is
  /// then copied cost the benchmark's own time a large share of the server's.
  std::pair<unsigned, std::string> call(std::string_view command, std::string body) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::verb::post, "/__zv/ipc/" + std::string(command), 11};
    req.set(http::field::host, authority_);
    req.set(http::field::authorization, "Bearer " + token_);
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(stream_, buffer_, parser);
    if (const auto length = parser.content_length(); length && !parser.chunked()) {
      std::string text(static_cast<std::size_t>(*length), '\0');
      const std::size_t have = std::min(text.size(), buffer_.size());
      boost::asio::buffer_copy(boost::asio::buffer(text.data(), have), buffer_.data());
      buffer_.consume(have);
      boost::asio::read(stream_.socket(),
                        boost::asio::buffer(text.data() + have, text.size() - have));
      return {parser.get().result_int(), std::move(text)};
    }
    http::read(stream_, buffer_, parser);
    auto res = parser.release();
    return {res.result_int(), std::move(res.body())};
  }

 private:
  std::string authority_, token_;
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

/// The serve fixture for a benchmark's whole run: the server with the
/// keyring peer (where the saved password goes) and `env`, `connection`
/// saved and connected, and a kept-alive client. `error()` says why when any
/// of it failed; the server stops with the object.
class ServedSession : public ServeFixture {
 public:
  explicit ServedSession(const SavedConnection& connection,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    if (!std::getenv("ZV_KEYRING_BUS")) {
      error_ = "the keyring peer (ZV_KEYRING_BUS) keeps the saved password";
      return;
    }
    auto all = keyring_env();
    all.insert(all.end(), env.begin(), env.end());
    start_server(all);
    if (token_.empty()) {
      error_ = "the server did not become ready";
      return;
    }
    sid_ = open_session(connection);
    if (sid_.empty()) {
      error_ = "the saved connection did not open through serve mode";
      return;
    }
    client_ = std::make_unique<ServeClient>(port_, authority_, token_);
  }
  ~ServedSession() override { TearDown(); }
  void TestBody() override {}

  using ServeFixture::peer_config;
  using ServeFixture::reset_server_peak;
  using ServeFixture::SavedConnection;
  using ServeFixture::server_peak_mib;

  const std::string& error() const { return error_; }
  const std::string& sid() const { return sid_; }
  pid_t pid() const { return pid_; }

  /// `command` over the kept-alive connection; `args` is the inside of the
  /// argument object after the session id ("" for none), as in
  /// `"object":{...}`.
  std::pair<unsigned, std::string> call(std::string_view command, std::string_view args) {
    std::string body = R"({"sessionId":")" + sid_ + '"';
    if (!args.empty()) body.append(",").append(args);
    body += '}';
    return client_->call(command, std::move(body));
  }

  /// run_sql of `sql` on the session: its status and answer.
  std::pair<unsigned, std::string> run_sql(std::string_view sql) {
    std::string quoted;
    core::json::Writer(quoted).string(sql);
    return call("run_sql", "\"sql\":" + quoted);
  }

  /// How long the connect of the saved connection took, its answer included.
  double connect_ms() const { return last_connect_ms_; }

  /// The rows of `sql` as the window's Fetch all reads them: run_sql's first
  /// page, then fetch_more pages of `page_limit` until none wait. Each answer
  /// is scanned for its rows rather than parsed into a tree, so that the time
  /// is the server's and the transport's, not this client's. An error holds
  /// the start of the answer that broke off.
  /// With `first_page_ms`, how long run_sql's answer (the first page) took.
  core::Result<std::size_t> read_result(std::string_view sql, std::uint32_t page_limit,
                                        double* first_page_ms = nullptr) {
    const auto started = std::chrono::steady_clock::now();
    auto [status, body] = run_sql(sql);
    if (first_page_ms != nullptr)
      *first_page_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto first = count_array_items(body, "rows");
    if (status != 200u || !first)
      return core::Error::internal("run_sql gave no rows.").with_detail(body.substr(0, 400));
    std::size_t rows = first->count;
    bool more = body.find("\"can_fetch_more\":true", first->end) != std::string::npos;
    const std::string page = "\"limit\":" + std::to_string(page_limit);
    while (more) {
      auto [page_status, page_body] = call("fetch_more", page);
      auto got = count_array_items(page_body, "rows");
      if (page_status != 200u || !got)
        return core::Error::internal("fetch_more gave no rows.")
            .with_detail(page_body.substr(0, 400));
      rows += got->count;
      more = page_body.find("\"has_more\":true", got->end) != std::string::npos;
    }
    return rows;
  }

  /// The server's resident memory now, in MiB (0 when unread).
  double server_rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

 private:
  std::string error_, sid_;
  std::unique_ptr<ServeClient> client_;
};

/// A benchmark's body (`state` a benchmark::State) for a result left after its
/// first page, as a user who reads no further leaves it: each iteration runs
/// `sql` and then `next` on `s`. The counters say, in MiB past the server's
/// size before the last iteration, the growth of its peak (peak_growth_mib) and
/// what it still holds once `next` has replaced the result (held_after_mib). A
/// statement that does not answer 200 skips the benchmark with the start of its
/// answer.
template <class BenchState>
void first_page_then_next(BenchState& state, ServedSession& s, std::string_view sql,
                          std::string_view next) {
  double growth = 0, after = 0;
  for (auto _ : state) {
    const double before = s.server_rss_mib();
    s.reset_server_peak();
    for (std::string_view statement : {sql, next}) {
      const auto [status, body] = s.run_sql(statement);
      if (status != 200u) return state.SkipWithError(body.substr(0, 300).c_str());
    }
    growth = s.server_peak_mib() - before;
    after = s.server_rss_mib() - before;
  }
  state.counters["peak_growth_mib"] = growth;
  state.counters["held_after_mib"] = after;
}

/// Calls `read` (a Status of what one run read) `runs` times on `s`, each run
/// timed and the server's peak resident memory past its size before the run
/// taken, the largest growth kept, with the connect of `s`. The first failure
/// ends the runs.
template <class Read>
core::Result<ServeRuns> time_serve_runs(const ServedSession& s, int runs, Read read) {
  ServeRuns out;
  out.connect_ms = s.connect_ms();
  for (int i = 0; i < runs; ++i) {
    s.reset_server_peak();
    const double before = s.server_rss_mib();
    const auto started = std::chrono::steady_clock::now();
    core::Status done = read();
    if (!done) return done.error();
    out.runs_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    out.peak_growth_mib = std::max(out.peak_growth_mib, s.server_peak_mib() - before);
  }
  return out;
}

/// `runs` turns of one read through serve mode (`ours`, a ServeRuns of one
/// run) and then one of the client's (`theirs`, an AnchorRuns of one run), so
/// that a change in the machine's load falls on both sides alike and their
/// ratio holds. The runs of each side are gathered, with the first connect
/// and the largest memory peak; the first failure ends the turns.
template <class Ours, class Theirs>
core::Result<std::pair<ServeRuns, AnchorRuns>> take_turns(int runs, Ours ours, Theirs theirs) {
  std::pair<ServeRuns, AnchorRuns> out;
  for (int i = 0; i < runs; ++i) {
    core::Result<ServeRuns> a = ours();
    if (!a) return a.error();
    core::Result<AnchorRuns> b = theirs();
    if (!b) return b.error();
    if (i == 0) {
      out.first.connect_ms = a->connect_ms;
      out.second.connect_ms = b->connect_ms;
    }
    out.first.runs_ms.insert(out.first.runs_ms.end(), a->runs_ms.begin(), a->runs_ms.end());
    out.second.runs_ms.insert(out.second.runs_ms.end(), b->runs_ms.begin(), b->runs_ms.end());
    out.first.peak_growth_mib = std::max(out.first.peak_growth_mib, a->peak_growth_mib);
    out.second.peak_growth_mib = std::max(out.second.peak_growth_mib, b->peak_growth_mib);
    out.second.rows = b->rows;
  }
  return out;
}

/// A client's figures with only its last run kept: a client started for one
/// turn reads once first, so that its timed read runs warm, as ours does on
/// a server that stays up between turns.
inline core::Result<AnchorRuns> last_run(core::Result<AnchorRuns> got) {
  if (got && got->runs_ms.size() > 1)
    got->runs_ms.erase(got->runs_ms.begin(), got->runs_ms.end() - 1);
  return got;
}

/// `runs` reads of `sql` through `s` as the window's Fetch all reads them
/// (ServedSession::read_result), timed as time_serve_runs times them; a run
/// that reads other than `rows` rows fails.
inline core::Result<ServeRuns> time_fetch_all(ServedSession& s, int runs, std::string_view sql,
                                              std::uint32_t page_limit, std::size_t rows) {
  return time_serve_runs(s, runs, [&]() -> core::Status {
    auto got = s.read_result(sql, page_limit);
    if (!got) return got.error();
    if (*got != rows)
      return core::Error::internal("Not every row came back.")
          .with_detail(std::to_string(*got) + " of " + std::to_string(rows) + " rows");
    return core::ok();
  });
}

}  // namespace zv::testing
