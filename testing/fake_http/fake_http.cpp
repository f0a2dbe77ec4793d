#include "testing/fake_http/fake_http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zv::testing::fake_http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The client closed its side: a FIN (or a reset) has come. Bytes the client
// sends meanwhile (a pipelined request) are no hang-up.
bool client_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

int listen_on(bool ipv6, std::uint16_t port, std::uint16_t& bound) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t got = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
  bound = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

void split_target(Request& r) {
  const std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q == std::string::npos) return;
  std::string_view rest = std::string_view(r.target).substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      r.query.emplace_back(std::string(pair), std::string());
    else
      r.query.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namespace {

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return iequals(h.name, name); });
}

// Whether Accept-Encoding names gzip (or "*") without ";q=0".
bool accepts_gzip(const Request& req) {
  const auto accept = req.header("Accept-Encoding");
  if (!accept) return false;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const std::size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (!iequals(coding, "gzip") && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string params(item.substr(semi + 1));
    std::erase(params, ' ');
    if (params != "q=0" && params != "q=0.0" && params != "q=0.00" && params != "q=0.000")
      return true;
  }
  return false;
}

}  // namespace

struct Server::Impl {
  Options options;
  std::unique_ptr<asio::ssl::context> tls;
  int listen4 = -1;
  int listen6 = -1;
  std::uint16_t port4 = 0;
  std::uint16_t port6 = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::set<std::string> released;
  std::vector<Request> transcript;
  std::set<int> live_fds;
  std::list<std::thread> connections;
  std::size_t accepted = 0;
  std::size_t in_flight = 0;
  std::size_t answered = 0;
  std::size_t holding = 0;
  // The sockets of the held answers that end when their client hangs up.
  std::multiset<int> held_until_hang_up;

  void accept_loop() {
    while (!stopping.load()) {
      pollfd fds[2] = {{listen4, POLLIN, 0}, {listen6, POLLIN, 0}};
      const int n = ::poll(fds, listen6 >= 0 ? 2 : 1, 100);
      if (n <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
        const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Answers go out in several writes (head, then body): without this the
        // last small segment waits on the client's delayed acknowledgement.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu);
        if (stopping.load()) {
          ::close(fd);
          continue;
        }
        const std::size_t id = ++accepted;
        live_fds.insert(fd);
        const bool v6 = i == 1;
        connections.emplace_back([this, fd, v6, id] { serve(fd, v6, id); });
      }
    }
  }

  void serve(int fd, bool v6, std::size_t id) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      forget(fd, true);
      return;
    }
    if (tls) {
      asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        serve_stream(stream, sni ? sni : "", v6, id);
        stream.shutdown(ec);
      }
    } else {
      serve_stream(socket, "", v6, id);
    }
    forget(fd, false);
    socket.close(ec);
  }

  void forget(int fd, bool close_it) {
    {
      std::lock_guard lock(mu);
      live_fds.erase(fd);
    }
    if (close_it) ::close(fd);
  }

  template <class Stream>
  void serve_stream(Stream& stream, const std::string& server_name, bool v6, std::size_t id) {
    beast::flat_buffer buffer;
    while (!stopping.load()) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ULL << 30);
      parser.header_limit(static_cast<std::uint32_t>(options.head_limit));
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::header_limit && options.head_refusal_status) {
        const int status = *options.head_refusal_status;
        const std::string refusal = "HTTP/1.1 " + std::to_string(status) + " " +
                                    reason_phrase(status) +
                                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::system::error_code ignored;
        asio::write(stream, asio::buffer(refusal), ignored);
        return;
      }
      if (ec) return;
      const auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& field : msg)
        req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      req.body = msg.body();
      req.server_name = server_name;
      req.ipv6 = v6;
      req.connection = id;
      const int fd = beast::get_lowest_layer(stream).native_handle();
      req.hung_up = [fd] { return client_hung_up(fd); };
      split_target(req);
      const bool client_closes = !msg.keep_alive();

      Handler handler;
      {
        std::lock_guard lock(mu);
        transcript.push_back(req);
        ++in_flight;
        auto it = routes.find({req.method, req.path});
        if (it == routes.end()) it = routes.find({"*", req.path});
        if (it == routes.end()) it = routes.find({"*", "*"});
        if (it != routes.end()) handler = it->second;
        if (!handler) handler = fallback;
      }
      Reply reply = handler ? handler(req)
                            : Reply::json(404, "{\"error\":\"no route for " + req.method + " " +
                                                   req.path + "\"}");
      if (options.gzip_answers && accepts_gzip(req) && !reply.stream && !reply.body.empty() &&
          !has_header(reply.headers, "Content-Encoding"))
        reply.gzip = true;
      const bool keep = answer(stream, reply, client_closes);
      {
        std::lock_guard lock(mu);
        --in_flight;
        ++answered;
      }
      if (!keep) return;
    }
  }

  template <class Stream>
  bool answer(Stream& stream, Reply& reply, bool client_closes) {
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, reply.delay, [this] { return stopping.load(); });
    }
    if (!reply.hold.empty()) {
      const int fd = beast::get_lowest_layer(stream).native_handle();
      std::unique_lock lock(mu);
      const auto over = [&] { return stopping.load() || released.count(reply.hold) > 0; };
      ++holding;
      bool left = false;
      if (!reply.hold_until_hang_up) {
        cv.wait(lock, over);
      } else {
        held_until_hang_up.insert(fd);
        // A hang-up wakes nothing: it is looked for between waits.
        while (!left && !cv.wait_for(lock, std::chrono::milliseconds(50), over))
          left = client_hung_up(fd);
        held_until_hang_up.erase(held_until_hang_up.find(fd));
      }
      --holding;
      if (left) return false;
    }
    if (stopping.load()) return false;
    const bool close_after = reply.close || client_closes || reply.cut_after.has_value();
    std::string body = reply.gzip ? gzip(reply.body) : reply.body;
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const Header& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    const bool chunked = reply.chunked || static_cast<bool>(reply.stream);
    if (chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";

    boost::system::error_code ec;
    if (!reply.paced_headers.empty()) {
      const std::size_t status_end = head.find("\r\n") + 2;
      asio::write(stream, asio::buffer(head.data(), status_end), ec);
      for (const Header& h : reply.paced_headers) {
        if (ec) break;
        {
          std::unique_lock lock(mu);
          if (cv.wait_for(lock, reply.header_pace, [this] { return stopping.load(); }))
            return false;
        }
        const std::string line = h.name + ": " + h.value + "\r\n";
        asio::write(stream, asio::buffer(line), ec);
      }
      if (ec) return false;
      head.erase(0, status_end);
    }
    if (reply.stream) {
      asio::write(stream, asio::buffer(head), ec);
      std::string piece;
      while (!ec && !stopping.load()) {
        piece.clear();
        const bool more = reply.stream(piece);
        if (!piece.empty()) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          std::array<asio::const_buffer, 3> parts{asio::buffer(size, std::strlen(size)),
                                                  asio::buffer(piece), asio::buffer("\r\n", 2)};
          asio::write(stream, parts, ec);
        }
        if (!more) break;
      }
      if (reply.break_off && reply.break_off->load()) return false;
      if (!ec) asio::write(stream, asio::buffer("0\r\n\r\n", 5), ec);
      return !ec && !close_after;
    }

    std::string bytes = head;
    if (chunked) {
      const std::size_t step =
          reply.chunk_bytes == 0 ? std::max<std::size_t>(body.size(), 1) : reply.chunk_bytes;
      for (std::size_t at = 0; at < body.size(); at += step) {
        const std::size_t n = std::min(step, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        bytes += size;
        bytes.append(body, at, n);
        bytes += "\r\n";
      }
      bytes += "0\r\n\r\n";
    } else {
      bytes += body;
    }
    if (reply.cut_after && *reply.cut_after < bytes.size()) bytes.resize(*reply.cut_after);
    asio::write(stream, asio::buffer(bytes), ec);
    return !ec && !close_after;
  }
};

std::unique_ptr<Server> Server::start(Options options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  if (!options.cert_file.empty()) {
    impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    impl->tls->use_certificate_chain_file(options.cert_file, ec);
    if (!ec) impl->tls->use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
    if (!ec && !options.client_ca_file.empty()) {
      impl->tls->load_verify_file(options.client_ca_file, ec);
      impl->tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert,
                                 ec);
    }
    if (ec) {
      if (error) *error = "TLS files: " + ec.message();
      return nullptr;
    }
  }
  impl->listen4 = listen_on(false, options.port, impl->port4);
  if (impl->listen4 < 0) {
    if (error) *error = std::string("listen: ") + std::strerror(errno);
    return nullptr;
  }
  if (options.ipv6) {
    impl->listen6 = listen_on(true, impl->port4, impl->port6);
    if (impl->listen6 < 0) impl->listen6 = listen_on(true, 0, impl->port6);
    if (impl->listen6 < 0) impl->port6 = 0;
  }
  impl->options = std::move(options);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  impl_->stopping.store(true);
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->connections);
  }
  for (std::thread& t : threads) t.join();
  if (impl_->listen4 >= 0) ::close(impl_->listen4);
  if (impl_->listen6 >= 0) ::close(impl_->listen6);
}

std::uint16_t Server::port() const { return impl_->port4; }
std::uint16_t Server::ipv6_port() const { return impl_->port6; }

std::string Server::base_url() const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port4);
}

void Server::fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

void Server::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::release(const std::string& name) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released.insert(name);
  }
  impl_->cv.notify_all();
}

std::vector<Request> Server::transcript() const {
  std::lock_guard lock(impl_->mu);
  return impl_->transcript;
}

std::size_t Server::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t Server::requests_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->in_flight;
}

std::size_t Server::answers_held() const {
  std::lock_guard lock(impl_->mu);
  // The server drops a request whose client has gone as the client goes; the
  // holding thread sees the hang-up only at its next look.
  std::size_t gone = 0;
  for (const int fd : impl_->held_until_hang_up) gone += client_hung_up(fd) ? 1 : 0;
  return impl_->holding - gone;
}

std::size_t Server::requests_answered() const {
  std::lock_guard lock(impl_->mu);
  return impl_->answered;
}

}  // namespace zv::testing::fake_http
