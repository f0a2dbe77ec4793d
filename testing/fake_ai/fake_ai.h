#pragma once

// Stand-in AI providers on loopback, on the fake HTTP kit: the Anthropic
// messages style, the OpenAI-style chat completions (under "/v1" and at the
// root) and Gemini's generateContent, each with its model list and its own
// error shape. Answers are made from the request: a ```sql block selecting
// from the first table of the schema the system prompt carries, or a refusal
// when the question asks for one. Every request is recorded, and a keyed
// GET of "/__fake/requests" answers the record as JSON, for tests that run
// the program in another process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http/fake_http.h"

namespace zv::testing::fake_ai {

/// One planned misbehaviour, used by the next requests until cleared.
struct Fault {
  /// Answers this status and body instead of the normal reply.
  std::optional<int> status{};
  std::string body{};
  /// Waits before sending the head.
  std::chrono::milliseconds head_delay{0};
  /// Sends the first half of the body, then waits this long before the rest.
  std::chrono::milliseconds body_delay{0};
  /// A 200 whose body is this many bytes (a JSON string padded with blanks).
  std::size_t oversize_bytes = 0;
  /// A 302 to this address.
  std::string redirect_to{};
  /// Closes the connection after this many bytes of the answer.
  std::optional<std::size_t> cut_after{};
};

struct Options {
  /// The key every request must carry in its style's header; empty: no check.
  std::string key;
  /// PEM files for HTTPS; both empty for plain HTTP.
  std::string cert_file;
  std::string key_file;
  /// The port; 0 picks a free one.
  std::uint16_t port = 0;
};

class FakeAi {
 public:
  static std::unique_ptr<FakeAi> start(Options options, std::string* error = nullptr);
  ~FakeAi();

  std::uint16_t port() const;
  std::string base_url() const;
  void set_fault(Fault fault);
  void clear_fault();
  std::vector<fake_http::Request> transcript() const;

 private:
  FakeAi() = default;
  fake_http::Reply answer(const fake_http::Request& request);

  Options options_;
  std::unique_ptr<fake_http::Server> server_;
  mutable std::mutex mu_;
  std::optional<Fault> fault_;
};

/// The ids the model lists hold, chat and non-chat ones alike.
const std::vector<std::string>& fixture_models();

}  // namespace zv::testing::fake_ai
