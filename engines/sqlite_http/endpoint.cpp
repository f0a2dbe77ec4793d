#include "engines/sqlite_http/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>

#include "core/profile/text.h"
#include "core/redact.h"
#include "engines/common/cloud_hosts.h"

namespace zv::engines::sqlite_http {
namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

core::Result<HttpReply> exchange(const HttpEndpoint& endpoint, common::HttpRequest request,
                                 ReplyText want_text = ReplyText::always,
                                 const ArrivingReader* read = nullptr) {
  if (endpoint.token) request.headers.push_back({"Authorization", "Bearer " + *endpoint.token});
  std::string body;
  ArrivingText arriving;
  std::thread reader;
  const std::size_t cap = request.max_answer_bytes.value_or(kMaxReplyBytes);
  bool answering = false;
  request.on_head = [&](const common::HttpResponse& head) {
    answering = head.status >= 200 && head.status <= 299;
    const auto n = head.content_length();
    if (read != nullptr && answering && n && *n <= cap) {
      // This runs inside libcurl: room or a thread that cannot be had leaves
      // the answer to be read once whole, and nothing is thrown through C.
      try {
        arriving.expect(*n);
        reader = std::thread([read, &arriving] { (*read)(arriving); });
      } catch (...) {
      }
      return;
    }
    common::reserve_answer(body, head, request);
  };
  auto sent = endpoint.client->send(request, [&](std::string_view piece) {
    if (reader.joinable()) return arriving.append(piece);
    body.append(piece);
    return core::ok();
  });
  const bool streamed = reader.joinable();
  if (streamed) {
    arriving.finish();
    reader.join();
  }
  if (!sent) {
    core::Error e = std::move(sent).error();
    // A statement's answer that broke off after it began: the rows read so
    // far are dropped with it.
    if (answering && want_text == ReplyText::raw_on_success &&
        e.kind == core::ErrorKind::network)
      e.message = fmt::format("{}: {}", kStreamBrokeMessage, e.message);
    if (e.message == kTooLargeMessage) {
      e.kind = core::ErrorKind::invalid_input;
      e.action.reset();
    }
    if (endpoint.token) e = core::Error::redact_with_secret(std::move(e), *endpoint.token);
    return e;
  }
  HttpReply reply;
  reply.status = sent->status;
  if (want_text == ReplyText::raw_on_success && reply.status >= 200 && reply.status <= 299) {
    if (read != nullptr && !streamed) {
      arriving.adopt(std::move(body));
      (*read)(arriving);
    } else {
      reply.text = std::move(body);
    }
    return reply;
  }
  // The JSON comes from the raw bytes, the text is what may be shown.
  if (auto parsed = core::json::parse(body)) reply.json = std::move(*parsed);
  std::string text = core::ptext::utf8_lossy(body);
  body.clear();
  body.shrink_to_fit();
  reply.text =
      endpoint.token ? core::redact_with_secret(text, *endpoint.token) : core::redact_secrets(text);
  return reply;
}

}  // namespace

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

core::Result<HttpEndpoint> build_http_endpoint(const core::ConnectionRequest& request,
                                               const EndpointOptions& options) {
  const core::ConnConfig& p = *request.profile;
  // A host holding these would let the URL name another server or user.
  if (p.host.empty() || p.host.find_first_of("@?#\\/ ") != std::string::npos)
    return core::Error::invalid_input(
        "The host must be a bare name or address, without \"@\", \"?\", \"#\", \"\\\" or \"/\".");
  common::HttpClientOptions o;
  o.connect_timeout =
      std::chrono::seconds(std::clamp<std::uint32_t>(p.connect_timeout_secs, 1, 300));
  o.keepalive_secs = p.options.keepalive_secs;
  // Cloudflare's own API host is reached over HTTPS and checked whatever the mode.
  const bool public_host = common::is_public_cloud_host(p.engine, p.host);
  const bool https = public_host || p.ssl_mode != core::SslMode::disable;
  o.tls = public_host ? common::TlsCheck::forced : common::tls_check_for(p.ssl_mode);
  if (options.force_verification && o.tls != common::TlsCheck::none)
    o.tls = common::TlsCheck::forced;
  if (o.tls != common::TlsCheck::none) o.tls_files = p.tls_files;
  if (request.tunnel) {
    o.tunnel = request.tunnel;
    o.tunnel_for = core::Endpoint{p.host, p.port};
  }
  if (request.password.size() >= 3) o.secrets.push_back(request.password);
  o.too_large_message = std::string(kTooLargeMessage);
  ZV_ASSIGN_OR_RETURN(auto client, common::HttpClient::create(std::move(o), options.seam));

  HttpEndpoint e;
  e.client = std::shared_ptr<common::HttpClient>(std::move(client));
  e.scheme = https ? "https" : "http";
  std::string host = p.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  e.host = lower(host);
  e.port = p.port;
  const std::string written = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  e.base_url = fmt::format("{}://{}:{}", e.scheme, written, p.port);
  if (!blank(request.password)) e.token = request.password;
  if (https) {
    core::TlsInfo tls;
    tls.verified = options.force_verification || public_host ||
                   p.ssl_mode == core::SslMode::verify_ca ||
                   p.ssl_mode == core::SslMode::verify_full;
    tls.mode = p.ssl_mode;
    e.tls = tls;
  }
  return e;
}

bool same_origin(const HttpEndpoint& endpoint, std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  if (lower(url.substr(0, sep)) != endpoint.scheme) return false;
  std::string_view rest = url.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find_first_of("@\\") != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port_text;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port_text = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port_text.empty()) {
      if (port_text.front() != ':') return false;
      port_text.remove_prefix(1);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port_text = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  unsigned port = endpoint.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535)
      return false;
  }
  return lower(host) == endpoint.host && port == endpoint.port;
}

core::Result<HttpReply> http_post_json(const HttpEndpoint& endpoint, const std::string& url,
                                       std::string body,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       std::optional<std::size_t> max_answer, ReplyText text) {
  common::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json"});
  r.timeout = timeout;
  r.max_answer_bytes = max_answer;
  return exchange(endpoint, std::move(r), text);
}

core::Result<HttpReply> http_post_streamed(const HttpEndpoint& endpoint, const std::string& url,
                                           std::string body,
                                           std::optional<std::chrono::milliseconds> timeout,
                                           std::optional<std::size_t> max_answer,
                                           const ArrivingReader& read) {
  common::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json"});
  r.timeout = timeout;
  r.max_answer_bytes = max_answer;
  return exchange(endpoint, std::move(r), ReplyText::raw_on_success, &read);
}

core::Result<HttpReply> http_get_json(const HttpEndpoint& endpoint, const std::string& url,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      std::optional<std::size_t> max_answer) {
  common::HttpRequest r;
  r.method = "GET";
  r.url = url;
  r.timeout = timeout;
  r.max_answer_bytes = max_answer;
  return exchange(endpoint, std::move(r));
}

}  // namespace zv::engines::sqlite_http
