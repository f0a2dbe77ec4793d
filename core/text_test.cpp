/*
 * Pins down the text helpers at their edges: exact label and prefix matching, characters of
 * several bytes, ill-formed UTF-8, and lengths on both sides of a limit. The larger tests walk a
 * table of inputs and expected results and print the input on failure, so a new case is one more
 * row.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/file_io.h"

namespace zv::core {
namespace {

TEST(TextTest, PemLabels) {
  using L = std::vector<std::string>;
  EXPECT_TRUE(has_private_key_label(L{"CERTIFICATE", "PRIVATE KEY"}));
  EXPECT_TRUE(has_private_key_label(L{"RSA PRIVATE KEY"}));
  EXPECT_TRUE(has_private_key_label(L{"EC PRIVATE KEY"}));
  // The encrypted label ends in "PRIVATE KEY", which shows that whole labels are compared and not
  // parts of them.
  EXPECT_FALSE(has_private_key_label(L{"CERTIFICATE", "ENCRYPTED PRIVATE KEY"}));
  EXPECT_FALSE(has_private_key_label(L{" PRIVATE KEY", "private key"}));
  EXPECT_TRUE(has_encrypted_key_label(L{"CERTIFICATE", "ENCRYPTED PRIVATE KEY"}));
  EXPECT_FALSE(has_encrypted_key_label(L{"PRIVATE KEY"}));
  EXPECT_FALSE(has_private_key_label(L{}));
  EXPECT_FALSE(has_encrypted_key_label(L{}));
}

TEST(TextTest, AnyNonBlank) {
  using T = std::vector<std::optional<std::string>>;
  EXPECT_FALSE(any_non_blank(T{std::nullopt, " \t \n"}));
  EXPECT_FALSE(any_non_blank(T{"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"}));  // NBSP, ideographic space, LS
  EXPECT_TRUE(any_non_blank(T{std::nullopt, "\xC2\xA0x"}));
  EXPECT_FALSE(any_non_blank(T{}));
  // U+0085 goes from the front and U+200A from the end, while the space between a and b stays.
  EXPECT_EQ(trim_unicode_space("\xC2\x85 a b\xE2\x80\x8A"), "a b");
}

TEST(TextTest, StartsWithAny) {
  const std::string_view prefixes[] = {"processing data for table", "creating "};
  EXPECT_TRUE(starts_with_any(prefixes, "creating TABLE t"));
  EXPECT_FALSE(starts_with_any(prefixes, "Creating TABLE t"));
  // The text lacks the prefix's closing space, so it is shorter than the prefix and cannot match.
  EXPECT_FALSE(starts_with_any(prefixes, "creating"));
  const std::string_view empty[] = {""};
  EXPECT_TRUE(starts_with_any(empty, ""));
}

TEST(TextTest, StripHyphensAndHexDigits) {
  EXPECT_EQ(strip_hyphens("---"), "");
  // The literal is split because a hex escape takes in all hex digits that follow: \x93c would be
  // one escape.
  EXPECT_EQ(strip_hyphens("a-b\xE2\x80\x93" "c"), "ab\xE2\x80\x93" "c");  // en dash stays
  EXPECT_FALSE(has_non_hex_digit("0123456789abcdefABCDEF"));
  EXPECT_FALSE(has_non_hex_digit(""));
  for (std::string_view s : {"abg", "ab cd", "ab-cd", "\xC3\xA9"}) EXPECT_TRUE(has_non_hex_digit(s)) << s;
}

TEST(TextTest, MessageExcerpt) {
  const struct {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},  // two-byte characters stay whole
      {"a\U0001F600b", 2, "a\U0001F600\u2026"},
      {std::string(1'000'000, 's'), kMessageExcerptChars,
       std::string(kMessageExcerptChars, 's') + "\u2026"},
      // A peer's bytes come out as valid UTF-8, whatever they were.
      {"a\xFF" "b", 5, "a\uFFFDb"},
      {std::string("a\0b", 3), 5, "a\uFFFDb"},
      {"\xC3", 5, "\uFFFD"},                  // cut sequence
      {"\xC0\xAF", 5, "\uFFFD\uFFFD"},         // overlong
      {"\xED\xA0\x80", 5, "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", 5, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\x80\x80", 2, "\uFFFD\uFFFD\u2026"},
  };
  // One input has a million characters, so the failure output shows 20 bytes at most.
  for (const auto& c : cases)
    EXPECT_EQ(message_excerpt(c.text, c.max), c.want) << c.text.substr(0, 20);
  EXPECT_EQ(message_excerpt(std::string(kMessageExcerptChars, 'n')),
            std::string(kMessageExcerptChars, 'n'));
  // A megabyte of noise gives a short, valid excerpt.
  std::string noise(1 << 20, '\0');
  // Unsigned arithmetic on the index gives the same bytes on each run, so a failure can be
  // repeated.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string e = message_excerpt(noise);
  EXPECT_TRUE(is_valid_utf8(e));
  // At most four bytes for each of 160 characters and three for the ellipsis: 643.
  EXPECT_LE(e.size(), kMessageExcerptChars * 4 + 3);
}

TEST(TextTest, ControlCharacters) {
  // U+0085 and U+009F lie in the upper control range; U+00A0 and U+00A1 come just after it and
  // must pass.
  const struct {
    std::string_view a, b;
    bool control;
  } cases[] = {
      {"user\t", "db", true},   {"user", "d\xC2\x85", true}, {"user", "\x7f", true},
      {"a b", "\xC2\xA0", false}, {"", "", false},           {"x\xC2\x9F", "", true},
      {"\xC2\xA1", "é", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_char(c.a, c.b), c.control) << c.a << "|" << c.b;
}

TEST(UnicodeLower, FullMappingOfTheRootLocale) {
  // Rows of pure ASCII take the short path; a byte of 0x80 or above, the ill-formed 0xFF included,
  // sends the text through ICU.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      // A capital sigma ending a word takes the final form; inside a word it does not.
      {"\u039f\u0394\u039f\u03a3 \u03a3\u039f\u03a6\u0399\u0391", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03bf\u03c6\u03b9\u03b1"},
      // Dotted capital I grows into i and a combining dot.
      {"İstanbul", "i\u0307stanbul"},
      {"STRASSE ẞ ß", "strasse ß ß"},
      {"ÉCOLE", "école"},
      {"", ""},
      // Ill-formed bytes are copied through.
      {"A\xff" "B", "a\xff" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(AsciiPrefixLength, StopsAtTheFirstByteAboveAscii) {
  // Lengths around eight test the word-wise loop and the byte loop after it: 17 is two words and
  // one byte, 9 is one word and one byte, and 7 stops inside the first word.
  const struct {
    std::string_view text;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"abcdefgh", 8},
      {"abcdefgh\xC3\xA9", 8},
      {"\xC3\xA9", 0},
      {"abcdefg\x80zzzzzzzz", 7},
      {"abcdefghi\xFFj", 9},
      {"0123456789abcdef0", 17},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_prefix_length(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zv::core
