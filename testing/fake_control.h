#pragma once

// The fakes' own words outside their services' APIs (`GET /_zv/...` of the
// fake Snowflake), read over TLS with the run's CA from the peer variables of
// scripts/start-test-peers. Test and benchmark code only: it pulls in Beast.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/json/json.h"

namespace zv::testing {

/// What the peer of the variables `prefix` (HOST, PORT, CA: "ZV_SNOWFLAKE_")
/// answers to GET `path` over TLS (POST with `post`, for a word that changes
/// the fake), parsed; nullopt when it could not be read.
inline std::optional<core::json::Value> fake_says(std::string_view prefix, std::string_view path,
                                                  bool post = false) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  const auto env = [&](std::string_view name) {
    const char* v = std::getenv((std::string(prefix) + std::string(name)).c_str());
    return std::string(v ? v : "");
  };
  const std::string host = env("HOST");
  try {
    net::io_context ioc;
    net::ssl::context tls(net::ssl::context::tls_client);
    tls.load_verify_file(env("CA"));
    tls.set_verify_mode(net::ssl::verify_peer);
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(ioc, tls);
    stream.set_verify_callback(net::ssl::host_name_verification(host));
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    net::ip::tcp::resolver resolver(ioc);
    boost::beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    boost::beast::get_lowest_layer(stream).connect(resolver.resolve(host, env("PORT")));
    stream.handshake(net::ssl::stream_base::client);
    http::request<http::empty_body> req{post ? http::verb::post : http::verb::get,
                                        std::string(path), 11};
    req.set(http::field::host, host);
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    auto v = core::json::parse(res.body());
    if (!v) return std::nullopt;
    return std::move(*v);
  } catch (...) {
    return std::nullopt;
  }
}

/// `text` as one query value of a URL (RFC 3986 unreserved kept).
inline std::string query_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zv::testing
