#include "tessra/backend/files/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "tessra/backend/files/app_scheme.h"
#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/response.h"

namespace tessra::files {

namespace fs = std::filesystem;
using platform::fail;
using Clock = std::chrono::steady_clock;

struct MediaServer::Shared {
  fs::path state_dir;
  MediaServerOptions options;
  int listen_fd = -1;

  std::mutex connections_lock;  // guards everything below
  std::condition_variable connections_changed;
  std::set<int> open_fds;
  size_t threads = 0;    // serving threads started and not yet returned
  size_t accepting = 0;  // of those, the ones not serving a connection
  bool stopping = false;
};

namespace {

constexpr size_t kHeadLimit = 16384;
constexpr size_t kReadPiece = 2048;
constexpr size_t kCopyBuffer = 65536;
constexpr size_t kSendfilePiece = size_t(1) << 30;
constexpr std::chrono::seconds kIdleRetire{10};  // a serving thread with no connection for this long leaves

// Closes a descriptor at the end of its scope.
struct CloseFd {
  int fd;
  explicit CloseFd(int f) : fd(f) {}
  CloseFd(const CloseFd&) = delete;
  CloseFd& operator=(const CloseFd&) = delete;
  ~CloseFd() {
    if (fd >= 0) ::close(fd);
  }
};

// An I/O failure of one connection; quiet ones (the client went away) are not logged.
struct ConnError {
  std::string message;
  bool quiet = false;
};
using ConnResult = Result<void, ConnError>;

ConnError errno_error(int err) {
  return ConnError{std::strerror(err), err == ECONNRESET || err == EPIPE};
}

ConnResult send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(errno_error(errno));
    if (w == 0) return fail(ConnError{"write accepted no bytes"});
    p += w;
    n -= size_t(w);
  }
  return {};
}

ConnResult send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

ConnResult write_text_response(int fd, uint16_t status, const char* phrase, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + phrase +
                     "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  if (auto r = send_all(fd, head); !r) return r;
  return send_all(fd, body.data(), body.size());
}

struct HeadRead {
  std::string bytes;
  bool timed_out = false;
};

// Reads until CR LF CR LF, more than 16 KiB, end of stream or the deadline.
Result<HeadRead, ConnError> read_head(int fd, std::chrono::milliseconds timeout) {
  HeadRead head;
  head.bytes.reserve(1024);
  auto deadline = Clock::now() + timeout;
  char buf[kReadPiece];
  for (;;) {
    // The head has usually arrived with the connection: poll only when there is nothing yet.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        head.timed_out = true;
        return head;
      }
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, INT32_MAX)));
      if (pr < 0 && errno != EINTR) return fail(errno_error(errno));
      continue;  // readable, interrupted or the deadline: the next pass tells
    }
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) return head;
    head.bytes.append(buf, size_t(n));
    if (head.bytes.size() > kHeadLimit) return head;
    if (head.bytes.size() >= 4 && head.bytes.find("\r\n\r\n") != std::string::npos) return head;
  }
}

// The copy through a buffer, for files that sendfile cannot read.
ConnResult copy_body(int fd, int file, uint64_t offset, uint64_t remaining) {
  if (::lseek(file, off_t(offset), SEEK_SET) < 0) return fail(errno_error(errno));
  std::vector<char> buf(kCopyBuffer, 0);
  while (remaining > 0) {
    size_t want = size_t(std::min<uint64_t>(remaining, kCopyBuffer));
    ssize_t n = ::read(file, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) break;  // the file shrank: the client sees a short body
    if (auto r = send_all(fd, buf.data(), size_t(n)); !r) return r;
    remaining -= uint64_t(n);
  }
  return {};
}

// length bytes of the file from offset, straight from the page cache.
ConnResult send_body(int fd, int file, uint64_t offset, uint64_t length) {
  off_t at = off_t(offset);
  uint64_t remaining = length;
  while (remaining > 0) {
    size_t want = size_t(std::min<uint64_t>(remaining, kSendfilePiece));
    ssize_t n = ::sendfile(fd, file, &at, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && remaining == length)
      return copy_body(fd, file, offset, remaining);
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) break;  // the file shrank: the client sees a short body
    remaining -= uint64_t(n);
  }
  return {};
}

ConnResult serve_stored_file(int fd, const fs::path& state_dir, const std::string& hash,
                             const std::optional<std::string>& range_value) {
  if (!is_url_hash(hash)) return write_text_response(fd, 400, "Bad Request", "invalid hash");
  fs::path path = content_path(state_dir, hash);
  // Opened before the head is written, so that the head never promises a body that cannot be read.
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return write_text_response(fd, 404, "Not Found", "file not found");
  CloseFd closer{file};
  struct stat st;
  if (::fstat(file, &st) != 0) return write_text_response(fd, 404, "Not Found", "file not found");
  const uint64_t size = uint64_t(st.st_size);
  if (size == 0) return write_text_response(fd, 404, "Not Found", "empty file");

  uint64_t start = 0, end = size - 1;
  if (range_value) {
    if (auto r = parse_range_header(*range_value, size)) {
      start = r->start;
      end = r->end;
    }
  }
  const uint64_t length = end - start + 1;
  std::string type = "application/octet-stream";
  if (auto meta = read_file_meta(state_dir, hash); meta && !meta->type.empty() &&
                                                   is_printable_ascii(meta->type))
    type = meta->type;

  std::string head = range_value ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Accept-Ranges: bytes\r\nContent-Type: " + type + "\r\nContent-Length: " +
          std::to_string(length) + "\r\n";
  if (range_value)
    head += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
            std::to_string(size) + "\r\n";
  head += "Connection: close\r\n\r\n";
  // Sent on its own, not corked onto the body's first segment: corked, it made each
  // reply cost the reading side about a tenth more CPU, padded to a page or not.
  if (auto r = send_all(fd, head); !r) return r;
  return send_body(fd, file, start, length);
}

ConnResult serve_forwarded(int fd, const fs::path& state_dir, const std::string& path,
                           const std::optional<std::string>& range_value) {
  SchemeRequest req;
  req.uri = "http://127.0.0.1" + path;
  if (range_value) req.headers.emplace_back("range", *range_value);
  if (!split_uri(req.uri) || (range_value && !header_value_ok(*range_value))) req = SchemeRequest{"/", "GET", {}};

  Response resp;
  try {
    resp = handle_app_scheme(state_dir, req);
  } catch (...) {
    resp = text_response(500, "handler join failed");
  }
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + http_status_phrase(resp.status) + "\r\n";
  for (const auto& [name, value] : resp.headers) {
    if (!header_value_ok(value)) continue;
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    head += lower + ": " + value + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (auto r = send_all(fd, head); !r) return r;
  return send_all(fd, resp.body);
}

ConnResult serve_media_connection(int fd, const MediaServer::Shared& shared) {
  auto head = read_head(fd, shared.options.head_timeout);
  if (!head) return fail(head.error());
  if (head->timed_out) {
    (void)write_text_response(fd, 408, "Request Timeout", "request head timed out");
    return fail(ConnError{"request head timed out"});
  }
  std::string text = utf8_lossy(head->bytes);

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    size_t crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, crlf));
    rest.remove_prefix(crlf + 2);
  }
  std::string path = "/";
  {
    std::string_view line = lines[0];
    int word = 0;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) i++;
      size_t j = i;
      while (j < line.size() && !is_space(line[j])) j++;
      if (j > i && ++word == 2) {
        path = std::string(line.substr(i, j - i));
        break;
      }
      i = j;
    }
  }
  std::optional<std::string> range;
  for (size_t k = 1; k < lines.size(); k++) {
    std::string_view l = lines[k];
    if (l.size() < 6) continue;
    bool match = true;
    for (size_t i = 0; i < 6 && match; i++) {
      char c = l[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      match = c == "range:"[i];
    }
    if (match) range = std::string(trim(l.substr(6)));
  }

  // Segments keep empty pieces here: //file/<hash> is direct, /file//<hash> is not.
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::vector<std::string_view> segs;
  for (;;) {
    size_t slash = p.find('/');
    segs.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (segs.size() == 2 && (segs[0] == "file" || segs[0] == "video"))
    return serve_stored_file(fd, shared.state_dir, std::string(segs[1]), range);
  return serve_forwarded(fd, shared.state_dir, path, range);
}

void media_connection_task(int fd, const MediaServer::Shared& shared) {
  auto r = serve_media_connection(fd, shared);
  if (!r && !r.error().quiet) {
    std::string line = "[media] loopback conn error: " + r.error().message + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

void serve_loop(std::shared_ptr<MediaServer::Shared> shared, platform::Runtime* pool);

// Starts one more serving thread; its place is given back if the pool drops it unrun.
void add_server_thread(const std::shared_ptr<MediaServer::Shared>& shared, platform::Runtime* pool) {
  struct Place {
    std::shared_ptr<MediaServer::Shared> shared;
    bool taken = false;
    explicit Place(std::shared_ptr<MediaServer::Shared> s) : shared(std::move(s)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (taken) return;
      {
        std::lock_guard<std::mutex> hold(shared->connections_lock);
        shared->threads--;
        shared->accepting--;
      }
      shared->connections_changed.notify_all();
    }
  };
  auto place = std::make_shared<Place>(shared);
  pool->spawn([place, pool] {
    place->taken = true;
    serve_loop(place->shared, pool);
  });
}

// Waits until the listening socket may have a connection; false after kIdleRetire
// without one. Every thread has an epoll set of its own holding the socket as an
// exclusive waiter, and the kernel wakes the first idle set in the order they were
// made: a lone client is served by the same warm thread every time rather than by
// the threads in turn, and threads left over from a burst go idle and retire.
bool wait_for_connection(int epoll_fd, int listen_fd) {
  const int idle_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleRetire).count());
  if (epoll_fd >= 0) {
    epoll_event ev;
    int n = ::epoll_wait(epoll_fd, &ev, 1, idle_ms);
    if (n > 0 || (n < 0 && errno == EINTR)) return true;
    if (n == 0) return false;
  }
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, idle_ms) != 0;
}

// Each serving thread accepts its own connections and serves them where it
// accepted them: no hand-off, so a request waits for one thread wake-up, not
// two. A thread that takes the last waiting place starts another, so one is
// always waiting while fewer than max_connections are busy; beyond that,
// clients wait in the listen backlog.
void serve_loop(std::shared_ptr<MediaServer::Shared> shared, platform::Runtime* pool) {
  ::pthread_setname_np(::pthread_self(), "media");
  // sendfile has no MSG_NOSIGNAL: a client gone in the middle of a body must end that
  // connection with EPIPE, not the process. The pool's threads serve only this server.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  CloseFd epoll_fd{::epoll_create1(EPOLL_CLOEXEC)};
  if (epoll_fd.fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = shared->listen_fd;
    if (::epoll_ctl(epoll_fd.fd, EPOLL_CTL_ADD, shared->listen_fd, &ev) != 0) {
      ::close(epoll_fd.fd);
      epoll_fd.fd = -1;  // poll() instead: every idle thread wakes, one wins the accept
    }
  }
  for (;;) {
    if (!wait_for_connection(epoll_fd.fd, shared->listen_fd)) {
      std::lock_guard<std::mutex> hold(shared->connections_lock);
      // One thread always stays to take the next connection.
      if (!shared->stopping && shared->accepting > 1) {
        shared->threads--;
        shared->accepting--;
        return;
      }
      continue;
    }
    int fd = ::accept4(shared->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    int err = errno;
    bool grow = false;
    {
      std::unique_lock<std::mutex> hold(shared->connections_lock);
      if (shared->stopping) {
        if (fd >= 0) ::close(fd);
        shared->threads--;
        shared->accepting--;
        hold.unlock();
        shared->connections_changed.notify_all();
        return;
      }
      if (fd < 0) {
        // Taken by another thread, or a woken thread that found nothing.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
        std::string line = std::string("[media] loopback accept error: ") + std::strerror(err) + "\n";
        std::fputs(line.c_str(), stderr);
        // Out of descriptors or memory: retrying at once would only spin.
        shared->connections_changed.wait_for(hold, std::chrono::milliseconds(50));
        continue;
      }
      shared->open_fds.insert(fd);
      shared->accepting--;
      if (shared->accepting == 0 && shared->threads < shared->options.max_connections) {
        shared->threads++;
        shared->accepting++;
        grow = true;
      }
    }
    if (grow) add_server_thread(shared, pool);
    media_connection_task(fd, *shared);
    {
      std::lock_guard<std::mutex> hold(shared->connections_lock);
      shared->open_fds.erase(fd);
      shared->accepting++;
    }
    // Closed outside the lock: closing a socket with a reply still in flight
    // can sleep, and under the lock one sleeping close held back every
    // thread's next connection.
    ::close(fd);
  }
}

}  // namespace

const char* http_status_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

Result<std::unique_ptr<MediaServer>, std::string> MediaServer::start(fs::path state_dir,
                                                                     MediaServerOptions options) {
  auto bind_failed = [&](int err) {
    std::string msg = "[media] loopback bind 127.0.0.1:" + std::to_string(options.port) +
                      " failed: " + std::strerror(err);
    std::fputs((msg + "\n").c_str(), stderr);
    return fail(msg);
  };
  // Non-blocking, so that a thread woken for a connection another took goes back to waiting.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return bind_failed(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return bind_failed(err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  std::unique_ptr<MediaServer> server(new MediaServer());
  server->port_ = ntohs(addr.sin_port);
  server->shared_ = std::make_shared<Shared>();
  server->shared_->state_dir = std::move(state_dir);
  server->shared_->options = options;
  server->shared_->listen_fd = fd;
  std::string line = "[media] loopback media server on http://127.0.0.1:" +
                     std::to_string(server->port_) + "\n";
  std::fputs(line.c_str(), stderr);
  server->shared_->options.max_connections = std::max<size_t>(1, options.max_connections);
  server->pool_ = std::make_unique<platform::Runtime>(
      platform::RuntimeOptions{server->shared_->options.max_connections});
  server->shared_->threads = 1;
  server->shared_->accepting = 1;
  add_server_thread(server->shared_, server->pool_.get());
  return server;
}

void MediaServer::stop() {
  if (!shared_) return;
  {
    std::lock_guard<std::mutex> hold(shared_->connections_lock);
    shared_->stopping = true;
    ::shutdown(shared_->listen_fd, SHUT_RDWR);
    for (int fd : shared_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  shared_->connections_changed.notify_all();
  {
    std::unique_lock<std::mutex> hold(shared_->connections_lock);
    shared_->connections_changed.wait(hold, [&] { return shared_->threads == 0; });
  }
  pool_.reset();
  ::close(shared_->listen_fd);
  shared_.reset();
}

MediaServer::~MediaServer() { stop(); }

}  // namespace tessra::files
