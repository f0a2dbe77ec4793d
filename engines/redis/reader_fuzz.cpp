// Feeds the same bytes to our reader and to hiredis's redisReader: every
// RESP2 reply hiredis reads must come out of ours the same. Where ours is
// stricter (digits only in integers and lengths, CRLF line ends, no depth
// limit of seven), it may stop where hiredis goes on, never the other way.

#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/redis/resp.h"

namespace {

using zv::engines::redis::Reply;
using zv::engines::redis::ReplyKind;

bool same(const Reply& ours, const redisReply* theirs) {
  switch (theirs->type) {
    case REDIS_REPLY_STRING:
      return ours.kind == ReplyKind::bulk &&
             ours.text == std::string_view(theirs->str, theirs->len);
    case REDIS_REPLY_STATUS: {
      const std::string_view t(theirs->str, theirs->len);
      if (t == "OK") return ours.kind == ReplyKind::ok;
      return ours.kind == ReplyKind::simple && ours.text == t;
    }
    case REDIS_REPLY_ERROR:
      return ours.kind == ReplyKind::error &&
             ours.text == std::string_view(theirs->str, theirs->len);
    case REDIS_REPLY_INTEGER:
      return ours.kind == ReplyKind::integer && ours.integer == theirs->integer;
    case REDIS_REPLY_NIL:
      return ours.kind == ReplyKind::null;
    case REDIS_REPLY_ARRAY:
      if (ours.kind != ReplyKind::array || ours.items.size() != theirs->elements) return false;
      for (std::size_t i = 0; i < theirs->elements; ++i) {
        if (!same(ours.items[i], theirs->element[i])) return false;
      }
      return true;
    default:
      return false;
  }
}

bool deliberate(std::string_view fault) {
  for (std::string_view f :
       {"bad integer", "bad bulk length", "bad aggregate length", "does not end in CRLF",
        "allowed here", "without an end"}) {
    if (fault.find(f) != std::string_view::npos) return true;
  }
  return false;
}

// hiredis allocates a declared array length at once: a header such as
// "*999199999" exhausts the fuzzer's memory inside hiredis, so such inputs are
// left out (ours reserves a bounded amount whatever the header says).
bool declares_huge_array(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '*' || (i > 0 && bytes[i - 1] != '\n')) continue;
    std::size_t digits = 0;
    for (std::size_t j = i + 1; j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9'; ++j)
      ++digits;
    if (digits > 5) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (declares_huge_array(bytes)) return 0;
  redisReader* hr = redisReaderCreate();
  zv::engines::redis::RespReader ours;
  redisReaderFeed(hr, bytes.data(), bytes.size());
  // Ours is fed in two pieces, so that resuming mid-frame is exercised too.
  ours.feed(bytes.substr(0, size / 2));
  bool fed_rest = false;
  while (true) {
    void* out = nullptr;
    if (redisReaderGetReply(hr, &out) != REDIS_OK || out == nullptr) break;
    zv::engines::redis::RespReader::Fault fault;
    std::optional<Reply> mine = ours.next(fault);
    if (!mine && !fed_rest) {
      ours.feed(bytes.substr(size / 2));
      fed_rest = true;
      mine = ours.next(fault);
    }
    if (!mine) {
      if (!ours.failed() || !deliberate(fault.message)) __builtin_trap();
      freeReplyObject(out);
      break;
    }
    if (!same(*mine, static_cast<redisReply*>(out))) __builtin_trap();
    freeReplyObject(out);
  }
  redisReaderFree(hr);
  return 0;
}
