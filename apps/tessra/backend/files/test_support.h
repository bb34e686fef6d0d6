// Helpers shared by this directory's tests: a temporary state directory, generated images
// and a raw HTTP client over a loopback TCP socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tessra/backend/files/image_codec.h"

namespace tessra::files::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessra-files-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A w x h RGB image whose colour encodes the position, so crops can be recognised.
inline RgbImage gradient_image(uint32_t w, uint32_t h) {
  RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 128;
    }
  return img;
}

inline std::string gradient_jpeg(uint32_t w, uint32_t h) {
  return encode_thumbnail_jpeg(gradient_image(w, h)).value();
}

// Resident set size of this process in bytes.
inline uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A pattern file whose byte i is (i * 7 + i / 251) & 0xFF, so misplaced ranges show.
inline std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + i / 251) & 0xFF);
  return s;
}

struct HttpReply {
  std::string status_line;
  std::vector<std::string> header_lines;  // as received, in order
  std::map<std::string, std::string> headers;  // lower-case name -> value
  std::string body;
  std::string raw;
};

inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline HttpReply parse_reply(std::string raw) {
  HttpReply r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    if (first) {
      r.status_line = line;
      first = false;
    } else {
      r.header_lines.push_back(line);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    pos = eol + 2;
  }
  return r;
}

// Sends the request bytes, then reads until the server closes. A body sink of false keeps
// only the head (for long bodies) and counts the body bytes into body_length.
// half_close shuts the sending side after the request, as a client that is done would.
inline HttpReply http_exchange(uint16_t port, const std::string& request, bool keep_body = true,
                               uint64_t* body_length = nullptr, bool half_close = false) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string raw;
  uint64_t body = 0;
  bool head_done = false;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (keep_body || !head_done) {
      raw.append(buf.data(), size_t(n));
      size_t end = raw.find("\r\n\r\n");
      if (!keep_body && end != std::string::npos) {
        head_done = true;
        body += raw.size() - end - 4;
        raw.resize(end + 4);
      }
    } else {
      body += uint64_t(n);
    }
  }
  ::close(fd);
  if (body_length) *body_length = body;
  return parse_reply(raw);
}

inline HttpReply http_get(uint16_t port, const std::string& path, const std::string& extra_headers = "",
                          const std::string& method = "GET") {
  return http_exchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
}

}  // namespace tessra::files::test
