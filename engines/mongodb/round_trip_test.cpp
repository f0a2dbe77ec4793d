// Whatever the printer writes, the literal parser reads back as the same value.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

#include "engines/mongodb/literal.h"
#include "engines/mongodb/shell_printer.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {
namespace {

// Draws from one seeded engine, so a seed gives the same sequence again in the same build, apart
// from the ids of DBPointers. Adding a case, a table entry or a draw changes the values that
// follow it.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Appends one random value of any type under `key`.
  void append(bson_t* b, const std::string& key, int depth) {
    const char* k = key.c_str();
    int kl = static_cast<int>(key.size());
    // From depth 4 on, documents and arrays (20 and 21) are no longer picked. Code with scope (8)
    // can still nest deeper, but at a chance of 1 in 20 and 2.5 fields on average the nesting dies
    // out.
    int pick = static_cast<int>(below(depth < 4 ? 22 : 20));
    switch (pick) {
      case 0:
        bson_append_double(b, k, kl, random_double());
        break;
      case 1:
        bson_append_utf8(b, k, kl, text().c_str(), -1);
        break;
      case 2: {
        std::string s = text();
        s.push_back('\0');  // strings hold U+0000 too
        s += text();
        // The length is passed explicitly: with -1 libbson would measure the string itself and
        // stop at the embedded U+0000.
        bson_append_utf8(b, k, kl, s.data(), static_cast<int>(s.size()));
        break;
      }
      case 3:
        bson_append_bool(b, k, kl, below(2) == 1);
        break;
      case 4:
        bson_append_null(b, k, kl);
        break;
      case 5:
        bson_append_undefined(b, k, kl);
        break;
      case 6:
        bson_append_regex(b, k, kl, pattern().c_str(), options().c_str());
        break;
      case 7:
        bson_append_code(b, k, kl, text().c_str());
        break;
      case 8: {
        // The scope is a document of its own that the append copies, so it is destroyed here,
        // unlike the children of cases 20 and 21, which are written into the parent's buffer.
        bson_t scope;
        bson_init(&scope);
        fill_document(&scope, depth + 1);
        bson_append_code_with_scope(b, k, kl, text().c_str(), &scope);
        bson_destroy(&scope);
        break;
      }
      case 9:
        bson_append_int32(b, k, kl, static_cast<std::int32_t>(rng_()));
        break;
      case 10:
        bson_append_int64(b, k, kl, random_int64());
        break;
      case 11:
        bson_append_timestamp(b, k, kl, rng_(), rng_());
        break;
      case 12: {
        // Half of the values are 16 bytes long, the size of a UUID, and a third or more have
        // subtype 4. Both forms therefore turn up often: real UUIDs, and subtype 4 with a length
        // that is none.
        std::string bytes = random_bytes(below(2) ? 16 : below(20));
        auto sub = static_cast<bson_subtype_t>(below(3) == 0 ? 4 : below(256));
        bson_append_binary(b, k, kl, sub, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           static_cast<std::uint32_t>(bytes.size()));
        break;
      }
      case 13: {
        bson_oid_t oid;
        auto bytes = random_bytes(12);
        bson_oid_init_from_data(&oid, reinterpret_cast<const std::uint8_t*>(bytes.data()));
        bson_append_oid(b, k, kl, &oid);
        break;
      }
      case 14: {
        // Half of the dates are any 64-bit number. The others lie between about 3,170 years before
        // and 9,500 years after 1970, so they fall on both sides of year 0 and of year 9999.
        std::int64_t ms = below(2) ? random_int64()
                                   : static_cast<std::int64_t>(rng64() % 400'000'000'000'000) -
                                         100'000'000'000'000;
        bson_append_date_time(b, k, kl, ms);
        break;
      }
      case 15:
        bson_append_symbol(b, k, kl, text().c_str(), -1);
        break;
      case 16: {
        // Covers what a conversion through double would lose: the trailing zero of 1.10, the sign
        // of -0, extreme exponents and 34 digits.
        static const char* const kDecimals[] = {
            "1.10", "-0",       "0E-6176",   "1E+6111",
            "NaN",  "Infinity", "-Infinity", "123456789012345678901234567890123.4",
            "-5E-3"};
        bson_decimal128_t dec;
        // The random form has at most 19 digits and an exponent from -100 to 99, well within what
        // decimal128 holds exactly.
        std::string t = below(2) ? kDecimals[below(9)]
                                 : std::to_string(static_cast<std::int64_t>(rng64() >> 1)) + "E" +
                                       std::to_string(static_cast<int>(below(200)) - 100);
        bson_decimal128_from_string(t.c_str(), &dec);
        bson_append_decimal128(b, k, kl, &dec);
        break;
      }
      case 17:
        bson_append_minkey(b, k, kl);
        break;
      case 18:
        bson_append_maxkey(b, k, kl);
        break;
      case 19: {
        bson_oid_t oid;
        // This id comes from libbson's own generator, not from `rng_`, so it differs from run to
        // run even with a fixed seed.
        bson_oid_init(&oid, nullptr);
        bson_append_dbpointer(b, k, kl, text().c_str(), &oid);
        break;
      }
      case 20: {
        bson_t child;
        // Until the matching end call the child is being written inside `b`, so nothing else may
        // be appended to `b` in between. Arrays follow the same rule.
        bson_append_document_begin(b, k, kl, &child);
        fill_document(&child, depth + 1);
        bson_append_document_end(b, &child);
        break;
      }
      default: {
        bson_t child;
        bson_append_array_begin(b, k, kl, &child);
        auto n = below(12);
        // BSON arrays are documents keyed "0", "1" and so on. Up to 11 elements take the keys to
        // two digits.
        for (std::uint32_t i = 0; i < n; ++i) append(&child, std::to_string(i), depth + 1);
        bson_append_array_end(b, &child);
        break;
      }
    }
  }

  // Distinct keys, none of which makes the document an Extended JSON form.
  void fill_document(bson_t* b, int depth) {
    static const char* const kKeys[] = {"a", "_id", "$set", "a b", "1a", "",
                                        "é", "x.y", "it's", "10",  "$"};
    auto n = below(6);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string key = kKeys[below(11)];
      // The index makes the keys distinct, even if one entry is drawn twice, and turns "$" into
      // "$0" and "$set" into "$set1", names that no Extended JSON form uses.
      key += std::to_string(i);
      append(b, key, depth);
    }
  }

 private:
  // Gives 0 to n - 1. `n` must be at least 1, since 0 - 1 would wrap to the full 32-bit range.
  // Calls that index a table pass its size as a plain number, to be changed along with the table.
  std::uint32_t below(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }
  std::uint64_t rng64() { return (static_cast<std::uint64_t>(rng_()) << 32) | rng_(); }

  std::int64_t random_int64() {
    // Besides the 64-bit limits, the table holds the first values outside the 32-bit range on
    // either side, and small ones that must still come back as 64-bit integers.
    static const std::int64_t kEdges[] = {INT64_MIN,    INT64_MAX,     0, -1,
                                          2147483648LL, -2147483649LL, 5};
    return below(3) == 0 ? kEdges[below(7)] : static_cast<std::int64_t>(rng64());
  }

  double random_double() {
    // Includes both zeros, the infinities and the smallest subnormal. 9007199254740993 is 2^53 +
    // 1, which a double cannot hold, so it is stored as 9007199254740992.
    static const double kEdges[] = {
        0.0,      -0.0,      1.0,    1e16,        1e-4, 0.00001, 9007199254740993.0,
        HUGE_VAL, -HUGE_VAL, 5e-324, std::nan("")};
    if (below(3) == 0) return kEdges[below(11)];
    // Random bits spread evenly over the exponents, so ordinary numbers such as 1.0 practically
    // come only from the table.
    double d = std::bit_cast<double>(rng64());
    return std::isnan(d) ? std::nan("") : d;  // the shell has one NaN
  }

  std::string random_bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(rng_());
    return s;
  }

  std::string text() {
    static const char* const kPieces[] = {"a",  "Z",  " ",    "'",       "\"",   "`",        "\\",
                                          "\t", "\n", "\r",   "\x01",    "\x7f", "\xc2\x85", "é",
                                          "😀",  "/",  "${x}", "\\u0041", "//",   "/*"};
    std::string s;
    auto n = below(8);
    for (std::uint32_t i = 0; i < n; ++i) s += kPieces[below(20)];
    return s;
  }

  // Patterns the literal can spell: no line break, balanced classes, no lone
  // trailing backslash, no backslash before a slash.
  std::string pattern() {
    static const char* const kPieces[] = {"a", "\\d", ".",    "*", "/", "[a/]", "[^\\]/]", "(x|y)",
                                          "é", "\\[", "\\\\", "]", " ", "\\.",  "'"};
    std::string s;
    // At least one piece, because an empty pattern would print as `//`, which begins a comment in
    // JavaScript.
    auto n = 1 + below(6);
    for (std::uint32_t i = 0; i < n; ++i) s += kPieces[below(15)];
    return s;
  }

  std::string options() {
    std::string s;
    // Each flag appears at most once and in alphabetical order, the order in which BSON keeps
    // regex options.
    for (char f : std::string_view("ilmsux")) {
      if (below(3) == 0) s += f;
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(RoundTripTest, PrintedValuesParseBackUnchanged) {
  Generator gen(20240115);
  int checked = 0;
  for (int round = 0; round < 3000; ++round) {
    Document d = new_document();
    gen.append(d.get(), "v", 0);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "v"));
    Value original(*bson_iter_value(&it));
    // Each value is printed on one line and in the indented layout; both must read back the same.
    for (bool pretty : {false, true}) {
      std::string text;
      write_shell_value(text, original.get(), pretty, 0);
      auto back = parse_literal(text);
      // Stops at the first failure and shows the printed text, which is enough to repeat the case
      // without the generator.
      ASSERT_TRUE(back) << text << "\n"
                        << back.error().message << " at " << back.error().position.value_or(0);
      ASSERT_EQ(*back, original) << text << "\nread back as " << canonical_json(*back) << "\nwas "
                                 << canonical_json(original);
      ++checked;
    }
  }
  // 3000 values in two layouts; the count shows that no round was skipped.
  EXPECT_EQ(checked, 6000);
}

TEST(RoundTripTest, DocumentsInBothLayouts) {
  Generator gen(7);
  for (int round = 0; round < 500; ++round) {
    Document d = new_document();
    // Depth 0 gives a top-level document of 0 to 5 fields, so the empty document is covered too.
    gen.fill_document(d.get(), 0);
    for (bool pretty : {false, true}) {
      std::string text;
      write_shell_document(text, *d, pretty, 0);
      // Takes the path for command arguments, which expects a document, instead of parse_literal.
      auto back = parse_document_argument(text, "document");
      ASSERT_TRUE(back) << text << "\n" << back.error().message;
      // Compares the encoded bytes, so field order and exact number types have to survive as well
      // as the values.
      ASSERT_TRUE(bson_equal(back->get(), d.get())) << text << "\n" << canonical_json(**back);
    }
  }
}

}  // namespace
}  // namespace zv::engines::mongodb
