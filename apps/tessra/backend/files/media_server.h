// The loopback media server: HTTP/1.1 on 127.0.0.1, one request per connection.
//   /file/<hash>, /video/<hash>   the stored file (or a byte range of it), sent with sendfile
//   anything else                 answered by the tessra:// handler
// Every method is answered like GET, body included. A request head must arrive within
// head_timeout. Connections are served by a pool of at most max_connections threads, each
// accepting and serving one connection at a time; the pool grows only while every thread is
// busy and shrinks again as threads sit 10 s without a connection. Clients beyond the cap
// wait in the listen backlog until one finishes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/runtime.h"

namespace tessra::files {

using platform::Result;

struct MediaServerOptions {
  uint16_t port = 9123;  // 0 picks a free port (tests)
  std::chrono::milliseconds head_timeout{10000};
  size_t max_connections = 256;
};

class MediaServer {
 public:
  // Binds and starts accepting on a pool thread. Logs and returns the bind failure.
  static Result<std::unique_ptr<MediaServer>, std::string> start(std::filesystem::path state_dir,
                                                                 MediaServerOptions options = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  uint16_t port() const { return port_; }
  // Stops accepting, cuts open connections and waits for their threads.
  void stop();

  struct Shared;

 private:
  MediaServer() = default;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<platform::Runtime> pool_;  // the serving threads
  uint16_t port_ = 0;
};

// The RFC 9110 reason phrase of a status, or "" when it has none.
const char* http_status_phrase(int status);

}  // namespace tessra::files
