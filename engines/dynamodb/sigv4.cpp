/*
 * Computes AWS Signature Version 4 signatures with OpenSSL's SHA-256 and HMAC. sigv4_sign sorts
 * and folds the headers into a canonical request, hashes that into the string to sign, derives a
 * key bound to date, region and service, and returns the HMAC as hex along with both intermediate
 * texts. authorization_header runs the same signing and wraps the signature in the header value.
 * No state is kept between calls.
 */
#include "engines/dynamodb/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

namespace zv::engines::dynamodb {
namespace {

Digest sha256(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

// Borrows the digest's bytes without copying, so the digest must outlive the view; callers here
// keep theirs in named locals for that reason.
std::string_view as_view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// ASCII white space plus the Unicode spaces a header may carry (UTF-8).
std::size_t space_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto at = [&](std::size_t k) {
    // Past the end reads as 0, which matches no continuation byte, so a sequence cut short at the
    // end counts as ordinary bytes.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;
  if (c == 0xe2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
    return 3;
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::string fold_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool pending = false;
  for (std::size_t i = 0; i < v.size();) {
    if (std::size_t n = space_length(v, i)) {
      // Leading white space leaves nothing pending, and a trailing run is never written out: " a
      // b " becomes "a b".
      pending = !out.empty();
      i += n;
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(v[i++]);
  }
  return out;
}

// Sorts its own copy by the same comparison as sigv4_sign; the names listed in the header must
// match those signed, in the same order.
std::string signed_header_names(std::vector<std::pair<std::string, std::string>> headers) {
  std::sort(headers.begin(), headers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string names;
  for (const auto& [name, value] : headers) {
    if (!names.empty()) names += ';';
    names += name;
  }
  return names;
}

}  // namespace

Digest hmac_sha256(std::string_view key, std::string_view message) {
  Digest hashed_key{};
  // hashed_key is declared outside the if because key may point into it. After this step the size
  // is at most 64, so the cast to int cannot overflow.
  if (key.size() > 64) {
    hashed_key = sha256(key);
    key = as_view(hashed_key);
  }
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

std::string hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

Digest signing_key(std::string_view secret, std::string_view date_stamp, std::string_view region,
                   std::string_view service) {
  // Each digest keys the next HMAC: date, region, service, then the fixed ending. A change in any
  // of them gives another key.
  const Digest k1 = hmac_sha256(fmt::format("AWS4{}", secret), date_stamp);
  const Digest k2 = hmac_sha256(as_view(k1), region);
  const Digest k3 = hmac_sha256(as_view(k2), service);
  return hmac_sha256(as_view(k3), "aws4_request");
}

Sigv4Result sigv4_sign(const SigningRequest& request) {
  auto headers = request.headers;
  std::sort(headers.begin(), headers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string names;
  for (const auto& [name, value] : headers) {
    canonical_headers += fmt::format("{}:{}\n", name, fold_value(value));
    if (!names.empty()) names += ';';
    names += name;
  }
  Sigv4Result r;
  // canonical_headers already ends each line with a newline and the format adds one more, which
  // makes the blank line before the names. Path and query go in as given, so the caller must have
  // encoded them.
  r.canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.canonical_path,
                  request.canonical_query, canonical_headers, names, sha256_hex(request.payload));
  const std::string_view date_stamp = std::string_view(request.amz_date).substr(0, 8);
  const std::string scope =
      fmt::format("{}/{}/{}/aws4_request", date_stamp, request.region, request.service);
  r.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", request.amz_date, scope,
                                 sha256_hex(r.canonical_request));
  const Digest key = signing_key(request.credentials.secret_access_key, date_stamp, request.region,
                                 request.service);
  r.signature = hex(hmac_sha256(as_view(key), r.string_to_sign));
  return r;
}

std::string authorization_header(const SigningRequest& request) {
  const Sigv4Result r = sigv4_sign(request);
  return fmt::format(
      "AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}",
      request.credentials.access_key_id, std::string_view(request.amz_date).substr(0, 8),
      request.region, request.service, signed_header_names(request.headers), r.signature);
}

}  // namespace zv::engines::dynamodb
