#include "app/serve.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "app/args.h"
#include "app/events.h"
#include "app/log.h"
#include "app/router.h"
#include "app/runtime.h"
#include "app/shell/assets.h"
#include "core/json/json.h"
#include "core/text.h"
#include "ssh/peer_uid.h"

namespace zv::app {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kTarget = "zorvantis_lib::serve";
constexpr std::string_view kIpcPrefix = "/__zv/ipc/";
constexpr std::string_view kEventsPath = "/__zv/events";
// Answers up to this size are sent by the command's own thread.
constexpr std::size_t kDirectAnswerBytes = 256 * 1024;
// Request bodies up to this size may be run on a transport thread.
constexpr std::size_t kRunHereBytes = 64 * 1024;
// How long the accept loop rests when the process is out of descriptors or
// memory: the connection stays queued and the listener readable, so trying
// again at once would only spin until some connection ends.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// After an answer that ends its connection, what the client still sends (a
// body that was not read) is dropped for up to this long and this much before
// the socket is closed: closing on unread bytes resets the connection, and a
// reset can take the answer with it before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;
// A client that sends its next request as soon as an answer comes (a script,
// a grid fetching pages) would wake a sleeping transport thread for each one:
// waking costs tens of microseconds, more on a virtual machine. While a
// connection's last request came within kRequestLook of the answer before it,
// its thread looks at the socket that long before it sleeps; one look that
// misses ends the looks until requests come that quickly again. Only the
// owner's connections are looked after.
constexpr auto kRequestLook = std::chrono::microseconds(60);

class Connection;

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Context {
  std::string token;
  std::string host_header;  // "127.0.0.1:PORT"
  std::string origin;       // "http://127.0.0.1:PORT"
  Router* router = nullptr;
  EventHub* events = nullptr;
  std::function<void()> on_subscribed;
  std::function<void(std::size_t)> before_parse;
  // Set while a transport thread runs a command itself. One at a time, and
  // there are two transport threads, so one is always free to read the next
  // request (a cancel among them) while a command waits on its engine.
  mutable std::atomic<bool> running_here{false};
  std::chrono::nanoseconds header_timeout{};
  std::chrono::nanoseconds read_timeout{};
  std::chrono::nanoseconds write_timeout{};
  // Every open connection, HTTP and events, for the sweep that closes those
  // past their deadline and for the cap on how many there are. A timer per
  // request would cost a system call on every request and wake the other
  // transport thread for the old timer's cancel.
  mutable std::mutex connections_mu;
  mutable std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections;
};

// An open connection under the sweeper: one deadline, read by the sweep
// without the connection's strand and acted on on it.
class Connection {
 public:
  Connection(const Context& ctx, net::any_io_executor executor) : ctx_(ctx), executor_(std::move(executor)) {}
  virtual ~Connection() {
    std::lock_guard lock(ctx_.connections_mu);
    ctx_.connections.erase(this);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static void track(const Context& ctx, const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(ctx.connections_mu);
    ctx.connections.emplace(connection.get(), connection);
  }

  /// Past its deadline now; read without the strand, so checked again on it.
  bool overdue(std::int64_t now) const {
    const std::int64_t at = deadline_.load(std::memory_order_relaxed);
    return at != 0 && at <= now;
  }

  /// Closes the connection if it is still past its deadline; on its strand.
  void expire(std::int64_t now) {
    if (!overdue(now)) return;
    deadline_.store(0, std::memory_order_relaxed);
    close_now();
  }

  const net::any_io_executor& executor() const { return executor_; }

 protected:
  // On the strand.
  void arm(std::chrono::nanoseconds limit) {
    deadline_.store(steady_now_ns() + limit.count(), std::memory_order_relaxed);
  }
  void disarm() { deadline_.store(0, std::memory_order_relaxed); }
  virtual void close_now() = 0;

  const Context& ctx_;

 private:
  net::any_io_executor executor_;
  std::atomic<std::int64_t> deadline_{0};
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response make_response(const Request& req, http::status status, std::string_view content_type,
                       std::string body) {
  Response res{status, req.version()};
  res.set(http::field::server, "zorvantis");
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, http::status status, std::string body) {
  return make_response(req, status, "application/json", std::move(body));
}

// The bytes of a response as they go on the wire.
std::string wire_bytes(Response& res) {
  std::string out;
  out.reserve(res.body().size() + 256);
  http::response_serializer<http::string_body> sr{res};
  sr.split(false);
  beast::error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// Writes what the socket takes now without waiting; the count written.
std::size_t send_without_waiting(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return sent;
}

Response text_error(const Request& req, http::status status, std::string_view text) {
  std::string body;
  core::json::write_escaped(body, text);
  return json_response(req, status, std::move(body));
}

std::string_view bearer_token(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  std::string_view v(it->value().data(), it->value().size());
  constexpr std::string_view kBearer = "Bearer ";
  if (v.substr(0, kBearer.size()) != kBearer) return {};
  return v.substr(kBearer.size());
}

bool is_json_content(const Request& req) {
  auto it = req.find(http::field::content_type);
  if (it == req.end()) return false;
  std::string_view v(it->value().data(), it->value().size());
  v = v.substr(0, v.find(';'));
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return beast::iequals(v, "application/json");
}

class WsSession : public Connection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, const Context& ctx)
      : Connection(ctx, socket.get_executor()), ws_(std::move(socket)) {}
  ~WsSession() override {
    if (listener_ != 0) ctx_.events->remove(listener_);
  }

  static void open(tcp::socket socket, const Context& ctx, Request req) {
    auto session = std::make_shared<WsSession>(std::move(socket), ctx);
    track(ctx, session);
    session->run(std::move(req));
  }

 private:
  void run(Request req) {
    // Until its token comes the socket is anyone's, and Beast's pings would
    // keep it open for good: it gets as long as a request header does.
    arm(ctx_.header_timeout);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(64 * 1024);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read_token();
    });
  }

  void close_now() override {
    beast::get_lowest_layer(ws_).close();
  }

  void read_token() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      std::string first = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!token_equals(first, self->ctx_.token)) {
        // Still under the deadline: a client that never finishes the close is closed too.
        self->ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "unauthorized"),
                              [self](beast::error_code) {});
        return;
      }
      self->disarm();
      self->subscribe();
      self->read_more();
      if (self->ctx_.on_subscribed) self->ctx_.on_subscribed();
    });
  }

  void subscribe() {
    std::weak_ptr<WsSession> weak = shared_from_this();
    auto exec = ws_.get_executor();
    listener_ = ctx_.events->add([weak, exec](std::string_view name, const std::string& payload) {
      net::post(exec, [weak, frame = event_frame(name, payload)]() mutable {
        if (auto self = weak.lock()) self->send(std::move(frame));
      });
    });
  }

  // Subscribers send nothing after the token; reading keeps pings and the
  // close handshake going and notices a client that left.
  void read_more() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        if (self->listener_ != 0) self->ctx_.events->remove(self->listener_);
        self->listener_ = 0;
        return;
      }
      self->buffer_.consume(self->buffer_.size());
      self->read_more();
    });
  }

  void send(std::string frame) {
    queue_.push_back(std::move(frame));
    if (queue_.size() == 1) write_next();
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->queue_.clear();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  int listener_ = 0;
};

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
  // The completion of a read. It continues the connection's own work, and
  // says so: a request that is already there when the read starts (the
  // client sent it as soon as the answer came) is then handled by the thread
  // that started the read, once it is free, instead of waking the other
  // transport thread for it.
  struct HeaderDone {
    std::shared_ptr<HttpSession> self;
    void operator()(beast::error_code ec, std::size_t) { self->on_header(ec); }
    friend bool asio_handler_is_continuation(HeaderDone*) { return true; }
  };
  struct BodyDone {
    std::shared_ptr<HttpSession> self;
    void operator()(beast::error_code ec, std::size_t) { self->on_body(ec); }
    friend bool asio_handler_is_continuation(BodyDone*) { return true; }
  };

 public:
  HttpSession(tcp::socket socket, const Context& ctx)
      : Connection(ctx, socket.get_executor()), stream_(std::move(socket)) {
    beast::error_code ignored;
    // Every answer goes out in one write, so nothing is gained by holding
    // its last segment back until the previous one is acknowledged.
    stream_.set_option(tcp::no_delay(true), ignored);
  }

  static void open(tcp::socket socket, const Context& ctx) {
    auto session = std::make_shared<HttpSession>(std::move(socket), ctx);
    track(ctx, session);
    session->read();
  }

 private:
  // The header comes alone: Host, Origin and the token are checked on it,
  // and only a command of the token's holder has its body read.
  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    // Only the owner's connection is kept waiting long for its next request.
    arm(authorised_ ? ctx_.read_timeout : ctx_.header_timeout, false);
    http::async_read_header(stream_, buffer_, *parser_, HeaderDone{shared_from_this()});
  }

  // Set and cleared on the connection's strand. Cleared while a command runs:
  // its thread may write the answer to the socket itself.
  void arm(std::chrono::nanoseconds limit, bool writing) {
    writing_ = writing;
    Connection::arm(limit);
  }

  void close_now() override {
    beast::error_code ignored;
    // An answer the client stopped taking is dropped, not left for the
    // system to keep sending after the socket is closed.
    if (writing_) stream_.set_option(net::socket_base::linger(true, 0), ignored);
    stream_.close(ignored);
  }

  bool read_failed(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      Request req;
      req.version(11);
      send(refusal(req, http::status::payload_too_large, "The request body is over 64 MiB."));
      return true;
    }
    if (ec) {
      beast::error_code ignored;
      stream_.shutdown(tcp::socket::shutdown_send, ignored);
      return true;
    }
    return false;
  }

  // An answer that ends the connection: what the client sends after it is not read.
  static Response refusal(const Request& req, http::status status, std::string_view text) {
    Response res = text_error(req, status, text);
    res.keep_alive(false);
    return res;
  }

  void on_header(beast::error_code ec) {
    if (answered_at_ != std::chrono::steady_clock::time_point{}) {
      back_to_back_ = std::chrono::steady_clock::now() - answered_at_ <= kRequestLook;
    }
    disarm();
    if (read_failed(ec)) return;
    const Request& req = parser_->get();
    // DNS rebinding: a page of another site that resolves its name to
    // loopback still sends its own Host.
    auto host = req.find(http::field::host);
    if (host == req.end() || std::string_view(host->value().data(), host->value().size()) != ctx_.host_header) {
      return send(refusal(req, http::status::forbidden, "This host is not served here."));
    }
    auto origin = req.find(http::field::origin);
    if (origin != req.end() && std::string_view(origin->value().data(), origin->value().size()) != ctx_.origin) {
      return send(refusal(req, http::status::forbidden, "This origin is not allowed."));
    }
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));

    if (path == kEventsPath) {
      if (!websocket::is_upgrade(req) || !parser_->is_done()) {
        return send(text_error(req, http::status::bad_request, "Events need a WebSocket."));
      }
      std::string_view header_token = bearer_token(req);
      if (!header_token.empty() && !token_equals(header_token, ctx_.token)) {
        return send(refusal(req, http::status::unauthorized, "Unauthorized."));
      }
      WsSession::open(std::move(stream_), ctx_, parser_->release());
      return;
    }

    if (path.substr(0, kIpcPrefix.size()) == kIpcPrefix) {
      if (!token_equals(bearer_token(req), ctx_.token)) {
        return send(refusal(req, http::status::unauthorized, "Unauthorized."));
      }
      authorised_ = true;
      if (req.method() != http::verb::post) {
        return send(text_error(req, http::status::method_not_allowed, "Commands are sent with POST."));
      }
      command_ = std::string(path.substr(kIpcPrefix.size()));
      if (find_command(command_) == nullptr) {
        return send(json_response(req, http::status::not_found, command_not_found(command_).json));
      }
      // The body mostly came in the header's read: parsed here and the command
      // run on this thread, where a read would complete through a post and
      // wake the other transport thread for it.
      if (!parse_buffered_body()) return;
      if (parser_->is_done()) return run_command(parser_->release());
      arm(ctx_.read_timeout, false);
      http::async_read(stream_, buffer_, *parser_, BodyDone{shared_from_this()});
      return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return send(text_error(req, http::status::method_not_allowed, "Method not allowed."));
    }
    const shell::AssetOrigin page_origin = shell::AssetOrigin::serve(ctx_.origin);
    shell::AssetResponse asset = shell::serve_app_asset(shell::embedded_asset_table(), target, page_origin);
    Response res = make_response(req, static_cast<http::status>(asset.status), asset.content_type,
                                 std::move(asset.body));
    // The window's scheme needs the CORS header; serve mode sends none.
    for (const auto& [k, v] : asset.headers) {
      if (k != "Access-Control-Allow-Origin") res.set(k, v);
    }
    return send(std::move(res));
  }

  // Feeds what the buffer holds to the parser; false when that failed and
  // the connection was answered or closed.
  bool parse_buffered_body() {
    beast::error_code ec;
    while (!parser_->is_done() && buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return true;
      if (ec) return !read_failed(ec);
      if (used == 0) return true;
    }
    return true;
  }

  void on_body(beast::error_code ec) {
    disarm();
    if (read_failed(ec)) return;
    run_command(parser_->release());
  }

  void run_command(Request req) {
    auto shared_req = std::make_shared<Request>();
    shared_req->version(req.version());
    shared_req->keep_alive(req.keep_alive());
    std::weak_ptr<HttpSession> weak = shared_from_this();
    auto exec = stream_.get_executor();
    const int fd = stream_.native_handle();
    Resolver resolve = [weak, exec, shared_req, fd](Reply reply) {
      Response res =
          json_response(*shared_req, reply.ok ? http::status::ok : http::status::bad_request,
                        std::move(reply.json));
      if (res.body().size() > kDirectAnswerBytes) {
        // A large answer goes out from the transport's thread, under its write timeout.
        net::post(exec, [weak, res = std::move(res)]() mutable {
          if (auto self = weak.lock()) self->send(std::move(res));
        });
        return;
      }
      // A small answer is written here, without waiting for the transport's
      // thread to wake: while a command runs its connection has no operation
      // under way and that thread leaves the socket alone. The transport's
      // thread then sends what the socket did not take and reads the next request.
      // A command run on the connection's own transport thread goes on to
      // that at once, instead of waking the other thread for it.
      auto self = weak.lock();
      if (!self) return;
      std::string wire = wire_bytes(res);
      const std::size_t sent = send_without_waiting(fd, wire);
      net::dispatch(exec, [self = std::move(self), wire = std::move(wire), sent,
                           keep_alive = res.keep_alive()]() mutable {
        self->finish_direct(std::move(wire), sent, keep_alive);
      });
    };
    // Keep the session alive while the command runs.
    pending_ = shared_from_this();
    // A body of up to 64 MiB takes seconds to parse, and this one thread
    // serves every connection: the parse is the command's own work, on the
    // same pool task as the command itself.
    Runtime* rt = ctx_.router->runtime();
    const std::size_t body_size = req.body().size();
    auto parse_and_route = [router = ctx_.router, before_parse = ctx_.before_parse,
                            name = std::move(command_), text = std::move(req.body()),
                            json = is_json_content(req), resolve = std::move(resolve),
                            on_pool = rt != nullptr]() mutable {
      if (before_parse) before_parse(text.size());
      ArgBody body = json ? ArgBody::from_json_text(text) : ArgBody::from_bytes(std::move(text));
      std::string().swap(text);
      Call call{name, std::move(body), resolve};
      const bool routed =
          on_pool ? router->route_here(std::move(call)) : router->route(std::move(call));
      if (!routed) resolve(command_not_found(name));
    };
    if (rt && body_size <= kRunHereBytes && !ctx_.running_here.exchange(true)) {
      // Saves the wake-up of a pool thread; the other transport thread
      // serves every connection until this command answers or defers.
      struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
      } release{ctx_.running_here};
      parse_and_route();
    } else if (rt) {
      rt->spawn(std::move(parse_and_route));
    } else {
      parse_and_route();
    }
  }

  // After an answer was written from the command's thread, on this thread.
  void finish_direct(std::string wire, std::size_t sent, bool keep_alive) {
    pending_.reset();
    if (sent >= wire.size()) return after_write(keep_alive);
    auto rest = std::make_shared<std::string>(std::move(wire));
    arm(ctx_.write_timeout, true);
    net::async_write(
        stream_, net::buffer(rest->data() + sent, rest->size() - sent),
        [self = shared_from_this(), rest, keep_alive](beast::error_code ec, std::size_t) {
          if (!ec) self->after_write(keep_alive);
        });
  }

  void after_write(bool keep_alive) {
    if (!keep_alive) return linger();
    answered_at_ = std::chrono::steady_clock::now();
    if (authorised_ && back_to_back_ && buffer_.size() == 0) look_for_request();
    read();
  }

  // Returns once the next request has begun to come, or after kRequestLook.
  void look_for_request() {
    pollfd p{stream_.native_handle(), POLLIN | POLLRDHUP, 0};
    const auto until = answered_at_ + kRequestLook;
    do {
      p.revents = 0;
      if (::poll(&p, 1, 0) != 0) return;
    } while (std::chrono::steady_clock::now() < until);
  }

  void linger() {
    beast::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(std::min<std::chrono::nanoseconds>(kLingerTime, ctx_.header_timeout), false);
    buffer_.clear();
    drain(0);
  }

  // Reads and drops until the client closes, the deadline passes or too much came.
  void drain(std::size_t dropped) {
    stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this(), dropped](
                                                           beast::error_code ec, std::size_t n) {
      if (ec || dropped + n > kLingerBytes) return self->disarm();
      self->drain(dropped + n);
    });
  }

  void send(Response res) {
    pending_.reset();
    // A body left unread makes the connection useless for the next request.
    if (parser_ && !parser_->is_done()) res.keep_alive(false);
    auto sp = std::make_shared<Response>(std::move(res));
    arm(ctx_.write_timeout, true);
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->after_write(sp->keep_alive());
    });
  }

  tcp::socket stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HttpSession> pending_;
  std::string command_;
  // A command with the token came on this connection: it is the owner's.
  bool authorised_ = false;
  bool writing_ = false;
  // When the last answer went out, and whether the request after it came at once.
  std::chrono::steady_clock::time_point answered_at_{};
  bool back_to_back_ = false;
};

// Closes the connections past their deadline, every `period`.
class Sweeper : public std::enable_shared_from_this<Sweeper> {
 public:
  Sweeper(net::io_context& ioc, const Context& ctx, std::chrono::nanoseconds period)
      : timer_(ioc), ctx_(ctx), period_(period) {}

  void start() {
    timer_.expires_after(period_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->sweep();
      self->start();
    });
  }

 private:
  void sweep() {
    const std::int64_t now = steady_now_ns();
    std::vector<std::shared_ptr<Connection>> due;
    {
      std::lock_guard lock(ctx_.connections_mu);
      for (const auto& [raw, weak] : ctx_.connections) {
        if (!raw->overdue(now)) continue;
        if (auto connection = weak.lock()) due.push_back(std::move(connection));
      }
    }
    for (auto& connection : due) {
      const net::any_io_executor exec = connection->executor();
      net::post(exec, [connection = std::move(connection), now] { connection->expire(now); });
    }
  }

  net::steady_timer timer_;
  const Context& ctx_;
  std::chrono::nanoseconds period_;
};

// Whether the other end of `socket` belongs to this process's user or to
// root (who can read the token out of the process anyway), as the kernel
// tells for that one socket; false when it cannot tell.
bool from_own_user(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint client = socket.remote_endpoint(ec);
  if (ec) return false;
  const tcp::endpoint server = socket.local_endpoint(ec);
  if (ec) return false;
  std::optional<uid_t> owner;
  if (client.protocol() == tcp::v4() && server.protocol() == tcp::v4()) {
    sockaddr_in c{}, s{};
    std::memcpy(&c, client.data(), sizeof c);
    std::memcpy(&s, server.data(), sizeof s);
    owner = ssh::socket_owner(c, s);
  } else if (client.protocol() == tcp::v6() && server.protocol() == tcp::v6()) {
    sockaddr_in6 c{}, s{};
    std::memcpy(&c, client.data(), sizeof c);
    std::memcpy(&s, server.data(), sizeof s);
    owner = ssh::socket_owner(c, s);
  }
  return owner && (*owner == ::geteuid() || *owner == 0);
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor acceptor, const Context& ctx)
      : ioc_(ioc), acceptor_(std::move(acceptor)), ctx_(ctx), backoff_(ioc) {}

  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted) return;
      if (!ec || ec == net::error::connection_aborted) {
        // The next accept is under way before this one is judged, and the
        // judgement runs on the connection's own strand: no check holds the
        // connections behind it in the queue.
        self->accept();
        if (!ec) {
          const net::any_io_executor exec = s.get_executor();
          net::post(exec, [self, s = std::move(s)]() mutable { self->admit(std::move(s)); });
        }
        return;
      }
      // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or
      // anything else the system refuses: rest, then try again.
      self->backoff_.expires_after(kAcceptBackoff);
      self->backoff_.async_wait([self](beast::error_code wait_ec) {
        if (!wait_ec) self->accept();
      });
    });
  }

 private:
  void admit(tcp::socket s) {
    beast::error_code ignored;
    bool full = false;
    {
      std::lock_guard lock(ctx_.connections_mu);
      full = ctx_.connections.size() >= kMaxConnections;
    }
    // Serve mode is one user's page: any other local user, who can reach the
    // port as well, is closed on unanswered, as is any connection past the cap.
    if (full || !from_own_user(s)) {
      s.close(ignored);
      return;
    }
    HttpSession::open(std::move(s), ctx_);
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  const Context& ctx_;
  net::steady_timer backoff_;
};

bool write_ready_file(const std::string& path, std::string_view url, std::string_view token) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  core::json::Writer w(text);
  w.begin_object().member("url", url).member("token", token).end_object();
  text.push_back('\n');
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace

core::Result<ServeAddress> parse_serve_address(std::string_view text) {
  auto refuse = [&] {
    return core::Error::invalid_input(
        fmt::format("`{}` is not a loopback address with a port, such as 127.0.0.1:0.",
                    core::message_excerpt(text)));
  };
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return refuse();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return refuse();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return refuse();
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return refuse();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return refuse();
  beast::error_code ec;
  auto addr = net::ip::make_address(std::string(host), ec);
  if (ec || !addr.is_loopback()) return refuse();
  return ServeAddress{addr.to_string(), static_cast<std::uint16_t>(port)};
}

core::Result<std::string> make_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return core::Error::internal("The system's random generator failed.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

bool token_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int run_serve(const ServeOptions& options, Router& router, EventHub& events) {
  auto token = make_token();
  if (!token) {
    std::fprintf(stderr, "error while running Zorvantis: %s\n", token.error().message.c_str());
    return 1;
  }
  // Never destroyed: commands still running at shutdown post their replies
  // to it, and the process ends without waiting for them.
  net::io_context& ioc = *new net::io_context(2);
  beast::error_code ec;
  auto address = net::ip::make_address(options.host, ec);
  if (ec || !address.is_loopback()) {
    std::fprintf(stderr, "error while running Zorvantis: only loopback addresses are served\n");
    return 2;
  }
  tcp::endpoint endpoint(address, options.port);
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "error while running Zorvantis: cannot listen on %s:%u: %s\n", options.host.c_str(),
                 options.port, ec.message().c_str());
    return 1;
  }
  std::uint16_t port = acceptor.local_endpoint().port();
  std::string authority = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                                          : fmt::format("{}:{}", address.to_string(), port);
  // Never destroyed either: a transport thread inside a command at shutdown
  // still reads it when the command ends.
  Context& ctx = *new Context;
  ctx.token = *token;
  ctx.host_header = authority;
  ctx.origin = "http://" + authority;
  ctx.router = &router;
  ctx.events = &events;
  ctx.on_subscribed = options.on_subscribed;
  ctx.before_parse = options.before_parse;
  ctx.header_timeout = std::min(options.header_timeout, options.read_timeout);
  ctx.read_timeout = options.read_timeout;
  ctx.write_timeout = options.write_timeout;

  std::make_shared<Listener>(ioc, std::move(acceptor), ctx)->accept();
  // A deadline is met to within a tenth of the shorter time-out.
  const auto period = std::clamp<std::chrono::nanoseconds>(std::min({ctx.header_timeout, ctx.read_timeout,
                                                                     ctx.write_timeout}) / 10,
                                                           std::chrono::milliseconds(10), std::chrono::seconds(1));
  std::make_shared<Sweeper>(ioc, ctx, period)->start();

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  std::promise<void> stop;
  signals.async_wait([&](beast::error_code, int) {
    ioc.stop();
    stop.set_value();
  });

  if (options.ready_file && !write_ready_file(*options.ready_file, ctx.origin, ctx.token)) {
    std::fprintf(stderr, "error while running Zorvantis: cannot create the ready file %s (it must not exist)\n",
                 options.ready_file->c_str());
    return 1;
  }
  std::fprintf(stderr, "%s/#token=%s\n", ctx.origin.c_str(), ctx.token.c_str());
  std::fflush(stderr);
  log(kTarget, LogLevel::info, "serving on {}", ctx.origin);
  // This thread only waits for the stop: a transport thread may be inside a
  // command that waits on its engine, and the program's shutdown, which ends
  // such commands, must not wait behind it. Both are left to end with the process.
  for (int i = 0; i < 2; ++i) std::thread([&ioc] { ioc.run(); }).detach();
  stop.get_future().wait();
  log(kTarget, LogLevel::info, "stopped serving");
  return 0;
}

}  // namespace zv::app
