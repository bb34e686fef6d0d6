// Prints thumbnail and range-serving figures beside those of common tools on the same input,
// measured in the same run. A comparison whose tool is missing is skipped with a message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessra/backend/files/app_scheme.h"
#include "tessra/backend/files/content_check.h"
#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/image_codec.h"
#include "tessra/backend/files/media_server.h"
#include "tessra/backend/files/thumbnail.h"

// Times three jobs over one temporary state directory: whole-file serves checked against a hash,
// thumbnail making, and range requests over loopback connections. main generates the inputs from
// fixed seeds, ingests them, and hands the resulting hashes to the bench functions, which find the
// stored content through the state directory. The comparison tools run as child processes, started
// with posix_spawn and given this process's environment through environ. The thumbnail functions
// give seconds per image and the range function requests per second; -1 from any of them means
// that a run failed and there is no figure.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tessra::files;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Gives the path of the first executable match, or an empty string, which main takes as "skip this
// comparison". The extra entries are full paths, tried only after each directory has failed.
std::string find_program(const char* name, std::initializer_list<const char*> extra = {}) {
  const char* path = std::getenv("PATH");
  // The sbin directories go last: an ordinary user's PATH often leaves them out, and servers such
  // as nginx are commonly installed there.
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    // The last entry has no colon after it, so the end of the string stands in for one. With
    // "/usr/bin:/usr/sbin:/sbin" start goes 0, 9, 19 and then 25, which is past the size of 24 and
    // ends the loop.
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  for (const char* e : extra)
    if (::access(e, X_OK) == 0) return e;
  return "";
}

// Runs a program to completion with its output discarded; returns its exit status.
int run_quiet(const std::vector<std::string>& argv) {
  // The pointers refer to the strings in argv, which outlive the spawn. posix_spawn wants a
  // null-terminated array of non-const pointers but does not write through them.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These actions take effect in the child alone, so this process keeps its own stdout and stderr
  // for the figures.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawn does not search PATH, so the first word must be a usable path, such as
  // find_program returns.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, as a failed spawn does; callers
  // need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A photo-like 4000 x 3000 picture: smooth gradients with noise, so entropy decoding costs
// what it costs on camera output.
std::string camera_jpeg() {
  RgbImage img;
  img.width = 4000;
  img.height = 3000;
  img.pixels.resize(size_t(img.width) * img.height * 3);
  // The fixed seed gives the same noise, and so the same input, on every run.
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < img.height; y++)
    for (uint32_t x = 0; x < img.width; x++) {
      uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 3];
      // One value from -12 to 11, added to all three channels of the pixel.
      int n = int(rng() % 24) - 12;
      // Red rises from left to right: x = 2000 gives 2000 * 255 / 4000 = 127 before the noise. The
      // clamp comes before the cast because a byte would wrap: 0 - 12 would turn into 244, a
      // bright speck in a dark area.
      p[0] = uint8_t(std::clamp(int(x * 255 / img.width) + n, 0, 255));
      p[1] = uint8_t(std::clamp(int(y * 255 / img.height) + n, 0, 255));
      // The shift makes blue change in blocks of 16 pixels, which adds hard edges to the two
      // smooth gradients.
      p[2] = uint8_t(std::clamp(int(((x ^ y) >> 4) & 0xFF) + n, 0, 255));
    }
  return encode_thumbnail_jpeg(img).value();
}

// Silences the "[resize]" and "[tessra://]" lines while timing.
struct QuietStderr {
  // A duplicate of the real stderr, kept open so that the destructor can put it back.
  int saved;
  QuietStderr() {
    // Text already buffered must leave before descriptor 2 is redirected, or it would be lost to
    // /dev/null.
    std::fflush(stderr);
    saved = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    // The flush comes before the restore, so that anything buffered while timing still goes to
    // /dev/null.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
  }
};

double bench_thumbnails(const fs::path& state, const std::string& hash, int rounds) {
  fs::path cache = thumbnail_cache_path(state, hash, "720p");
  QuietStderr quiet;
  make_thumbnail(state, hash, "720p");  // warm the page cache
  auto t = Clock::now();
  for (int i = 0; i < rounds; i++) {
    // Without the removal, later rounds could be answered from the stored thumbnail and would time
    // a file read instead of the decoding, scaling and encoding.
    fs::remove(cache);
    Response r = make_thumbnail(state, hash, "720p");
    if (r.status != 200) return -1;
  }
  return seconds_since(t) / rounds;
}

double bench_vips(const std::string& vips, const fs::path& input, const fs::path& dir, int rounds) {
  // The bracketed suffix is how vips takes save options; quality 82 matches the setting printed
  // for our side.
  std::string out = (dir / "vips-720.jpg").string() + "[Q=82]";
  // --size 720 fits the picture into a 720 x 720 box, so 4000 x 3000 becomes 720 x 540, the size
  // our side makes.
  std::vector<std::string> argv = {vips, input.string(), "--size", "720", "-o", out};
  // An untimed first run brings the program and its input into the page cache, and finds a broken
  // installation before any timing.
  if (run_quiet(argv) != 0) return -1;
  auto t = Clock::now();
  for (int i = 0; i < rounds; i++)
    if (run_quiet(argv) != 0) return -1;
  return seconds_since(t) / rounds;
}

// sin_port stays 0 in the bind, which makes the kernel choose an unused port; getsockname then
// reads the choice back. The result is in host byte order, as connect_to and the nginx
// configuration expect.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The caller owns the returned descriptor and must close it; -1 means that nothing accepted the
// connection.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request with Connection: close; returns the bytes received, or 0 on failure.
size_t range_request(uint16_t port, const std::string& path, uint64_t start, uint64_t len,
                     std::vector<char>& buf) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  // Both ends of a Range header are inclusive, hence the - 1: start 1048576 with len 1048576 asks
  // for bytes=1048576-2097151.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=" +
                    std::to_string(start) + "-" + std::to_string(start + len - 1) + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Reads until the server closes the connection, which is why the request says Connection: close;
  // on a connection kept alive, recv would go on waiting after the reply.
  size_t total = 0;
  ssize_t n;
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) total += size_t(n);
  ::close(fd);
  return total;
}

// Requests of 1 MiB at random offsets from `clients` threads for `duration`; requests/second.
double bench_ranges(uint16_t port, const std::string& path, uint64_t file_size, int clients,
                    double duration) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  auto until = Clock::now() + std::chrono::duration<double>(duration);
  std::vector<std::thread> threads;
  auto t = Clock::now();
  for (int c = 0; c < clients; c++)
    threads.emplace_back([&, c] {
      // Each client has its own generator with its own fixed seed, so threads share no generator
      // state and ask for different sequences of offsets.
      std::mt19937_64 rng(c + 1);
      std::vector<char> buf(1 << 17);
      const uint64_t mib = 1 << 20;
      while (Clock::now() < until) {
        // Offsets are whole multiples of 1 MiB, so each range ends inside the file: 64 MiB gives
        // starts from 0 to 63 MiB. The file must hold at least 1 MiB, or the modulus would be
        // zero.
        uint64_t start = (rng() % (file_size / mib)) * mib;
        // A short reply does not stop the thread; it marks the whole call as failed, and the
        // result becomes -1 after the join.
        if (range_request(port, path, start, mib, buf) < mib) failed = true;
        done++;
      }
    });
  // The threads use this function's locals by reference, so all must end before it returns.
  for (auto& th : threads) th.join();
  if (failed) return -1;
  // The time is taken after the join: requests begun before the deadline and finished after it
  // count, and so does the time they took.
  return double(done) / seconds_since(t);
}

// Owns one nginx process: the destructor asks it to stop and reaps it. main makes one per client
// count, so each server is gone before the next one starts.
struct Nginx {
  pid_t pid = -1;
  uint16_t port = 0;
  ~Nginx() {
    // The check matters because kill with pid -1 would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// As many workers as clients, with sendfile: nginx at its usual best for static files.
bool start_nginx(Nginx& n, const std::string& binary, const fs::path& prefix, const fs::path& root,
                 int workers) {
  n.port = free_port();
  fs::create_directories(prefix / "tmp");
  std::ofstream conf(prefix / "nginx.conf");
  // "daemon off" keeps nginx in the process that was spawned, so n.pid is the one to signal and
  // wait for. The log, pid and temporary paths all lie under the prefix, so no system directory
  // needs to be writable.
  conf << "daemon off;\nworker_processes " << workers << ";\n"
       << (::geteuid() == 0 ? "user root;\n" : "")
       << "error_log " << (prefix / "error.log").string() << ";\n"
       << "pid " << (prefix / "nginx.pid").string() << ";\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n  access_log off;\n  sendfile on;\n"
       << "  client_body_temp_path " << (prefix / "tmp").string() << ";\n"
       << "  proxy_temp_path " << (prefix / "tmp").string() << ";\n"
       << "  fastcgi_temp_path " << (prefix / "tmp").string() << ";\n"
       << "  uwsgi_temp_path " << (prefix / "tmp").string() << ";\n"
       << "  scgi_temp_path " << (prefix / "tmp").string() << ";\n"
       << "  server { listen 127.0.0.1:" << n.port << "; root " << root.string() << "; }\n}\n";
  // The configuration must be flushed to disk before nginx starts and reads it.
  conf.close();
  std::vector<std::string> argv = {binary, "-p", prefix.string(), "-e", (prefix / "error.log").string(),
                                   "-c", (prefix / "nginx.conf").string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&n.pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    n.pid = -1;
    return false;
  }
  // Up to 500 tries 10 ms apart, about five seconds, for the server to accept a connection.
  for (int i = 0; i < 500; i++) {
    int fd = connect_to(n.port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // nginx has exited, and this call has reaped it. The pid is cleared because the system may
    // give that number to another process, which the destructor would then signal.
    if (::waitpid(n.pid, nullptr, WNOHANG) == n.pid) {
      n.pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is still running here; n.pid stays set so that the destructor stops it.
  return false;
}

}  // namespace

// tessra://file/<hash> (the bytes read and checked against the hash) beside
// a plain read of the same file, in alternating rounds; and the check a peer
// serve makes, the first time and once remembered.
void bench_checked_serves(const fs::path& state) {
  std::printf("whole-file serve: tessra://file/<hash> of a 16 MiB file, checked against its hash\n");
  std::string bytes(16 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : bytes) c = char(rng());
  auto meta = ingest_bytes(state, bytes, "big.bin", "");
  if (!meta) {
    std::printf("  ingest failed: %s\n", meta.error().c_str());
    return;
  }
  const fs::path path = content_path(state, meta->hash);
  const SchemeRequest req{"tessra://file/" + meta->hash, "GET", {}};
  double ours = 0, plain = 0;
  const int rounds = 20;
  for (int i = 0; i < rounds; i++) {
    auto t = Clock::now();
    Response r = handle_app_scheme(state, req);
    ours += seconds_since(t);
    // An error reply or a body of the wrong size would make the timing meaningless, so no figures
    // are printed at all.
    if (r.status != 200 || r.body.size() != bytes.size()) {
      std::printf("  the route answered %d: figures dropped\n", r.status);
      return;
    }
    std::string body;
    t = Clock::now();
    if (read_whole_file(path, body) != 0) return;
    plain += seconds_since(t);
  }
  std::printf("  tessra://file (checked)    %8.2f ms per serve\n", ours / rounds * 1e3);
  std::printf("  read of the file           %8.2f ms per serve\n", plain / rounds * 1e3);
  std::printf("  ratio checked/plain        %8.2f (the price of the check)\n", ours / plain);
  // Drops the remembered result so that the next check has to do the full work.
  forget_checked_content(meta->hash);
  auto t = Clock::now();
  check_content(path, meta->hash);
  const double first = seconds_since(t);
  t = Clock::now();
  // One remembered check is too short to time well by itself, so the figure is the mean of 1000.
  for (int i = 0; i < 1000; i++) check_content(path, meta->hash);
  const double again = seconds_since(t) / 1000;
  std::printf("  peer-serve check: first %.2f ms, remembered %.4f ms (ratio %.0f)\n", first * 1e3, again * 1e3,
              first / again);
}

int main() {
  // Line buffering shows each figure as it is measured, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // mkdtemp writes the directory's name over the XXXXXX, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/bench-files-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  fs::path state = dir / "state";

  {
    // The route logs each request on stderr: keep the figures readable.
    int saved = ::dup(2), null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    bench_checked_serves(state);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
  }

  std::printf("thumbnail: 4000x3000 JPEG to \"720p\" (720x540, quality 82)\n");
  std::string jpeg = camera_jpeg();
  std::string hash = ingest_bytes(state, jpeg, "camera.jpg", "image/jpeg").value().hash;
  fs::path input = dir / "camera.jpg";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // vipsthumbnail opens it.
  std::ofstream(input, std::ios::binary) << jpeg;
  const int rounds = 20;
  double ours = bench_thumbnails(state, hash, rounds);
  std::printf("  tessra make_thumbnail      %8.2f ms per image (in process)\n", ours * 1e3);
  std::string vips = find_program("vipsthumbnail");
  if (vips.empty()) {
    std::printf("  vipsthumbnail not found: comparison skipped\n");
  } else {
    double theirs = bench_vips(vips, input, dir, rounds);
    if (theirs < 0) {
      std::printf("  vipsthumbnail failed: comparison skipped\n");
    } else {
      std::printf("  vipsthumbnail --size 720   %8.2f ms per image (a process per image)\n", theirs * 1e3);
      std::printf("  ratio vipsthumbnail/tessra %8.2f (above 1: tessra is faster)\n", theirs / ours);
      // Its start-up alone, to read the ratio without the cost of a process.
      auto t = Clock::now();
      for (int i = 0; i < rounds; i++) run_quiet({vips, "--version"});
      double startup = seconds_since(t) / rounds;
      // With 60 ms per image, 20 ms of start-up and 20 ms for ours, the plain ratio is 3.00 and
      // this one (60 - 20) / 20 = 2.00.
      std::printf("  vipsthumbnail start-up     %8.2f ms; ratio without it %.2f\n", startup * 1e3,
                  (theirs - startup) / ours);
    }
  }

  std::printf("range requests: 1 MiB at random offsets of a 64 MiB file, one per connection\n");
  std::string data(64 << 20, '\0');
  std::mt19937 rng(3);
  for (auto& c : data) c = char(rng());
  std::string vhash = ingest_bytes(state, data, "movie.mp4", "video/mp4").value().hash;
  auto server = MediaServer::start(state, MediaServerOptions{0, std::chrono::milliseconds(10000), 256});
  if (!server) {
    std::printf("  media server did not start: %s\n", server.error().c_str());
    return 1;
  }
  std::string nginx_bin = find_program("nginx", {"/usr/sbin/nginx"});
  fs::path www = dir / "www";
  if (!nginx_bin.empty()) {
    fs::create_directories(www);
    // The same inode for both servers, so both read the same cached pages.
    std::error_code link_failed;
    // A hard link works only within one file system; the error code overload reports failure
    // without throwing, and a copy then takes the link's place.
    fs::create_hard_link(content_path(state, vhash), www / vhash, link_failed);
    if (link_failed) fs::copy_file(content_path(state, vhash), www / vhash);
    ::chmod(www.c_str(), 0755);
    ::chmod((www / vhash).c_str(), 0644);
  } else {
    std::printf("  nginx not found (scripts/setup-debian.sh --bench installs it): comparison skipped\n");
  }
  // The two sides take turns in short rounds, each round's order the reverse of the
  // last, so that a change in the machine's load falls on both alike; each side
  // first has an untimed round to start its threads or workers. The ratio is the
  // median of the rounds' own ratios: a round that a burst of other work slowed
  // moves it less than it moves the means.
  const int range_rounds = 12;
  const double round_seconds = 0.5, warm_up_seconds = 0.25;
  for (int clients : {1, 16, 64}) {
    // Declared inside the loop, so the server stops at the end of each pass, also when the pass
    // leaves through continue.
    Nginx nginx;
    bool have_nginx = !nginx_bin.empty();
    if (have_nginx && !start_nginx(nginx, nginx_bin, dir / ("nginx-" + std::to_string(clients)), www,
                                   int(std::min<unsigned>(unsigned(clients), std::thread::hardware_concurrency())))) {
      std::printf("  nginx did not start (see %s): comparison skipped\n",
                  (dir / ("nginx-" + std::to_string(clients)) / "error.log").c_str());
      // The pass goes on without nginx: our side is still measured and printed.
      have_nginx = false;
    }
    auto ours_round = [&](double seconds) {
      return bench_ranges((*server)->port(), "/video/" + vhash, data.size(), clients, seconds);
    };
    auto theirs_round = [&](double seconds) {
      return bench_ranges(nginx.port, "/" + vhash, data.size(), clients, seconds);
    };
    ours_round(warm_up_seconds);
    if (have_nginx) theirs_round(warm_up_seconds);
    double ours_sum = 0, theirs_sum = 0;
    std::vector<double> ratios;
    bool short_reply = false;  // a round with a reply short of its range gives -1
    for (int r = 0; r < range_rounds; r++) {
      double theirs = 0;
      if (have_nginx && r % 2 == 1) theirs = theirs_round(round_seconds);
      double ours = ours_round(round_seconds);
      if (have_nginx && r % 2 == 0) theirs = theirs_round(round_seconds);
      // Without nginx theirs stays 0, which does not count as a failure.
      if (ours < 0 || theirs < 0) short_reply = true;
      ours_sum += ours;
      theirs_sum += theirs;
      // Both must be above zero: this leaves out rounds without nginx and avoids a division by
      // zero.
      if (ours > 0 && theirs > 0) ratios.push_back(ours / theirs);
    }
    // The sums may contain a -1 in place of a rate, so neither mean can be used.
    if (short_reply) {
      std::printf("  %2d client(s): a reply came short of its range: figures dropped\n", clients);
      continue;
    }
    const double ours_rps = ours_sum / range_rounds, theirs_rps = theirs_sum / range_rounds;
    // Each request carries 1 MiB, which is 1.048576 MB: 1000 requests/s print as 1049 MB/s.
    std::printf("  %2d client(s): tessra media server %8.0f requests/s (%7.0f MB/s)\n", clients, ours_rps,
                ours_rps * 1.048576);
    if (!have_nginx) continue;
    std::printf("  %2d client(s): nginx               %8.0f requests/s (%7.0f MB/s)\n", clients, theirs_rps,
                theirs_rps * 1.048576);
    if (ratios.empty()) continue;
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    // With all 12 ratios this is the mean of the sorted entries 5 and 6; with 11 it is entry 5.
    // The sort also puts the lowest and highest ratio at the ends for the printed range.
    const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    std::printf("  %2d client(s): ratio tessra/nginx  %8.2f median of %zu rounds (%.2f-%.2f; goal >= %.2f)\n",
                clients, median, n, ratios.front(), ratios.back(), clients >= 64 ? 0.90 : 0.80);
  }
  (*server)->stop();
  // The error code overload keeps a failed clean-up from throwing after the figures are out.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
