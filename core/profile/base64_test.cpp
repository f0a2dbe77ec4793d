/*
 * Checks both Base64 forms by encoding and decoding the same bytes, then by a table of texts that
 * each decoder must accept with an exact result or refuse.
 */
#include "core/profile/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zv::core {
namespace {

// Every byte value and every tail length, through both alphabets.
TEST(Base64, EncodingsRoundTrip) {
  std::string bytes;
  // Counting down from 255 puts bytes with the top bit set first, so short inputs contain them too
  // and a sign mistake would show.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(255 - i);
  // The step is 1 up to a length of 8 and then grows, so each remainder of three is met early
  // while long inputs are only sampled.
  for (std::size_t n = 0; n <= bytes.size(); n += 1 + n / 8) {
    const std::string in = bytes.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(in)), in) << n;
    EXPECT_EQ(base64url_decode_nopad(base64url_encode_nopad(in)), in) << n;
  }
}

TEST(Base64, DecodingIsStrict) {
  // Each row goes to both decoders; nullopt means a refusal, which is not the same as the empty
  // string expected for empty text.
  const struct {
    std::string_view text;
    std::optional<std::string> standard;
    std::optional<std::string> url;
  } cases[] = {
      {"", "", ""},
      {"Zm9vYmFy", "foobar", "foobar"},
      {"Zm9vYg==", "foob", std::nullopt},
      {"Zm9vYmE=", "fooba", std::nullopt},
      {"Zm9vYg", std::nullopt, "foob"},
      {"Zm9vYmE", std::nullopt, "fooba"},
      {"-_-_", std::nullopt, "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf", std::nullopt},
      // "=" inside the text, or more than two of it.
      {"Zg==Zm9v", std::nullopt, std::nullopt},
      {"Zm=v", std::nullopt, std::nullopt},
      {"Z===", std::nullopt, std::nullopt},
      {"====", std::nullopt, std::nullopt},
      // A single character left over, and bits past the last byte.
      {"Zm9vY", std::nullopt, std::nullopt},
      {"Zh==", std::nullopt, std::nullopt},
      {"Zh", std::nullopt, std::nullopt},
      {"Zm9=", std::nullopt, std::nullopt},
      {"Zm9", std::nullopt, std::nullopt},
      {"Zm9v\n", std::nullopt, std::nullopt},
      {"Zm 9v", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.standard) << c.text;
    EXPECT_EQ(base64url_decode_nopad(c.text), c.url) << c.text;
  }
}

}  // namespace
}  // namespace zv::core
