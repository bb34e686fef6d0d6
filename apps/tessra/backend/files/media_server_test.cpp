/*
 * Runs a real server on a loopback port for each test and talks to it over plain sockets,
 * comparing status line, header lines and body with what was stored. The fixture starts a default
 * server over a temporary directory; a test that needs another cap or timeout calls start() again,
 * which replaces it. Files are put in with store(), whose hash then forms the request path. The
 * server runs inside the test process, so its log is read by capturing stderr, and process memory
 * counts both sides.
 */
#include "tessra/backend/files/media_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/test_support.h"

namespace tessra::files {
namespace {

namespace fs = std::filesystem;
using test::http_exchange;
using test::http_get;
using test::TempDir;

class MediaServerTest : public testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Replaces the running server. The port in options is overwritten with 0, so tests can run
  // beside a process that holds 9123, and the port actually bound is read back into port_. A
  // failed ASSERT leaves only this helper, so a calling test would go on with server_ empty.
  void start(MediaServerOptions options) {
    server_.reset();
    options.port = 0;
    auto s = MediaServer::start(dir_.path(), options);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s.value());
    port_ = server_->port();
  }

  // Takes value() unchecked, so the ingest has to succeed. The name is the same for each file;
  // tests tell files apart by hash.
  std::string store(const std::string& bytes, const std::string& type) {
    return ingest_bytes(dir_.path(), bytes, "f", type).value().hash;
  }

  // Declared before server_: members are destroyed in reverse order, so the server is gone before
  // the directory it reads from.
  TempDir dir_;
  std::unique_ptr<MediaServer> server_;
  uint16_t port_ = 0;
};

TEST_F(MediaServerTest, WholeFileHeadIsExact) {
  const std::string data = test::pattern_bytes(1000);
  std::string h = store(data, "video/webm");
  auto r = http_get(port_, "/file/" + h);
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  // Compares order and letter case too. The direct route writes capitalised names, the forwarded
  // replies further down lower-case ones, which shows which route answered.
  EXPECT_EQ(r.header_lines, (std::vector<std::string>{"Accept-Ranges: bytes", "Content-Type: video/webm",
                                                      "Content-Length: 1000", "Connection: close"}));
  EXPECT_TRUE(r.body == data);
}

TEST_F(MediaServerTest, RangeTableOverTheWire) {
  const std::string data = test::pattern_bytes(1000);
  std::string h = store(data, "video/mp4");
  struct Case {
    std::string header_line;  // sent as is; empty: none
    std::string status_line;
    std::string content_range;  // "" when absent
    // The slice of data expected as the body; length is also the expected Content-Length. For
    // "bytes=900-5000" the end is cut to 999, the last byte of 1000, leaving 100 bytes.
    size_t start, length;
  } cases[] = {
      {"", "HTTP/1.1 200 OK", "", 0, 1000},
      {"Range: bytes=0-99", "HTTP/1.1 206 Partial Content", "bytes 0-99/1000", 0, 100},
      {"Range: bytes=500-", "HTTP/1.1 206 Partial Content", "bytes 500-999/1000", 500, 500},
      {"Range: bytes=900-5000", "HTTP/1.1 206 Partial Content", "bytes 900-999/1000", 900, 100},
      {"Range: bytes=0-", "HTTP/1.1 206 Partial Content", "bytes 0-999/1000", 0, 1000},
      // A value that does not parse still gets 206, with the whole file.
      {"Range: bytes=-100", "HTTP/1.1 206 Partial Content", "bytes 0-999/1000", 0, 1000},
      {"Range: bytes=2000-", "HTTP/1.1 206 Partial Content", "bytes 0-999/1000", 0, 1000},
      {"Range: bytes=0-1,5-6", "HTTP/1.1 206 Partial Content", "bytes 0-999/1000", 0, 1000},
      {"Range: items=0-5", "HTTP/1.1 206 Partial Content", "bytes 0-999/1000", 0, 1000},
      {"Range: Bytes=0-9", "HTTP/1.1 206 Partial Content", "bytes 0-999/1000", 0, 1000},
      {"RANGE:   bytes=10-19  ", "HTTP/1.1 206 Partial Content", "bytes 10-19/1000", 10, 10},
      {"Range : bytes=10-19", "HTTP/1.1 200 OK", "", 0, 1000},
  };
  for (const auto& c : cases) {
    // The header goes in as raw text, so it must bring its own CRLF. That lets the odd spellings
    // through unchanged: "RANGE:" with padding counts as a range, while "Range :" with a space
    // before the colon is not recognised and gives a plain 200.
    auto r = http_get(port_, "/video/" + h, c.header_line.empty() ? "" : c.header_line + "\r\n");
    EXPECT_EQ(r.status_line, c.status_line) << c.header_line;
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.length)) << c.header_line;
    EXPECT_EQ(r.headers.count("content-range") ? r.headers["content-range"] : "", c.content_range)
        << c.header_line;
    EXPECT_TRUE(r.body == data.substr(c.start, c.length)) << c.header_line;
  }
  // A later Range header replaces an earlier one.
  auto two = http_get(port_, "/file/" + h, "Range: bytes=0-1\r\nRange: bytes=2-3\r\n");
  EXPECT_EQ(two.headers["content-range"], "bytes 2-3/1000");
}

TEST_F(MediaServerTest, EveryMethodGetsTheBody) {
  std::string h = store("0123456789", "text/plain");
  // HTTP gives a HEAD reply no body, but here it must carry all ten bytes, and a made-up method is
  // served rather than refused.
  for (const char* method : {"GET", "HEAD", "POST", "WHATEVER"}) {
    auto r = http_get(port_, "/file/" + h, "", method);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << method;
    EXPECT_EQ(r.body, "0123456789") << method;
  }
}

TEST_F(MediaServerTest, DirectRouteFailures) {
  // An empty stored file is a 404 on the direct route, whereas the forwarded video route answers
  // it with 200 and no bytes.
  std::string empty = store("", "video/mp4");
  struct Case {
    std::string path;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"/file/" + empty, "HTTP/1.1 404 Not Found", "empty file"},
      {"/file/" + std::string(64, 'b'), "HTTP/1.1 404 Not Found", "file not found"},
      {"/file/ABC", "HTTP/1.1 404 Not Found", "file not found"},
      {"//file/" + std::string(64, 'b'), "HTTP/1.1 404 Not Found", "file not found"},
      {"/file/" + std::string(129, 'a'), "HTTP/1.1 400 Bad Request", "invalid hash"},
      {"/file/" + empty + "?x=1", "HTTP/1.1 400 Bad Request", "invalid hash"},
      {"/video/..", "HTTP/1.1 400 Bad Request", "invalid hash"},
  };
  // "ABC" passes the hash check and is merely not found, while 129 characters or ".." are refused
  // before any lookup. The query is not split off: "?x=1" counts as part of the hash and makes it
  // invalid.
  for (const auto& c : cases) {
    auto r = http_get(port_, c.path);
    EXPECT_EQ(r.status_line, c.status_line) << c.path;
    EXPECT_EQ(r.header_lines, (std::vector<std::string>{"Content-Type: text/plain",
                                                        "Content-Length: " + std::to_string(c.body.size()),
                                                        "Connection: close"}))
        << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(MediaServerTest, TypeFromTheRecordNeverBreaksTheHead) {
  std::string h = store("abc", "video/mp4");
  struct Case {
    // nullopt means no record on disk at all; "" means a record whose type is empty. Both must
    // fall back to application/octet-stream.
    std::optional<std::string> type;
    std::string want;
  } cases[] = {
      {std::nullopt, "application/octet-stream"},
      {"", "application/octet-stream"},
      {"video/webm", "video/webm"},
      {"text/plain\r\nSet-Cookie: stolen=1", "application/octet-stream"},
      {"vid\xc3\xa9o/mp4", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // Removing the record first is what makes the nullopt case real, since store() and the
    // previous round each leave one behind. The content file stays, so the body is served in each
    // case.
    fs::remove(meta_path(dir_.path(), h));
    if (c.type) write_file_meta(dir_.path(), {h, "f", *c.type, 3});
    auto r = http_get(port_, "/file/" + h);
    EXPECT_EQ(r.headers["content-type"], c.want);
    // If the CR LF in the stored type reached the reply, the type would end its line early and
    // Set-Cookie would arrive as a header of its own.
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
    EXPECT_EQ(r.body, "abc");
  }
}

TEST_F(MediaServerTest, OtherPathsAreForwardedToTheSchemeHandler) {
  std::string h = store("not an image", "image/png");
  struct Case {
    // The exact bytes sent, because several cases are not well-formed requests and need control
    // over the request line itself.
    std::string request;
    std::string status_line;
    std::vector<std::string> header_lines;
    std::string body;
  } cases[] = {
      {"GET /nothing/here HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       {"content-type: text/plain; charset=utf-8", "Connection: close"},
       "unknown tessra:// route: host=127.0.0.1 path=/nothing/here"},
      {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request",
       {"content-type: text/plain; charset=utf-8", "Connection: close"},
       "unknown tessra:// route: host=127.0.0.1 path=/"},
      // A control byte in the range value turns the request into one for "/".
      {"GET /image/" + h + "/small HTTP/1.1\r\nRange: bytes=0-\x01\r\n\r\n", "HTTP/1.1 400 Bad Request",
       {"content-type: text/plain; charset=utf-8", "Connection: close"},
       "unknown tessra:// route: host= path=/"},
      {"GET /image/" + h + "/huge HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       {"content-type: text/plain; charset=utf-8", "Connection: close"}, "unknown size"},
      {"GET /file/" + h + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
       {"content-type: application/octet-stream", "content-length: 12", "Connection: close"},
       "not an image"},
      {"GET /image/" + h + "/original HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
       {"content-type: image/png", "content-length: 12", "Connection: close"}, "not an image"},
      {"", "HTTP/1.1 400 Bad Request", {"content-type: text/plain; charset=utf-8", "Connection: close"},
       "unknown tessra:// route: host=127.0.0.1 path=/"},
  };
  // Whatever the server logs during these requests is captured and dropped; no expectation here
  // depends on it.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // The empty request is a client that connects and closes without sending anything.
    auto r = http_exchange(port_, c.request, true, nullptr, c.request.empty());
    EXPECT_EQ(r.status_line, c.status_line) << c.request;
    // The error replies carry no content-length, so the closing of the connection is what marks
    // the end of their body.
    EXPECT_EQ(r.header_lines, c.header_lines) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
  }
  testing::internal::GetCapturedStderr();
}

// /video/<hash>/ has three segments, so it reaches the tessra:// video route with its 4 MiB window.
TEST_F(MediaServerTest, ForwardedVideoRouteTableOverTheWire) {
  // More than two windows of 4194304 bytes, so a reply has to be cut; the 1000-byte file fits into
  // one.
  const std::string big = test::pattern_bytes(10000000);
  const std::string small = test::pattern_bytes(1000);
  std::string hb = store(big, "video/webm");
  std::string hs = store(small, "video/mp4");
  std::string he = store("", "video/mp4");
  struct Case {
    std::string hash, range;
    std::string status_line;
    // The window limits the length, not the start: from 9000000 only 1000000 bytes are left, so
    // the reply runs to 9999999. The large file gets 206 even without a Range header. A start past
    // the end, 2000 of 1000, gives 200 with the whole file here, where the direct route answers
    // 206.
    size_t start, length;
    std::string content_range;  // "" when absent
  } cases[] = {
      {hb, "bytes=0-", "HTTP/1.1 206 Partial Content", 0, 4194304, "bytes 0-4194303/10000000"},
      {hb, "bytes=9000000-", "HTTP/1.1 206 Partial Content", 9000000, 1000000, "bytes 9000000-9999999/10000000"},
      {hb, "", "HTTP/1.1 206 Partial Content", 0, 4194304, "bytes 0-4194303/10000000"},
      {hs, "", "HTTP/1.1 200 OK", 0, 1000, ""},
      {hs, "bytes=0-", "HTTP/1.1 206 Partial Content", 0, 1000, "bytes 0-999/1000"},
      {hs, "bytes=0-99", "HTTP/1.1 206 Partial Content", 0, 100, "bytes 0-99/1000"},
      {hs, "bytes=2000-", "HTTP/1.1 200 OK", 0, 1000, ""},
      {he, "", "HTTP/1.1 200 OK", 0, 0, ""},
      {he, "bytes=0-", "HTTP/1.1 200 OK", 0, 0, ""},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    auto r = http_get(port_, "/video/" + c.hash + "/", c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    // For the empty file this names small as well, so the body check below handles that hash
    // separately.
    const std::string& whole = c.hash == hb ? big : small;
    EXPECT_EQ(r.status_line, c.status_line) << c.range;
    std::vector<std::string> want = {"accept-ranges: bytes",
                                     std::string("content-type: ") + (c.hash == hb ? "video/webm" : "video/mp4"),
                                     "content-length: " + std::to_string(c.length)};
    // Order matters in the comparison: content-range stands after content-length and before
    // Connection.
    if (!c.content_range.empty()) want.push_back("content-range: " + c.content_range);
    want.push_back("Connection: close");
    EXPECT_EQ(r.header_lines, want) << c.range;
    EXPECT_TRUE(r.body == (c.hash == he ? std::string() : whole.substr(c.start, c.length))) << c.range;
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(MediaServerTest, ForwardedThumbnailKeepsLowerCaseHeaders) {
  std::string jpeg = test::gradient_jpeg(64, 48);
  std::string h = store(jpeg, "image/jpeg");
  testing::internal::CaptureStderr();
  auto r = http_get(port_, "/image/" + h + "/square100");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  ASSERT_EQ(r.header_lines.size(), 3u);
  EXPECT_EQ(r.header_lines[0], "content-type: image/jpeg");
  // The size of the encoded thumbnail is not known beforehand, so the header is checked against
  // the bytes that arrived.
  EXPECT_EQ(r.header_lines[1], "content-length: " + std::to_string(r.body.size()));
  // The JPEG start-of-image marker followed by the APP0 marker, which shows that an encoded image
  // came back and not an error text.
  EXPECT_EQ(r.body.substr(0, 4), "\xFF\xD8\xFF\xE0");
}

TEST_F(MediaServerTest, ASilentClientIsCutOffAfterTheHeadTimeout) {
  MediaServerOptions options;
  // Short, so that the test does not sit through the default of ten seconds.
  options.head_timeout = std::chrono::milliseconds(200);
  start(options);
  testing::internal::CaptureStderr();
  // Half a request line, then nothing: the server answers 408 and closes.
  auto r = http_exchange(port_, "GET /fi");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status_line, "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(r.body, "request head timed out");
  EXPECT_NE(log.find("[media] loopback conn error: request head timed out"), std::string::npos);
  // A second request after the timeout shows that the cut-off connection did not take the server
  // down with it.
  std::string h = store("still serving", "text/plain");
  EXPECT_EQ(http_get(port_, "/file/" + h).body, "still serving");
}

TEST_F(MediaServerTest, OpenConnectionsAreCapped) {
  MediaServerOptions options;
  options.max_connections = 2;
  start(options);
  std::string h = store("served", "text/plain");
  // These two send nothing, so each occupies a serving thread while it waits for a head. The
  // default head timeout of ten seconds is far longer than the 300 ms checked below, so no place
  // comes free by itself.
  int idle1 = test::connect_loopback(port_);
  int idle2 = test::connect_loopback(port_);
  ASSERT_GE(idle1, 0);
  ASSERT_GE(idle2, 0);
  // The third client is connected by the kernel but not accepted while both slots are taken.
  int third = test::connect_loopback(port_);
  ASSERT_GE(third, 0);
  std::string req = "GET /file/" + h + " HTTP/1.1\r\n\r\n";
  // The send succeeds although nobody has accepted the connection: the kernel keeps the bytes
  // until a thread picks it up.
  ASSERT_EQ(::send(third, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  pollfd p{third, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered beyond the connection cap";
  // Finishing one of the idle requests frees a slot.
  std::string idle_req = "GET / HTTP/1.1\r\n\r\n";
  testing::internal::CaptureStderr();
  // Once idle1 is answered its thread can accept the third client, whose request is already
  // waiting in the socket.
  ASSERT_EQ(::send(idle1, idle_req.data(), idle_req.size(), MSG_NOSIGNAL), ssize_t(idle_req.size()));
  // Reading until recv returns 0 works because the server closes after each reply; with a
  // kept-open connection this loop would block.
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(third, buf, sizeof buf, 0)) > 0) raw.append(buf, size_t(n));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::parse_reply(raw).body, "served");
  ::close(idle1);
  ::close(idle2);
  ::close(third);
}

// Each thread that takes the last waiting place starts the next, so silent clients
// below the cap never hold up another, a head that comes in pieces is still read, and
// stop() returns with threads in the middle of connections.
TEST_F(MediaServerTest, PoolGrowsUpToTheCapAndStopsWithConnectionsOpen) {
  MediaServerOptions options;
  options.max_connections = 8;
  // Six times the 20-second poll below, so a place freed by a timeout cannot make the test pass.
  options.head_timeout = std::chrono::milliseconds(120000);
  start(options);
  std::string h = store("served", "text/plain");
  auto read_reply = [](int fd) {
    std::string raw;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, size_t(n));
    return test::parse_reply(raw);
  };
  std::vector<int> silent;
  // Seven stalled clients leave exactly one place under the cap of eight. Each has sent part of a
  // request line, so its thread is in the middle of reading a head.
  for (int i = 0; i < 7; i++) {
    silent.push_back(test::connect_loopback(port_));
    ASSERT_GE(silent.back(), 0);
    ASSERT_EQ(::send(silent.back(), "GET /fi", 7, MSG_NOSIGNAL), 7);
  }
  // Answered long before the head timeout could free a place.
  int eighth = test::connect_loopback(port_);
  ASSERT_GE(eighth, 0);
  std::string req = "GET /file/" + h + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(eighth, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  pollfd p{eighth, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "a silent client held up another below the cap";
  EXPECT_EQ(read_reply(eighth).body, "served");
  ::close(eighth);
  // Joined to the "GET /fi" sent earlier this makes "GET /file/<hash>", so the server must have
  // kept the first piece while waiting.
  std::string rest = "le/" + h + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(silent[0], rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
  EXPECT_EQ(read_reply(silent[0]).body, "served");
  // Six connections, silent[1] to silent[6], still have unfinished heads at this point, and the
  // 120-second timeout cannot be what ends them.
  server_->stop();
  // Starts at 1 because silent[0] was answered and read to its end. A close gives 0 and a reset
  // gives -1; both count as cut.
  for (size_t i = 1; i < silent.size(); i++) {
    char c;
    EXPECT_LE(::recv(silent[i], &c, 1, 0), 0);
  }
  for (int fd : silent) ::close(fd);
}

TEST_F(MediaServerTest, LargeRangesInOneResponse) {
  const std::string data = test::pattern_bytes(10000000);
  std::string h = store(data, "video/mp4");
  // The direct route has no 4 MiB window: an open range returns all 10000000 bytes at once, unlike
  // the same request with a trailing slash.
  auto r = http_get(port_, "/video/" + h, "Range: bytes=0-\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(r.headers["content-range"], "bytes 0-9999999/10000000");
  EXPECT_TRUE(r.body == data);
}

TEST_F(MediaServerTest, GibibyteFileIsServedInWindowsWithBoundedMemory) {
  // A made-up hash whose content file is created by hand. Nothing is ingested and no record is
  // written, so serving must work from the file alone.
  std::string h(64, 'c');
  fs::create_directories(dir_.path() / "files");
  int fd = ::open(content_path(dir_.path(), h).c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const uint64_t size = uint64_t(1) << 30;
  // Extends the file without writing data, so on a file system with sparse files the gibibyte
  // takes almost no disk space and reads as zeros.
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
  ::close(fd);
  const uint64_t window = uint64_t(128) << 20;
  uint64_t before = test::resident_bytes();
  // Starts at before and only grows, so the unsigned subtraction at the end cannot wrap.
  uint64_t peak = before;
  for (uint64_t start = 0; start < size; start += window) {
    // The end of a range is inclusive, hence the minus one: the first request is 0-134217727 and
    // the eighth and last 939524096-1073741823.
    std::string range = "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + window - 1) + "\r\n";
    uint64_t body = 0;
    // Only the number of body bytes is wanted. Client and server share this process, so a client
    // holding a 128 MiB body would break the 32 MiB limit by itself.
    auto r = http_exchange(port_, "GET /video/" + h + " HTTP/1.1\r\n" + range + "\r\n", false, &body);
    EXPECT_EQ(r.status_line, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(r.headers["content-range"], "bytes " + std::to_string(start) + "-" +
                                              std::to_string(start + window - 1) + "/1073741824");
    EXPECT_EQ(body, window);
    peak = std::max(peak, test::resident_bytes());
  }
  // The server copies through one 64 KiB buffer per response; the whole 1 GiB went by.
  EXPECT_LT(peak - before, uint64_t(32) << 20);
}

// True only if a single send takes the whole text; a short send counts as failure. MSG_NOSIGNAL
// turns a write to a closed peer into an error instead of a signal that would end the test
// process.
bool send_text(int fd, const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// Many clients at once, each with its own range of one file.
TEST_F(MediaServerTest, ManyClientsAtOnceEachGetTheirOwnRange) {
  const std::string data = test::pattern_bytes(4 << 20);
  std::string h = store(data, "video/mp4");
  const int clients = 64;
  // 4 MiB over 64 clients is 65536 bytes each with no remainder, so the pieces cover the file.
  // Client 3 asks for 196608-262143.
  const size_t piece = data.size() / clients;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed; the elements are read after the joins.
  std::vector<std::string> bodies(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++)
    threads.emplace_back([&, i] {
      size_t start = size_t(i) * piece;
      bodies[i] = http_get(port_, "/video/" + h,
                           "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + piece - 1) + "\r\n")
                      .body;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < clients; i++) EXPECT_TRUE(bodies[i] == data.substr(size_t(i) * piece, piece)) << i;
}

// Clients that stop reading fill their socket and stay there; no one else waits for them.
TEST_F(MediaServerTest, SlowReadersHoldUpNoOtherClient) {
  // Past the most a socket's send buffer grows to, so that no reply fits in one.
  const std::string big = test::pattern_bytes(6 << 20);
  std::string hb = store(big, "video/mp4");
  std::string hs = store("served", "text/plain");
  std::vector<int> slow;
  for (int i = 0; i < 12; i++) {
    // Opened by hand because the small receive buffer has to be set before connect() to limit the
    // window the client offers.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(send_text(fd, "GET /video/" + hb + " HTTP/1.1\r\n\r\n"));
    // The reply has begun: the server is in the middle of writing it.
    pollfd p{fd, POLLIN, 0};
    // Waits for data without reading it. The unread bytes keep the receive buffer occupied, which
    // stalls the server's write.
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
  }
  for (int i = 0; i < 4; i++) EXPECT_EQ(http_get(port_, "/file/" + hs).body, "served") << i;
  // Each slow reader still gets its whole body.
  for (int fd : slow) {
    // The clients are drained one after another, so the later ones stay stalled for longer; the
    // server has to keep those writes pending rather than give up on them.
    std::string raw;
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) raw.append(buf.data(), size_t(n));
    auto r = test::parse_reply(std::move(raw));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(r.body == big);
    ::close(fd);
  }
}

// Clients that leave in the middle of a reply give their place back, and nothing is logged;
// the process lives on (the server's writes to them fail with EPIPE, not SIGPIPE).
TEST_F(MediaServerTest, AClientClosingMidReplyFreesItsPlaceQuietly) {
  MediaServerOptions options;
  // Two leaving clients fill both places. Three rounds abandon six replies, so places that were
  // not given back would soon run out and the requests after the closes would hang.
  options.max_connections = 2;
  start(options);
  const std::string big = test::pattern_bytes(16 << 20);
  std::string hb = store(big, "video/mp4");
  std::string hs = store("served", "text/plain");
  testing::internal::CaptureStderr();
  for (int round = 0; round < 3; round++) {
    std::vector<int> leaving;
    for (int i = 0; i < 2; i++) {
      int fd = test::connect_loopback(port_);
      ASSERT_GE(fd, 0);
      leaving.push_back(fd);
      ASSERT_TRUE(send_text(fd, "GET /video/" + hb + " HTTP/1.1\r\n\r\n"));
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1);
      // Takes at most 4096 bytes of a 16 MiB reply, which proves that the body is under way and
      // leaves the rest unread.
      ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    }
    // Unread bytes in the socket: the close resets the connection.
    for (int fd : leaving) ::close(fd);
    EXPECT_EQ(http_get(port_, "/file/" + hs).body, "served") << round;
    EXPECT_EQ(http_get(port_, "/file/" + hs).body, "served") << round;
  }
  std::string log = testing::internal::GetCapturedStderr();
  // Matches the words the server logs for a failed connection, as seen in the head timeout test. A
  // client that leaves must not produce them.
  EXPECT_EQ(log.find("conn error"), std::string::npos) << log;
}

TEST_F(MediaServerTest, StopCutsIdleConnections) {
  int idle = test::connect_loopback(port_);
  ASSERT_GE(idle, 0);
  server_->stop();  // returns although the client never sent a request
  char c;
  // The connection may have been accepted by now or may still be in the listen backlog; either way
  // the client must see an end or a reset, not data.
  EXPECT_LE(::recv(idle, &c, 1, 0), 0);
  ::close(idle);
}

}  // namespace
}  // namespace tessra::files
