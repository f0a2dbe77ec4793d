// Frames and Rows bodies as a peer could send them: every decode either
// fails cleanly or yields values that render.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/cassandra/protocol.h"
#include "engines/cassandra/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::engines::cassandra;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < kHeaderBytes) return 0;
  auto header = decode_response_header(in.substr(0, kHeaderBytes));
  if (!header) return 0;
  auto body = in.substr(kHeaderBytes);
  auto resp = decode_response(*header, body);
  if (!resp) {
    // The same bytes as a bare RESULT body reach the Rows reader directly.
    auto rows = decode_result(body);
    if (!rows) return 0;
    resp = Response{};
    resp->result = std::move(*rows);
  }
  if (resp->result.kind == ResultBody::Kind::rows) {
    auto page = cql_result_page(&resp->result.rows, resp->warnings, 1024, 32);
    (void)page;
  }
  return 0;
}
