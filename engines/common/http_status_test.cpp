/*
 * Pins http_reason_phrase down with a table of status codes and expected texts, compared one by
 * one. Codes with a registered phrase must return it exactly, and the rest must return the
 * fallback text.
 */
#include "engines/common/http_status.h"

#include <gtest/gtest.h>

namespace zv::engines::common {
namespace {

// The rows -404 and 100404 both contain the digits of 404, so a lookup that dropped the sign or
// the leading digits would fail here.
TEST(HttpReasonPhrase, RegisteredCodesAndTheFallback) {
  const struct {
    int status;
    std::string_view phrase;
  } cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {305, "Use Proxy"},
      {308, "Permanent Redirect"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {511, "Network Authentication Required"},
      // Codes without a phrase beside codes with one, and numbers outside the range.
      {99, "<unknown status code>"},
      {306, "<unknown status code>"},
      {512, "<unknown status code>"},
      {599, "<unknown status code>"},
      {0, "<unknown status code>"},
      {-404, "<unknown status code>"},
      {100404, "<unknown status code>"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed status names the row that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(http_reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace zv::engines::common
