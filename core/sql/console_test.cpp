/*
 * Exercises the two console readers, the Elasticsearch request parser and the command-line
 * splitter, mostly through tables of input and expected result. Refusals are matched on their full
 * message, because several different checks share one error kind and only the text tells which of
 * them fired. Each loop streams its input so that a failing row can be identified.
 */
#include "core/sql/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using zv::testing::ErrorIs;

constexpr std::string_view kNoRequest = "Start the request with a method and a path, e.g. GET /orders/_search.";
constexpr std::string_view kBodyLine = "Put the request body on the lines after the method and path.";
constexpr std::string_view kBadPath = "The path contains characters that are not allowed.";

TEST(EsConsole, Refusals) {
  // U+0085 counts as white space, so in the last row it ends the path and leaves "x" as a third
  // word; that gives the body message, whereas \x01 stays inside the path and gives the path
  // message.
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"// only\n# comments\n\n", kNoRequest}, {"SELECT 1", kNoRequest}, {"GET", kNoRequest},
      {"GET /orders _search", kBodyLine},      {"GET /a/../b", kBadPath},  {"GET ..", kBadPath},
      {"GET /a\x01", kBadPath},                {"GET /a\xC2\x85x", kBodyLine},
  };
  for (const auto& c : cases)
    EXPECT_THAT(parse_es_console_request(c.text), ErrorIs(ErrorKind::invalid_input, Eq(c.message))) << c.text;
  auto e = parse_es_console_request("").error();
  EXPECT_FALSE(e.action.has_value());
}

// A path must stay a path on the configured server: no other host, no
// climbing out of it in any encoding.
TEST(EsConsole, PathsThatLeaveTheServer) {
  // The path is checked again after each decoding round: %252e%252e becomes %2e%2e, then "..", and
  // is refused on the third check. The last entry is refused because the rounds run out before any
  // ".." appears. Entries with a scheme need their own check, since the "/" put in front of them
  // would hide it.
  const std::string_view refused[] = {
      "GET //evil.example/x",
      "GET ///evil.example/x",
      "GET /%2e%2e/_cluster/settings",
      "GET /%2E%2e/x",
      "GET /a/.%2e/b",
      "GET /a/%2e./b",
      "GET /%252e%252e/x",
      "GET /%25252e%25252E/x",
      "GET /%2f%2fevil.example/x",
      "GET /%2F/evil.example",
      "GET /a%5c..%5cb",
      "GET /a\\b",
      "GET /a%5cb",
      "GET http://evil.example/x",
      "GET HTTPS://evil.example/x",
      "GET evil:x",
      "GET /%2525252525252525252e%2e/x",
  };
  for (std::string_view text : refused)
    EXPECT_THAT(parse_es_console_request(text), ErrorIs(ErrorKind::invalid_input, Eq(kBadPath)))
        << text;
  // Near misses that must pass, returned exactly as written and not decoded. A colon is fine after
  // a leading "/", "//" matters only at the start of the path, and the query is left out of the
  // decoding checks, so %zz there does no harm.
  const struct {
    std::string_view text;
    std::string_view path;
  } kept[] = {
      {"GET /orders/_doc/a%2Eb", "/orders/_doc/a%2Eb"},
      {"GET /orders/_doc/100%25", "/orders/_doc/100%25"},
      {"GET /orders/_doc/my%20doc", "/orders/_doc/my%20doc"},
      {"GET /remote:logs/_search", "/remote:logs/_search"},
      {"GET /_search?q=a:b&x=%zz", "/_search?q=a:b&x=%zz"},
      {"GET /.kibana/_search", "/.kibana/_search"},
      {"GET /links/_doc/http%3A%2F%2Fexample.com", "/links/_doc/http%3A%2F%2Fexample.com"},
  };
  for (const auto& c : kept) {
    auto r = parse_es_console_request(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->path, c.path);
  }
}

TEST(EsConsole, ReadsMethodPathAndBody) {
  auto r = parse_es_console_request(
      "# first\n  get orders/_search?q=a\r\n\n  {\r\n    # gone\n  \"query\": 1\n  // gone too\n}\n\n# end\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/orders/_search?q=a");
  // Trimming applies to the joined body, not to each line: the indent before "{" goes, the one
  // before "query" stays.
  EXPECT_EQ(r->body, "{\n  \"query\": 1\n}");
  EXPECT_THAT(es_path_segments(*r), ElementsAre("orders", "_search"));
}

TEST(EsConsole, PathSegmentsAndRequestLines) {
  ConsoleRequest root{"GET", "/", ""};
  EXPECT_TRUE(es_path_segments(root).empty());
  // Built by hand because the parser refuses a path starting with "//"; the splitter must still
  // drop the empty pieces.
  ConsoleRequest doubled{"GET", "//orders//_doc/1", ""};
  EXPECT_THAT(es_path_segments(doubled), ElementsAre("orders", "_doc", "1"));
  EXPECT_FALSE(looks_like_http_request("DELETE"));
  EXPECT_TRUE(looks_like_http_request("Patch x"));
  EXPECT_FALSE(looks_like_http_request("OPTIONS /"));
  EXPECT_FALSE(looks_like_http_request(""));
}

TEST(ConsoleArgs, Splits) {
  using V = std::vector<std::string>;
  // A vertical tab does not separate arguments, unlike a newline. In single quotes \n stays a
  // backslash and an "n", and '' yields an empty argument rather than none.
  const struct {
    std::string_view line;
    V want;
  } cases[] = {
      {"SET k v", {"SET", "k", "v"}},
      {" \tSET  k\nv\r\n", {"SET", "k", "v"}},
      {"SET k 'a b'", {"SET", "k", "a b"}},
      {"SET k ''", {"SET", "k", ""}},
      {R"(SET "\x41\x42")", {"SET", "AB"}},
      {R"('it\'s' 'a\n')", {"it's", "a\\n"}},
      {R"("a\n\"\\")", {"a\n\"\\"}},
      {R"(pre"fix")", {"prefix"}},
      {"a\vb", {"a\vb"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    auto r = split_console_args(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(*r, c.want) << c.line;
  }
}

TEST(ConsoleArgs, Refusals) {
  // The two digits after \x are tested one by one, so a sign is no digit, and in "\x4" the closing
  // quote is read as the missing second digit. In the last row the backslash takes the final quote
  // as text, which leaves the argument open.
  const struct {
    std::string_view line;
    std::string_view message;
  } cases[] = {
      {R"("\x4G")", "Write escaped bytes as \\xHH."},
      {R"("\x4")", "Write escaped bytes as \\xHH."},
      {R"("\x+1")", "Write escaped bytes as \\xHH."},
      {R"("ab"c)", "A closing quote must be followed by a space."},
      {"'it''s'", "A closing quote must be followed by a space."},
      {R"(SET "abc)", "A quoted argument is not closed."},
      {R"("abc\)", "A quoted argument is not closed."},
  };
  for (const auto& c : cases)
    EXPECT_THAT(split_console_args(c.line), ErrorIs(ErrorKind::invalid_input, Eq(c.message))) << c.line;
}

}  // namespace
}  // namespace zv::core
