/*
 * Checks the command writer and the reply reader against fixed bytes, and the reader against
 * hiredis as well. Small helpers build the expected replies, which are mostly compared whole, so
 * kind, text, number and items must agree together. read_all feeds its bytes in one go and
 * read_bytewise one at a time, which drives the same parser with and without interruptions. Both
 * start with a new reader, since a fault stays with the reader that found it.
 */
#include "engines/redis/resp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cmath>
#include <string>

namespace zv::engines::redis {
namespace {

Reply bulk(std::string s) { return Reply::of_bulk(std::move(s)); }
Reply simple(std::string s) { return Reply::of_simple(std::move(s)); }
Reply integer(std::int64_t v) { return Reply::of_integer(v); }
Reply array(std::vector<Reply> items) { return Reply::of_array(std::move(items)); }
// Takes the items as the reader stores them: a map flat as key, value, key, value, and an
// attribute with its reply last.
Reply kind_with(ReplyKind k, std::vector<Reply> items) {
  Reply r;
  r.kind = k;
  r.items = std::move(items);
  return r;
}

// Every reply in `bytes`, fed whole; the fault text when there is one.
std::vector<Reply> read_all(std::string_view bytes, std::string* fault_out = nullptr,
                            std::size_t depth = kMaxReplyDepth) {
  // The loop ends on a fault as well as on the end of the bytes; replies read before it are still
  // returned, and the fault text is empty when there was none.
  RespReader reader(depth);
  reader.feed(bytes);
  std::vector<Reply> out;
  RespReader::Fault fault;
  while (auto r = reader.next(fault)) out.push_back(std::move(*r));
  if (fault_out) *fault_out = fault.message;
  return out;
}

// The same bytes fed one at a time must give the same replies.
std::vector<Reply> read_bytewise(std::string_view bytes) {
  RespReader reader;
  std::vector<Reply> out;
  RespReader::Fault fault;
  for (char c : bytes) {
    // Replies are drained after each byte, so the reader runs out of input at each possible place,
    // also between CR and LF and inside a payload.
    reader.feed(std::string_view(&c, 1));
    while (auto r = reader.next(fault)) out.push_back(std::move(*r));
  }
  return out;
}

std::string nested_arrays(int depth) {
  // A depth of 2 gives *1 *1 :1, two arrays around one integer.
  std::string s;
  for (int i = 0; i < depth; ++i) s += "*1\r\n";
  return s + ":1\r\n";
}

TEST(RespWriter, CommandsAreArraysOfBulkStrings) {
  std::string out;
  append_command(out, {"SET", "k", std::string("a\0b\r\n", 5)});
  // The lengths 5 and 31 are given because a plain literal would stop at the zero byte. The CRLF
  // inside the argument is not escaped; $5 covers it, and another CRLF follows.
  EXPECT_EQ(out, std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\0b\r\n\r\n", 31));
}

TEST(RespReader, EveryKindAndNesting) {
  Reply dbl;
  dbl.kind = ReplyKind::double_value;
  dbl.number = 1.5;
  Reply yes;
  yes.kind = ReplyKind::boolean;
  yes.integer = 1;
  Reply verbatim;
  verbatim.kind = ReplyKind::verbatim;
  verbatim.format = {'t', 'x', 't'};
  verbatim.text = "Some string";
  Reply big;
  big.kind = ReplyKind::big_number;
  big.text = "3492890328409238509324850943850943825024385";
  // The reader takes the first element off a push and keeps it as text, so three elements on the
  // wire leave two items.
  Reply push = kind_with(ReplyKind::push, {bulk("chan"), bulk("msg")});
  push.text = "message";
  Reply deep = integer(1);
  for (int i = 0; i < 10; ++i) deep = array({deep});

  const struct {
    std::string_view name;
    std::string bytes;
    Reply want;
  } cases[] = {
      {"simple", "+PONG\r\n", simple("PONG")},
      {"ok is its own kind", "+OK\r\n",
       [] {
         Reply r;
         r.kind = ReplyKind::ok;
         return r;
       }()},
      {"error", "-WRONGTYPE Operation against a key\r\n",
       Reply::of_error("WRONGTYPE Operation against a key")},
      {"integer", ":-42\r\n", integer(-42)},
      {"bulk with CRLF inside", "$4\r\na\r\nb\r\n", bulk("a\r\nb")},
      {"empty bulk", "$0\r\n\r\n", bulk("")},
      {"null bulk", "$-1\r\n", Reply::nil()},
      {"null array", "*-1\r\n", Reply::nil()},
      {"empty array", "*0\r\n", array({})},
      {"nested array", "*2\r\n*1\r\n:1\r\n$1\r\nx\r\n", array({array({integer(1)}), bulk("x")})},
      {"RESP3 null", "_\r\n", Reply::nil()},
      {"double", ",1.5\r\n", dbl},
      {"boolean", "#t\r\n", yes},
      {"verbatim", "=15\r\ntxt:Some string\r\n", verbatim},
      {"big number", "(3492890328409238509324850943850943825024385\r\n", big},
      {"blob error", "!21\r\nSYNTAX invalid syntax\r\n", Reply::of_error("SYNTAX invalid syntax")},
      {"map", "%2\r\n+a\r\n:1\r\n+b\r\n:2\r\n",
       kind_with(ReplyKind::map, {simple("a"), integer(1), simple("b"), integer(2)})},
      {"set", "~2\r\n$1\r\nx\r\n$1\r\ny\r\n", kind_with(ReplyKind::set, {bulk("x"), bulk("y")})},
      {"push", ">3\r\n$7\r\nmessage\r\n$4\r\nchan\r\n$3\r\nmsg\r\n", push},
      {"attribute before its reply", "|1\r\n+ttl\r\n:3600\r\n$1\r\nv\r\n",
       kind_with(ReplyKind::attribute, {simple("ttl"), integer(3600), bulk("v")})},
      {"ten levels, beyond hiredis's seven", nested_arrays(10), deep},
  };
  for (const auto& c : cases) {
    auto whole = read_all(c.bytes);
    ASSERT_EQ(whole.size(), 1u) << c.name;
    EXPECT_EQ(whole[0], c.want) << c.name;
    auto bytewise = read_bytewise(c.bytes);
    ASSERT_EQ(bytewise.size(), 1u) << c.name;
    EXPECT_EQ(bytewise[0], c.want) << c.name;
  }
}

TEST(RespReader, DoubleSpellings) {
  const struct {
    std::string bytes;
    double want;
  } cases[] = {
      {",inf\r\n", INFINITY}, {",-inf\r\n", -INFINITY}, {",1e10\r\n", 1e10}, {",-0.25\r\n", -0.25}};
  for (const auto& c : cases) {
    auto r = read_all(c.bytes);
    ASSERT_EQ(r.size(), 1u) << c.bytes;
    EXPECT_EQ(r[0].number, c.want) << c.bytes;
  }
  // NaN is unequal to itself, so it cannot go into the table and is checked with isnan.
  auto nan = read_all(",nan\r\n");
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_TRUE(std::isnan(nan[0].number));
}

// In the case of $1 with ab, b stands where the CR is due, and in =3 with txt there is no room for
// the colon after the format. The 200 nested arrays fail at the 129th header, with 128 frames
// open.
TEST(RespReader, FaultsAreSticky) {
  const struct {
    std::string_view name;
    std::string bytes;
    std::string_view fault;
  } cases[] = {
      {"unknown type byte", "?x\r\n", "unknown reply type"},
      {"bad integer", ":12a\r\n", "bad integer"},
      {"bad bulk length", "$x\r\n", "bad bulk length"},
      {"bulk without CRLF", "$1\r\nab\r\n", "does not end in CRLF"},
      {"line without CR", "+OK\n", "does not end in CRLF"},
      {"bad boolean", "#x\r\n", "bad boolean"},
      {"negative map", "%-1\r\n", "bad aggregate length"},
      {"bad verbatim", "=3\r\ntxt\r\n", "bad verbatim"},
      {"too deep", nested_arrays(200), "nested deeper than 128"},
  };
  for (const auto& c : cases) {
    std::string fault;
    // A valid reply follows the faulty one. A reader that skipped the bad bytes and went on would
    // return it and fail the empty check.
    auto r = read_all(c.bytes + "+OK\r\n", &fault);
    EXPECT_TRUE(r.empty()) << c.name;
    EXPECT_THAT(fault, ::testing::HasSubstr(std::string(c.fault))) << c.name;
  }
}

// A line with no end (a simple string, an error, an integer, a length) and a
// bulk string over the reader's bound are faults once the bound is passed,
// fed whole or in pieces, without the rest of the flood being read.
TEST(RespReader, LinesAndStringsHaveBounds) {
  // Already one byte over the limit without its type byte, so the missing newline is reported as a
  // fault, not as a wait for more.
  const std::string long_line(kMaxLineBytes + 1, 'A');
  const struct {
    std::string_view name;
    std::string bytes;
    std::int64_t max_bulk;
    std::string_view fault;
  } cases[] = {
      {"simple string with no end", "+" + long_line, kMaxBulkBytes, "runs past 1024 KiB"},
      {"error with no end", "-" + long_line, kMaxBulkBytes, "runs past 1024 KiB"},
      {"integer with no end", ":" + std::string(kMaxLineBytes + 1, '1'), kMaxBulkBytes,
       "runs past 1024 KiB"},
      {"no type at all", std::string(kMaxLineBytes + 1, '\x0b'), kMaxBulkBytes,
       "runs past 1024 KiB"},
      {"long line with its end", "+" + long_line + "\r\n", kMaxBulkBytes, "runs past 1024 KiB"},
      {"handshake string over its bound", "$" + std::to_string(kMaxHandshakeBulkBytes + 1) + "\r\n",
       kMaxHandshakeBulkBytes, "over the 1048576 bytes allowed"},
      {"string over Redis's own bound", "$" + std::to_string(kMaxBulkBytes + 1) + "\r\n",
       kMaxBulkBytes, "over the 536870912 bytes allowed"},
  };
  for (const auto& c : cases) {
    // In pieces of 64 KiB the unended lines need 17 feeds: after 16 the buffer holds exactly the
    // limit and the reader still waits, and the last piece brings the fault.
    for (const std::size_t piece : {c.bytes.size(), std::size_t{64 * 1024}}) {
      RespReader reader;
      reader.set_max_bulk(c.max_bulk);
      RespReader::Fault fault;
      for (std::size_t at = 0; at < c.bytes.size() && !reader.failed(); at += piece) {
        reader.feed(std::string_view(c.bytes).substr(at, piece));
        EXPECT_FALSE(reader.next(fault).has_value()) << c.name;
      }
      EXPECT_TRUE(reader.failed()) << c.name << " in pieces of " << piece;
      EXPECT_THAT(fault.message, ::testing::HasSubstr(std::string(c.fault))) << c.name;
    }
  }
  // Exactly at the bounds is still a reply.
  RespReader reader;
  reader.set_max_bulk(kMaxHandshakeBulkBytes);
  const std::string bulk(static_cast<std::size_t>(kMaxHandshakeBulkBytes), 'b');
  // The type byte, the text and CRLF add up to kMaxLineBytes, hence the 3 taken off. The line and
  // the bulk string go in together, so the second call of next reads what the first left in the
  // buffer.
  reader.feed("+" + std::string(kMaxLineBytes - 3, 'a') + "\r\n$" + std::to_string(bulk.size()) +
              "\r\n" + bulk + "\r\n");
  RespReader::Fault fault;
  auto line = reader.next(fault);
  ASSERT_TRUE(line.has_value()) << fault.message;
  EXPECT_EQ(line->text.size(), kMaxLineBytes - 3);
  auto got = reader.next(fault);
  ASSERT_TRUE(got.has_value()) << fault.message;
  EXPECT_EQ(got->text.size(), bulk.size());
}

TEST(RespReader, PartialInputWaitsAndKeepsOrder) {
  RespReader reader;
  RespReader::Fault fault;
  // The array header is consumed and waits on the stack, while the bulk header stays unread until
  // its 5 bytes and CRLF are there.
  reader.feed("*2\r\n$5\r\nhel");
  EXPECT_FALSE(reader.next(fault));
  EXPECT_FALSE(reader.failed());
  reader.feed("lo\r\n:7\r\n+OK\r\n");
  auto first = reader.next(fault);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, array({bulk("hello"), integer(7)}));
  auto second = reader.next(fault);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, ReplyKind::ok);
  EXPECT_EQ(reader.buffered(), 0u);
}

// hiredis's reader is the independent side for RESP2: the same bytes give the
// same values. (It stops at seven levels of nesting; we do not.)
Reply from_hiredis(const redisReply* r) {
  // Strings are copied with their length, since they may hold zero bytes and hiredis's reply is
  // freed after the comparison. A status goes through simple, so OK gets its own kind here too.
  switch (r->type) {
    case REDIS_REPLY_STRING:
      return bulk(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS:
      return simple(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR:
      return Reply::of_error(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER:
      return integer(r->integer);
    case REDIS_REPLY_NIL:
      return Reply::nil();
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> items;
      for (std::size_t i = 0; i < r->elements; ++i) items.push_back(from_hiredis(r->element[i]));
      return array(std::move(items));
    }
    default:
      return Reply::nil();
  }
}

// The inputs stay within what both readers take, so the nesting stops at 6. They include the
// smallest 64-bit integer and a payload with a zero byte and a newline, which must not end a line.
TEST(RespReader, AgreesWithHiredisOnResp2) {
  const std::string cases[] = {
      "+OK\r\n",
      "+QUEUED\r\n",
      "-ERR unknown command 'FOO'\r\n",
      ":0\r\n",
      ":-9223372036854775808\r\n",
      "$3\r\nabc\r\n",
      "$-1\r\n",
      "*-1\r\n",
      "*0\r\n",
      "*3\r\n$3\r\nfoo\r\n$-1\r\n*2\r\n:1\r\n+two\r\n",
      nested_arrays(6),
      std::string("$3\r\n\0\xff\n\r\n", 9),
  };
  for (const std::string& bytes : cases) {
    redisReader* hr = redisReaderCreate();
    ASSERT_EQ(redisReaderFeed(hr, bytes.data(), bytes.size()), REDIS_OK);
    void* out = nullptr;
    ASSERT_EQ(redisReaderGetReply(hr, &out), REDIS_OK) << bytes;
    ASSERT_NE(out, nullptr) << bytes;
    auto ours = read_all(bytes);
    ASSERT_EQ(ours.size(), 1u) << bytes;
    EXPECT_EQ(ours[0], from_hiredis(static_cast<redisReply*>(out))) << bytes;
    // The reply belongs to the caller and is freed apart from the reader, after the comparison has
    // read it.
    freeReplyObject(out);
    redisReaderFree(hr);
  }
}

}  // namespace
}  // namespace zv::engines::redis
