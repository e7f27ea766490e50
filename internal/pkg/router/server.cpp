/*
 * Runs an HTTP/1.x server, plain or TLS, on one epoll thread with a pool of handler threads. New,
 * Bind and Serve are called in that order, and Serve stays in Loop::Run until Stop or an epoll
 * failure. The loop thread alone touches connections: it reads and parses a request and queues it;
 * a worker calls Routes::Dispatch and serializes the answer. Only jobs_, done_ and stopping_ are
 * shared between them, under mu_. A finished answer wakes the loop through wake_fd_ and finds its
 * connection by id, since that may have closed meanwhile.
 */
#include "internal/pkg/router/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/pkg/router/router.h"

namespace router {

namespace {

using Clock = std::chrono::steady_clock;

// ASCII only and independent of the locale; bytes from 0x80 up come back unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 400 ? "OK" : (status < 500 ? "Bad Request" : "Internal Server Error");
  }
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The characters HTTP allows in a token. Blank and colon are not among them, which is what
  // refuses "Name : value".
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// In the result only error has a meaning; the request is left empty.
ParsedHead Refused(int status) {
  ParsedHead h;
  h.error = status;
  return h;
}

}  // namespace

// Takes the head without the blank line that ends it, with lines ending in CRLF or a bare LF. The
// first rule broken decides the status; an error of 0 means accepted.
ParsedHead ParseRequestHead(std::string_view text, const HttpLimits& limits) {
  ParsedHead h;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // When no line feed is left, end is text.size(), so start moves past the end and the loop
    // stops.
    start = end + 1;
  }
  if (lines.empty()) return Refused(400);
  // The request line is not a header, so it is subtracted. The test for no lines has to come
  // first, or the subtraction would wrap around.
  if (lines.size() - 1 > limits.maxHeaders) return Refused(431);

  // METHOD SP target SP HTTP/1.x
  std::string_view rl = lines[0];
  const size_t sp1 = rl.find(' ');
  // A missing first blank carries npos over to sp2, so one test covers both. "GET /a HTTP/1.1"
  // gives sp1 = 3 and sp2 = 6, hence a target of two characters; a third blank is refused.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) return Refused(400);
  std::string_view method = rl.substr(0, sp1);
  std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = rl.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) return Refused(400);
  if (target.empty() || (target.front() != '/' && target != "*")) return Refused(400);
  for (char c : target) {
    // Without the cast a signed char from 0x80 up would be negative and count as a control
    // character.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Refused(400);
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refused(400);
  h.req.method = method;
  h.req.target = target;
  h.req.version = version;

  std::optional<size_t> length;
  bool chunked = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const size_t colon = line.find(':');
    // No folded lines, no blanks before the colon.
    if (colon == 0 || colon == std::string_view::npos) return Refused(400);
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return Refused(400);
    std::string_view value = Trim(line.substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return Refused(400);
    }
    if (IEquals(name, "Content-Length")) {
      // Eighteen digits stay below 2^64, so stoull cannot overflow. The digit test is needed as
      // well, because stoull would accept a sign or leading blanks.
      if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), ::isdigit)) return Refused(400);
      const size_t n = std::stoull(std::string(value));
      // Repeated lengths pass when they are the same number, such as "5" and "05". Differing ones
      // leave it open where the body ends.
      if (length && *length != n) return Refused(400);
      length = n;
    } else if (IEquals(name, "Transfer-Encoding")) {
      // Only noted here, so that a malformed line further down is still answered with 400 rather
      // than 501.
      chunked = true;
    }
    h.req.headers.emplace(std::string(name), std::string(value));
  }
  // A body of unknown length cannot be told from the next request; no route
  // takes one, so it is refused rather than decoded.
  if (chunked) return Refused(501);
  if (length && *length > limits.maxBodyBytes) return Refused(413);
  h.body = length.value_or(0);

  const std::string connection = h.req.get_header_value("Connection");
  // HTTP/1.1 connections persist unless the client says close; HTTP/1.0 ones close unless it asks
  // for keep-alive.
  h.keep_alive = version == "HTTP/1.1" ? !IEquals(connection, "close") : IEquals(connection, "keep-alive");

  const size_t q = target.find('?');
  // A '+' stays a plus in the path; in the query below it means a blank.
  h.req.path = DecodeURL(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    size_t s = 0;
    // Pairs are split before decoding, so "%26" or "%3D" inside a value is data and not a
    // separator. "a=1&&b" yields a with "1" and b with an empty value; the empty pair between them
    // is skipped.
    while (s <= query.size()) {
      size_t e = query.find('&', s);
      if (e == std::string_view::npos) e = query.size();
      std::string_view pair = query.substr(s, e - s);
      if (!pair.empty()) {
        const size_t eq = pair.find('=');
        h.req.params.emplace(DecodeURL(pair.substr(0, eq), true),
                             eq == std::string_view::npos ? std::string() : DecodeURL(pair.substr(eq + 1), true));
      }
      s = e + 1;
    }
  }
  return h;
}

namespace {

std::string Serialize(const Request& req, const Response& res, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, Reason(res.status));
  for (const auto& [name, value] : res.headers) {
    // The server sets these two itself. Passing on a handler's value could contradict the length
    // or the close decision that follows.
    if (IEquals(name, "Content-Length") || IEquals(name, "Connection")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // For a file only the head is built here; WriteMore sends the content after it, and the length
  // comes from the size the handler recorded.
  const size_t length = res.file.empty() ? res.body.size() : res.file_size;
  // 1xx and 204 answers carry no length. An empty 200 says "Content-Length: 0", so that the client
  // does not wait for a body on an open connection.
  if (res.status != 204 && res.status >= 200) out += fmt::format("Content-Length: {}\r\n", length);
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // HEAD gets the length that GET would have, but no body.
  if (req.method != "HEAD" && res.file.empty() && res.status != 204) out += res.body;
  return out;
}

// A bare answer of the server itself (the request never reached the routes).
std::string Refusal(int status) {
  const std::string body = fmt::format("{{\"message\":\"{}\"}}\n", Reason(status));
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, Reason(status), body.size(), body);
}

// Tries each file before OpenSSL does, so that the error can name the path and the system's
// reason.
base::Error Readable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Errorf("open {}: {}", path, std::strerror(errno != 0 ? errno : ENOENT));
  return {};
}

}  // namespace

// Names that differ only in ASCII case compare as equivalent, since neither is less than the
// other.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

// A missing header and one with an empty value look alike to the caller.
std::string Request::get_header_value(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Response::get_header_value(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Replaces each field of that name. To add a second one, emplace into headers directly.
void Response::set_header(const std::string& name, const std::string& value) {
  headers.erase(name);
  headers.emplace(name, value);
}

// Body and file exclude each other: each setter clears the other, because Serialize and the worker
// decide by whether file is empty.
void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  file.clear();
  set_header("Content-Type", content_type);
}

void Response::set_file(std::string path, size_t size, const std::string& content_type) {
  body.clear();
  file = std::move(path);
  file_size = size;
  set_header("Content-Type", content_type);
}

// Returns nothing for a broken escape and leaves '+' alone. In "%41" the last digit is at index 2
// of 3, so it decodes to 4 * 16 + 1 = 65, 'A'; "%4" is too short and fails. The result can hold
// any byte, including NUL and '/'.
std::optional<std::string> DecodeURLStrict(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = Hex(in[i + 1]);
    const int lo = Hex(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Copies a broken escape as it stands: "100%" and "%zz" come back unchanged. The text is decoded
// once, so "%2541" becomes "%41" and not "A".
std::string DecodeURL(std::string_view in, bool plus_as_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      const int hi = Hex(in[i + 1]);
      const int lo = Hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  // An IPv6 address has colons of its own, so brackets set the port apart: "::1" and 80 give
  // "[::1]:80".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---------------------------------------------------------------------------
// Routes.

void Routes::Get(const std::string& pattern, Handler handler) {
  Route r;
  r.handler = std::move(handler);
  // Patterns are not regular expressions; only these two endings are special. "/x/.*" matches
  // "/x/" and what lies below it, while "/x/.+" needs at least one more character.
  if (pattern.ends_with(".*") || pattern.ends_with(".+")) {
    r.path = pattern.substr(0, pattern.size() - 2);
    r.prefix = true;
    r.non_empty_rest = pattern.back() == '+';
  } else {
    r.path = pattern;
  }
  get_.push_back(std::move(r));
}

bool Routes::Route::Matches(const std::string& p) const {
  if (!prefix) return p == path;
  return p.starts_with(path) && (!non_empty_rest || p.size() > path.size());
}

Response Routes::Dispatch(const Request& req) const {
  // A status of -1 means that nobody has chosen one. A handler that sets none gets 200, a request
  // without a route 404.
  Response res;
  bool handled = pre_routing_ && pre_routing_(req, res) == HandlerResponse::Handled;
  if (!handled) {
    bool routed = false;
    if (req.method == "GET" || req.method == "HEAD") {
      for (const auto& route : get_) {
        if (!route.Matches(req.path)) continue;
        routed = true;
        try {
          route.handler(req, res);
        } catch (...) {
          // With no exception handler installed the exception goes on to Worker, which answers a
          // bare 500.
          if (!exception_) throw;
          exception_(req, res, std::current_exception());
          if (res.status == -1) res.status = 500;
        }
        break;
      }
    }
    if (res.status == -1) res.status = routed ? 200 : 404;
  }
  // Only an answer made by the pre-routing handler can still be without a status here.
  if (res.status == -1) res.status = 200;
  if (res.status >= 400 && error_) (void)error_(req, res);
  return res;
}

// ---------------------------------------------------------------------------
// The connection loop.

class HttpServer::Loop {
 public:
  Loop(HttpServer& server) : s_(server), limits_(server.limits_) {}

  base::Error Run();

 private:
  // kDraining: answered and closing; what the client still sends is read and
  // dropped for a moment, so that unread input does not reset the connection
  // before the client has read the answer.
  enum class State { kHead, kBody, kHandling, kWriting, kDraining };

  // One client connection, used by the loop thread alone and therefore without a lock. A request
  // takes it from kHead through kBody and kHandling to kWriting, then back to kHead, or to
  // kDraining when the connection is to end.
  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    State state = State::kHead;
    std::string in;
    size_t head_len = 0;  // bytes of the head in `in`, once complete
    ParsedHead head;
    std::string out;
    size_t out_off = 0;
    int file_fd = -1;
    size_t file_left = 0;
    size_t drained = 0;
    bool close_after = false;
    bool ssl_wants_write = false;  // the TLS layer waits for the socket to take bytes
    bool ssl_wants_read = false;
    Clock::time_point started{};   // first byte of the request, or the connection
    // Enforced by Sweep. It covers head and body together, then the wait for write progress, the
    // draining, or the idle time between requests.
    Clock::time_point deadline{};
    // What epoll was last asked for, so that Watch can skip a needless system call.
    uint32_t events = 0;
  };

  // A worker's finished answer. It owns file_fd, which is -1 without a file, until StartWrite
  // passes it to a connection or DrainDone closes it.
  struct Done {
    uint64_t id;
    std::string out;
    int file_fd;
    size_t file_size;
    bool close;
  };

  void Accept();
  void OnEvent(Conn& c, uint32_t events);
  void ReadMore(Conn& c);
  void Process(Conn& c);
  void StartWrite(Conn& c, std::string out, int file_fd, size_t file_size, bool close);
  void WriteMore(Conn& c);
  void Refuse(Conn& c, int status);
  void Close(Conn& c);
  void Linger(Conn& c);
  void Drain(Conn& c);
  void Watch(Conn& c);
  void Sweep();
  void DrainDone();
  void Worker();
  bool Enqueue(uint64_t id, Request req, bool keep_alive);
  // Bytes read (>0), 0 at the end of the stream, -1 when it would block, -2 on an error.
  ssize_t RecvSome(Conn& c, char* buf, size_t n);
  ssize_t SendSome(Conn& c, const char* buf, size_t n);

  HttpServer& s_;
  const HttpLimits& limits_;
  int epfd_ = -1;
  int spare_fd_ = -1;  // given up to accept (and drop) a connection when out of descriptors
  // Ids are not reused, unlike descriptors, so a late answer cannot reach a newer connection that
  // got the same descriptor. Counting starts at 1 because 0 marks the listener in the epoll data.
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  Clock::time_point last_sweep_{};

  std::mutex mu_;  // guards jobs_, done_ and stopping_
  std::condition_variable cv_;
  struct Job {
    uint64_t id;
    Request req;
    bool keep_alive;
  };
  std::deque<Job> jobs_;
  std::vector<Done> done_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

base::Error HttpServer::Loop::Run() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return base::Errorf("serve tcp {}: epoll: {}", s_.address_, std::strerror(errno));
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the listener
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, s_.listen_fd_, &ev);
  ev.data.u64 = UINT64_MAX;  // the wake-up
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, s_.wake_fd_, &ev);
  // At least one worker runs even when the limit is 0; otherwise queued requests would never be
  // answered.
  for (size_t i = 0; i < std::max<size_t>(1, limits_.handlerThreads); ++i) workers_.emplace_back([this] { Worker(); });

  std::vector<epoll_event> events(256);
  for (;;) {
    // The timeout of 100 ms lets Sweep run without any traffic. An interrupted wait gives n = -1,
    // which skips the event loop below and goes on as usual.
    const int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), 100);
    if (n < 0 && errno != EINTR) break;
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      // Events carry an id and not a pointer, because an earlier event of the same batch may have
      // closed the connection, for instance when Accept made room.
      const uint64_t id = events[i].data.u64;
      if (id == 0) {
        Accept();
      } else if (id == UINT64_MAX) {
        // Reading resets the eventfd. Several wake-ups may arrive as one, which loses nothing,
        // since DrainDone takes all finished answers at once.
        uint64_t count;
        (void)!::read(s_.wake_fd_, &count, sizeof count);
        stop = s_.stop_requested_.load();
      } else if (auto it = conns_.find(id); it != conns_.end()) {
        OnEvent(*it->second, events[i].events);
      }
    }
    if (stop) break;
    DrainDone();
    Sweep();
  }

  {
    // Jobs that have not begun are dropped; handlers already running are waited for by the joins.
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // After the joins nobody adds to done_. This last pass passes on or closes the files the workers
  // opened, and closing the connections releases the rest.
  DrainDone();
  while (!conns_.empty()) Close(*conns_.begin()->second);
  ::close(epfd_);
  if (spare_fd_ >= 0) ::close(spare_fd_);
  return base::Errorf("http: Server closed");
}

void HttpServer::Loop::Accept() {
  for (;;) {
    const int fd = ::accept4(s_.listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
        // Out of descriptors: take the connection and drop it, so that it
        // does not stay pending and wake the loop forever.
        ::close(spare_fd_);
        const int dropped = ::accept4(s_.listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) ::close(dropped);
        spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      return;  // EAGAIN, or an error of that one connection
    }
    if (conns_.size() >= limits_.maxConnections) {
      // Full: the connection that has waited longest for its head makes room.
      Conn* oldest = nullptr;
      // Idle kept-alive connections are candidates too, with started set when their last answer
      // ended. If all connections are being handled, written or drained, the new one is closed
      // instead.
      for (auto& [id, c] : conns_) {
        if (c->state != State::kHead && c->state != State::kBody) continue;
        if (oldest == nullptr || c->started < oldest->started) oldest = c.get();
      }
      if (oldest == nullptr) {
        ::close(fd);
        continue;
      }
      Close(*oldest);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = fd;
    c->started = Clock::now();
    c->deadline = c->started + limits_.headTimeout;
    if (s_.ssl_ctx_ != nullptr) {
      c->ssl = SSL_new(static_cast<SSL_CTX*>(s_.ssl_ctx_));
      if (c->ssl == nullptr) {
        ::close(fd);
        continue;
      }
      SSL_set_fd(c->ssl, fd);
      // There is no separate handshake step: in accept state the first SSL_read performs it, so
      // its time counts against headTimeout.
      SSL_set_accept_state(c->ssl);
      // Partial writes report progress as soon as some data is out. The second mode allows a retry
      // from another buffer address, which SSL_write otherwise treats as an error.
      SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    c->events = EPOLLIN;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    conns_.emplace(c->id, std::move(c));
  }
}

ssize_t HttpServer::Loop::RecvSome(Conn& c, char* buf, size_t n) {
  if (c.ssl == nullptr) {
    const ssize_t r = ::recv(c.fd, buf, n, 0);
    if (r >= 0) return r;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : -2;
  }
  // SSL_get_error also looks at this thread's error queue, where a leftover entry could turn a
  // plain "try again" into a failure.
  ERR_clear_error();
  const int r = SSL_read(c.ssl, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
  c.ssl_wants_write = false;
  if (r > 0) return r;
  switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_READ: return -1;
    // TLS may have to send before it can read on, as in a handshake. The flag makes Watch wait for
    // EPOLLOUT instead of EPOLLIN.
    case SSL_ERROR_WANT_WRITE: c.ssl_wants_write = true; return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default: return -2;
  }
}

ssize_t HttpServer::Loop::SendSome(Conn& c, const char* buf, size_t n) {
  if (c.ssl == nullptr) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which ends the process by default.
    const ssize_t r = ::send(c.fd, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return r;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : -2;
  }
  ERR_clear_error();
  const int r = SSL_write(c.ssl, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
  c.ssl_wants_read = false;
  if (r > 0) return r;
  switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_WRITE: return -1;
    case SSL_ERROR_WANT_READ: c.ssl_wants_read = true; return -1;
    default: return -2;
  }
}

void HttpServer::Loop::Watch(Conn& c) {
  uint32_t want = 0;
  switch (c.state) {
    case State::kHead:
    case State::kBody: want = c.ssl_wants_write ? EPOLLOUT : EPOLLIN; break;
    // Epoll is level-triggered here: with EPOLLIN left on, bytes of a next request would wake the
    // loop again and again while the handler runs. Hang-ups and errors are reported anyway.
    case State::kHandling: want = 0; break;
    case State::kWriting: want = c.ssl_wants_read ? EPOLLIN : EPOLLOUT; break;
    case State::kDraining: want = EPOLLIN; break;
  }
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = want;
}

void HttpServer::Loop::OnEvent(Conn& c, uint32_t events) {
  if (c.state == State::kWriting) {
    WriteMore(c);
    return;
  }
  if (c.state == State::kHandling) {
    // Reported even when nothing is asked for: the client is gone, and its
    // answer, when it comes, finds no connection.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) Close(c);
    return;
  }
  if (c.state == State::kDraining) return Drain(c);
  // EPOLLOUT leads to a read as well, since in these states it is requested only when TLS had to
  // write in order to go on reading.
  if ((events & (EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) ReadMore(c);
}

void HttpServer::Loop::ReadMore(Conn& c) {
  // Never more than one head and the largest body: what lies beyond waits in
  // the socket until this request is answered.
  const size_t cap = limits_.maxHeadBytes + 4 + limits_.maxBodyBytes;
  char buf[16 * 1024];
  // Reads until the socket would block rather than once per event, because bytes already decrypted
  // inside the SSL object raise no epoll event.
  for (;;) {
    // At the cap Process can always decide: either the head has not ended within its limit and is
    // refused, or the head and any body it was allowed to announce are complete.
    if (c.in.size() >= cap) break;
    const ssize_t r = RecvSome(c, buf, std::min(sizeof buf, cap - c.in.size()));
    if (r == -1) break;
    if (r <= 0) {
      Close(c);
      return;
    }
    if (c.in.empty() && c.state == State::kHead && c.head_len == 0) {
      // A kept-alive connection starts its next request: its own deadline.
      c.started = Clock::now();
      c.deadline = c.started + limits_.headTimeout;
    }
    c.in.append(buf, static_cast<size_t>(r));
    if (c.state == State::kHead && c.in.size() > limits_.maxHeadBytes + 4 &&
        c.in.find("\r\n\r\n") == std::string::npos && c.in.find("\n\n") == std::string::npos) {
      break;  // over the head limit already: no use reading on
    }
  }
  Process(c);
}

void HttpServer::Loop::Process(Conn& c) {
  if (c.state == State::kHead) {
    size_t end = c.in.find("\r\n\r\n");
    size_t sep = 4;
    const size_t lf = c.in.find("\n\n");
    // Whichever blank line comes first ends the head. If "\r\n\r\n" stands at 40 and the body has
    // "\n\n" at 60, the end stays 40.
    if (lf != std::string::npos && (end == std::string::npos || lf < end)) end = lf, sep = 2;
    if (end == std::string::npos || end > limits_.maxHeadBytes) {
      // Refused when the end lies too far out, or when there is none yet and the buffer is already
      // over the limit. Otherwise the head may still be arriving.
      if (c.in.size() > limits_.maxHeadBytes || (end != std::string::npos)) return Refuse(c, 431);
      Watch(c);
      return;
    }
    c.head = ParseRequestHead(std::string_view(c.in).substr(0, end), limits_);
    if (c.head.error != 0) return Refuse(c, c.head.error);
    c.head_len = end + sep;
    c.state = State::kBody;
  }
  if (c.state == State::kBody) {
    if (c.in.size() < c.head_len + c.head.body) {
      Watch(c);
      return;
    }
    // The body is read in full (and bounded), so it can never be taken for
    // the next request.
    c.head.req.body = c.in.substr(c.head_len, c.head.body);
    // What remains is the start of a request sent early. It waits until WriteMore has finished
    // this answer, so answers leave in the order of their requests.
    c.in.erase(0, c.head_len + c.head.body);
    c.head_len = 0;
    c.state = State::kHandling;
    Watch(c);
    if (!Enqueue(c.id, std::move(c.head.req), c.head.keep_alive)) {
      StartWrite(c, Refusal(503), -1, 0, true);
    }
  }
}

bool HttpServer::Loop::Enqueue(uint64_t id, Request req, bool keep_alive) {
  {
    std::lock_guard lock(mu_);
    // Counts waiting jobs only, not those being handled. On false the request is gone, and the
    // caller answers 503 and closes.
    if (jobs_.size() >= limits_.handlerQueue) return false;
    jobs_.push_back(Job{id, std::move(req), keep_alive});
  }
  // Notified after the lock is released, so that the woken worker need not wait for it.
  cv_.notify_one();
  return true;
}

void HttpServer::Loop::Worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Response res;
    try {
      res = s_.routes_.Dispatch(job.req);
    } catch (...) {
      res = Response();
      res.status = 500;
    }
    Done done{job.id, {}, -1, 0, !job.keep_alive};
    // Opened on the worker, which keeps the loop thread from waiting for it. HEAD needs only the
    // recorded size.
    if (!res.file.empty() && job.req.method != "HEAD") {
      done.file_fd = ::open(res.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (done.file_fd < 0) {
        // The file went away after the handler had checked it. Dispatch is over, so this 404 has
        // no error page and an empty body.
        res = Response();
        res.status = 404;
      }
      done.file_size = res.file_size;
    }
    done.out = Serialize(job.req, res, job.keep_alive);
    {
      std::lock_guard lock(mu_);
      done_.push_back(std::move(done));
    }
    // Written after the answer is in done_, so that the loop finds it there when it wakes.
    const uint64_t one = 1;
    (void)!::write(s_.wake_fd_, &one, sizeof one);
  }
}

void HttpServer::Loop::DrainDone() {
  std::vector<Done> done;
  {
    std::lock_guard lock(mu_);
    // The swap keeps the lock short; the writes below run without holding it.
    done.swap(done_);
  }
  for (auto& d : done) {
    auto it = conns_.find(d.id);
    if (it == conns_.end()) {
      // The connection closed while its handler ran, so nobody else will close this file.
      if (d.file_fd >= 0) ::close(d.file_fd);
      continue;
    }
    StartWrite(*it->second, std::move(d.out), d.file_fd, d.file_size, d.close);
  }
}

// Takes over file_fd and tries to send at once instead of waiting for an event. The connection may
// be closed and destroyed by the time this returns.
void HttpServer::Loop::StartWrite(Conn& c, std::string out, int file_fd, size_t file_size, bool close) {
  c.state = State::kWriting;
  c.out = std::move(out);
  c.out_off = 0;
  c.file_fd = file_fd;
  c.file_left = file_fd >= 0 ? file_size : 0;
  c.close_after = close;
  c.deadline = Clock::now() + limits_.writeTimeout;
  WriteMore(c);
}

void HttpServer::Loop::WriteMore(Conn& c) {
  for (;;) {
    // out first holds the head and body, then is refilled from the file in pieces of up to 64 KiB:
    // with full reads, 150 KiB go out as 64, 64 and 22.
    if (c.out_off == c.out.size()) {
      c.out.clear();
      c.out_off = 0;
      if (c.file_left > 0) {
        c.out.resize(std::min<size_t>(c.file_left, 64 * 1024));
        const ssize_t r = ::read(c.file_fd, c.out.data(), c.out.size());
        // A file that shrinks underneath ends the connection rather than
        // sending short content.
        if (r <= 0) return Close(c);
        c.out.resize(static_cast<size_t>(r));
        c.file_left -= static_cast<size_t>(r);
      } else {
        break;
      }
    }
    const ssize_t w = SendSome(c, c.out.data() + c.out_off, c.out.size() - c.out_off);
    if (w == -1) {
      Watch(c);
      return;
    }
    if (w < 0) return Close(c);
    c.out_off += static_cast<size_t>(w);
    // Each piece the socket takes restarts the clock, so writeTimeout limits a stall and not the
    // length of a download.
    c.deadline = Clock::now() + limits_.writeTimeout;
  }
  if (c.file_fd >= 0) ::close(c.file_fd);
  c.file_fd = -1;
  if (c.close_after) return Linger(c);
  c.state = State::kHead;
  c.started = Clock::now();
  // Bytes already waiting belong to a request under way and get the head's deadline; an empty
  // buffer means an idle connection.
  c.deadline = c.started + (c.in.empty() ? limits_.idleTimeout : limits_.headTimeout);
  if (!c.in.empty()) {
    Process(c);  // a request sent before this answer went out
  } else {
    Watch(c);
  }
}

// The connection ends after a refusal, since it is not known where a next request would begin in
// the input.
void HttpServer::Loop::Refuse(Conn& c, int status) {
  StartWrite(c, Refusal(status), -1, 0, true);
}

void HttpServer::Loop::Linger(Conn& c) {
  // Sends the TLS closing message without waiting for the client's. It has to come before the
  // socket's write side is shut, after which nothing more can be sent.
  if (c.ssl != nullptr) (void)SSL_shutdown(c.ssl);
  ::shutdown(c.fd, SHUT_WR);
  c.state = State::kDraining;
  c.in.clear();
  c.in.shrink_to_fit();
  // Draining ends after a second, when Sweep closes the connection, or earlier at Drain's limit of
  // 1 MiB.
  c.deadline = Clock::now() + std::chrono::seconds(1);
  Watch(c);
  Drain(c);
}

void HttpServer::Loop::Drain(Conn& c) {
  char buf[16 * 1024];
  for (;;) {
    // Reads the socket directly even under TLS: the bytes are thrown away, so there is no point in
    // decrypting them.
    const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    c.drained += r > 0 ? static_cast<size_t>(r) : 0;
    if (r <= 0 || c.drained > 1024 * 1024) return Close(c);
  }
}

// Destroys the Conn, so c must not be used afterwards, nor after calls that can end here, such as
// Process, StartWrite, WriteMore, Linger and Drain. SSL_free leaves the descriptor open, because
// SSL_set_fd does not hand over ownership.
void HttpServer::Loop::Close(Conn& c) {
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
  if (c.ssl != nullptr) SSL_free(c.ssl);
  ::close(c.fd);
  if (c.file_fd >= 0) ::close(c.file_fd);
  conns_.erase(c.id);
}

void HttpServer::Loop::Sweep() {
  const auto now = Clock::now();
  if (now - last_sweep_ < std::chrono::milliseconds(50)) return;
  last_sweep_ = now;
  // Collected first, because Refuse and Close can erase from conns_, which would break the
  // iteration. Each erases only its own connection, so the other pointers stay valid.
  std::vector<Conn*> late;
  for (auto& [id, c] : conns_) {
    // A running handler has no deadline here.
    if (c->state != State::kHandling && now >= c->deadline) late.push_back(c.get());
  }
  for (Conn* c : late) {
    // A request under way is told why it ends; idle connections just close.
    if ((c->state == State::kHead && !c->in.empty()) || c->state == State::kBody) {
      Refuse(*c, 408);
    } else {
      Close(*c);
    }
  }
}

// ---------------------------------------------------------------------------
// HttpServer.

HttpServer::HttpServer(HttpLimits limits, void* ssl_ctx) : limits_(limits), ssl_ctx_(ssl_ctx) {
  // Created with the server, so that Stop can leave its wake-up before Serve runs. A failure shows
  // only in Serve.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HttpServer::~HttpServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::New(const TLSFiles* tls, HttpLimits limits) {
  if (tls == nullptr) return std::unique_ptr<HttpServer>(new HttpServer(limits, nullptr));
  if (auto err = Readable(tls->certFile)) return err;
  if (auto err = Readable(tls->keyFile)) return err;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Each step runs only if those before it succeeded. The last one checks that the key belongs to
  // the certificate.
  const bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_use_certificate_chain_file(ctx, tls->certFile.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
  // Leaves no entries in the error queue for later TLS calls on this thread to misread.
  ERR_clear_error();
  if (!ok) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return base::Errorf("tls: failed to load the certificate {} with the key {}", tls->certFile, tls->keyFile);
  }
  return std::unique_ptr<HttpServer>(new HttpServer(limits, ctx));
}

base::Result<int> HttpServer::Bind(const std::string& host, int port) {
  address_ = JoinHostPort(host, port);
  if (port < 0 || port > 65535) return base::Errorf("listen tcp {}: invalid port", address_);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // Every interface: the IPv6 wildcard, which also takes IPv4, else IPv4's.
  std::vector<std::string> hosts = host.empty() ? std::vector<std::string>{"::", "0.0.0.0"}
                                                : std::vector<std::string>{host};
  std::string cause = "cannot bind";
  for (const auto& h : hosts) {
    if (int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &found); rc != 0) {
      cause = fmt::format("lookup {}: {}", h, ::gai_strerror(rc));
      continue;
    }
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        cause = std::strerror(errno);
        continue;
      }
      // Only SO_REUSEADDR, so that a restart can bind while old connections
      // linger; SO_REUSEPORT would let a second process share the port.
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      // Set explicitly, because the system's default may limit the IPv6 wildcard to IPv6 alone.
      if (ai->ai_family == AF_INET6 && host.empty()) {
        int no = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      }
      // The socket listens from here on, so clients can already connect and wait before Serve
      // starts. On failure the next address is tried, and the last cause ends up in the error.
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
        cause = std::strerror(errno);
        ::close(fd);
        continue;
      }
      // For port 0 the system picks a free one; the number is read back for address_ and the
      // caller.
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      const int bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      ::freeaddrinfo(found);
      // An earlier listener is given up only once the new one listens, so a failed second Bind
      // leaves it in place.
      if (listen_fd_ >= 0) ::close(listen_fd_);
      listen_fd_ = fd;
      address_ = JoinHostPort(host, bound);
      return bound;
    }
    ::freeaddrinfo(found);
    found = nullptr;
  }
  return base::Errorf("listen tcp {}: {}", address_, cause);
}

base::Error HttpServer::Serve() {
  if (listen_fd_ < 0 || wake_fd_ < 0) return base::Errorf("serve tcp {}: listener failed", address_);
  loop_ = std::make_unique<Loop>(*this);
  return loop_->Run();
}

void HttpServer::Stop() {
  // The flag is read by the loop when the wake-up arrives; a Serve that
  // starts later sees it at once, since the eventfd keeps the count.
  stop_requested_.store(true);
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// The thread holds the router for as long as the server whose routes point to it. onEnd must be
// callable, since each way out calls it on that thread: failed creation, failed bind or the end of
// Serve. onListening may be empty. The server is local to the thread, so callers get no handle on
// which to call Stop.
void ServeInBackground(std::shared_ptr<Router> router, std::string host, int port, std::optional<TLSFiles> tls,
                       std::function<void(const base::Error&)> onEnd, OnListening onListening) {
  std::thread([router = std::move(router), host = std::move(host), port, tls = std::move(tls),
               onEnd = std::move(onEnd), onListening = std::move(onListening)] {
    auto srv = HttpServer::New(tls ? &*tls : nullptr);
    if (!srv.ok()) return onEnd(srv.error());
    router->Install((*srv)->server());
    auto bound = (*srv)->Bind(host, port);
    if (!bound.ok()) return onEnd(bound.error());
    if (onListening) onListening(host, *bound);
    onEnd((*srv)->Serve());
  }).detach();
}

}  // namespace router
